// Every signed-in page watches for a waiting network change; the bar that shows it
// (pending_change.js) is loaded only when there is one, so a page without a change waiting costs
// no more than this.

import { send } from './api.js';
import { streamOpen } from './events.js';

let bar = null;

function openBar() {
  if (!bar) bar = import('./pending_change.js').then((m) => m.startChangeBar());
  return bar;
}

// Called once by the page bootstrap.
export async function watchChanges() {
  window.addEventListener('taviro:change', (e) => {
    if (e.detail?.state === 'pending') openBar();
  });
  // The stream names a change already waiting as soon as it opens: the list is asked only when the
  // stream does not open in time (no stream, or refused).
  if (await streamOpens(3000)) return;
  try {
    const resp = await send('/api/network/changes', { headers: { Accept: 'application/json' }, cache: 'no-store' });
    const waiting = resp.ok ? await resp.json() : null;
    if (waiting && typeof waiting.id === 'string') openBar();
  } catch {
    // nothing can be shown; the stream brings the next change
  }
}

function streamOpens(withinMs) {
  if (streamOpen()) return Promise.resolve(true);
  if (typeof EventSource === 'undefined') return Promise.resolve(false);
  return new Promise((resolve) => {
    const done = (open) => {
      clearTimeout(timer);
      window.removeEventListener('taviro:stream', onStream);
      resolve(open);
    };
    const onStream = (e) => done(Boolean(e.detail?.open));
    const timer = setTimeout(() => done(false), withinMs);
    window.addEventListener('taviro:stream', onStream);
  });
}
