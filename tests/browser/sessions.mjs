// Sessions: the account menu lists the own sessions with this browser's marked, signs one other
// session out and then all the others; the users page lists another account's sessions and signs
// it out everywhere. Every session ended here is refused at once by the device. Then the same
// dialogs in German.

import assert from 'node:assert/strict';
import { scenario, signIn, noPageErrors, untranslated, USER, PASSWORD, BASE } from './lib/browser.mjs';

const AGENT = 'scenario-agent/1.0 (second desk)';

// A session opened outside the page: its cookies, to be sent as a browser would.
async function outsideSession(username, password) {
  const r = await fetch(`${BASE}/api/auth/login`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', 'User-Agent': AGENT },
    body: JSON.stringify({ username, password }),
  });
  assert.equal(r.status, 200, `sign-in of ${username}`);
  return r.headers.getSetCookie().map((c) => c.split(';')[0]).join('; ');
}

// The status the device answers a session's cookies with.
async function statusOf(cookies) {
  const r = await fetch(`${BASE}/api/auth/sessions`, { headers: { Cookie: cookies } });
  return r.status;
}

const rows = (page, dialog) => page.$$eval(`#${dialog} tbody tr`, (trs) => trs.map((tr) => ({
  id: tr.getAttribute('data-session'), current: tr.getAttribute('data-current') === 'true',
  agent: tr.querySelector('.session-agent')?.textContent, button: Boolean(tr.querySelector('.end-session')),
})));

async function noticeOf(page, action) {
  await page.evaluate(() => document.querySelectorAll('#notices .alert').forEach((n) => n.remove()));
  await action();
  const box = page.locator('#notices .alert').first();
  await box.waitFor();
  return (await box.locator('.notice-text').textContent()).trim();
}

async function openOwnSessions(page) {
  await page.click('#nav-user');
  await page.click('#sessions-item');
  await page.waitForSelector('#own-sessions-dialog tbody tr');
}

await scenario('sessions', async (browser) => {
  const { page } = browser;
  await signIn(browser);
  const other = await outsideSession(USER, PASSWORD);
  assert.equal(await statusOf(other), 200);

  // Two sessions: this browser's marked and without a sign-out button, the other one with its
  // user agent and a button.
  await openOwnSessions(page);
  let listed = await rows(page, 'own-sessions-dialog');
  assert.equal(listed.length, 2, JSON.stringify(listed));
  const mine = listed.find((s) => s.current);
  const theirs = listed.find((s) => !s.current);
  assert.ok(mine && theirs, JSON.stringify(listed));
  assert.equal(mine.button, false);
  assert.equal(theirs.button, true);
  assert.equal(theirs.agent, AGENT);
  // This browser's User-Agent read as a person names it.
  assert.match(mine.agent, /^Headless Chrome \d+ \(Linux\)$/);
  await browser.shot('sessions-own');

  // One signed out: gone from the list, its cookies refused.
  assert.equal(await noticeOf(page, () => page.click(`#own-sessions-dialog tr[data-session="${theirs.id}"] .end-session`)), 'Session signed out');
  await page.waitForSelector(`#own-sessions-dialog tr[data-session="${theirs.id}"]`, { state: 'detached' });
  assert.equal(await statusOf(other), 401);

  // The others at once: this browser stays signed in.
  const more = [await outsideSession(USER, PASSWORD), await outsideSession(USER, PASSWORD)];
  await page.click('#own-sessions-dialog button:has-text("Close")');
  await openOwnSessions(page);
  assert.equal((await rows(page, 'own-sessions-dialog')).length, 3);
  assert.equal(await noticeOf(page, () => page.click('#own-sessions-dialog-end-all')), '2 sessions signed out');
  await page.waitForFunction(() => document.querySelectorAll('#own-sessions-dialog tbody tr').length === 1);
  listed = await rows(page, 'own-sessions-dialog');
  assert.equal(listed[0].id, mine.id);
  assert.ok(await page.isDisabled('#own-sessions-dialog-end-all'), 'nothing left to sign out');
  for (const cookies of more) assert.equal(await statusOf(cookies), 401);
  await page.click('#own-sessions-dialog button:has-text("Close")');
  await page.waitForSelector('#own-sessions-dialog', { state: 'detached' });

  // The users page: the viewer's sessions as the administrator sees them, then everywhere ended.
  const viewer = await outsideSession('viewer', 'viewer-pass');
  await browser.goto('/users.html');
  await page.click('#users-table-body tr[data-user="viewer"] .user-sessions');
  await page.waitForSelector('#user-sessions-dialog tbody tr');
  listed = await rows(page, 'user-sessions-dialog');
  assert.equal(listed.length, 1);
  assert.equal(listed[0].agent, AGENT);
  assert.equal(listed[0].current, false);
  assert.equal(listed[0].button, false, 'single sessions of another account are not ended from here');
  assert.match(await page.textContent('#user-sessions-dialog'), /Account: viewer/);
  await browser.shot('sessions-user');
  assert.equal(await noticeOf(page, () => page.click('#user-sessions-dialog-end-all')), 'One session signed out');
  await page.waitForSelector('#user-sessions-dialog p:has-text("No sessions")');
  assert.equal(await statusOf(viewer), 401);
  await page.click('#user-sessions-dialog button:has-text("Close")');

  // One's own row opens the own sessions, with this browser's marked.
  await page.click(`#users-table-body tr[data-user="${USER}"] .user-sessions`);
  await page.waitForSelector('#own-sessions-dialog tbody tr[data-current="true"]');
  await page.click('#own-sessions-dialog button:has-text("Close")');

  // German: every text of both dialogs.
  await page.selectOption('#language-select', 'de');
  await page.waitForFunction(() => document.documentElement.lang === 'de');
  // The rows follow the language, and the longer German buttons wrap instead of widening the table.
  await page.waitForFunction(() => document.querySelector('#users-table-body tr[data-user="viewer"] .user-status')?.textContent === 'Aktiv');
  assert.ok(await page.$eval('#accounts-panel .table-responsive', (n) => n.scrollWidth <= n.clientWidth), 'the accounts table runs wider than its panel');
  await openOwnSessions(page);
  assert.deepEqual(await untranslated(page), [], 'untranslated texts in the sessions dialog');
  assert.equal((await page.textContent('#own-sessions-dialog h2')).trim(), 'Sitzungen');
  assert.match(await page.textContent('#own-sessions-dialog tbody'), /Dieser Browser/);
  await page.click('#own-sessions-dialog button:has-text("Schließen")');
  await page.click('#users-table-body tr[data-user="viewer"] .user-sessions');
  await page.waitForSelector('#user-sessions-dialog p');
  assert.deepEqual(await untranslated(page), [], 'untranslated texts in an account\'s sessions');
  assert.match(await page.textContent('#user-sessions-dialog'), /Keine Sitzungen/);
  await browser.shot('sessions-de');

  // This browser's session outlived all of it.
  assert.equal(await page.evaluate(async () => (await fetch('/api/auth/sessions')).status), 200);
  noPageErrors(browser);
});
