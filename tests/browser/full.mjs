// The pages of the modules the product closes, seen with the full build: the recent-errors card,
// the Wi-Fi page (station, interfaces, both access points), the logs page (browse, read the tail,
// read everything, download), the modem service switch and the reboot button of the system page,
// and the network page listing an Ethernet interface once (the Ethernet routes open too).
// TAVIRO_LOG_DIR is the directory the server sees as /var/log: messages (150 lines) and
// nginx/error.log.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { scenario, signIn, noPageErrors, untranslated } from './lib/browser.mjs';

const counter = (page) => page.textContent('#log-count');

// Ethernet links (a veth pair) for the network page; gone with the scenario's process.
execFileSync('ip', ['link', 'add', 'eth1', 'type', 'veth', 'peer', 'name', 'eth0']);
process.on('exit', () => execFileSync('ip', ['link', 'del', 'eth1']));

await scenario('full', async (browser) => {
  const { page } = browser;
  await signIn(browser);

  // Every page is offered.
  const links = await page.$$eval('#app-nav .nav-link', (as) => as.map((a) => a.getAttribute('href')));
  assert.deepEqual(links, ['/', '/system.html', '/network.html', '/cellular.html', '/wifi.html', '/users.html', '/logs.html', '/audit.html']);

  // The journal's errors, newest first, with the fatal one marked critical.
  const errors = '[data-widget-id="recent-errors"]';
  await page.waitForSelector(`${errors}[data-loaded="true"] li`);
  const items = await page.$$eval(`${errors} li`, (lis) => lis.map((li) => li.textContent));
  assert.equal(items.length, 2);
  assert.match(items[0], /^error\s*kernel.*device descriptor read error/s);
  assert.match(items[1], /^critical\s*modemd.*modem reset after fatal firmware error/s);

  // Network: the Ethernet interfaces are among all the interfaces, each once with one set of buttons.
  await browser.goto('/network.html');
  await page.waitForSelector('#network-interfaces tr[data-interface="eth1"]');
  assert.equal(await page.$('#ethernet-panel'), null);
  const rows = await page.$$eval('tr[data-interface]', (r) => r.map((n) => n.dataset.interface));
  assert.deepEqual(rows.filter((n) => n.startsWith('eth')), ['eth0', 'eth1']);
  assert.equal(await page.$$eval('tr[data-interface="eth0"] .link-down', (b) => b.length), 1);

  // Wi-Fi: this machine has no Wi-Fi hardware, which the page says; the two access points with
  // their defaults, their forms closed.
  await browser.goto('/wifi.html');
  await page.locator('#no-wifi', { hasText: 'No Wi-Fi hardware detected' }).waitFor();
  await page.waitForSelector('#wifi-ap [data-ap="uap0"]');
  assert.deepEqual(await page.$$eval('#wifi-ap [data-ap]', (aps) => aps.map((a) => a.dataset.ap)), ['uap0', 'uap1']);
  assert.equal(await page.inputValue('#ap-uap0-channel'), '6');
  assert.equal(await page.inputValue('#ap-uap1-channel'), '11');
  assert.ok(await page.$eval('#wifi-ap [data-ap="uap0"]', (f) => f.disabled));
  assert.deepEqual(await untranslated(page), [], 'untranslated texts on the Wi-Fi page');
  await browser.shot('wifi');

  // Logs: the last 100 lines by default, then all of them; a subdirectory and back; a download.
  await browser.goto('/logs.html');
  await page.click('#log-files [data-path="/var/log/messages"]');
  await page.waitForFunction(() => /line 149$/.test(document.querySelector('#log-content')?.textContent || ''));
  assert.equal(await counter(page), '100 / 150');
  assert.match(await page.textContent('#log-content'), /^Jan 05 09:50:00 gateway daemon: line 50\n/);
  await page.selectOption('#log-lines', '0');
  await page.waitForFunction(() => /^Jan 05 09:00:00/.test(document.querySelector('#log-content')?.textContent || ''));
  assert.equal(await counter(page), '150 / 150');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.click('#log-download'),
  ]);
  assert.equal(download.suggestedFilename(), 'messages');
  assert.equal(fs.readFileSync(await download.path(), 'utf8').split('\n').length, 151);
  // Search within the file, then back to its tail; follow what is appended to it.
  await page.fill('#log-search', 'LINE 14');
  await page.press('#log-search', 'Enter');
  await page.waitForFunction(() => /11 of 150/.test(document.querySelector('#log-count')?.textContent || ''));
  assert.match(await page.textContent('#log-content'), /^ 15  Jan 05 09:14:00 gateway daemon: line 14\n/);
  await page.fill('#log-search', '');
  await page.press('#log-search', 'Enter');
  await page.waitForFunction(() => document.querySelector('#log-count')?.textContent === '150 / 150');
  await page.check('#log-follow');
  await page.waitForFunction(() => /following/.test(document.querySelector('#log-count')?.textContent || ''));
  fs.appendFileSync(path.join(process.env.TAVIRO_LOG_DIR, 'messages'), 'Jan 05 12:00:00 gateway daemon: appended\n');
  await page.waitForFunction(() => /appended$/.test(document.querySelector('#log-content')?.textContent || ''), null, { timeout: 10000 });
  await page.uncheck('#log-follow');
  // The journal's recent warnings and errors.
  await page.waitForSelector('#journal-table tbody tr');
  assert.deepEqual(await page.$$eval('#journal-table tbody tr td:nth-child(3)', (c) => c.map((x) => x.textContent)),
    ['hostapd@uap0.service', 'kernel']);
  assert.match(await page.textContent('#journal-table'), /could not configure driver mode/);
  await page.click('#log-files [data-path="/var/log/nginx"]');
  await page.waitForSelector('#log-files [data-path="/var/log/nginx/error.log"]');
  assert.equal(await page.textContent('#log-path'), '/var/log/nginx');
  assert.deepEqual(await untranslated(page), [], 'untranslated texts on the logs page');
  await browser.shot('logs');
  await page.click('#log-files button:has-text("..")');
  await page.waitForSelector('#log-files [data-path="/var/log/messages"]');
  // A file gone in the meantime: the server's words, and nothing saved.
  fs.rmSync(path.join(process.env.TAVIRO_LOG_DIR, 'messages'));
  let saved = false;
  page.once('download', () => { saved = true; });
  await page.click('#log-download');
  await page.locator('#notices .alert-danger', { hasText: 'no such file or directory' }).waitFor();
  assert.equal(saved, false);

  // Cellular: the full build offers the modem service switch, on while the service runs.
  await browser.goto('/cellular.html');
  await page.waitForSelector('#modem-service');
  assert.equal(await page.isChecked('#modem-service'), true);

  // System: the reboot button asks systemd to reboot (the test checks the bus afterwards).
  await browser.goto('/system.html');
  await page.waitForSelector('#system-stats table');
  assert.match(await page.textContent('#system-stats tr[data-key="cpu_usage"] .usage-figure'), /^\d+(\.\d)? %$/);
  assert.ok(await page.$('#system-stats tr[data-key="memory_usage"] [role="progressbar"]'), 'memory usage has its bar');
  await browser.shot('system');
  await page.click('#reboot-button');
  await page.locator('#notices .alert', { hasText: 'System reboot initiated' }).waitFor();
  noPageErrors(browser);
});
