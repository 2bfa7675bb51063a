// Sign-in page: the redirect without a session, the refusals as the user sees them (wrong
// password, lockout, rate limit), signing in and out.

import assert from 'node:assert/strict';
import { BASE, USER, PASSWORD, scenario, signIn, noPageErrors } from './lib/browser.mjs';

async function submit(page, user, password) {
  await page.fill('#username', user);
  await page.fill('#password', password);
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/auth/login'));
  await page.click('#login-button');
  const resp = await answer;
  await page.waitForSelector('#login-error:not(.d-none)');
  return { status: resp.status(), text: (await page.textContent('#login-error')).trim() };
}

await scenario('signin', async (browser) => {
  const { page } = browser;

  // Without a session every page leads to the sign-in page, which loads only public files.
  const failed = [];
  page.on('requestfinished', async (req) => {
    const resp = await req.response();
    if (resp && resp.status() >= 300) failed.push(`${resp.status()} ${req.url()}`);
  });
  await browser.goto('/system.html', 10);
  assert.equal(page.url(), BASE + '/login.html');
  assert.equal(await page.title(), `Sign in – ${new URL(BASE).hostname}`);
  await page.waitForLoadState('networkidle');
  assert.deepEqual(failed.filter((f) => !f.includes('/system.html')), [], 'the sign-in page needs a file the gate withholds');
  const logo = await page.$eval('img[src^="/images/logo_ulvane.png?v="]', (img) => img.naturalWidth);
  assert.ok(logo > 0, 'logo shown');
  await browser.shot('login');

  // Wrong password: the server's words.
  let r = await submit(page, USER, 'wrong-password');
  assert.equal(r.status, 401);
  assert.equal(r.text, 'Invalid credentials');

  // Three failures for one name lock it: the fourth attempt is told so.
  for (let i = 0; i < 2; i++) await submit(page, 'mallory', 'guess');
  r = await submit(page, 'mallory', 'guess');
  assert.equal(r.status, 401);
  r = await submit(page, 'mallory', 'guess');
  assert.equal(r.status, 423);
  assert.match(r.text, /^account locked due to too many failed attempts/);
  assert.match(r.text, /5 minutes/);
  assert.equal(await page.getAttribute('#login-error', 'data-status'), 'warning');
  await browser.shot('login-locked');

  // Rate limit: use up this address's budget (until the server refuses), then sign in at once.
  await page.fill('#username', USER);
  await page.fill('#password', PASSWORD);
  const answer = page.waitForResponse((x) => x.url().endsWith('/api/auth/login'));
  // A burst in parallel, so the admitted requests are all recent; the form goes out as soon as the
  // first refusal comes back.
  const refused = await page.evaluate(async () => {
    let sent = false;
    await Promise.all(Array.from({ length: 80 }, () => fetch('/css/style.css', { cache: 'no-store' }).then((x) => {
      if (x.status === 429 && !sent) {
        sent = true;
        document.getElementById('login-form').requestSubmit();
      }
    })));
    return sent;
  });
  assert.ok(refused, 'the server never refused');
  assert.equal((await answer).status(), 429);
  await page.waitForSelector('#login-error:not(.d-none)');
  assert.match(await page.textContent('#login-error'), /^Rate limit exceeded/);
  await browser.shot('login-rate-limited');
  await page.waitForTimeout(5500);

  // Signing in leads to the dashboard; signing out back to the sign-in page, for good.
  await signIn(browser);
  assert.equal(page.url(), BASE + '/');
  // The session token is out of the page's reach, so only the server's sign-out can end it.
  const token = (await browser.context.cookies()).find((c) => c.name.startsWith('auth_token_'));
  assert.equal(token?.httpOnly, true, 'the token cookie is HttpOnly');
  // A sign-out the server did not carry out leaves the user signed in and says so.
  await page.route('**/api/auth/logout', (route) => route.fulfill({
    status: 503, contentType: 'application/json', body: '{"error":"Service busy"}',
  }));
  await page.click('#logout-button');
  await page.locator('#notices .alert', { hasText: 'Sign-out failed: Service busy' }).waitFor();
  assert.equal(page.url(), BASE + '/');
  await page.unroute('**/api/auth/logout');
  await Promise.all([page.waitForURL(BASE + '/login.html'), page.click('#logout-button')]);
  // The pages are revalidated before use, so the dashboard is not shown from the cache without a
  // session: the server is asked and redirects.
  const dashboard = page.waitForResponse((r) => r.url() === BASE + '/');
  await browser.goto('/', 10);
  assert.equal((await dashboard).status(), 302);
  await page.waitForURL(BASE + '/login.html');
  const cookies = await browser.context.cookies();
  assert.deepEqual(cookies.filter((c) => c.value !== ''), [], 'sign-out leaves no session cookie');
  noPageErrors(browser);
});
