// Language: switching to German translates the page at once (the tab's title too), is kept for
// the account (it is still German after a reload and on other pages), every text on the pages has
// a translation; then back to English (in the form of the browser's locale) and sign out.

import assert from 'node:assert/strict';
import { BASE, scenario, signIn, apiFromPage, noPageErrors, untranslated } from './lib/browser.mjs';

// Words of the server and of the pages that must not be left in English on a German page.
const ENGLISH = /\b(Disconnected|Connected|Unknown|Loading|Cellular|System Logs|Download Snapshot|up|down|routable|carrier|AM|PM|cores|MB|of|not configured|lower-layer-down|no-carrier)\b/;
const english = (page) => page.evaluate((re) => {
  const found = [];
  const walker = document.createTreeWalker(document.querySelector('main'), NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.parentElement.closest('.mono, textarea')) continue;
    const m = new RegExp(re).exec(n.nodeValue);
    if (m) found.push(`${m[0]} in "${n.nodeValue.trim()}"`);
  }
  return found;
}, ENGLISH.source);

await scenario('language', async (browser) => {
  const { page } = browser;
  await signIn(browser);
  await page.waitForSelector('[data-widget-id="system-cpu"][data-loaded="true"]');
  await page.waitForSelector('[data-widget-id="system-details"] tr[data-key="datetime"] td');
  await page.waitForSelector('[data-widget-id="cellular-status"][data-loaded="true"]');
  assert.equal(await page.textContent('#logout-button'), 'Sign out');
  // The tab names the page and the device as the browser reached it.
  const host = new URL(BASE).hostname;
  assert.equal(await page.title(), `Dashboard – ${host}`);

  await page.selectOption('#language-select', 'de');
  await page.waitForFunction(() => document.querySelector('#logout-button')?.textContent === 'Abmelden');
  assert.equal(await page.getAttribute('html', 'lang'), 'de');
  assert.equal(await page.textContent('main h1'), 'Übersicht');
  assert.equal(await page.title(), `Übersicht – ${host}`);
  assert.equal(await page.textContent('#title-system-cpu'), 'CPU-Auslastung');
  // The cards are drawn again at once: the server's words in German, dates in the German form.
  assert.match(await page.textContent('[data-widget-id="system-details"] tr[data-key="datetime"] td'), /^\d\d\.\d\d\.\d{4}, \d\d:\d\d:\d\d$/);
  assert.match(await page.textContent('[data-widget-id="cellular-status"] .widget-body'), /Mobilfunk/);
  assert.equal((await apiFromPage(page, '/api/auth/permissions')).body.language, 'de');

  await browser.reload(40);
  await page.waitForSelector('[data-widget-id="system-snapshot"][data-loaded="true"]');
  assert.equal(await page.textContent('#logout-button'), 'Abmelden');
  assert.deepEqual(await page.evaluate(() => document.querySelector('[data-widget-id="system-snapshot"] [data-translate="Download Snapshot"]')?.textContent), 'Snapshot herunterladen');
  await page.click('#customize-button');
  assert.deepEqual(await untranslated(page), []);
  assert.deepEqual(await english(page), [], 'English on the German dashboard');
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
    assert.deepEqual(await english(page), [], `English on the German ${name} page`);
    // Tooltips follow the language too: none is left without its translation.
    assert.deepEqual(await page.$$eval('body [title]:not([data-translate-title])', (n) => n.map((e) => `${e.tagName} ${e.title}`)), [], `tooltips on ${name}`);
    await browser.shot(`${name}-de`);
  }

  // The server's words in a German page: its English refusal is shown in German.
  await browser.goto('/users.html');
  await page.waitForSelector('#users-table-body tr');
  await page.fill('#new-username', 'carol');
  await page.click('#create-user-button');
  await page.locator('#notices .alert .notice-text', { hasText: 'Pflichtfelder fehlen' }).waitFor();
  // ... also for a network change the device refuses (a file over its size bound).
  await browser.goto('/network.html');
  await page.click('#new-config-file');
  await page.fill('#config-file-name', '50-big.network');
  await page.fill('#config-file-content', `[Match]\nName=big0\n#${'x'.repeat(70 * 1024)}\n`);
  await page.click('#config-file-create');
  await page.locator('#notices .alert-danger .notice-text', { hasText: 'Ungültige Anfrage' }).waitFor();
  // ... and the server's texts with a value in them or a cause behind them: the value and an
  // unknown cause kept as they came.
  const said = await page.evaluate(async () => {
    const module = (name) => performance.getEntriesByType('resource').map((e) => e.name).find((n) => new URL(n).pathname === `/js/${name}`);
    const { api } = await import(module('api.js'));
    const { translateServer } = await import(module('i18n.js'));
    let refused = 'accepted';
    try {
      await api('/api/network/config-file', { method: 'POST', body: { filename: '60-x.network', action: 'bogus', content: '' } });
    } catch (err) {
      refused = err.message;
    }
    return [refused, ...['cannot record the change: too many bytes', 'failed to write network config: permission denied', 'something new', 'unexpected end of file'].map(translateServer)];
  });
  assert.deepEqual(said, ['Ungültige Aktion: bogus', 'Die Änderung kann nicht aufgezeichnet werden: zu viele Bytes',
    'Netzwerkkonfiguration konnte nicht geschrieben werden: permission denied', 'something new', 'unexpected end of file']);

  await page.selectOption('#language-select', 'en');
  await page.waitForFunction(() => document.querySelector('#logout-button')?.textContent === 'Sign out');
  // Within the page's language the browser's own locale decides the form: a British browser
  // reads the day first and 24-hour times.
  await page.addInitScript(() => Object.defineProperty(Navigator.prototype, 'languages', { get: () => ['en-GB', 'de-DE'] }));
  await browser.goto('/');
  await page.waitForSelector('[data-widget-id="system-details"] tr[data-key="datetime"] td');
  assert.match(await page.textContent('[data-widget-id="system-details"] tr[data-key="datetime"] td'), /^\d{1,2} [A-Z][a-z]{2} \d{4}, \d\d:\d\d:\d\d$/);
  await Promise.all([page.waitForURL(BASE + '/login.html'), page.click('#logout-button')]);
  // The sign-in page keeps the last language of this browser.
  assert.equal(await page.textContent('#login-button span[data-t]'), 'Sign in');
  noPageErrors(browser);
});
