// Drives Debian's chromium (headless, fresh empty profile, no background traffic) with
// playwright-core against a running server. tests/e2e/test_browser.py starts the server and runs
// each tests/browser/*.mjs scenario with:
//   TAVIRO_BASE_URL   e.g. http://127.0.3.1:20040 (its own source address: its own rate budget)
//   TAVIRO_ARTIFACTS  directory for screenshots
//   TAVIRO_USER / TAVIRO_PASSWORD  the administrator's account
// plus scenario-specific variables (paths of files the server writes).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');

export const BASE = process.env.TAVIRO_BASE_URL || 'http://127.0.0.1:8080';
export const ARTIFACTS = process.env.TAVIRO_ARTIFACTS || path.resolve(import.meta.dirname ?? '.', '../../artifacts');
export const USER = process.env.TAVIRO_USER || 'admin';
export const PASSWORD = process.env.TAVIRO_PASSWORD || 'admin-pass';

const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// The server admits 50 requests per 5 seconds per address. The browser's requests are counted
// here so a scenario can wait for room before a burst (a page load) instead of being refused.
const WINDOW_MS = 5000;
const LIMIT = 50;

export async function openBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'taviro-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: FLAGS,
    viewport: { width: 1366, height: 900 },
    acceptDownloads: true,
    timeout: 60000,
  });
  context.setDefaultTimeout(30000);
  const stamps = [];
  context.on('request', () => stamps.push(Date.now()));
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  // What the page's Content-Security-Policy refused (an inline script or handler, a foreign
  // resource) is an error of the page too.
  page.on('console', (m) => {
    if (m.type() === 'error' && m.text().includes('Content Security Policy')) errors.push(`CSP: ${m.text()}`);
  });
  page.on('dialog', (d) => d.accept());
  // Page loads and failed requests go to the scenario's output, to tell what happened on failure.
  page.on('framenavigated', (f) => {
    if (f === page.mainFrame()) console.log(`navigated: ${f.url()}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400) console.log(`answer ${r.status()}: ${r.request().method()} ${r.url()}`);
  });

  const browser = {
    context,
    page,
    errors,
    // Waits until `needed` more requests fit into the server's window.
    async room(needed = 30) {
      for (;;) {
        const now = Date.now();
        while (stamps.length && stamps[0] < now - WINDOW_MS) stamps.shift();
        if (stamps.length + needed <= LIMIT - 2 || stamps.length === 0) return;
        await new Promise((r) => setTimeout(r, stamps[0] + WINDOW_MS - now + 50));
      }
    },
    async goto(pathname, needed = 30) {
      await browser.room(needed);
      await page.goto(BASE + pathname);
    },
    async reload(needed = 30) {
      await browser.room(needed);
      await page.reload();
    },
    async shot(name) {
      fs.mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: true });
    },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
  return browser;
}

export async function signIn(browser, user = USER, password = PASSWORD) {
  const { page } = browser;
  await browser.goto('/login.html', 10);
  await page.fill('#username', user);
  await page.fill('#password', password);
  await browser.room(30);
  await Promise.all([page.waitForURL(BASE + '/'), page.click('#login-button')]);
  await page.waitForSelector('#logout-button');
}

// Calls the API from inside the page, with the page's own session cookies.
export async function apiFromPage(page, pathname, options = {}) {
  return page.evaluate(async ([p, o]) => {
    const init = { method: o.method || 'GET', headers: {} };
    if (o.body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(o.body);
    }
    const r = await fetch(p, init);
    const text = await r.text();
    let body = text;
    try {
      body = JSON.parse(text);
    } catch {
      // plain text answer
    }
    return { status: r.status, body };
  }, [pathname, options]);
}

// Texts marked for translation that the German dictionary lacks, on the page as it stands, and
// marked texts shown in another language than the page's.
export const untranslated = (page) => page.evaluate(async () => {
  // The page's own instance of the module (its URL carries the content's version).
  const url = performance.getEntriesByType('resource').map((e) => e.name).find((n) => new URL(n).pathname === '/js/i18n.js');
  const { dictionary, translate } = await import(url);
  const german = await dictionary('de');
  const keys = new Set();
  const stale = [];
  for (const n of document.querySelectorAll('[data-translate]')) {
    const key = n.getAttribute('data-translate');
    keys.add(key);
    if (n.textContent !== translate(key)) stale.push(`shown untranslated: ${key}`);
  }
  for (const attr of ['placeholder', 'title', 'aria-label']) {
    for (const n of document.querySelectorAll(`[data-translate-${attr}]`)) {
      const key = n.getAttribute(`data-translate-${attr}`);
      keys.add(key);
      if (n.getAttribute(attr) !== translate(key)) stale.push(`shown untranslated (${attr}): ${key}`);
    }
  }
  return [...[...keys].filter((k) => !(k in german)), ...stale];
});

export function noPageErrors(browser) {
  assert.deepEqual(browser.errors, [], 'the page threw');
}

// Ends the run of a scenario file with a clear status even when playwright leaves handles open.
export async function scenario(name, fn) {
  const browser = await openBrowser();
  let failed = false;
  try {
    await fn(browser);
  } catch (err) {
    failed = true;
    console.error(`scenario ${name} failed:`, err);
    try {
      await browser.shot(`${name}-failure`);
    } catch {
      // the page may be gone
    }
  } finally {
    await browser.close().catch(() => {});
  }
  console.log(failed ? `${name}: FAILED` : `${name}: passed`);
  process.exit(failed ? 1 : 0);
}

// The page's serious and critical accessibility faults as axe-core finds them ("rule: target" lines).
const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

export async function accessibilityFaults(page) {
  // Evaluated by the browser's debugger, which the page's Content-Security-Policy does not govern.
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.evaluate(AXE);
  const violations = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'] })).violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).slice(0, 5).join(', ')}`));
  return violations;
}
