// Network changes that undo themselves unless kept. A change that can cut the browser's path is
// sent with a confirmation deadline; while it waits, a banner counts down and offers to keep it or
// undo it now, and tells plainly when the device no longer answers at the address of this page,
// since it will then undo the change by itself. The pages may reach only their own origin (their
// Content-Security-Policy), so a new static address is offered as a link to open, where the
// same banner shows the change once signed in there.

import { el, t, api, notify } from './app.js';
import { translate } from './i18n.js';

export const CONFIRM_SECONDS = 60;
const PROBE_EVERY_MS = 3000;
const PROBE_TIMEOUT_MS = 2500;

let banner = null;
let ticker = null;
let prober = null;

function say(key, seconds) {
  return translate(key).replace('{n}', String(Math.max(0, seconds)));
}

async function post(path, body, headers = {}) {
  const { data, headers: answered } = await api(path, { method: 'POST', body, headers, withHeaders: true });
  return { data, id: answered.get('Change-Id') };
}

// Whether the device answers at this page's address within the probe's time (any HTTP answer).
// The probe stays a bare fetch on purpose: it asks only whether anything answers, so a refusal
// (401, 429) counts as an answer, and the API client's pauses on 429, its trip to the sign-in page
// and its error messages would each hide or distort what the probe is there to see.
async function answers() {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), PROBE_TIMEOUT_MS);
  try {
    await fetch('/api/network/changes', { credentials: 'same-origin', cache: 'no-store', signal: ctl.signal });
    return true;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

// The origin at a new static address ("192.168.1.10/24" -> "http://192.168.1.10:8080"), or null.
function originOf(address) {
  const ip = String(address || '').split('/')[0].trim();
  if (!/^\d{1,3}(\.\d{1,3}){3}$/.test(ip) || ip === location.hostname) return null;
  return `${location.protocol}//${ip}${location.port ? `:${location.port}` : ''}`;
}

// Pages that show what a change touches (tables, the file editor) read it again when a change ends,
// kept or undone, here or by the device's own deadline.
function announceEnd(outcome) {
  document.dispatchEvent(new CustomEvent('taviro:change-ended', { detail: { outcome } }));
}

function close() {
  clearInterval(ticker);
  clearInterval(prober);
  ticker = null;
  prober = null;
  if (banner) banner.remove();
  banner = null;
}

async function settle(id, action, doneKey, button) {
  button.disabled = true;
  try {
    await post(`/api/network/changes/${encodeURIComponent(id)}/${action}`);
    close();
    notify(translate(doneKey), 'success');
    announceEnd(action);
  } catch (err) {
    button.disabled = false;
    if (err.status === 404) {
      close();
      notify(translate('The change is no longer pending.'), 'info');
      announceEnd('gone');
      return;
    }
    // An undo goes through every step even when one fails: the change is over either way.
    if (action === 'revert' && err.status === 500) {
      close();
      announceEnd(action);
    }
    notify(err.message || String(err), 'danger', { timeout: 0 });
  }
}

// Shows the banner of the pending change `id` with `seconds` left.
export function showPending(id, seconds, newAddress) {
  close();
  const deadline = Date.now() + seconds * 1000;
  const left = () => Math.ceil((deadline - Date.now()) / 1000);
  const countdown = el('span', { id: 'pending-change-countdown' }, say('This network change is undone in {n} s unless you keep it.', left()));
  const reach = el('div', { id: 'pending-change-reach', class: 'small mt-1', hidden: true });
  const keep = el('button', { type: 'button', class: 'btn btn-success btn-sm', id: 'pending-change-keep' }, t('span', 'Keep this change'));
  const undo = el('button', { type: 'button', class: 'btn btn-outline-danger btn-sm', id: 'pending-change-undo' }, t('span', 'Undo now'));
  keep.addEventListener('click', () => settle(id, 'confirm', 'Change kept', keep));
  undo.addEventListener('click', () => settle(id, 'revert', 'Change undone', undo));
  banner = el('div', { id: 'pending-change', class: 'alert alert-warning d-flex flex-wrap align-items-center gap-2 sticky-top', role: 'alert', 'data-change-id': id },
    el('i', { class: 'bi bi-hourglass-split', 'aria-hidden': 'true' }),
    el('div', { class: 'flex-grow-1' }, countdown, reach),
    keep, undo);
  const host = document.getElementById('page');
  if (host) host.before(banner);
  else document.body.prepend(banner);

  ticker = setInterval(() => {
    const n = left();
    if (n <= 0) {
      close();
      notify(translate('The network change was undone.'), 'info', { timeout: 0 });
      announceEnd('expired');
      return;
    }
    countdown.textContent = say('This network change is undone in {n} s unless you keep it.', n);
  }, 1000);

  const fresh = originOf(newAddress);
  prober = setInterval(async () => {
    const old = await answers();
    if (!banner) return;
    reach.hidden = old;
    if (old) return;
    if (fresh) {
      reach.replaceChildren(say('The device does not answer at this address. It will undo the change in {n} seconds unless you keep it from its new address:', left()),
        ' ', el('a', { href: fresh, target: '_blank', rel: 'noopener' }, fresh));
    } else {
      reach.textContent = say('The device cannot be reached. It will undo the change in {n} seconds.', left());
    }
  }, PROBE_EVERY_MS);
}

// Sends a network change with a confirmation deadline and shows its banner. The answer's body is
// returned as the API client returns it; errors are thrown as ApiError.
export async function applyChange(path, body, { newAddress } = {}) {
  const { data, id } = await post(path, body, { 'Confirm-Timeout': String(CONFIRM_SECONDS) });
  if (id) showPending(id, CONFIRM_SECONDS, newAddress);
  return data;
}

// A change that waits from before this page was opened shows its banner too (called once the page
// knows its language).
export async function resumePending() {
  try {
    const current = await api('/api/network/changes');
    if (current && current.id && !banner) showPending(current.id, Number(current.seconds_left) || 0);
  } catch {
    // nothing pending can be shown
  }
}
