// Users page: create an account, see the server's words for a refused creation, disable and
// enable an account, delete it (one's own account offers neither); set an account's password and
// role, and change the own password from the account menu.

import assert from 'node:assert/strict';
import { scenario, signIn, noPageErrors, USER, PASSWORD, BASE } from './lib/browser.mjs';

const row = (name) => `#users-table-body tr[data-user="${name}"]`;

// Runs an action and returns the text of the notice it brings up.
async function noticeOf(page, action) {
  await page.evaluate(() => document.querySelectorAll('#notices .alert').forEach((n) => n.remove()));
  await action();
  const box = page.locator('#notices .alert').first();
  await box.waitFor();
  return (await box.locator('.notice-text').textContent()).trim();
}

// Signs in from outside the page (its session stays as it is) and returns the status.
async function signInStatus(username, password) {
  const r = await fetch(`${BASE}/api/auth/login`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ username, password }),
  });
  return r.status;
}

// Fills a dialog's fields by name and submits it.
async function submitDialog(page, id, values) {
  for (const [name, value] of Object.entries(values)) await page.fill(`#${id} input[name="${name}"]`, value);
  await page.click(`#${id} button[type="submit"]`);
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
  // New accounts need 8 characters, as a password change does.
  await page.fill('#new-password', 'short');
  await page.selectOption('#new-role', roleId);
  assert.equal(await noticeOf(page, () => page.click('#create-user-button')), 'password must be 8 to 72 bytes');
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
  // One's own row offers neither (the device would refuse both).
  for (const control of ['.toggle-user', '.delete-user']) assert.equal(await page.$(`${row(USER)} ${control}`), null, control);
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

  // The administrator sets the viewer's password: too short is refused in the dialog.
  await page.click(`${row('viewer')} .set-password`);
  await submitDialog(page, 'set-password-dialog', { password: 'short', repeat_password: 'short' });
  assert.equal((await page.textContent('#set-password-dialog .alert-danger')).trim(), 'password must be 8 to 72 bytes');
  await page.fill('#set-password-dialog input[name="password"]', 'viewer-new-pass');
  await page.fill('#set-password-dialog input[name="repeat_password"]', 'viewer-new-pass');
  assert.equal(await noticeOf(page, () => page.click('#set-password-dialog button[type="submit"]')), 'Password set');
  await page.waitForSelector('#set-password-dialog', { state: 'detached' });
  assert.equal(await signInStatus('viewer', 'viewer-new-pass'), 200);

  // ... and the viewer's role; the own account offers no role change.
  assert.equal(await page.$(`${row(USER)} .change-role`), null);
  await page.click(`${row('viewer')} .change-role`);
  await page.selectOption('#role-dialog select', { label: 'operator' });
  assert.equal(await noticeOf(page, () => page.click('#role-dialog button[type="submit"]')), 'Role changed');
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.trim() === 'operator', `${row('viewer')} td:nth-child(2)`);

  // The own password from the account menu: a wrong current password is shown in the dialog
  // and the page stays signed in.
  await page.click('#nav-user');
  await page.click('#change-password-item');
  await submitDialog(page, 'own-password-dialog', { current_password: 'not-my-password', new_password: 'admin-new-pass', repeat_password: 'admin-new-pass' });
  await page.waitForSelector('#own-password-dialog .alert-danger:not(.d-none)');
  assert.equal((await page.textContent('#own-password-dialog .alert-danger')).trim(), 'Invalid credentials');
  await browser.shot('users-own-password');
  assert.ok(page.url().endsWith('/users.html'), page.url());
  await page.fill('#own-password-dialog input[name="current_password"]', PASSWORD);
  assert.equal(await noticeOf(page, () => page.click('#own-password-dialog button[type="submit"]')), 'Password changed');
  assert.equal(await signInStatus(USER, 'admin-new-pass'), 200);
  assert.equal(await signInStatus(USER, PASSWORD), 401);
  noPageErrors(browser);
});
