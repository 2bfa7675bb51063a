// Accessibility: every page and the sessions dialog, in English and in German, with the bar of a
// waiting network change shown, without a serious or critical fault that axe-core finds; on a phone every control of the dashboard is large enough for a finger, and wide
// tables stack instead of running off the screen.

import assert from 'node:assert/strict';
import { BASE, scenario, signIn, noPageErrors, accessibilityFaults } from './lib/browser.mjs';

const PAGES = [
  ['/', '[data-widget-id="system-cpu"][data-loaded="true"]'],
  ['/system.html', '#stats-panel table'],
  ['/network.html', '#network-interfaces table'],
  ['/cellular.html', '#apn-list [data-plmn]'],
  ['/wifi.html', '#wifi-ap [data-ap]'],
  ['/users.html', '#users-table-body tr'],
  ['/logs.html', '#log-files [data-path]'],
  ['/audit.html', '#audit-table tbody tr'],
];

await scenario('a11y', async (browser) => {
  const { page } = browser;
  const faults = [];
  await browser.goto('/login.html', 10);
  faults.push(...(await accessibilityFaults(page)).map((f) => `/login.html: ${f}`));
  await signIn(browser);
  // A network change waits meanwhile (a file saved with a long deadline): every page shows its bar.
  const change = await page.evaluate(async () => {
    const { files } = await (await fetch('/api/network/config-files')).json();
    const r = await fetch('/api/network/config-file', {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'Confirm-Timeout': '600' },
      body: JSON.stringify({ filename: files[0].filename, content: `${files[0].content}DNS=10.99.0.53\n`, action: 'update' }),
    });
    return r.headers.get('Change-Id');
  });
  assert.ok(change, 'no change waits');
  for (const language of ['en', 'de']) {
    await page.selectOption('#language-select', language);
    await page.waitForFunction((l) => document.documentElement.lang === l, language);
    for (const [path, ready] of PAGES) {
      await browser.goto(path);
      await page.waitForSelector(ready);
      await page.waitForSelector('#pending-change-details');
      faults.push(...(await accessibilityFaults(page)).map((f) => `${path} (${language}): ${f}`));
    }
    // The sessions dialog of the account menu, open over the page.
    await page.click('#nav-user');
    await page.click('#sessions-item');
    await page.waitForSelector('#own-sessions-dialog tbody tr');
    faults.push(...(await accessibilityFaults(page)).map((f) => `sessions dialog (${language}): ${f}`));
    await page.keyboard.press('Escape');
    await page.waitForSelector('#own-sessions-dialog', { state: 'detached' });
  }
  assert.deepEqual(faults, [], 'axe-core found serious or critical faults');
  await page.click('#pending-change-undo');
  await page.waitForSelector('#pending-change', { state: 'detached' });

  // Keyboard focus shows on every kind of control, Bootstrap's included: the first stops of the
  // dashboard (skip link, brand, menu links, language, sign-out, Customize).
  await browser.goto('/');
  await page.waitForSelector('[data-widget-id="system-cpu"][data-loaded="true"]');
  await page.keyboard.press('Tab');
  const rings = [];
  for (let i = 0; i < 10; i++) {
    rings.push(await page.evaluate(() => {
      const n = document.activeElement;
      const s = getComputedStyle(n);
      return `${n.id || n.className}: ${s.outlineStyle} ${s.outlineWidth}`;
    }));
    await page.keyboard.press('Tab');
  }
  assert.deepEqual(rings.filter((r) => !r.endsWith('solid 3px')), [], 'controls without a visible focus');

  // The phone: the dashboard in edit mode, every visible control at least 44 px each way.
  await page.setViewportSize({ width: 390, height: 844 });
  await browser.goto('/');
  await page.waitForSelector('[data-widget-id="system-cpu"][data-loaded="true"]');
  await page.click('.navbar-toggler');
  await page.waitForSelector('#nav-collapse.show');
  await page.click('#customize-button');
  const small = await page.$$eval('main button, main select, #app-nav button, #app-nav select, #app-nav a.nav-link', (nodes) => nodes
    .map((n) => [n.id || n.getAttribute('aria-label') || n.textContent.trim(), n.getBoundingClientRect()])
    .filter(([, r]) => r.width > 0 && (r.width < 44 || r.height < 44))
    .map(([name, r]) => `${name}: ${Math.round(r.width)}x${Math.round(r.height)}`));
  assert.deepEqual(small, [], 'controls too small for a finger');
  await page.click('#cancel-layout-button');

  // A wide table stacks: no sideways scrolling, each cell under its column's name.
  await browser.goto('/network.html');
  await page.waitForSelector('#network-interfaces table');
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), 'page wider than a phone screen');
  const [label, head] = await page.$eval('#network-interfaces table', (t) => [
    getComputedStyle(t.querySelector('tbody tr td:nth-child(2)'), '::before').content, t.querySelector('thead th:nth-child(2)').textContent]);
  assert.equal(label, `"${head}"`);
  await browser.shot('network-phone');
  noPageErrors(browser);
});
