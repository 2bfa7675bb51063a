// Dashboard: the cards the account may see with live values, reordering and removing cards,
// saving the layout and finding it again after a reload, the snapshot download, and the traps of
// editing: an empty layout, a layout that did not load, leaving with changes, the focus of a card
// that reaches the front, notices over the toolbar.

import assert from 'node:assert/strict';
import { BASE, scenario, signIn, apiFromPage, noPageErrors } from './lib/browser.mjs';

const order = (page) => page.$$eval('#widget-grid .widget-slot', (slots) => slots.map((s) => s.dataset.widgetId));

await scenario('dashboard', async (browser) => {
  const { page } = browser;
  const dialogs = [];
  page.on('dialog', (d) => dialogs.push(`${d.type()}: ${d.message()}`));
  // Everything the pages load comes from the device itself: no map tiles, fonts or scripts from
  // elsewhere.
  const foreign = [];
  page.on('request', (r) => {
    if (!r.url().startsWith(BASE + '/') && !r.url().startsWith('blob:') && !r.url().startsWith('data:')) foreign.push(r.url());
  });
  await signIn(browser);

  // No saved layout: every card the account may see, the small ones first, then the medium and
  // large ones, the snapshot button last, each group in catalogue order. The monitor build takes
  // the Wi-Fi permission away, so its card is not offered.
  const available = (await apiFromPage(page, '/api/widgets/available')).body;
  const perms = (await apiFromPage(page, '/api/auth/permissions')).body.permissions;
  const allowed = available.filter((w) => {
    const [action, module] = w.permission.split(':');
    return perms.some((p) => p.name === action && p.module === module);
  });
  const rank = (w) => (w.type === 'button' ? 3 : { small: 0, medium: 1, large: 2 }[w.size]);
  const byDefault = [0, 1, 2, 3].flatMap((r) => allowed.filter((w) => rank(w) === r)).map((w) => w.id);
  assert.ok(!byDefault.includes('wifi-status'));
  await page.waitForSelector('[data-widget-id="system-cpu"][data-loaded="true"]');
  // A card whose module the build closes answers 403 and is left out.
  await page.waitForFunction(() => !document.querySelector('[data-widget-id="recent-errors"]'));
  const initial = await order(page);
  assert.deepEqual(initial, byDefault.filter((id) => id !== 'recent-errors'));
  assert.deepEqual(initial.slice(0, 4), ['cellular-status', 'system-cpu', 'system-memory', 'system-disk']);
  assert.equal(initial.at(-1), 'system-snapshot');

  // Live values: the CPU card shows a number, the details card's clock moves.
  const cpu = await page.textContent('[data-widget-id="system-cpu"] .widget-value');
  assert.match(cpu.trim(), /^\d+(\.\d+)?\s*%$/);
  const clock = '[data-widget-id="system-details"] tr[data-key="datetime"] td';
  await page.waitForSelector(clock);
  const first = await page.textContent(clock);
  assert.match(first, /^[A-Z][a-z]{2} \d{1,2}, \d{4}, \d{1,2}:\d\d:\d\d\s[AP]M$/); // one form for every date and time
  await page.waitForFunction(([sel, was]) => document.querySelector(sel)?.textContent !== was, [clock, first], { timeout: 10000 });
  // The statistics card: its time (the device's clock, no date) in that same form, the disk as sizes.
  const stats = '[data-widget-id="system-stats"]';
  await page.waitForSelector(`${stats} tr[data-key="timestamp"] td`);
  assert.match(await page.textContent(`${stats} tr[data-key="timestamp"] td`), /^\d{1,2}:\d\d:\d\d\s[AP]M$/);
  assert.match(await page.textContent(`${stats} tr[data-key="disk_info"] td`), /^[\d.]+ (MiB|GiB|TiB) of [\d.]+ (MiB|GiB|TiB)$/);
  // The interfaces card says each link's state in words, as the network page does.
  const states = await page.$$eval('[data-widget-id="network-interfaces"] .link-state', (b) => b.map((n) => [n.dataset.state, n.textContent]));
  assert.ok(states.length > 0, 'no interface states');
  for (const [raw, shown] of states) assert.ok(shown !== raw && /^[A-Z]/.test(shown), `${raw} shown as ${shown}`);
  // The cellular status card is the server's own fragment: the modem of the test's telemetry.
  const cellular = '[data-widget-id="cellular-status"] .widget-body div.text-center';
  await page.waitForFunction((sel) => /23450 4G/.test(document.querySelector(sel)?.textContent || ''), cellular);
  assert.ok(await page.$(`${cellular} i.bi-reception-1`), 'signal 23: only its first digit counts, one bar');
  // The GPS card: the position on a map drawn in the page (the land outline is a local file), with
  // the satellites and the fix.
  const gps = '[data-widget-id="gps-location"]';
  await page.waitForSelector(`${gps} svg.gps-map circle.gps-marker`);
  await page.waitForFunction((sel) => (document.querySelector(sel)?.getAttribute('d') || '').length > 1000, `${gps} svg path.land`);
  const marker = await page.$eval(`${gps} circle.gps-marker`, (c) => [Number(c.getAttribute('cx')), Number(c.getAttribute('cy'))]);
  assert.deepEqual(marker.map((v) => Math.round(v)), [182, 41]); // 2.35 E, 48.86 N
  assert.equal(await page.textContent(`${gps} .gps-state`), 'Fix');
  assert.match(await page.textContent(`${gps} .gps-satellites`), /Satellites: 9$/);
  assert.equal(await page.textContent(`${gps} tr[data-key="latitude"] td`), '48.856600');
  await browser.shot('dashboard');

  // Edit: move the third card to the front, remove the CPU card, save.
  await page.click('#customize-button');
  const third = initial[2];
  await page.click(`[data-widget-id="${third}"] button[aria-label="Move up"]`);
  await page.click(`[data-widget-id="${third}"] button[aria-label="Move up"]`);
  // At the front its up button is off; the focus stays on the card, on its down button.
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Move down');
  assert.equal(await page.evaluate(() => document.activeElement?.closest('[data-widget-id]')?.dataset.widgetId), third);
  // The product closes the errors card's module: it is never offered.
  assert.equal(await page.$('#add-card-select option[value="recent-errors"]'), null);
  await page.click('[data-widget-id="system-cpu"] button[aria-label="Remove card"]');
  const expected = [third, ...initial.filter((id) => id !== third && id !== 'system-cpu')];
  assert.deepEqual(await order(page), expected);
  assert.ok(await page.$('#add-card-select option[value="system-cpu"]'), 'a removed card can be added again');
  await browser.shot('dashboard-editing');
  await page.click('#save-layout-button');
  await page.waitForSelector('#customize-button');
  // The notice leaves the toolbar free.
  const notice = await page.locator('#notices .alert-success').boundingBox();
  const button = await page.locator('#customize-button').boundingBox();
  assert.ok(notice.y > button.y + button.height || notice.x > button.x + button.width || notice.x + notice.width < button.x,
    'the notice covers the Customize button');

  const saved = (await apiFromPage(page, '/api/widgets/user')).body;
  assert.deepEqual(saved.map((w) => w.widget_id), expected);

  await browser.reload(40);
  await page.waitForSelector(`[data-widget-id="${third}"]`);
  assert.deepEqual(await order(page), expected);

  // Cancel puts the saved order back.
  await page.click('#customize-button');
  await page.selectOption('#add-card-select', 'system-cpu');
  await page.click('#add-card-button');
  assert.equal((await order(page)).at(-1), 'system-cpu');
  await page.click('#cancel-layout-button');
  assert.deepEqual(await order(page), expected);

  // Leaving with changes not saved asks first.
  await page.click('#customize-button');
  await page.click(`[data-widget-id="${expected[1]}"] button[aria-label="Move up"]`);
  dialogs.length = 0;
  await browser.reload(40);
  assert.deepEqual(dialogs, ['beforeunload: '], 'no warning about unsaved changes');
  await page.waitForSelector(`[data-widget-id="${third}"][data-loaded="true"]`);
  assert.deepEqual(await order(page), expected);

  // An empty layout asks before the default cards come back.
  await page.click('#customize-button');
  for (const id of expected) await page.click(`[data-widget-id="${id}"] button[aria-label="Remove card"]`);
  dialogs.length = 0;
  await page.click('#save-layout-button');
  await page.waitForSelector('#customize-button');
  assert.deepEqual(dialogs, ['confirm: Reset to the default cards?']);
  assert.deepEqual(await order(page), initial);

  // A card list that does not load: the layout cannot be changed, so nothing unread is saved over.
  await page.route('**/api/widgets/available', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"Database error"}' }));
  await browser.reload(40);
  await page.locator('#notices .alert-danger', { hasText: 'Could not load the card list' }).waitFor();
  assert.ok(await page.$eval('#customize-button', (b) => b.disabled), 'Customize stays closed after a failed load');
  await page.unroute('**/api/widgets/available');
  await browser.reload(40);
  await page.waitForSelector('[data-widget-id="system-snapshot"][data-loaded="true"]');

  // The snapshot card's button (the server's fragment) downloads the archive.
  await page.waitForSelector('[data-widget-id="system-snapshot"] .widget-body button');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.click('[data-widget-id="system-snapshot"] .widget-body button'),
  ]);
  assert.equal(download.suggestedFilename(), 'ulvane-info.tar.gz');

  // On a phone the cards stack and nothing runs off the side of the screen.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(300);
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'page wider than a phone screen');
  await browser.shot('dashboard-phone');
  assert.deepEqual(foreign, [], 'requests left the device');

  // The product closes Wi-Fi and logs: no link to their pages, and a visit says so.
  await page.setViewportSize({ width: 1366, height: 900 });
  const links = await page.$$eval('#app-nav .nav-link', (as) => as.map((a) => a.getAttribute('href')));
  assert.deepEqual(links, ['/', '/system.html', '/network.html', '/cellular.html', '/users.html', '/audit.html']);
  await browser.goto('/wifi.html');
  await page.locator('#page .alert-warning', { hasText: 'You do not have access to this page.' }).waitFor();
  noPageErrors(browser);
});
