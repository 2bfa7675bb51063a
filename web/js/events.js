// The page's one live stream from the device (/api/events). Its events are passed on as window
// events, so page code listens for them and never opens a stream of its own:
//   taviro:stats   detail: the record GET /api/system/stats answers (every 5 s, with system/view)
//   taviro:change  detail: {id, state}: a network change became pending, kept, undone or expired
//   taviro:rights  detail: {}: the account's role or permissions changed
//   taviro:stream  detail: {open}: the stream opened or dropped (pages then poll slowly instead)
// A dropped stream is opened again after a pause that grows; the stream ends with the session.

import { send, goToLogin } from './api.js';

const RETRY_MS = [1000, 2000, 5000, 10000, 30000];

let source = null;
let retries = 0;
let retryTimer = 0;
let open = false;
let stopped = false;

function dispatch(name, detail) {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

function decoded(message) {
  try {
    return JSON.parse(message.data);
  } catch {
    return null;
  }
}

function setOpen(state) {
  if (open === state) return;
  open = state;
  dispatch('taviro:stream', { open: state });
}

function connect() {
  if (stopped || source || typeof EventSource === 'undefined') return;
  source = new EventSource('/api/events', { withCredentials: true });
  source.addEventListener('open', () => {
    retries = 0;
    setOpen(true);
  });
  source.addEventListener('stats', (m) => {
    const stats = decoded(m);
    if (stats && typeof stats === 'object') dispatch('taviro:stats', stats);
  });
  source.addEventListener('change', (m) => {
    const change = decoded(m);
    if (change && typeof change.id === 'string' && typeof change.state === 'string') {
      dispatch('taviro:change', { id: change.id, state: change.state });
    }
  });
  source.addEventListener('rights', () => dispatch('taviro:rights', {}));
  // The browser would retry at once and forever, also against a refusal (a fifth stream, a session
  // that ended); the stream is closed here and opened again after a growing pause instead.
  source.addEventListener('error', () => {
    source.close();
    source = null;
    setOpen(false);
    if (stopped) return;
    // A stream that fails twice in a row may belong to a session that has ended (signed out
    // elsewhere, expired, ended by an administrator): that page goes to the sign-in page.
    if (retries === 1) {
      send('/api/auth/permissions').then((r) => {
        if (r.status === 401) {
          stopEvents();
          goToLogin();
        }
      }).catch(() => {});
    }
    const pause = RETRY_MS[Math.min(retries, RETRY_MS.length - 1)];
    retries++;
    clearTimeout(retryTimer);
    retryTimer = setTimeout(connect, pause * (1 + Math.random() / 4));
  });
}

// Opens the page's stream once (the page bootstrap calls it when the session is known).
export function startEvents() {
  stopped = false;
  connect();
}

// Closes the stream for good (sign-out).
export function stopEvents() {
  stopped = true;
  clearTimeout(retryTimer);
  if (source) source.close();
  source = null;
  setOpen(false);
}

// Whether the stream is open now.
export function streamOpen() {
  return open;
}
