// Network page: the interfaces of the test's own namespace (each once, sorted, with readable
// states and labels from what the files say), a link set down, the networkd files: create,
// refuse a bad name, rename; the addressing form filled from the selected interface's settings,
// its address, gateway and DNS servers checked at their fields before sending, every view read
// again after a save, an undo and a change told by the event stream, a file changed behind the
// page's back never saved over; then the same page as a viewer sees it.
// TAVIRO_NETWORKD_DIR is the directory the server sees as /etc/systemd/network, holding
// 10-<link>.network for TAVIRO_TEST_LINK, a link of the test's namespace with the address
// TAVIRO_TEST_ADDRESS.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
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
const rowNames = (page) => page.$$eval('#network-interfaces tr[data-interface]', (rows) => rows.map((r) => r.dataset.interface));

// Two links without files (a veth pair, down), named so that a plain text sort puts them in the
// wrong order.
const EXTRA = ['eth10', 'eth2'];
execFileSync('ip', ['link', 'add', EXTRA[0], 'type', 'veth', 'peer', 'name', EXTRA[1]]);
// eth2 up while its peer is down: the kernel reports its lower layer down (no carrier).
execFileSync('ip', ['link', 'set', EXTRA[1], 'up']);
// The scenarios share the namespace: the pair goes with this one (the scenario ends the process).
process.on('exit', () => execFileSync('ip', ['link', 'del', EXTRA[0]]));

await scenario('network', async (browser) => {
  const { page } = browser;
  await signIn(browser);
  await browser.goto('/network.html');

  const row = `#network-interfaces tr[data-interface="${link}"]`;
  await page.waitForSelector(row);
  if (address) assert.match(await page.textContent(`${row} td:nth-child(3)`), new RegExp(`${address.replace(/\./g, '\\.')}/24 \\(static\\)`));

  // Each interface once, in name order; states and labels as a person reads them.
  const names = await rowNames(page);
  assert.equal(new Set(names).size, names.length, names.join(' '));
  assert.deepEqual(names.filter((n) => EXTRA.includes(n)), ['eth2', 'eth10']);
  assert.deepEqual(names, [...names].sort((a, b) => a.localeCompare(b, undefined, { numeric: true })));
  const states = await page.$$eval('#network-interfaces .link-state', (b) => b.map((n) => [n.dataset.state, n.textContent]));
  assert.ok(states.length >= names.length, 'a state for each interface');
  for (const [raw, shown] of states) if (/-/.test(raw)) assert.notEqual(shown, raw, `raw state ${raw} shown`);
  const eth2 = '#network-interfaces tr[data-interface="eth2"]';
  assert.match(await page.getAttribute(`${eth2} .link-state`, 'data-state'), /^lower-?layer-?down$/);
  assert.equal(await page.textContent(`${eth2} .link-state`), 'No carrier');
  assert.equal((await page.textContent(`${eth2} .addressing`)).trim(), 'not configured');
  assert.equal((await page.textContent(`#network-interfaces tr[data-interface="${link}"] .addressing`)).includes('not configured'), false);
  // The kernel's own IPv6 address of the link is link-local, not DHCP.
  const origins = await page.$$eval(`${row} .address`, (a) => a.map((n) => n.textContent));
  for (const text of origins.filter((o) => /^fe80:/i.test(o))) assert.match(text, /\(link-local\)$/, text);
  assert.equal(origins.some((o) => /DHCP/.test(o)), false, origins.join(' '));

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

  // Address, gateway and DNS servers are checked as the device checks them: the fault is told at
  // its field and nothing is sent.
  const own = path.join(dir, `10-${link}.network`);
  const before = fs.readFileSync(own, 'utf8');
  await page.click(`#config-file-list [data-file="10-${link}.network"]`);
  const nine = Array.from({ length: 9 }, (_, i) => `10.99.0.${i + 10}`).join(' ');
  const bad = [
    ['10.99.0.1/33', '', '', 'address'], ['10.99.0.1/016', '', '', 'address'], ['10.99.01.1/24', '', '', 'address'],
    ['10.99.0.1/', '', '', 'address'], ['2001:db8::1/129', '', '', 'address'],
    ['10.99.0.1/24', '10.99.0.254/24', '', 'gateway'], ['10.99.0.1/24', 'gateway', '', 'gateway'], ['10.99.0.1/24', '1::2::3', '', 'gateway'],
    ['10.99.0.1/24', '', '10.99.0.53/24', 'dns'], ['10.99.0.1/24', '', 'dns.example', 'dns'], ['10.99.0.1/24', '', nine, 'dns'],
  ];
  for (const [addr, gw, dns, field] of bad) {
    await page.fill('#addr-address', addr);
    await page.fill('#addr-gateway', gw);
    await page.fill('#addr-dns', dns);
    await page.click('#addr-save');
    await page.waitForSelector(`#addr-${field}.is-invalid`);
    assert.deepEqual(await page.$$eval('#addressing-form .is-invalid', (n) => n.map((i) => i.id)), [`addr-${field}`], `${addr} ${gw} ${dns}`);
    assert.ok(await page.isVisible(`#addr-${field}-problem`), `no message at ${field}`);
    assert.ok((await page.textContent(`#addr-${field}-problem`)).length > 10);
    assert.equal(await page.$('#pending-change'), null, `${addr} ${gw} ${dns} was sent`);
  }
  assert.equal(fs.readFileSync(own, 'utf8'), before);

  // A good one is saved with its gateway and DNS servers (eight at most, commas or spaces); the
  // table, the form and the open file show the new file at once.
  const addressing = `${row} .addressing`;
  await page.fill('#addr-address', '10.99.0.2/24');
  await page.fill('#addr-gateway', '10.99.0.254');
  await page.fill('#addr-dns', '10.99.0.53, 2001:db8::53');
  await page.click('#addr-save');
  await page.waitForSelector('#pending-change');
  assert.equal(await page.$('#addressing-form .is-invalid'), null);
  const saved = fs.readFileSync(own, 'utf8');
  assert.match(saved, /^Gateway=10\.99\.0\.254$/m);
  assert.match(saved, /^DNS=10\.99\.0\.53 2001:db8::53$/m);
  await page.waitForFunction((text) => document.querySelector('#config-file-content')?.value === text, saved);
  assert.equal((await page.textContent(addressing)).trim(), '10.99.0.2/24');
  assert.equal(await page.inputValue('#addr-dns'), '10.99.0.53 2001:db8::53');
  // Undone: the file is as before, and so are the table, the editor and the form.
  await page.click('#pending-change-undo');
  await page.waitForSelector('#pending-change', { state: 'detached' });
  assert.equal(fs.readFileSync(own, 'utf8'), before);
  await page.waitForFunction((text) => document.querySelector('#config-file-content')?.value === text, before);
  assert.equal((await page.textContent(addressing)).trim(), '10.99.0.1/24');
  assert.equal(await page.inputValue('#addr-address'), '10.99.0.1/24');
  assert.equal(await page.inputValue('#addr-gateway'), '');
  assert.equal(await page.inputValue('#addr-dns'), '');

  // A change made elsewhere (another tab, another operator) reaches the page as the stream's
  // change event: every view reads the device again, the open file included.
  const elsewhere = `${before}DNS=10.99.0.99\n`;
  fs.writeFileSync(own, elsewhere);
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('taviro:change', { detail: { id: 'x', state: 'kept' } })));
  await page.waitForFunction((text) => document.querySelector('#config-file-content')?.value === text, elsewhere);
  await page.waitForFunction(() => document.querySelector('#addr-dns')?.value === '10.99.0.99');
  fs.writeFileSync(own, before);
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('taviro:change', { detail: { id: 'x', state: 'undone' } })));
  await page.waitForFunction((text) => document.querySelector('#config-file-content')?.value === text, before);

  // A file changed behind the page's back (no event told of it) is not saved over: the operator
  // is told and sees the file as it now is. Saved as opened, an edit goes through.
  const behind = `${before}# edited elsewhere\n`;
  const mine = `${before}# mine\n`;
  fs.writeFileSync(own, behind);
  await page.fill('#config-file-content', mine);
  await page.click('#config-file-save');
  await page.locator('#notices .alert-warning', { hasText: 'changed on the device' }).waitFor();
  await page.waitForFunction((text) => document.querySelector('#config-file-content')?.value === text, behind);
  assert.equal(fs.readFileSync(own, 'utf8'), behind);
  assert.equal(await page.$('#pending-change'), null);
  await page.fill('#config-file-content', mine);
  await page.click('#config-file-save');
  await page.waitForSelector('#pending-change');
  assert.equal(fs.readFileSync(own, 'utf8'), mine);
  await page.click('#pending-change-undo');
  await page.waitForSelector('#pending-change', { state: 'detached' });
  assert.equal(fs.readFileSync(own, 'utf8'), behind);
  fs.writeFileSync(own, before);
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('taviro:change', { detail: { id: 'y', state: 'kept' } })));
  await page.waitForFunction((text) => document.querySelector('#config-file-content')?.value === text, before);

  // An IPv6 address with a gateway passes the page's check as well.
  await page.fill('#addr-address', '2001:db8::1/64');
  await page.fill('#addr-gateway', 'fe80::1');
  await page.click('#addr-save');
  await page.waitForSelector('#pending-change');
  assert.match(fs.readFileSync(own, 'utf8'), /^Gateway=fe80::1$/m);
  await page.click('#pending-change-undo');
  await page.waitForSelector('#pending-change', { state: 'detached' });
  assert.equal(fs.readFileSync(own, 'utf8'), before);
  await browser.shot('network-addressing');

  // Set the link down: the table shows it after the next refresh.
  await page.click(`${row} .link-down`);
  await page.waitForFunction((sel) => /down|off/.test(document.querySelector(sel)?.dataset.state || ''), `${row} .link-state`);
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
