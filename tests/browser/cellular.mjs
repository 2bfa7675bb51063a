// Cellular page: an APN that came with the device is read-only, with its rights shown; an entry
// the user adds to it is the user's own and editable while the foreign entry stays read-only; an
// APN the user creates is editable. TAVIRO_APN_FILE is the APN file the server writes.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { scenario, signIn, noPageErrors } from './lib/browser.mjs';

const apnFile = process.env.TAVIRO_APN_FILE;
const readFile = () => JSON.parse(fs.readFileSync(apnFile, 'utf8'));
const rights = (page, plmn) => page.$$eval(`#apn-list [data-plmn="${plmn}"] [data-right]`,
  (marks) => Object.fromEntries(marks.map((m) => [m.dataset.right, m.dataset.allowed === 'true'])));

await scenario('cellular', async (browser) => {
  const { page } = browser;
  await signIn(browser);
  await browser.goto('/cellular.html');

  // The product closes the modem service switch, so the page does not offer it.
  await page.waitForSelector('#cellular-status table');
  assert.equal(await page.$('#modem-service'), null);

  // The device's own APN: viewable, neither editable nor deletable.
  await page.waitForSelector('#apn-list [data-plmn="23450"]');
  assert.deepEqual(await rights(page, '23450'), { view: true, edit: false, delete: false });
  await page.click('#apn-list [data-plmn="23450"]');
  await page.waitForSelector('#apn-editor-key');
  assert.equal(await page.textContent('#apn-editor-key'), '23450');
  assert.ok(await page.$('#apn-settings-readonly'), 'settings are read-only');
  assert.equal(await page.$('#apn-settings-save'), null);
  assert.equal(await page.$('#apn-delete'), null);
  assert.equal(await page.$eval('#apn-name', (i) => i.readOnly), true);
  const foreign = '#apn-entries-body tr[data-index="0"]';
  assert.equal(await page.getAttribute(foreign, 'class'), 'entry-readonly');
  assert.equal(await page.$(`${foreign} input`), null, 'no inputs on a foreign entry');

  // Add an entry of one's own, then edit it.
  await page.click('#apn-add-entry');
  const fresh = '#apn-entries-body tr[data-index="new"]';
  await page.fill(`${fresh} input[data-member="desc"]`, 'Own entry');
  await page.fill(`${fresh} input[data-member="apn"]`, 'own.apn');
  await page.click('#apn-save-entries');
  const own = '#apn-entries-body tr[data-index="1"]';
  await page.waitForSelector(`${own}.entry-editable`);
  assert.match(await page.textContent(`${own} td:nth-child(5)`), /yours/);
  await page.fill(`${own} input[data-member="apn"]`, 'own.edited');
  await page.click('#apn-save-entries');
  await page.waitForFunction((sel) => document.querySelector(sel)?.value === 'own.edited', `${own} input[data-member="apn"]`);
  assert.equal(await page.getAttribute(foreign, 'class'), 'entry-readonly');
  await browser.shot('cellular-foreign-apn');

  let file = readFile();
  assert.deepEqual(file['23450'].apns.map((e) => e.apn), ['internet', 'own.edited']);
  assert.equal(file['23450'].apns[0].desc, 'Vendor internet');

  // A new APN belongs to its creator, who may change its settings.
  await page.fill('#new-apn-plmn', '26201');
  await page.fill('#new-apn-name', 'Own network');
  await page.fill('#new-apn-country', 'DE');
  await page.click('#new-apn-create');
  await page.waitForFunction(() => document.querySelector('#apn-editor-key')?.textContent === '26201');
  assert.deepEqual(await rights(page, '26201'), { view: true, edit: true, delete: true });
  await page.fill('#apn-dns1', '9.9.9.9');
  await page.click('#apn-settings-save');
  await page.waitForFunction(() => document.querySelector('#apn-dns1')?.value === '9.9.9.9' && !document.querySelector('#apn-settings-save').disabled);
  file = readFile();
  assert.equal(file['26201'].name, 'Own network');
  assert.equal(file['26201'].dns1, '9.9.9.9');
  await browser.shot('cellular');

  // A sub-APN under it is the creator's too; deleting it leaves the parent in place.
  await page.selectOption('#new-apn-parent', '26201');
  await page.fill('#new-apn-plmn', '26201-iot');
  await page.fill('#new-apn-name', 'Sensors');
  await page.click('#new-apn-create');
  await page.waitForFunction(() => document.querySelector('#apn-editor-key')?.textContent === '26201-iot');
  assert.deepEqual(await rights(page, '26201-iot'), { view: true, edit: true, delete: true });
  assert.equal(readFile()['26201-iot'].name, 'Sensors');
  await page.click('#apn-delete');
  await page.waitForSelector('#apn-list [data-plmn="26201-iot"]', { state: 'detached' });
  file = readFile();
  assert.equal('26201-iot' in file, false);
  assert.equal(file['26201'].name, 'Own network');
  noPageErrors(browser);
});
