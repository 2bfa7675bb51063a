// System page: the charts of the last hour fill from the server's history (CPU, memory and the
// test link's traffic), are drawn as SVG with accessible names, and follow a change of language.

import assert from 'node:assert/strict';
import { scenario, signIn, noPageErrors, untranslated } from './lib/browser.mjs';

const LINK = process.env.TAVIRO_TEST_LINK || 'web0';

await scenario('system', async (browser) => {
  const { page } = browser;
  await signIn(browser);
  await browser.goto('/system.html');
  // The sampler adds a point every 5 s and a rate needs two of them; the page asks every 10 s.
  // (attached: a flat line has no height, which playwright calls hidden)
  await page.waitForSelector('#chart-cpu polyline', { state: 'attached', timeout: 45000 });
  for (const id of ['#chart-cpu', '#chart-memory', `#chart-if-${LINK}`]) {
    const svg = page.locator(`${id} svg`);
    assert.equal(await svg.getAttribute('role'), 'img', id);
    assert.ok((await svg.getAttribute('aria-label')).length > 0, id);
  }
  assert.match(await page.getAttribute('#chart-cpu svg', 'aria-label'), /^CPU usage, last hour: CPU \d/);
  assert.match(await page.textContent(`#chart-if-${LINK} figcaption`), /received .*\/s/);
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
  assert.match(await page.textContent('#history-panel'), /vor 60 Minuten/);
  assert.deepEqual(await untranslated(page), []);
  noPageErrors(browser);
});
