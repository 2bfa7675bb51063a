// Economy: one operator with the dashboard open in one tab clicks through every page at one a
// second for a minute from the same address, and the device never refuses a request (429). On the
// way the figures of the pages' weight are taken: the bytes of a first dashboard load with an empty
// cache, the requests of a page change with a warm cache, and the requests of the idle dashboard
// in that minute.

import assert from 'node:assert/strict';
import { BASE, scenario, signIn, noPageErrors } from './lib/browser.mjs';

const isApi = (url) => new URL(url).pathname.startsWith('/api/');

await scenario('walk', async (browser) => {
  const { page, context } = browser;
  const refused = [];
  context.on('response', (r) => {
    if (r.status() === 429) refused.push(r.url());
  });
  await signIn(browser);
  await page.waitForSelector('[data-widget-id="system-cpu"][data-loaded="true"]');

  // A first load: the dashboard with an empty cache, every card drawn.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.clearBrowserCache');
  await browser.room(45);
  const sizes = [];
  const onFinished = (r) => sizes.push(r.sizes().then((s) => s.responseBodySize + s.responseHeadersSize));
  page.on('requestfinished', onFinished);
  await page.goto(BASE + '/');
  await page.waitForSelector('[data-widget-id="gps-location"] svg path.land[d^="M"]');
  await page.waitForLoadState('networkidle');
  page.off('requestfinished', onFinished);
  const firstLoad = (await Promise.all(sizes)).reduce((a, b) => a + b, 0);
  console.log(`first dashboard load: ${sizes.length} requests, ${(firstLoad / 1024).toFixed(1)} KiB`);
  assert.ok(firstLoad < 250 * 1024, `first dashboard load ${firstLoad} bytes`);

  // A page change with a warm cache asks the device for the page alone (the browser's cache serves
  // the rest); the other requests are the page's API calls.
  await browser.room(20);
  await page.goto(BASE + '/system.html');
  await page.waitForSelector('#stats-panel table');
  await browser.room(40);
  await page.goto(BASE + '/');
  await page.waitForSelector('[data-widget-id="system-cpu"][data-loaded="true"]');
  await page.waitForLoadState('networkidle');
  await browser.room(20);
  await cdp.send('Network.enable');
  const sent = new Map();
  const cached = new Set();
  cdp.on('Network.requestWillBeSent', (e) => sent.set(e.requestId, e.request.url));
  cdp.on('Network.requestServedFromCache', (e) => cached.add(e.requestId));
  cdp.on('Network.responseReceived', (e) => {
    if (e.response.fromDiskCache || e.response.fromPrefetchCache) cached.add(e.requestId);
  });
  await page.click('#app-nav a[href="/system.html"]');
  await page.waitForSelector('#stats-panel table');
  await page.waitForLoadState('networkidle');
  const asked = [...sent].filter(([id]) => !cached.has(id)).map(([, url]) => url);
  await cdp.detach();
  const files = asked.filter((u) => !isApi(u));
  console.log(`warm page change: ${asked.length} requests, ${files.length} of them files: ${files.join(' ')}`);
  assert.ok(files.length <= 1, `files asked again: ${files.join(' ')}`);
  await browser.room(40);
  await page.goto(BASE + '/');
  await page.waitForSelector('[data-widget-id="system-cpu"][data-loaded="true"]');
  await page.waitForLoadState('networkidle');

  // The walk: a second tab goes through every page of the menu at one a second for a minute,
  // while the first keeps the dashboard open and is counted.
  const links = await page.$$eval('#app-nav .nav-link', (as) => as.map((a) => a.getAttribute('href')));
  // The walk starts once the dashboard's own load has left the server's window: the operator's
  // steady clicking is measured, not a reload and a first click in the same five seconds.
  await browser.room(45);
  const idle = [];
  page.on('request', (r) => idle.push(r.url()));
  const walker = await context.newPage();
  walker.on('pageerror', (e) => browser.errors.push(e.message));
  await walker.goto(BASE + links[1]);
  const until = Date.now() + 60000;
  let visits = 0;
  for (let i = 2; Date.now() < until; i++) {
    const started = Date.now();
    const href = links[i % links.length];
    await Promise.all([walker.waitForURL(BASE + href), walker.click(`#app-nav a[href="${href}"]`)]);
    visits++;
    await walker.waitForTimeout(Math.max(0, 1000 - (Date.now() - started)));
  }
  console.log(`walk: ${visits} pages in a minute; idle dashboard: ${idle.length} requests in that minute`);
  assert.deepEqual(refused, [], 'the device refused requests');
  assert.ok(visits >= 50, `only ${visits} pages in a minute`);
  assert.ok(idle.length <= 30, `the idle dashboard asked ${idle.length} times a minute`);
  noPageErrors(browser);
});
