// Audit page: the administrator's events newest first, filtered by result, category and account,
// paged with "Older" and "Newer", limited to a period, exported as JSON Lines; German texts; an
// account without the right to see the trail gets neither the link nor the page.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { scenario, signIn, noPageErrors, untranslated, apiFromPage, BASE } from './lib/browser.mjs';

const ids = (page) => page.$$eval('#audit-table tbody tr', (trs) => trs.map((tr) => Number(tr.getAttribute('data-event'))));
const attrs = (page, name) => page.$$eval('#audit-table tbody tr', (trs, n) => trs.map((tr) => tr.getAttribute(n)), name);

// Waits for the table (or its empty line) drawn after the last filter change.
async function settled(page, action) {
  await page.evaluate(() => {
    const events = document.getElementById('audit-events');
    if (events.firstChild) events.firstChild.setAttribute('data-stale', '1');
  });
  await action();
  await page.waitForSelector('#audit-events > :not([data-stale])');
}

await scenario('audit', async (browser) => {
  const { page } = browser;
  await signIn(browser);

  // Events of other kinds: a refused sign-in of a name nobody has, and an account disabled and
  // enabled again a number of times (more events than one short page holds).
  const refused = await fetch(`${BASE}/api/auth/login`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ username: 'nobody', password: 'wrong-pass' }),
  });
  assert.equal(refused.status, 401);
  const viewer = (await apiFromPage(page, '/api/users')).body.find((u) => u.username === 'viewer');
  for (let i = 0; i < 28; i++) {
    await browser.room(2);
    assert.equal((await apiFromPage(page, `/api/users/${viewer.id}/toggle`, { method: 'PUT' })).status, 200);
  }

  // The link in the navigation, and every event of the trail newest first on one page of 100.
  await browser.goto('/');
  await browser.room(30);
  await page.click('#app-nav a[href="/audit.html"]');
  await page.waitForSelector('#audit-table tbody tr');
  const all = await ids(page);
  assert.ok(all.length >= 30, `events listed: ${all.length}`);
  assert.deepEqual(all, [...all].sort((a, b) => b - a), 'newest first');
  assert.ok(await page.isDisabled('#audit-older'), 'no older page');
  await browser.shot('audit');

  // Pages of 25: the second holds older events only, and "Newer" comes back to the first.
  await settled(page, () => page.selectOption('#audit-limit', '25'));
  const first = await ids(page);
  assert.deepEqual(first, all.slice(0, 25));
  assert.equal((await page.textContent('#audit-page')).trim(), 'Page 1');
  await settled(page, () => page.click('#audit-older'));
  const second = await ids(page);
  assert.deepEqual(second, all.slice(25, 50));
  assert.equal((await page.textContent('#audit-page')).trim(), 'Page 2');
  await settled(page, () => page.click('#audit-newer'));
  assert.deepEqual(await ids(page), first);
  assert.ok(await page.isDisabled('#audit-newer'));
  await settled(page, () => page.selectOption('#audit-limit', '100'));

  // Failures only: the refused sign-in is among them, made before anyone signed in.
  await settled(page, () => page.selectOption('#audit-result', 'failure'));
  assert.ok((await attrs(page, 'data-result')).every((r) => r === 'failure'));
  const nobody = page.locator('#audit-table tbody tr', { hasText: 'nobody' });
  assert.equal(await nobody.count(), 1);
  assert.match(await nobody.locator('td:nth-child(2)').textContent(), /not signed in/);
  assert.equal(await nobody.getAttribute('data-category'), 'auth');

  // The administrator's account changes: every toggle, each one an account event of the viewer.
  await page.selectOption('#audit-result', '');
  await page.selectOption('#audit-category', 'accounts');
  await page.fill('#audit-actor', 'admin');
  await settled(page, () => page.click('#audit-apply'));
  const accounts = await page.$$eval('#audit-table tbody tr', (trs) => trs.map((tr) => [
    tr.getAttribute('data-category'), tr.children[1].textContent, tr.children[4].textContent, tr.children[5].textContent]));
  for (const [category, actor] of accounts) assert.deepEqual([category, actor], ['accounts', 'admin']);
  const toggles = accounts.filter(([, , action]) => action === 'user-disabled' || action === 'user-enabled');
  assert.equal(toggles.length, 28, JSON.stringify(accounts));
  assert.ok(toggles.every(([, , , target]) => target === 'viewer'));
  assert.deepEqual(toggles.slice(0, 2).map(([, , action]) => action), ['user-enabled', 'user-disabled']);
  await page.fill('#audit-actor', 'nobody-at-all');
  await settled(page, () => page.click('#audit-apply'));
  assert.equal((await page.textContent('#audit-empty')).trim(), 'No events');

  // A period: events older than it are not shown, and with them ends the paging. The server's
  // answer gets older times for its last five events here, as a trail of some days would have.
  await page.selectOption('#audit-category', '');
  await page.fill('#audit-actor', '');
  const aged = async (route) => {
    const answer = await route.fetch();
    const body = await answer.json();
    const old = Math.floor(Date.now() / 1000) - 7200;
    body.events.slice(-5).forEach((e) => { e.time = old; });
    body.next = body.events.at(-1).id;
    await route.fulfill({ response: answer, json: body });
  };
  const listing = (url) => url.pathname === '/api/audit';
  await page.route(listing, aged);
  await settled(page, () => page.click('#audit-apply'));
  const everything = (await ids(page)).length;
  assert.ok(!(await page.isDisabled('#audit-older')), 'older events from the server');
  await settled(page, () => page.selectOption('#audit-period', '3600'));
  assert.equal((await ids(page)).length, everything - 5);
  assert.ok(await page.isDisabled('#audit-older'), 'nothing older within the last hour');
  await page.unroute(listing, aged);
  await settled(page, () => page.selectOption('#audit-period', '0'));

  // The export: every event, oldest first, one JSON object a line, under the server's file name.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#audit-export')]);
  assert.notEqual(download.suggestedFilename(), '');
  const lines = fs.readFileSync(await download.path(), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  assert.ok(lines.length >= all.length, `${lines.length} exported, ${all.length} listed`);
  const exported = lines.map((e) => e.id);
  assert.deepEqual(exported, [...exported].sort((a, b) => a - b), 'oldest first');
  for (const key of ['id', 'time', 'actor', 'address', 'category', 'action', 'target', 'result', 'detail']) {
    assert.ok(key in lines[0], `exported events have ${key}`);
  }

  // German: labels, categories and actions.
  await page.selectOption('#language-select', 'de');
  await page.waitForFunction(() => document.documentElement.lang === 'de');
  assert.deepEqual(await untranslated(page), [], 'untranslated texts on the audit page');
  assert.equal((await page.textContent('h1')).trim(), 'Prüfprotokoll');
  assert.match(await page.textContent('#audit-table tbody'), /Konten/);
  assert.match(await page.textContent('#audit-table tbody'), /Konto deaktiviert/);
  await browser.shot('audit-de');
  await page.selectOption('#language-select', 'en');
  await page.waitForFunction(() => document.documentElement.lang === 'en');

  // The viewer may not see the trail: no link, and the page says so.
  await page.click('#logout-button');
  await page.waitForURL(`${BASE}/login.html`);
  await signIn(browser, 'viewer', 'viewer-pass');
  assert.equal(await page.$('#app-nav a[href="/audit.html"]'), null);
  await browser.goto('/audit.html');
  await page.waitForSelector('#page .alert-warning');
  assert.equal(await page.$('#audit-table'), null);
  noPageErrors(browser);
});
