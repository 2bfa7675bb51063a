// An idle dashboard over a real minute: the requests the page makes once it has loaded, with the
// live stream feeding the system cards. Shared by the scenarios of the product and the full build.

import assert from 'node:assert/strict';
import { scenario, signIn, noPageErrors, apiFromPage } from './browser.mjs';

const MINUTE_MS = 60000;
const MAX_REQUESTS = 5;

export function idleScenario(name, { everyCard }) {
  return scenario(name, async (browser) => {
    const { page } = browser;
    await signIn(browser);
    await page.waitForSelector('[data-widget-id="system-cpu"][data-loaded="true"]');
    // Every card has drawn its first answer (cards of closed modules have left the grid).
    await page.waitForFunction(() => [...document.querySelectorAll('#widget-grid .widget-slot')]
      .every((s) => s.dataset.loaded === 'true' || s.dataset.widgetType === 'button'), null, { timeout: 30000 });
    if (everyCard) {
      const available = (await apiFromPage(page, '/api/widgets/available')).body.map((w) => w.id).sort();
      const shown = (await page.$$eval('#widget-grid .widget-slot', (s) => s.map((n) => n.dataset.widgetId))).sort();
      assert.deepEqual(shown, available, 'the dashboard shows every card of the build');
    }
    await page.evaluate(() => {
      window.statsEvents = 0;
      window.addEventListener('taviro:stats', () => window.statsEvents++);
    });
    const requests = [];
    const count = (r) => requests.push(`${r.method()} ${new URL(r.url()).pathname}`);
    page.on('request', count);
    await page.waitForTimeout(MINUTE_MS);
    page.off('request', count);
    const stats = await page.evaluate(() => window.statsEvents);
    console.log(`${name}: ${requests.length} requests in a minute, ${stats} stats events: ${requests.join(', ')}`);
    assert.ok(stats > 0, 'the stream brought no figures');
    assert.ok(requests.length <= MAX_REQUESTS, `${requests.length} requests in an idle minute: ${requests.join(', ')}`);
    assert.deepEqual(requests.filter((r) => /\/api\/(widgets\/)?system\/(cpu|memory|disk|stats)$/.test(r)), [],
      'figures the stream brings were asked for');
    noPageErrors(browser);
  });
}
