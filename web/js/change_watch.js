// Every signed-in page watches for a waiting network change; the bar that shows it
// (pending_change.js) is loaded only when there is one, so a page without a change waiting costs
// no more than this.

import { send } from './api.js';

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
  try {
    const resp = await send('/api/network/changes', { headers: { Accept: 'application/json' }, cache: 'no-store' });
    const waiting = resp.ok ? await resp.json() : null;
    if (waiting && typeof waiting.id === 'string') openBar();
  } catch {
    // nothing can be shown; the stream brings the next change
  }
}
