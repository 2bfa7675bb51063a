// A device without a modem and without Wi-Fi hardware: the pages say so in one neutral line each
// and keep the forms for that hardware closed, instead of showing the platform's errors as faults.

import assert from 'node:assert/strict';
import { scenario, signIn, noPageErrors, apiFromPage } from './lib/browser.mjs';

await scenario('empty', async (browser) => {
  const { page } = browser;
  await signIn(browser);
  const card = '[data-widget-id="cellular-status"] .widget-body';
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === 'No modem detected', card);
  assert.equal(await page.$(`${card} .text-center`), null, 'the red fragment is shown');
  // So does the Wi-Fi card, instead of a red "Disconnected".
  const layout = (await apiFromPage(page, '/api/widgets/user')).body;
  const ids = Array.isArray(layout) ? layout.map((w) => w.widget_id) : [];
  if (!ids.includes('wifi-status')) {
    assert.equal((await apiFromPage(page, '/api/widgets/user', { method: 'POST', body: { widgets: ['wifi-status', 'cellular-status'] } })).status, 200);
    await browser.reload();
  }
  const wifiCard = '[data-widget-id="wifi-status"] .widget-body';
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === 'No Wi-Fi hardware detected', wifiCard);
  assert.equal(await page.$(`${wifiCard} .text-center`), null, 'the red fragment is shown');

  await browser.goto('/cellular.html');
  await page.locator('#no-modem', { hasText: 'No modem detected' }).waitFor();
  await page.waitForSelector('#apn-list p');
  assert.equal(await page.textContent('#apn-list'), 'No access point names');
  assert.ok(await page.$eval('#new-apn-fields', (f) => f.disabled), 'the new-APN form stays closed');
  // ... and says why.
  assert.equal(await page.isVisible('#new-apn-reason'), true);
  assert.match(await page.textContent('#new-apn-reason'), /^No modem detected: /);
  assert.equal(await page.$$eval('main .text-danger, main .alert-danger', (n) => n.length), 0, 'a fault is shown');
  await browser.shot('cellular-no-modem');

  await browser.goto('/wifi.html');
  await page.locator('#no-wifi', { hasText: 'No Wi-Fi hardware detected' }).waitFor();
  await page.waitForSelector('#wifi-ap [data-ap="uap0"]');
  for (const sel of ['#wifi-scan-button', '#wifi-connect-form fieldset', '#wifi-ap [data-ap="uap0"]', '#wifi-ap [data-ap="uap1"]']) {
    assert.ok(await page.$eval(sel, (n) => n.disabled), `${sel} stays closed`);
  }
  assert.equal(await page.$$eval('main .text-danger, main .alert-danger', (n) => n.length), 0, 'a fault is shown');
  await browser.shot('wifi-no-hardware');
  noPageErrors(browser);
});
