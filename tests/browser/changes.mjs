// Network changes waiting for confirmation, on the network page: a link set down (sent again after
// the device was busy) shows the banner with its countdown and is kept; a link set up again is
// left waiting while the device seems unreachable (the page says the device will undo it by
// itself), then undone from the banner.
// TAVIRO_TEST_LINK is a link of the test's namespace, up at the start.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { scenario, signIn, noPageErrors, apiFromPage } from './lib/browser.mjs';

const link = process.env.TAVIRO_TEST_LINK || 'web0';
const row = `#network-interfaces tr[data-interface="${link}"]`;
const isUp = () => (parseInt(fs.readFileSync(`/sys/class/net/${link}/flags`, 'utf8'), 16) & 1) === 1;
const pending = async (page) => (await apiFromPage(page, '/api/network/changes')).body;

await scenario('changes', async (browser) => {
  const { page } = browser;
  await signIn(browser);
  await browser.goto('/network.html');
  await page.waitForSelector(row);
  assert.equal(isUp(), true);

  // Kept: the banner counts down from the page's 60 seconds, the change stays. The device is busy
  // at the first try (429, nothing done): the page waits and sends the change again.
  let tries = 0;
  const busyOnce = (route) => (++tries === 1
    ? route.fulfill({ status: 429, json: { error: 'Rate limit exceeded' } })
    : route.continue());
  await page.route('**/api/network/interface/toggle', busyOnce);
  await page.click(`${row} .link-down`);
  await page.waitForSelector('#pending-change');
  await page.unroute('**/api/network/interface/toggle', busyOnce);
  assert.equal(tries, 2, 'the refused change was sent again');
  assert.match(await page.textContent('#pending-change-countdown'), /undone in (60|59|58) s unless you keep it/);
  const first = await pending(page);
  assert.equal(first.id, await page.getAttribute('#pending-change', 'data-change-id'));
  assert.equal(first.route, '/api/network/interface/toggle');
  assert.equal(isUp(), false);
  await browser.shot('changes-banner');
  await page.click('#pending-change-keep');
  await page.waitForSelector('#pending-change', { state: 'detached' });
  assert.equal(await pending(page), null);
  assert.equal(isUp(), false);

  // Left waiting while the device does not answer at its address: the page says so.
  await page.click(`${row} .link-up`);
  await page.waitForSelector('#pending-change');
  assert.equal(isUp(), true);
  await page.route('**/api/network/changes', (route) => route.abort());
  await page.waitForSelector('#pending-change-reach:not([hidden])', { timeout: 10000 });
  assert.match(await page.textContent('#pending-change-reach'), /cannot be reached\. It will undo the change in \d+ seconds\./);
  await browser.shot('changes-unreachable');
  await page.unroute('**/api/network/changes');
  await page.waitForSelector('#pending-change-reach[hidden]', { state: 'attached', timeout: 10000 });

  // A page opened meanwhile shows the same change, then undoes it.
  await browser.goto('/network.html');
  await page.waitForSelector('#pending-change');
  await page.click('#pending-change-undo');
  await page.waitForSelector('#pending-change', { state: 'detached' });
  assert.equal(await pending(page), null);
  assert.equal(isUp(), false);
  noPageErrors(browser);
});
