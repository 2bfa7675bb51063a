// Language: switching to German translates the page at once, is kept for the account (it is
// still German after a reload and on other pages), every text on the pages has a translation;
// then back to English and sign out.

import assert from 'node:assert/strict';
import { BASE, scenario, signIn, apiFromPage, noPageErrors, untranslated } from './lib/browser.mjs';

await scenario('language', async (browser) => {
  const { page } = browser;
  await signIn(browser);
  await page.waitForSelector('[data-widget-id="system-cpu"][data-loaded="true"]');
  assert.equal(await page.textContent('#logout-button'), 'Sign out');

  await page.selectOption('#language-select', 'de');
  await page.waitForFunction(() => document.querySelector('#logout-button')?.textContent === 'Abmelden');
  assert.equal(await page.getAttribute('html', 'lang'), 'de');
  assert.equal(await page.textContent('main h1'), 'Übersicht');
  assert.equal(await page.textContent('#title-system-cpu'), 'CPU-Auslastung');
  assert.equal((await apiFromPage(page, '/api/auth/permissions')).body.language, 'de');

  await browser.reload(40);
  await page.waitForSelector('[data-widget-id="system-snapshot"][data-loaded="true"]');
  assert.equal(await page.textContent('#logout-button'), 'Abmelden');
  assert.deepEqual(await page.evaluate(() => document.querySelector('[data-widget-id="system-snapshot"] [data-translate="Download Snapshot"]')?.textContent), 'Snapshot herunterladen');
  await page.click('#customize-button');
  assert.deepEqual(await untranslated(page), []);
  await browser.shot('dashboard-de');

  for (const [name, ready] of [
    ['system', '#system-stats table'],
    ['users', '#users-table-body tr'],
    ['cellular', '#apn-list [data-plmn], #apn-list p'],
    ['network', '#config-file-editor textarea'],
  ]) {
    await browser.goto(`/${name}.html`);
    await page.waitForSelector(ready);
    assert.equal(await page.textContent('#logout-button'), 'Abmelden', name);
    assert.deepEqual(await untranslated(page), [], `untranslated texts on ${name}`);
    await browser.shot(`${name}-de`);
  }

  await page.selectOption('#language-select', 'en');
  await page.waitForFunction(() => document.querySelector('#logout-button')?.textContent === 'Sign out');
  await Promise.all([page.waitForURL(BASE + '/login.html'), page.click('#logout-button')]);
  // The sign-in page keeps the last language of this browser.
  assert.equal(await page.textContent('#login-button span[data-t]'), 'Sign in');
  noPageErrors(browser);
});
