// System page: the charts of the last hour fill from the server's history (CPU, memory and the
// test link's traffic; not a link that is down and idle), are drawn as SVG with accessible names,
// a value scale in units that read naturally, time marks and the values under the pointer or at
// the moment chosen from the keyboard, and follow a change of language; the disk and memory
// figures read as sizes.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { scenario, signIn, noPageErrors, untranslated } from './lib/browser.mjs';

const LINK = process.env.TAVIRO_TEST_LINK || 'web0';
// A link pair that is down and carries nothing: not charted.
execFileSync('ip', ['link', 'add', 'idle0', 'type', 'veth', 'peer', 'name', 'idle1']);
process.on('exit', () => execFileSync('ip', ['link', 'del', 'idle0']));

await scenario('system', async (browser) => {
  const { page } = browser;
  await signIn(browser);
  await browser.goto('/system.html');
  // The sampler adds a point every 5 s and a rate needs two of them; the page asks every 30 s while
  // the live stream is open.
  // (attached: a flat line has no height, which playwright calls hidden)
  await page.waitForSelector('#chart-cpu polyline', { state: 'attached', timeout: 45000 });
  for (const id of ['#chart-cpu', '#chart-memory', `#chart-if-${LINK}`]) {
    const svg = page.locator(`${id} svg`);
    assert.equal(await svg.getAttribute('role'), 'img', id);
    assert.ok((await svg.getAttribute('aria-label')).length > 0, id);
  }
  assert.match(await page.getAttribute('#chart-cpu svg', 'aria-label'), /^CPU usage, last hour: CPU \d/);
  assert.match(await page.textContent(`#chart-if-${LINK} figcaption`), /received .*\/s/);
  const charted = await page.$$eval('.history-chart', (f) => f.map((n) => n.id));
  assert.equal(charted.includes('chart-if-idle0') || charted.includes('chart-if-idle1'), false, charted.join(' '));
  // The scale: whole steps of a binary unit per second for traffic, percentages for the load.
  assert.deepEqual(await page.$$eval('#chart-cpu .chart-scale-mark', (m) => m.map((n) => n.textContent)), ['100 %', '50 %', '0 %']);
  const [top] = await page.$$eval(`#chart-if-${LINK} .chart-scale-mark`, (m) => m.map((n) => n.textContent));
  assert.match(top, /^(1|2|5|10|20|50|100|200|500) (B|KiB|MiB|GiB)\/s$/);
  // Time marks on the clock, and the values at the moment under the pointer.
  await page.waitForSelector('#chart-cpu .chart-time-mark');
  for (const mark of await page.$$eval('#chart-cpu .chart-time-mark', (m) => m.map((n) => n.textContent))) assert.match(mark, /^\d{1,2}:\d\d(\s[AP]M)?$/);
  await page.hover(`#chart-if-${LINK} .chart-plot`);
  await page.waitForSelector(`#chart-if-${LINK} .chart-tip:not([hidden])`);
  assert.match(await page.textContent(`#chart-if-${LINK} .chart-tip`), /^\d{1,2}:\d\d:\d\d(\s[AP]M)?received (–|[\d.]+ (B|KiB|MiB)\/s)sent (–|[\d.]+ (B|KiB|MiB)\/s)$/);
  await page.mouse.move(0, 0);
  await page.waitForSelector(`#chart-if-${LINK} .chart-tip`, { state: 'hidden' });
  // From the keyboard: the focus shows the newest values, Home the oldest, the arrow keys step
  // through the moments, and the charts drawn afresh keep the focus and the moment; Escape hides.
  const plot = '#chart-memory .chart-plot';
  const tipTime = () => page.textContent('#chart-memory .chart-tip-time');
  await page.focus(plot);
  await page.waitForSelector('#chart-memory .chart-tip:not([hidden])');
  assert.match(await page.textContent('#chart-memory .chart-tip'), /Memory [\d.]+ %$/);
  const newest = await tipTime();
  await page.keyboard.press('Home');
  const oldest = await tipTime();
  assert.notEqual(oldest, newest);
  await page.keyboard.press('ArrowRight');
  assert.notEqual(await tipTime(), oldest);
  await page.keyboard.press('ArrowLeft');
  assert.equal(await tipTime(), oldest);
  await page.$eval(plot, (p) => { p.dataset.drawn = 'before'; });
  // The history is read again every 30 s while the live stream is open.
  await page.waitForSelector(`${plot}[data-drawn]`, { state: 'detached', timeout: 45000 });
  assert.equal(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), plot), true, 'focus lost on redraw');
  assert.equal(await tipTime(), oldest);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#chart-memory .chart-tip', { state: 'hidden' });
  await page.keyboard.press('End');
  assert.equal(await page.isVisible('#chart-memory .chart-tip'), true);
  await page.evaluate(() => document.activeElement.blur());

  // The disk as sizes, not as "used/total MB".
  assert.match(await page.textContent('#system-stats tr[data-key="disk_info"] td'), /^[\d.]+ (MiB|GiB|TiB) of [\d.]+ (MiB|GiB|TiB)$/);
  assert.match(await page.textContent('#system-stats tr[data-key="memory_info"] td'), /^[\d.]+ (MiB|GiB|TiB) RAM$/);
  // Points are placed inside the drawing.
  const points = await page.getAttribute('#chart-cpu polyline', 'points');
  for (const pair of points.split(' ')) {
    const [x, y] = pair.split(',').map(Number);
    assert.ok(x >= 0 && x <= 600 && y >= 0 && y <= 120, pair);
  }
  await browser.shot('system-charts');

  await page.selectOption('#language-select', 'de');
  await page.waitForFunction(() => document.querySelector('#chart-cpu figcaption')?.textContent.includes('CPU-Auslastung'));
  assert.equal((await page.textContent('#history-panel-title')).trim(), 'Letzte Stunde');
  assert.match(await page.textContent('#system-stats tr[data-key="disk_info"] td'), /^[\d,]+ (MiB|GiB|TiB) von [\d,]+ (MiB|GiB|TiB)$/);
  assert.match(await page.textContent('#system-stats tr[data-key="memory_info"] td'), /^[\d,]+ (MiB|GiB|TiB) RAM$/);
  await page.hover('#chart-cpu .chart-plot');
  assert.match(await page.textContent('#chart-cpu .chart-tip'), /^\d\d:\d\d:\d\dCPU [\d,]+ %$/);
  assert.deepEqual(await untranslated(page), []);
  noPageErrors(browser);
});
