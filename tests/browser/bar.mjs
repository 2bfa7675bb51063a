// The bar of a waiting network change, on every page: a file edited and saved, then networkd
// reloaded, is one change with one bar that says what changed and checks what the device reaches,
// undone as one (the file as it was). A waiting change follows the operator through every page. A
// change kept elsewhere is told as kept. A saving request whose answer never comes still brings up the bar and
// gives the form back.
// TAVIRO_NETWORKD_DIR holds the networkd file of TAVIRO_TEST_LINK (address TAVIRO_TEST_ADDRESS).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { scenario, signIn, noPageErrors, apiFromPage } from './lib/browser.mjs';

const link = process.env.TAVIRO_TEST_LINK || 'web0';
const address = process.env.TAVIRO_TEST_ADDRESS || '10.99.0.1';
const name = `10-${link}.network`;
const file = path.join(process.env.TAVIRO_NETWORKD_DIR, name);
const PAGES = ['/', '/system.html', '/network.html', '/cellular.html', '/wifi.html', '/users.html', '/logs.html', '/audit.html'];
const waiting = async (page) => (await apiFromPage(page, '/api/network/changes')).body;
const bar = (id) => `#pending-change[data-state="pending"][data-change-id="${id}"]`;

// Opens the file in the network page's editor and saves it with `content`.
async function saveFile(page, content) {
  await page.click(`#files-panel [data-file="${name}"]`);
  await page.fill('#config-file-content', content);
  await page.click('#config-file-save');
}

await scenario('bar', async (browser) => {
  const { page } = browser;
  await signIn(browser);
  const original = fs.readFileSync(file, 'utf8');

  // Saved, then reloaded: the reload joins the save's change, the bar stays the same one.
  await browser.goto('/network.html');
  await page.waitForSelector(`#files-panel [data-file="${name}"]`);
  await saveFile(page, original + 'DNS=10.99.0.53\n');
  await page.waitForSelector('#pending-change[data-state="pending"]');
  const id = await page.getAttribute('#pending-change', 'data-change-id');
  assert.equal((await waiting(page)).id, id);
  assert.match(fs.readFileSync(file, 'utf8'), /^DNS=10\.99\.0\.53$/m);
  await page.waitForSelector(`#pending-change-details [data-path$="/${name}"]`);
  assert.deepEqual(await page.$$eval('#pending-change-details .pending-line-added', (n) => n.map((x) => x.textContent)), ['+ DNS=10.99.0.53']);
  const reloaded = page.waitForResponse((r) => r.url().endsWith('/api/network/reload'));
  await page.click('#reload-networkd');
  assert.equal((await reloaded).headers()['change-id'], id);
  assert.equal(await page.locator('#pending-change').count(), 1);
  assert.equal((await waiting(page)).id, id);

  // The check: the addresses the device holds, no gateway in this namespace, the name asked.
  await page.click('#pending-change-check');
  await page.waitForSelector('#pending-change-check-result');
  assert.match(await page.textContent('#pending-change-check-result [data-check="addresses"]'), new RegExp(`${link} ${address.replace(/\./g, '\\.')}/24`));
  assert.match(await page.textContent('#pending-change-check-result [data-check="gateway"]'), /no default route/);
  assert.match(await page.textContent('#pending-change-check-result [data-check="name"]'), /example\.com/);
  await browser.shot('bar-network');

  // Undone: the file is back as it was (the reload is undone with it), nothing waits.
  await page.click('#pending-change-undo');
  await page.waitForSelector('#pending-change', { state: 'detached' });
  assert.equal(fs.readFileSync(file, 'utf8'), original);
  assert.equal(await waiting(page), null);

  // A change with a long deadline (made outside the pages): every page shows it with its
  // countdown and what it changed.
  const id2 = await page.evaluate(async (body) => {
    const r = await fetch('/api/network/config-file', {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'Confirm-Timeout': '600' }, body: JSON.stringify(body),
    });
    return r.headers.get('Change-Id');
  }, { filename: name, content: original + 'DNS=10.99.0.54\n', action: 'update' });
  assert.ok(id2, 'no change waits');
  for (const p of PAGES) {
    await browser.goto(p);
    await page.waitForSelector(bar(id2));
    assert.match(await page.textContent('#pending-change-countdown'), /undone in \d+ s unless you keep it/, p);
    await page.waitForSelector(`#pending-change-details [data-path$="/${name}"]`);
    assert.equal(await page.locator('#pending-change').count(), 1, p);
  }
  await browser.shot('bar-audit');
  await page.setViewportSize({ width: 390, height: 844 });
  await browser.shot('bar-phone');
  await page.setViewportSize({ width: 1366, height: 900 });

  // Undone from the last page.
  await page.click('#pending-change-undo');
  await page.waitForSelector('#pending-change', { state: 'detached' });
  assert.equal(fs.readFileSync(file, 'utf8'), original);
  assert.equal(await waiting(page), null);

  // Kept from elsewhere (not through this bar): the bar says it was kept.
  await browser.goto('/network.html');
  await page.waitForSelector(`#files-panel [data-file="${name}"]`);
  await saveFile(page, original + '# kept\n');
  await page.waitForSelector('#pending-change[data-state="pending"]');
  const kept = await page.getAttribute('#pending-change', 'data-change-id');
  assert.equal((await apiFromPage(page, `/api/network/changes/${kept}/confirm`, { method: 'POST' })).status, 200);
  await page.waitForSelector('#pending-change[data-state="ended"]');
  assert.equal(await page.textContent('#pending-change-outcome'), 'The network change was kept.');
  assert.equal(fs.readFileSync(file, 'utf8'), original + '# kept\n');

  // The saving request reaches the device but its answer never comes back: the bar comes from the
  // stream or the list of waiting changes, and Save can be used again.
  const swallow = async (route) => {
    await route.fetch();
  };
  await page.route('**/api/network/config-file', swallow);
  await saveFile(page, original);
  await page.waitForSelector('#pending-change[data-state="pending"] #pending-change-unanswered', { timeout: 20000 });
  await page.waitForSelector('#config-file-save:not([disabled])');
  // (the route stays: let go, the held request would be sent again)
  assert.equal(fs.readFileSync(file, 'utf8'), original);
  const lost = await page.getAttribute('#pending-change', 'data-change-id');
  assert.equal((await waiting(page)).id, lost);
  await page.click('#pending-change-undo');
  await page.waitForSelector('#pending-change', { state: 'detached' });
  assert.equal(fs.readFileSync(file, 'utf8'), original + '# kept\n');
  noPageErrors(browser);
});
