// Network page: the interfaces of the test's own namespace, a link set down, the networkd
// files: create, refuse a bad name, rename; the addressing form filled from the selected
// interface's settings; then the same page as a viewer sees it.
// TAVIRO_NETWORKD_DIR is the directory the server sees as /etc/systemd/network, holding
// 10-<link>.network for TAVIRO_TEST_LINK, a link of the test's namespace with the address
// TAVIRO_TEST_ADDRESS.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { BASE, scenario, signIn, noPageErrors } from './lib/browser.mjs';

const dir = process.env.TAVIRO_NETWORKD_DIR;
const link = process.env.TAVIRO_TEST_LINK || 'web0';
const address = process.env.TAVIRO_TEST_ADDRESS || '';
// Every change of the page waits for confirmation: keep it, so that the next one may follow.
async function keep(page) {
  await page.click('#pending-change-keep');
  await page.waitForSelector('#pending-change', { state: 'detached' });
}
const fileItems = (page) => page.$$eval('#config-file-list [data-file]', (items) => items.map((i) => i.dataset.file));

await scenario('network', async (browser) => {
  const { page } = browser;
  await signIn(browser);
  await browser.goto('/network.html');

  const row = `#network-interfaces tr[data-interface="${link}"]`;
  await page.waitForSelector(row);
  if (address) assert.match(await page.textContent(`${row} td:nth-child(3)`), new RegExp(address.replace(/\./g, '\\.')));

  // The existing file opens in the editor.
  await page.waitForSelector('#config-file-list [data-file]');
  assert.deepEqual(await fileItems(page), [`10-${link}.network`]);
  assert.match(await page.inputValue('#config-file-content'), new RegExp(`Name=${link}`));

  // Create a file.
  const content = '[Match]\nName=dummy1\n\n[Network]\nAddress=10.98.0.1/24\n';
  await page.click('#new-config-file');
  await page.fill('#config-file-name', '20-dummy1.network');
  await page.fill('#config-file-content', content);
  await page.click('#config-file-create');
  await page.waitForSelector('#config-file-list [data-file="20-dummy1.network"]');
  assert.equal(fs.readFileSync(path.join(dir, '20-dummy1.network'), 'utf8'), content);
  await keep(page);

  // A name that is not a .network file is refused before anything is sent.
  await page.click('#new-config-file');
  await page.fill('#config-file-name', '../escape.network');
  await page.click('#config-file-create');
  await page.locator('#notices .alert', { hasText: '.network' }).last().waitFor();
  assert.equal(fs.existsSync(path.join(dir, '..', 'escape.network')), false);

  // Rename it.
  await page.click('#config-file-list [data-file="20-dummy1.network"]');
  await page.fill('#config-file-new-name', '30-dummy1.network');
  await page.click('#config-file-rename');
  await page.waitForSelector('#config-file-list [data-file="30-dummy1.network"]');
  assert.deepEqual(await fileItems(page), [`10-${link}.network`, '30-dummy1.network']);
  assert.equal(fs.existsSync(path.join(dir, '20-dummy1.network')), false);
  assert.equal(fs.readFileSync(path.join(dir, '30-dummy1.network'), 'utf8'), content);
  assert.equal(await page.inputValue('#config-file-name'), '30-dummy1.network');
  await keep(page);
  await browser.shot('network');

  // The addressing form shows the settings of the interface selected: the link's static address,
  // and its peer (web1) on DHCP, with the address field closed and empty.
  fs.writeFileSync(path.join(dir, '40-web1.network'), '[Match]\nName=web1\n\n[Network]\nDHCP=yes\n');
  await browser.reload();
  await page.waitForSelector(`#network-interfaces tr[data-interface="web1"]`);
  await page.selectOption('#addr-interface', 'web1');
  assert.equal(await page.isChecked('#addr-dhcp'), true);
  assert.equal(await page.isDisabled('#addr-address'), true);
  assert.equal(await page.inputValue('#addr-address'), '');
  assert.equal(await page.getAttribute('#addr-address', 'placeholder'), 'e.g. 192.168.1.10/24');
  await page.click(`${row} .configure-link`);
  assert.equal(await page.inputValue('#addr-interface'), link);
  assert.equal(await page.isChecked('#addr-dhcp'), false);
  if (address) assert.equal(await page.inputValue('#addr-address'), `${address}/24`);

  // Set the link down: the table shows it after the next refresh.
  await page.click(`${row} .link-down`);
  await page.waitForFunction((sel) => /down/.test(document.querySelector(sel)?.textContent || ''), `${row} td:nth-child(2)`);
  await keep(page);

  // A viewer sees the interfaces and the files, without any control that changes something.
  await Promise.all([page.waitForURL(BASE + '/login.html'), page.click('#logout-button')]);
  await signIn(browser, 'viewer', 'viewer-pass');
  await browser.goto('/network.html');
  await page.waitForSelector(row);
  await page.waitForSelector('#config-file-content');
  for (const control of [`${row} .link-down`, '#new-config-file', '#addressing-panel', '#reload-networkd', '#config-file-save', '#config-file-delete']) {
    assert.equal(await page.$(control), null, `${control} offered to a viewer`);
  }
  assert.equal(await page.$eval('#config-file-content', (t) => t.readOnly), true);
  await browser.shot('network-viewer');
  noPageErrors(browser);
});
