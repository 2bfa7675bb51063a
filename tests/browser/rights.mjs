// Rights kept current: an operator's open network page loses its edit buttons and the Logs entry of
// the menu when an administrator makes the account a viewer, and gets them back when the account is
// an operator again, without the page being loaded again.

import assert from 'node:assert/strict';
import { scenario, signIn, noPageErrors, apiFromPage, openBrowser } from './lib/browser.mjs';

const OPERATOR = 2;
const VIEWER = 3;
const logsLink = '#app-nav a[href="/logs.html"]';

await scenario('rights', async (admin) => {
  await signIn(admin);
  const created = await apiFromPage(admin.page, '/api/users', {
    method: 'POST', body: { username: 'olga', password: 'olga-secret-1', role_id: OPERATOR },
  });
  assert.equal(created.status, 201, JSON.stringify(created.body));
  const users = (await apiFromPage(admin.page, '/api/users')).body;
  const olga = users.find((u) => u.username === 'olga');
  const setRole = async (role) => {
    const r = await apiFromPage(admin.page, `/api/users/${olga.id}/role`, { method: 'PUT', body: { role_id: role } });
    assert.equal(r.status, 200, JSON.stringify(r.body));
  };

  const operator = await openBrowser();
  try {
    const { page } = operator;
    await signIn(operator, 'olga', 'olga-secret-1');
    await operator.goto('/network.html');
    await page.waitForSelector('#reload-networkd');
    await page.waitForSelector(logsLink);
    let loads = 0;
    page.on('load', () => loads++);

    await setRole(VIEWER);
    await page.waitForSelector('#reload-networkd', { state: 'detached' });
    await page.waitForSelector(logsLink, { state: 'detached' });
    await page.waitForSelector('#interfaces-panel');
    assert.equal(await page.locator('#config-file-save').count(), 0, 'a viewer is offered Save');

    await setRole(OPERATOR);
    await page.waitForSelector('#reload-networkd');
    await page.waitForSelector(logsLink);
    assert.equal(loads, 0, 'the page was loaded again');
    noPageErrors(operator);
  } finally {
    await operator.close();
  }
  noPageErrors(admin);
});
