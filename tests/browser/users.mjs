// Users page: create an account, see the server's words for a refused creation and for disabling
// oneself, disable and enable an account, delete it.

import assert from 'node:assert/strict';
import { scenario, signIn, noPageErrors, USER } from './lib/browser.mjs';

const row = (name) => `#users-table-body tr[data-user="${name}"]`;

// Runs an action and returns the text of the notice it brings up.
async function noticeOf(page, action) {
  await page.evaluate(() => document.querySelectorAll('#notices .alert').forEach((n) => n.remove()));
  await action();
  const box = page.locator('#notices .alert').first();
  await box.waitFor();
  return (await box.locator('.notice-text').textContent()).trim();
}

await scenario('users', async (browser) => {
  const { page } = browser;
  await signIn(browser);
  await browser.goto('/users.html');
  await page.waitForSelector(row(USER));
  // The caller's own account heads the list.
  assert.equal(await page.getAttribute('#users-table-body tr:first-child', 'data-user'), USER);

  // Missing fields: the server's words.
  await page.fill('#new-username', 'carol');
  assert.equal(await noticeOf(page, () => page.click('#create-user-button')), 'Missing required fields');

  const roles = await page.$$eval('#new-role option', (opts) => opts.map((o) => [o.value, o.textContent]).filter(([v]) => v));
  assert.ok(roles.length > 0, 'roles listed');
  const [roleId, roleName] = roles.at(-1);
  await page.fill('#new-password', 'carol-secret-1');
  await page.selectOption('#new-role', roleId);
  assert.equal(await noticeOf(page, () => page.click('#create-user-button')), 'User created successfully');
  await page.waitForSelector(row('carol'));
  assert.equal((await page.textContent(`${row('carol')} td:nth-child(2)`)).trim(), roleName);
  assert.match(await page.textContent(`${row('carol')} .user-status`), /Active/);

  // The same name again is refused.
  await page.fill('#new-username', 'carol');
  await page.fill('#new-password', 'another-secret');
  await page.selectOption('#new-role', roleId);
  assert.equal(await noticeOf(page, () => page.click('#create-user-button')), 'User creation failed');

  // Disable and enable carol; the own account cannot be disabled.
  await page.click(`${row('carol')} .toggle-user`);
  await page.waitForFunction((sel) => /Disabled/.test(document.querySelector(sel)?.textContent || ''), `${row('carol')} .user-status`);
  await browser.shot('users');
  assert.equal(await noticeOf(page, () => page.click(`${row(USER)} .toggle-user`)), 'Cannot disable yourself');
  await page.click(`${row('carol')} .toggle-user`);
  await page.waitForFunction((sel) => /Active/.test(document.querySelector(sel)?.textContent || ''), `${row('carol')} .user-status`);

  await page.click(`${row('carol')} .delete-user`);
  await page.waitForSelector(row('carol'), { state: 'detached' });

  // Names from the server are shown as text, never as markup.
  const markup = '<img src=x onerror="window.__injected=1">';
  await page.fill('#new-username', markup);
  await page.fill('#new-password', 'markup-secret');
  await page.selectOption('#new-role', roleId);
  assert.equal(await noticeOf(page, () => page.click('#create-user-button')), 'User created successfully');
  await page.waitForSelector(row(markup.replace(/"/g, '\\"')));
  assert.equal(await page.$('#users-table-body img'), null);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.equal((await page.textContent(`${row(markup.replace(/"/g, '\\"'))} td:first-child span`)).trim(), markup);
  noPageErrors(browser);
});
