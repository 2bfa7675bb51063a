// Rights kept current. An operator's open network page: when the operator role loses the network's
// edit right and the logs (no route changes a role's permissions yet, so the database is changed
// and the page is given the stream's rights event), the edit buttons and the Logs entry of the menu
// go without the page being loaded again, and come back with the rights. When an administrator
// gives the account another role, the server ends its sessions: the open page goes to the sign-in
// page by itself, and signed in again the account sees the new role's pages.
// TAVIRO_DB is the server's account database.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { BASE, scenario, signIn, noPageErrors, apiFromPage, openBrowser } from './lib/browser.mjs';

const OPERATOR = 2;
const VIEWER = 3;
const logsLink = '#app-nav a[href="/logs.html"]';

// Takes the operator role's network edit and logs view rights away, or gives them back.
function operatorRights(held) {
  const pairs = "('network', 'edit'), ('logs', 'view')";
  const sql = held
    ? `INSERT OR IGNORE INTO t_role_permissions (role_id, permission_id) SELECT ${OPERATOR}, id FROM t_permissions WHERE (module, name) IN (VALUES ${pairs});`
    : `DELETE FROM t_role_permissions WHERE role_id = ${OPERATOR} AND permission_id IN (SELECT id FROM t_permissions WHERE (module, name) IN (VALUES ${pairs}));`;
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', process.env.TAVIRO_DB, sql]);
}

await scenario('rights', async (admin) => {
  await signIn(admin);
  const created = await apiFromPage(admin.page, '/api/users', {
    method: 'POST', body: { username: 'olga', password: 'olga-secret-1', role_id: OPERATOR },
  });
  assert.equal(created.status, 201, JSON.stringify(created.body));
  const olga = (await apiFromPage(admin.page, '/api/users')).body.find((u) => u.username === 'olga');

  // Both browsers leave from one address, which the device admits 50 requests per 5 s: the
  // operator's sign-in waits until the administrator's page load has left that window.
  await admin.room(48);
  const operator = await openBrowser();
  try {
    const { page } = operator;
    await signIn(operator, 'olga', 'olga-secret-1');
    await operator.goto('/network.html');
    await page.waitForSelector('#reload-networkd');
    await page.waitForSelector(logsLink);
    let loads = 0;
    page.on('load', () => loads++);
    const rightsEvent = () => page.evaluate(() => window.dispatchEvent(new CustomEvent('taviro:rights', { detail: {} })));

    operatorRights(false);
    await rightsEvent();
    await page.waitForSelector('#reload-networkd', { state: 'detached' });
    await page.waitForSelector(logsLink, { state: 'detached' });
    await page.waitForSelector('#interfaces-panel');
    await page.waitForSelector(`#files-panel [data-file]`);
    assert.equal(await page.locator('#config-file-save').count(), 0, 'Save offered without the edit right');
    operatorRights(true);
    await rightsEvent();
    await page.waitForSelector('#reload-networkd');
    await page.waitForSelector(logsLink);
    assert.equal(await page.locator('#interfaces-panel').count(), 1, 'the page was drawn twice');
    assert.equal(loads, 0, 'the page was loaded again');

    // A new role: the stream says so and the session ends; the page goes to sign in at once.
    const changed = await apiFromPage(admin.page, `/api/users/${olga.id}/role`, { method: 'PUT', body: { role_id: VIEWER } });
    assert.equal(changed.status, 200, JSON.stringify(changed.body));
    await page.waitForURL(BASE + '/login.html', { timeout: 15000 });
    await signIn(operator, 'olga', 'olga-secret-1');
    await operator.goto('/network.html');
    await page.waitForSelector('#interfaces-panel');
    assert.equal(await page.locator('#reload-networkd').count(), 0);
    assert.equal(await page.locator(logsLink).count(), 0);
    noPageErrors(operator);
  } finally {
    await operator.close();
  }
  noPageErrors(admin);
});
