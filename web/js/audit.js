// Audit page: who did what and when, newest first, filtered by category, account, result and
// period, a page at a time (each page asks for the events before the last one seen), and the
// whole trail as a download.

import { el, t, tr, api, initPage, pageAllowed, showDenied, panel, fill, mount, badge, emptyLine, wideTable, formatDateTime } from './app.js';

const host = document.getElementById('page');

// The areas the device records events for, as the server names them, with their labels.
const CATEGORIES = [
  ['auth', 'Sign-in'], ['accounts', 'Accounts'], ['access', 'Access'], ['network', 'Network'],
  ['wifi', 'WiFi'], ['cellular', 'Cellular'], ['system', 'System'],
];
const CATEGORY_LABEL = Object.fromEntries(CATEGORIES);
const RESULT_LABEL = { success: 'Successful', failure: 'Failed' };
// Periods in seconds back from now; 0 is any time. The server filters by category, account and
// result; the period is applied here, on events that come newest first.
const PERIODS = [[0, 'Any time'], [3600, 'Last hour'], [86400, 'Last 24 hours'], [7 * 86400, 'Last 7 days'], [30 * 86400, 'Last 30 days']];
const PAGE_SIZES = [25, 100, 500];

const select = (id, options, selected) => el('select', { class: 'form-select form-select-sm', id, name: id },
  options.map(([value, key]) => el('option', { value, selected: String(value) === String(selected), 'data-translate': key }, tr(key))));

const category = select('audit-category', [['', 'All categories'], ...CATEGORIES], '');
const result = select('audit-result', [['', 'Any result'], ['success', 'Successful'], ['failure', 'Failed']], '');
const period = select('audit-period', PERIODS, 0);
const pageSize = el('select', { class: 'form-select form-select-sm', id: 'audit-limit', name: 'audit-limit' },
  PAGE_SIZES.map((n) => el('option', { value: n, selected: n === 100 }, String(n))));
const actor = el('input', {
  class: 'form-control form-control-sm', id: 'audit-actor', name: 'audit-actor', autocomplete: 'off', spellcheck: 'false',
  placeholder: tr('Any account'), 'data-translate-placeholder': 'Any account',
});

const events = el('div', { id: 'audit-events' }, t('span', 'Loading...'));
const pageLabel = el('span', { class: 'small text-body-secondary me-auto', id: 'audit-page', 'aria-live': 'polite' });
const newer = el('button', { type: 'button', class: 'btn btn-outline-secondary btn-sm', id: 'audit-newer', disabled: true },
  el('i', { class: 'bi bi-chevron-left me-1', 'aria-hidden': 'true' }), t('span', 'Newer'));
const older = el('button', { type: 'button', class: 'btn btn-outline-secondary btn-sm', id: 'audit-older', disabled: true },
  t('span', 'Older'), el('i', { class: 'bi bi-chevron-right ms-1', 'aria-hidden': 'true' }));

// The `before` of each page shown so far (null for the newest), and the id the next page starts
// before (null when there is none).
let pages = [null];
let next = null;
let shown = [];
let loading = 0;

async function main() {
  if (!(await initPage('audit'))) return;
  if (!pageAllowed('audit')) return showDenied(host);

  const field = (labelKey, control) => el('div', { class: 'col-12 col-sm-6 col-lg' },
    t('label', labelKey, { for: control.id, class: 'form-label small mb-1' }), control);
  const filters = el('form', {
    id: 'audit-filters', class: 'row g-2 align-items-end', novalidate: true,
    onsubmit: (e) => {
      e.preventDefault();
      restart();
    },
  },
  field('Category', category),
  field('Account', actor),
  field('Result', result),
  field('Period', period),
  field('Per page', pageSize),
  el('div', { class: 'col-12 col-lg-auto' },
    el('button', { type: 'submit', class: 'btn btn-primary btn-sm', id: 'audit-apply' },
      el('i', { class: 'bi bi-funnel me-1', 'aria-hidden': 'true' }), t('span', 'Apply'))));
  for (const control of [category, result, period, pageSize]) control.addEventListener('change', restart);

  // A plain link: the browser streams the file to disk under the name the server gives.
  const exportLink = el('a', { class: 'btn btn-outline-primary btn-sm', id: 'audit-export', href: '/api/audit/export', download: '' },
    el('i', { class: 'bi bi-download me-1', 'aria-hidden': 'true' }), t('span', 'Export'));
  newer.addEventListener('click', () => {
    if (pages.length > 1) pages.pop();
    load();
  });
  older.addEventListener('click', () => {
    if (next === null) return;
    pages.push(next);
    load();
  });

  mount(host,
    panel('Filters', { id: 'audit-filters-panel', icon: 'bi-funnel' }, filters),
    panel('Events', { id: 'audit-events-panel', icon: 'bi-shield-check', actions: [exportLink] },
      events,
      el('div', { class: 'd-flex align-items-center gap-2 mt-3' }, pageLabel, newer, older)));
  document.addEventListener('taviro:language', () => draw());
  await load();
}

function restart() {
  pages = [null];
  load();
}

function query() {
  const params = new URLSearchParams({ limit: pageSize.value });
  const before = pages.at(-1);
  if (before !== null) params.set('before', String(before));
  if (category.value) params.set('category', category.value);
  if (actor.value.trim()) params.set('actor', actor.value.trim());
  if (result.value) params.set('result', result.value);
  return `/api/audit?${params}`;
}

async function load() {
  const mine = ++loading;
  newer.disabled = true;
  older.disabled = true;
  let answer;
  try {
    answer = await api(query());
  } catch (err) {
    if (mine !== loading) return;
    shown = [];
    next = null;
    fill(events, el('div', { class: 'alert alert-danger py-2 mb-0', role: 'alert' }, err.message));
    pageLabel.textContent = '';
    return;
  }
  if (mine !== loading) return;
  const list = Array.isArray(answer?.events) ? answer.events : [];
  next = answer?.next ?? null;
  const seconds = Number(period.value);
  if (seconds > 0) {
    const since = Date.now() / 1000 - seconds;
    shown = list.filter((e) => Number(e.time) >= since);
    // Newest first: once one event is older than the period, so are all that follow.
    if (shown.length < list.length) next = null;
  } else {
    shown = list;
  }
  draw();
}

function draw() {
  newer.disabled = pages.length <= 1;
  older.disabled = next === null;
  pageLabel.textContent = tr('Page {n}').replace('{n}', String(pages.length));
  if (shown.length === 0) {
    fill(events, emptyLine('No events', { id: 'audit-empty' }));
    return;
  }
  fill(events, wideTable(['Time', 'Account', 'Address', 'Category', 'Action', 'Target', 'Result', 'Detail'],
    shown.map(eventRow), { id: 'audit-table' }));
}

function eventRow(e) {
  const ok = e.result === 'success';
  return el('tr', { 'data-event': e.id, 'data-result': e.result, 'data-category': e.category },
    el('td', { class: 'text-nowrap' }, formatDateTime(Number(e.time))),
    el('td', {}, e.actor === null || e.actor === undefined ? el('span', { class: 'text-body-secondary' }, tr('not signed in')) : e.actor),
    el('td', { class: 'mono' }, e.address || ''),
    el('td', {}, tr(CATEGORY_LABEL[e.category] || e.category || '')),
    el('td', {}, tr(e.action || '')),
    el('td', { class: 'text-break' }, e.target || ''),
    el('td', {}, badge(tr(RESULT_LABEL[e.result] || e.result || ''), ok ? 'success' : 'danger')),
    el('td', { class: 'text-break small' }, tr(e.detail || '')));
}

main();
