// Network changes that undo themselves unless kept. A change that can cut the browser's path is
// sent with a confirmation deadline; while it waits, every signed-in page shows one bar: what the
// change did (lines of the files, addresses, units), the countdown, Keep and Undo, and a check of
// what the device reaches. The bar comes from the live stream (a change becoming pending, kept or
// undone anywhere) and, on a page opened meanwhile, from the list of waiting changes. It tells
// plainly when the device no longer answers at the address of this page, since it will then undo
// the change by itself. The pages may reach only their own origin (their Content-Security-Policy),
// so a new static address is offered as a link to open, where the same bar shows the change.

// The module names neither the page bootstrap nor the page kit (which load it): their parts are
// imported one by one.
import { el, t } from './dom.js';
import { can } from './rights.js';
import { api, send } from './api.js';
import { notify } from './notices.js';
import { translate } from './i18n.js';

export const CONFIRM_SECONDS = 60;
const PROBE_EVERY_MS = 3000;
const PROBE_TIMEOUT_MS = 2500;
// A saving request unanswered this long may have moved the device away from this page's address:
// the page then looks for the change itself and lets the form go.
const UNANSWERED_MS = 8000;
const LOOK_EVERY_MS = 4000;
// An outcome told in the bar stays this long.
const OUTCOME_MS = 15000;

// The bar of this page: the change it shows, its deadline, the address it may have moved to.
let bar = null;
let current = null; // { id, deadline, newAddress, route, details, check, settling }
let ticker = null;
let prober = null;
let outcomeTimer = null;
// Changes this page settled itself: their events need no word.
const settledHere = new Set();

function say(key, seconds) {
  return translate(key).replace('{n}', String(Math.max(0, seconds)));
}

const secondsLeft = () => (current ? Math.ceil((current.deadline - Date.now()) / 1000) : 0);

async function post(path, body, headers = {}) {
  const { data, headers: answered } = await api(path, { method: 'POST', body, headers, withHeaders: true });
  return { data, id: answered.get('Change-Id') };
}

// Reads a route without the API client's trip to the sign-in page: an account that may not see
// the network's changes simply sees no bar. null when there is nothing (or nothing to show).
async function look(path) {
  try {
    const resp = await send(path, { headers: { Accept: 'application/json' }, cache: 'no-store' });
    return resp.ok ? await resp.json() : null;
  } catch {
    return null;
  }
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

// The permission module whose edit right keeps, undoes and checks a change of `route`.
function moduleOf(route) {
  const m = /^\/api\/(network|ethernet|wifi)\//.exec(String(route || ''));
  return m ? m[1] : 'network';
}

// Pages that show what a change touches (tables, the file editor) read it again when a change ends,
// kept or undone, here, elsewhere or by the device's own deadline.
function announceEnd(outcome) {
  document.dispatchEvent(new CustomEvent('taviro:change-ended', { detail: { outcome } }));
}

function stopTimers() {
  clearInterval(ticker);
  clearInterval(prober);
  clearTimeout(outcomeTimer);
  ticker = null;
  prober = null;
  outcomeTimer = null;
}

function close() {
  stopTimers();
  if (bar) bar.remove();
  bar = null;
  current = null;
}

function placeBar(node) {
  const host = document.getElementById('page');
  const main = document.getElementById('main');
  if (host) host.before(node);
  else if (main) main.prepend(node);
  else document.body.prepend(node);
}

// The change is over: the bar says how (kept or undone elsewhere, run out) for a while.
function tellOutcome(key) {
  stopTimers();
  current = null;
  const text = el('span', { id: 'pending-change-outcome', 'data-translate': key }, translate(key));
  const node = el('div', {
    id: 'pending-change', class: 'alert alert-info d-flex align-items-center gap-2 sticky-top', role: 'status',
    'data-state': 'ended',
  }, el('i', { class: 'bi bi-info-circle', 'aria-hidden': 'true' }), el('div', { class: 'flex-grow-1' }, text),
  el('button', { type: 'button', class: 'btn-close', 'aria-label': translate('Close'), 'data-translate-aria-label': 'Close', onclick: () => close() }));
  if (bar) bar.replaceWith(node);
  else placeBar(node);
  bar = node;
  outcomeTimer = setTimeout(() => {
    if (bar === node) close();
  }, OUTCOME_MS);
}

async function settle(id, action, doneKey, button) {
  button.disabled = true;
  settledHere.add(id);
  try {
    await post(`/api/network/changes/${encodeURIComponent(id)}/${action}`);
    close();
    notify(translate(doneKey), 'success');
    announceEnd(action);
  } catch (err) {
    button.disabled = false;
    if (err.status === 404) {
      settledHere.delete(id);
      close();
      notify(translate('The change is no longer pending.'), 'info');
      announceEnd('gone');
      return;
    }
    // An undo goes through every step even when one fails: the change is over either way.
    if (action === 'revert' && err.status === 500) {
      close();
      announceEnd(action);
    } else {
      settledHere.delete(id);
    }
    notify(err.message || String(err), 'danger', { timeout: 0 });
  }
}

// "before -> after" of one address list.
function addressText(list) {
  return Array.isArray(list) && list.length ? list.join(', ') : translate('none');
}

const fileName = (path) => String(path || '').split('/').pop();

const OPEN_LINES = 6;

// What the change did so far, from GET /api/network/changes/:id.
function detailsView(details) {
  if (!details) return null;
  const rows = [];
  if (details.user) rows.push(el('li', { class: 'pending-change-user' }, t('span', 'Changed by'), ': ', String(details.user)));
  for (const a of Array.isArray(details.addresses) ? details.addresses : []) {
    rows.push(el('li', { class: 'pending-change-address' },
      t('span', 'Address'), ` (${fileName(a.path)}): `,
      el('span', { class: 'mono' }, addressText(a.before)), ' → ', el('span', { class: 'mono' }, addressText(a.after))));
  }
  for (const f of Array.isArray(details.files) ? details.files : []) {
    const state = f.before === 'absent' ? 'new file' : f.after === 'absent' ? 'file removed' : 'file changed';
    const lines = [
      ...(Array.isArray(f.removed) ? f.removed : []).map((l) => el('div', { class: 'pending-line-removed' }, `- ${l}`)),
      ...(Array.isArray(f.added) ? f.added : []).map((l) => el('div', { class: 'pending-line-added' }, `+ ${l}`)),
    ];
    if (f.truncated) lines.push(t('div', 'More lines changed than are shown.', { class: 'fst-italic' }));
    // A few changed lines are shown at once, more behind the file's name.
    rows.push(el('li', { class: 'pending-change-file', 'data-path': f.path },
      el('details', { open: lines.length <= OPEN_LINES },
        el('summary', {}, el('span', { class: 'mono' }, String(f.path || '')), ' ', t('span', state, { class: 'text-body-secondary' })),
        lines.length ? el('pre', { class: 'pending-change-lines mono small mb-1' }, lines) : null)));
  }
  const units = Array.isArray(details.units) ? details.units : [];
  if (units.length) {
    rows.push(el('li', { class: 'pending-change-units' }, t('span', 'Units'), ': ', el('span', { class: 'mono' }, units.join(', '))));
  }
  if (!rows.length) return null;
  return el('ul', { class: 'list-unstyled small mb-0 mt-1', id: 'pending-change-details' }, rows);
}

function yesNo(value, yesKey, noKey, unknownKey) {
  if (value === null || value === undefined) return translate(unknownKey);
  return translate(value ? yesKey : noKey);
}

// The result of POST /api/network/changes/:id/check.
function checkView(report) {
  if (!report) return null;
  const held = Array.isArray(report.addresses) ? report.addresses.map((a) => `${a.interface} ${a.address}`) : [];
  const resolved = Array.isArray(report.resolved) ? report.resolved : [];
  return el('ul', { class: 'list-unstyled small mb-0 mt-1', id: 'pending-change-check-result' },
    el('li', { 'data-check': 'gateway' }, t('span', 'Gateway'), ': ',
      report.gateway ? el('span', { class: 'mono' }, String(report.gateway)) : null, report.gateway ? ' – ' : '',
      report.gateway ? yesNo(report.gateway_reachable, 'reachable', 'not reachable', 'unknown') : translate('no default route')),
    el('li', { 'data-check': 'name' }, t('span', 'Name'), ': ', el('span', { class: 'mono' }, String(report.name ?? '')), ' – ',
      resolved.length ? [translate('resolved'), ' ', el('span', { class: 'mono' }, resolved.slice(0, 4).join(', '))] : translate('not resolved')),
    el('li', { 'data-check': 'addresses' }, t('span', 'Addresses held'), ': ',
      el('span', { class: 'mono' }, held.length ? held.join(', ') : translate('none'))));
}

async function runCheck(button) {
  const shown = current;
  if (!shown) return;
  button.disabled = true;
  try {
    shown.check = await api(`/api/network/changes/${encodeURIComponent(shown.id)}/check`, { method: 'POST' });
    if (current === shown) draw();
  } catch (err) {
    notify(err.message || String(err), 'danger');
  } finally {
    button.disabled = false;
  }
}

async function loadDetails() {
  const shown = current;
  if (!shown) return;
  const details = await look(`/api/network/changes/${encodeURIComponent(shown.id)}`);
  if (current !== shown || !details) return;
  shown.details = details;
  if (details.route) shown.route = details.route;
  draw();
}

// Draws the bar of the change shown (again: after its details arrived, in another language, with
// other rights).
function draw() {
  if (!current) return;
  const c = current;
  const mayEdit = can('edit', moduleOf(c.route));
  const countdown = el('span', { id: 'pending-change-countdown' }, say('This network change is undone in {n} s unless you keep it.', secondsLeft()));
  const reach = el('div', { id: 'pending-change-reach', class: 'small mt-1', hidden: true });
  const keep = el('button', { type: 'button', class: 'btn btn-success btn-sm', id: 'pending-change-keep' }, t('span', 'Keep this change'));
  const undo = el('button', { type: 'button', class: 'btn btn-danger btn-sm', id: 'pending-change-undo' }, t('span', 'Undo now'));
  const check = el('button', { type: 'button', class: 'btn btn-outline-dark btn-sm', id: 'pending-change-check' },
    el('i', { class: 'bi bi-clipboard-check me-1', 'aria-hidden': 'true' }), t('span', 'Check'));
  keep.addEventListener('click', () => settle(c.id, 'confirm', 'Change kept', keep));
  undo.addEventListener('click', () => settle(c.id, 'revert', 'Change undone', undo));
  check.addEventListener('click', () => runCheck(check));
  const node = el('section', {
    id: 'pending-change', class: 'alert alert-warning d-flex flex-wrap align-items-start gap-2 sticky-top pending-change-bar',
    'aria-labelledby': 'pending-change-countdown', 'data-change-id': c.id, 'data-state': 'pending',
  },
  el('i', { class: 'bi bi-hourglass-split', 'aria-hidden': 'true' }),
  el('div', { class: 'flex-grow-1' }, countdown, c.unanswered ? t('div', 'The device did not answer the request that made this change.', { class: 'small mt-1', id: 'pending-change-unanswered' }) : null,
    reach, detailsView(c.details), checkView(c.check)),
  mayEdit ? el('div', { class: 'd-flex flex-wrap gap-2' }, check, keep, undo) : null);
  // A redraw keeps the focus on the button it was on.
  const focused = bar && bar.contains(document.activeElement) ? document.activeElement.id : '';
  if (bar) bar.replaceWith(node);
  else placeBar(node);
  bar = node;
  if (focused) document.getElementById(focused)?.focus();
  c.countdown = countdown;
  c.reach = reach;
}

function tick() {
  if (!current) return;
  const n = secondsLeft();
  if (n <= 0) {
    // The device undoes it now; the stream says so, or the list no longer has it.
    const id = current.id;
    clearInterval(ticker);
    ticker = null;
    setTimeout(async () => {
      if (!current || current.id !== id) return;
      const now = await look('/api/network/changes');
      if (!current || current.id !== id) return;
      if (now && now.id === id) {
        current.deadline = Date.now() + Math.max(1, Number(now.seconds_left) || 1) * 1000;
        ticker = setInterval(tick, 1000);
        return;
      }
      tellOutcome('The network change was undone.');
      announceEnd('expired');
    }, 3000);
    return;
  }
  if (current.countdown) current.countdown.textContent = say('This network change is undone in {n} s unless you keep it.', n);
}

async function probe() {
  const old = await answers();
  if (!current || !current.reach) return;
  const reach = current.reach;
  reach.hidden = old;
  if (old) return;
  const fresh = originOf(current.newAddress);
  if (fresh) {
    reach.replaceChildren(say('The device does not answer at this address. It will undo the change in {n} seconds unless you keep it from its new address:', secondsLeft()),
      ' ', el('a', { href: fresh, target: '_blank', rel: 'noopener' }, fresh));
  } else {
    reach.textContent = say('The device cannot be reached. It will undo the change in {n} seconds.', secondsLeft());
  }
}

// Shows the bar of the pending change `id` with `seconds` left. The bar of the same change stays as
// it is (a reload that joined it does not restart its countdown); its details are read again.
export function showPending(id, seconds, newAddress, { route, unanswered } = {}) {
  if (current && current.id === id) {
    if (newAddress) current.newAddress = newAddress;
    if (unanswered) current.unanswered = true;
    if (route) current.route = route;
    loadDetails();
    return;
  }
  stopTimers();
  current = { id, deadline: Date.now() + Math.max(0, seconds) * 1000, newAddress, route, unanswered, details: null, check: null };
  draw();
  ticker = setInterval(tick, 1000);
  prober = setInterval(probe, PROBE_EVERY_MS);
  loadDetails();
}

// Shows the change the device has waiting, if any; true when one is shown.
async function showWaiting(extra = {}) {
  const waiting = await look('/api/network/changes');
  if (!waiting || typeof waiting.id !== 'string') return false;
  showPending(waiting.id, Number(waiting.seconds_left) || 0, extra.newAddress, { route: waiting.route, unanswered: extra.unanswered });
  return true;
}

// Sends a network change with a confirmation deadline and shows its bar. The answer's body is
// returned as the API client returns it; errors are thrown as ApiError. When the answer does not
// come (the device may have moved away from this page's address at once), the change is looked
// for on the stream and in the list of waiting changes, shown, and the form given back ({}).
export async function applyChange(path, body, { newAddress } = {}) {
  let settled = false;
  let pendingSeen = null;
  let lookTimer = 0;
  const onPending = (e) => {
    if (e.detail?.state === 'pending') pendingSeen = e.detail.id;
  };
  window.addEventListener('taviro:change', onPending);
  const done = () => {
    settled = true;
    clearTimeout(lookTimer);
    window.removeEventListener('taviro:change', onPending);
  };
  const answered = post(path, body, { 'Confirm-Timeout': String(CONFIRM_SECONDS) }).then(({ data, id }) => {
    if (id) showPending(id, CONFIRM_SECONDS, newAddress, { route: path });
    return data;
  }).finally(done);
  const unanswered = new Promise((resolve) => {
    const lookAgain = async () => {
      if (settled) return;
      const shown = pendingSeen
        ? (showPending(pendingSeen, secondsOf(pendingSeen), newAddress, { unanswered: true }), true)
        : await showWaiting({ newAddress, unanswered: true });
      if (settled) return;
      if (shown) {
        done();
        resolve({});
        return;
      }
      lookTimer = setTimeout(lookAgain, LOOK_EVERY_MS);
    };
    lookTimer = setTimeout(lookAgain, UNANSWERED_MS);
  });
  return Promise.race([answered, unanswered]);
}

// The seconds left of a change shown already, or a whole deadline for one just begun.
function secondsOf(id) {
  return current && current.id === id ? secondsLeft() : CONFIRM_SECONDS;
}

const OUTCOMES = {
  kept: 'The network change was kept.',
  undone: 'The network change was undone.',
  expired: 'The network change ran out and was undone.',
};

// A change became pending, kept, undone or expired somewhere.
async function onChange(e) {
  const { id, state } = e.detail || {};
  if (state === 'pending') {
    if (current && current.id === id) return;
    await showWaiting();
    return;
  }
  if (!OUTCOMES[state]) return;
  if (settledHere.has(id)) {
    settledHere.delete(id);
    return;
  }
  if (current && current.id === id) {
    tellOutcome(OUTCOMES[state]);
    announceEnd(state);
  }
}

// The stream came back: what happened meanwhile is read from the list.
async function onStream(e) {
  if (!e.detail?.open || !current) return;
  const id = current.id;
  const waiting = await look('/api/network/changes');
  if (!current || current.id !== id) return;
  if (!waiting || waiting.id !== id) {
    tellOutcome('The change is no longer pending.');
    announceEnd('gone');
  } else {
    current.deadline = Date.now() + (Number(waiting.seconds_left) || 0) * 1000;
  }
}

let started = false;

// Called once by the page bootstrap of every signed-in page: shows a change that waits from before
// this page was opened, and follows the changes from the stream.
export async function startChangeBar() {
  if (started) return;
  started = true;
  window.addEventListener('taviro:change', onChange);
  window.addEventListener('taviro:stream', onStream);
  document.addEventListener('taviro:language', () => {
    if (current) draw();
  });
  document.addEventListener('taviro:rights-changed', () => {
    if (current) draw();
  });
  if (!current) await showWaiting();
}

// A page that waits from before this page was opened shows its bar too (kept for the pages that
// call it; the page bootstrap already does).
export async function resumePending() {
  await startChangeBar();
}
