// The dashboard: the cards the caller may see, in the caller's saved order, each fetched at its
// own refresh rate and drawn by its type. In edit mode cards can be added, removed and moved
// (buttons or drag and drop) and the order saved.

import { el, t, tr, api, initPage, can, canCard, notify, clear, badge, kvTable, add, formatPercent, formatDateTime, parseTime, confirmAction, downloadLogsSnapshot, modemAbsent, wifiAbsent, wifiAbsentFromStatus, formatDisk, formatMemory, formatProcessor, formatClock, linkStateBadge } from './app.js';
import { translateAll, translateKnown } from './i18n.js';
import { streamOpen } from './events.js';
import { fedByStream, cardFromStats, createPacer } from './live_cards.js';

const grid = document.getElementById('widget-grid');
const toolbar = document.getElementById('dashboard-toolbar');
const emptyNote = document.getElementById('dashboard-empty');

let catalogue = []; // cards the caller is allowed to see, in catalogue order
const cards = new Map(); // card id -> live card
let order = []; // card ids on the dashboard, in order
let savedOrder = [];
let editing = false;
let canSave = false;
// Whether the card list and the saved layout were both read: a layout that was not read is never
// saved over, so an order of the user's cannot be lost to a failed load.
let loaded = false;
const usable = new Set(); // cards whose route has answered: only those are offered for adding

const ICONS = {
  progressbar: 'bi-bar-chart',
  list: 'bi-list-ul',
  info: 'bi-info-circle',
  button: 'bi-box-arrow-down',
  status: 'bi-broadcast',
  map: 'bi-geo-alt',
};

const SIZES = {
  small: 'col-12 col-sm-6 col-xl-3',
  medium: 'col-12 col-lg-6',
  large: 'col-12 col-xl-8',
};

async function main() {
  if (!(await initPage('dashboard'))) return;
  canSave = can('view', 'dashboard');

  let available = null;
  let failed = false;
  try {
    available = await api('/api/widgets/available');
  } catch (err) {
    failed = true;
    notify(tr('Could not load the card list') + ': ' + err.message, 'danger');
  }
  const closed = closedCards();
  catalogue = (Array.isArray(available) ? available : []).filter(
    (w) => w && typeof w.id === 'string' && canCard(w.permission) && !closed.has(w.id));

  let userLayout = null;
  if (canSave && !failed) {
    try {
      userLayout = await api('/api/widgets/user');
    } catch (err) {
      failed = true;
      notify(tr('Could not load your layout') + ': ' + err.message, 'danger');
    }
  }
  loaded = !failed;
  const ids = Array.isArray(userLayout)
    ? userLayout.slice().sort((a, b) => a.position - b.position).map((w) => w.widget_id)
    : defaultOrder(catalogue);
  savedOrder = usableIds(ids);
  applyOrder(savedOrder);
  drawToolbar();
  document.addEventListener('visibilitychange', onVisibility);
  document.addEventListener('taviro:language', redrawAll);
  window.addEventListener('taviro:stats', (e) => takeStats(e.detail));
  window.addEventListener('taviro:stream', () => cards.forEach(schedule));
  // A network change that ended may have changed what the network cards show.
  document.addEventListener('taviro:change-ended', () => {
    for (const card of cards.values()) if (String(card.widget.endpoint).startsWith('/api/widgets/network/')) refresh(card);
  });
  // Leaving the page while the order is changed and not saved asks first.
  window.addEventListener('beforeunload', (e) => {
    if (unsaved()) e.preventDefault();
  });
}

function unsaved() {
  return editing && order.join('\n') !== savedOrder.join('\n');
}

// No saved layout yet: every card the caller may see, the figures first (small cards), then the
// lists and tables, then the map, and the snapshot button last; catalogue order within each group.
function defaultOrder(list) {
  const rank = (w) => (w.type === 'button' ? 3 : { small: 0, medium: 1, large: 2 }[w.size] ?? 1);
  return list.map((w, i) => [rank(w), i, w.id]).sort((a, b) => a[0] - b[0] || a[1] - b[1]).map((x) => x[2]);
}

// Ids of cards that exist and are allowed, each once, in the given order.
function usableIds(ids) {
  const seen = new Set();
  return ids.filter((id) => {
    if (seen.has(id) || !catalogue.some((w) => w.id === id)) return false;
    seen.add(id);
    return true;
  });
}

function applyOrder(ids) {
  for (const [id, card] of cards) {
    if (!ids.includes(id)) removeCard(id, card);
  }
  for (const id of ids) {
    let card = cards.get(id);
    if (!card) {
      card = createCard(catalogue.find((w) => w.id === id));
      cards.set(id, card);
      firstLoad(card);
    }
    grid.appendChild(card.slot);
  }
  order = ids.slice();
  updateControls();
}

function removeCard(id, card) {
  card.removed = true;
  clearTimeout(card.timer);
  pacer.drop(card);
  card.slot.remove();
  cards.delete(id);
}

function createCard(widget) {
  const body = el('div', { class: 'widget-body' }, el('div', { class: 'text-body-secondary small' }, t('span', 'Loading...')));
  const error = el('div', { class: 'widget-error text-danger mt-1', role: 'status' });
  const up = iconButton('bi-arrow-up', 'Move up', () => move(widget.id, -1));
  const down = iconButton('bi-arrow-down', 'Move down', () => move(widget.id, +1));
  const remove = iconButton('bi-x-lg', 'Remove card', () => {
    applyOrder(order.filter((id) => id !== widget.id));
    drawToolbar();
  });
  const slot = el('section', {
    class: 'widget-slot ' + (SIZES[widget.size] || SIZES.medium),
    'data-widget-id': widget.id,
    'data-widget-type': widget.type,
    'aria-labelledby': `title-${widget.id}`,
  },
  el('div', { class: 'card widget-card shadow-sm' },
    el('div', { class: 'card-header' },
      el('i', { class: `bi ${ICONS[widget.type] || 'bi-square'}`, 'aria-hidden': 'true' }),
      el('h2', { class: 'widget-title', id: `title-${widget.id}`, 'data-translate': widget.title, title: widget.description ? tr(widget.description) : null, 'data-translate-title': widget.description || null }, tr(widget.title)),
      el('div', { class: 'widget-controls' }, up, down, remove)),
    el('div', { class: 'card-body' }, body, error)));
  const card = { widget, slot, body, error, up, down, timer: 0, busy: false, removed: false };
  setupDrag(card);
  return card;
}

function iconButton(icon, key, onclick) {
  return el('button', {
    type: 'button', class: 'btn btn-outline-secondary btn-sm py-0 px-1', onclick,
    title: tr(key), 'aria-label': tr(key), 'data-translate-title': key, 'data-translate-aria-label': key,
  }, el('i', { class: `bi ${icon}`, 'aria-hidden': 'true' }));
}

// One request per card per refresh: the next fetch is planned only when the last one is done,
// and nothing is fetched while the page is hidden.
async function refresh(card) {
  if (card.busy || card.removed) return;
  card.busy = true;
  clearTimeout(card.timer);
  try {
    const endpoint = String(card.widget.endpoint || '');
    if (!endpoint.startsWith('/api/')) throw new Error(tr('This card has no data source'));
    const data = await api(endpoint);
    usable.add(card.widget.id);
    if (!card.removed) {
      card.data = data;
      card.fetched = Date.now();
      draw(card, data);
      card.error.textContent = '';
      card.slot.dataset.loaded = 'true';
    }
  } catch (err) {
    // 403: the build closes the card's module; 401 with a live session (a lost session has
    // already gone to the sign-in page): the card's route needs a permission the role lacks.
    // Either way the card can never show anything here.
    if (err.status === 403 || err.status === 401) return dropUnavailable(card.widget.id);
    card.error.textContent = err.message;
    if (!card.slot.dataset.loaded) clear(card.body);
  } finally {
    card.busy = false;
    schedule(card);
  }
}

// Cards that can never show anything in this session (their module is closed, or their route needs a
// permission the role lacks): known across the pages of the session, so they are not asked again.
const CLOSED = 'taviro.closedCards';

function closedCards() {
  try {
    return new Set(JSON.parse(sessionStorage.getItem(CLOSED) || '[]'));
  } catch {
    return new Set();
  }
}

function dropUnavailable(id) {
  try {
    sessionStorage.setItem(CLOSED, JSON.stringify([...closedCards().add(id)]));
  } catch {
    // Without storage the card is asked again on the next visit.
  }
  catalogue = catalogue.filter((w) => w.id !== id);
  usable.delete(id);
  applyOrder(order.filter((x) => x !== id));
  drawToolbar();
}

// The cards of an open dashboard together ask the device at most this many times a minute, so an
// operator who has it open and works in other pages stays well within the device's request limit:
// each card keeps its own refresh rate unless the cards together would ask more, and then the
// quicker ones are slowed to a common pace. The details card's clock ticks in the page between its
// fetches.
const REQUESTS_PER_MINUTE = 24;
const SLOWEST_SECONDS = 30;

function interval(card) {
  const rates = order.map((id) => cards.get(id)?.widget.refresh_rate).map(Number).filter((r) => r > 0);
  let floor = 1;
  const perMinute = (f) => rates.reduce((sum, r) => sum + 60 / Math.max(r, f), 0);
  while (floor < 300 && perMinute(floor) > REQUESTS_PER_MINUTE) floor++;
  const rate = Number(card.widget.refresh_rate) || 0;
  return card.widget.type === 'info' ? Math.max(rate, floor, SLOWEST_SECONDS) : Math.max(rate, floor);
}

// While the live stream is open, the cards it feeds ask no more and the others ask in turn.
const STREAM_REQUESTS_PER_MINUTE = 4;
const pacer = createPacer((card) => refresh(card), STREAM_REQUESTS_PER_MINUTE);

// The latest figures of the stream, for a card added after they came.
let lastStats = null;

// A card made of the figures the stream brings at once when it opens is drawn from them instead of
// asking (fewer requests for every page load); it asks only when no figures came in time (no stream,
// or an account the stream sends none).
const STREAM_WAIT_MS = 3000;
function firstLoad(card) {
  if (!fedByStream(card.widget) || typeof EventSource === 'undefined') return refresh(card);
  const data = lastStats ? cardFromStats(card.widget, lastStats, card.data) : undefined;
  if (data === undefined) {
    if (card.widget.type === 'info') return refresh(card);
    card.timer = setTimeout(() => {
      if (!card.removed && !card.slot.dataset.loaded) refresh(card);
    }, STREAM_WAIT_MS);
    return;
  }
  takeStats(lastStats);
  schedule(card);
}

function takeStats(stats) {
  lastStats = stats;
  for (const card of cards.values()) {
    const data = cardFromStats(card.widget, stats, card.data);
    if (data === undefined || card.removed) continue;
    card.data = data;
    // The details card's clock runs on from its own fetch.
    if (card.widget.type !== 'info') card.fetched = Date.now();
    draw(card, data);
    card.error.textContent = '';
    card.slot.dataset.loaded = 'true';
    usable.add(card.widget.id);
  }
}

function schedule(card) {
  clearTimeout(card.timer);
  pacer.drop(card);
  const rate = Number(card.widget.refresh_rate) || 0;
  if (card.removed || rate <= 0 || document.hidden) return;
  if (streamOpen()) {
    if (!fedByStream(card.widget) || !card.slot.dataset.loaded) pacer.wait(card);
    return;
  }
  card.timer = setTimeout(() => refresh(card), interval(card) * 1000);
}

function redrawAll() {
  for (const card of cards.values()) {
    if (card.data !== undefined) draw(card, card.data);
  }
  drawToolbar();
}

function onVisibility() {
  for (const card of cards.values()) {
    if (document.hidden) clearTimeout(card.timer);
    else if (streamOpen() && card.slot.dataset.loaded) schedule(card);
    else if (Number(card.widget.refresh_rate) > 0 || !card.slot.dataset.loaded) refresh(card);
  }
}

// The device's clock on the details card runs on between fetches.
setInterval(() => {
  for (const card of cards.values()) {
    if (card.widget.type === 'info' && card.data && !document.hidden) draw(card, card.data);
  }
}, 1000);

function draw(card, data) {
  const body = clear(card.body);
  const renderer = RENDERERS[card.widget.type] || renderGeneric;
  renderer(body, data ?? {}, card.widget, card);
}

// The cellular card says "Disconnected" in red also where there is no modem at all; the cellular
// routes tell, asked once per page, and the card then says so without alarm.
let modemLook = null;

function noModem() {
  if (!modemLook) {
    modemLook = Promise.all([api('/api/cellular/status'), api('/api/cellular/interfaces')])
      .then(([s, list]) => modemAbsent(s, list))
      .catch(() => false);
  }
  return modemLook;
}

// Likewise the Wi-Fi card on a device without Wi-Fi: the Wi-Fi routes tell, or where the build
// closes them, the network status.
let wifiLook = null;

function noWifi() {
  if (!wifiLook) {
    wifiLook = api('/api/wifi/interfaces')
      .then((list) => wifiAbsent(list))
      .catch((err) => (err.status === 403 || err.status === 401
        ? api('/api/network/status').then(wifiAbsentFromStatus)
        : false))
      .catch(() => false);
  }
  return wifiLook;
}

// Status cards whose "Disconnected" may only mean the hardware is not there.
const ABSENT = {
  'cellular-status': [noModem, 'No modem detected'],
  'wifi-status': [noWifi, 'No Wi-Fi hardware detected'],
};

const RENDERERS = {
  progressbar: renderProgress,
  list: renderList,
  info: renderInfo,
  status: renderFragment,
  button: renderButton,
  map: renderMap,
};

function renderProgress(body, data, widget) {
  const value = Math.max(0, Math.min(100, Number(data.value) || 0));
  const shown = formatPercent(data.value);
  const kind = value >= 90 ? 'bg-danger' : value >= 70 ? 'bg-warning' : 'bg-success';
  const bar = el('div', { class: `progress-bar ${kind}` });
  bar.style.width = `${value}%`;
  add(body, 
    el('div', { class: 'widget-value mb-2' }, shown, el('small', { class: 'fs-6 ms-1' }, data.unit ?? '%')),
    el('div', {
      class: 'progress', role: 'progressbar', 'aria-valuenow': value, 'aria-valuemin': 0, 'aria-valuemax': 100,
      'aria-label': tr(widget.title),
    }, bar),
    data.info ? el('div', { class: 'small text-body-secondary mt-2' }, readableInfo(String(data.info))) : null);
}

const LABELS = {
  cpu: ['CPU', '%'],
  memory: ['Memory', '%'],
  disk: ['Disk', '%'],
  cpu_info: ['Processor'],
  mem_info: ['Installed memory'],
  disk_info: ['Disk space'],
  load_avg: ['Load average'],
  temp: ['Temperature'],
  uptime: ['Uptime'],
  timestamp: ['Updated'],
  sn: ['Serial number'],
  machine: ['Machine'],
  firmware_version: ['Firmware'],
  datetime: ['Date and time (UTC)'],
  latitude: ['Latitude'],
  longitude: ['Longitude'],
  last_update: ['Last update'],
};

// A gauge's line under the figure: the disk, the memory and the processor as the system page shows them.
function readableInfo(text) {
  return / MB$/.test(text) ? formatDisk(text) : / RAM$/.test(text) ? formatMemory(text) : formatProcessor(text);
}

// Values the server sends as text, shown as the pages show them everywhere.
const SHOWN = {
  timestamp: formatClock,
  disk_info: formatDisk,
  mem_info: formatMemory,
  cpu_info: formatProcessor,
};

function kvRows(entries) {
  return kvTable(entries.map(([key, value]) => {
    const label = LABELS[key];
    const text = label && label[1] && value !== '' && value !== undefined ? `${formatPercent(value)} ${label[1]}`
      : SHOWN[key] && typeof value === 'string' ? SHOWN[key](value)
        : typeof value === 'string' ? tr(value) : value;
    return [label ? label[0] : key, text, key];
  }));
}

function renderList(body, data) {
  if (Array.isArray(data)) {
    add(body, el('ul', { class: 'list-group list-group-flush widget-list' },
      data.map((item) => el('li', { class: 'list-group-item' }, typeof item === 'object' ? JSON.stringify(item) : String(item)))));
  } else if ('attempts' in data) {
    renderAttempts(body, data);
  } else if ('interfaces' in data) {
    renderInterfaces(body, data);
  } else if ('errors' in data) {
    renderErrors(body, data);
  } else {
    const preferred = ['cpu', 'memory', 'disk', 'load_avg', 'temp', 'uptime', 'cpu_info', 'mem_info', 'disk_info', 'timestamp'];
    const keys = [...preferred.filter((k) => k in data), ...Object.keys(data).filter((k) => !preferred.includes(k))];
    add(body, kvRows(keys.map((k) => [k, data[k]])));
  }
}

function emptyLine(key) {
  return el('div', { class: 'text-body-secondary small' }, t('span', key));
}

function renderAttempts(body, data) {
  const list = Array.isArray(data.attempts) ? data.attempts : [];
  if (list.length === 0) {
    add(body, emptyLine('No sign-in attempts'));
    return;
  }
  add(body, el('ul', { class: 'list-group list-group-flush widget-list' }, list.map((a) =>
    el('li', { class: 'list-group-item d-flex align-items-center gap-2' },
      el('i', {
        class: `bi ${a.successful ? 'bi-check-circle-fill text-success' : 'bi-x-circle-fill text-danger'}`,
        role: 'img', 'aria-label': tr(a.successful ? 'Successful' : 'Failed'),
      }),
      el('span', { class: 'fw-semibold text-truncate' }, String(a.username ?? '')),
      el('span', { class: 'text-body-secondary small ms-auto text-end' }, String(a.ip_address ?? ''), el('br'), formatDateTime(a.timestamp))))));
}

function renderInterfaces(body, data) {
  const list = Array.isArray(data.interfaces) ? data.interfaces : [];
  if (list.length === 0) {
    add(body, emptyLine('No active interfaces'));
    return;
  }
  add(body, el('ul', { class: 'list-group list-group-flush widget-list' }, list.map((i) =>
    el('li', { class: 'list-group-item d-flex align-items-center gap-2' },
      el('span', { class: 'fw-semibold' }, String(i.name ?? '')),
      el('span', { class: 'mono text-body-secondary text-truncate' }, String(i.ip || (Array.isArray(i.ips) ? i.ips[0] || '' : ''))),
      el('span', { class: 'ms-auto' }, linkStateBadge(i))))));
}

function renderErrors(body, data) {
  const list = Array.isArray(data.errors) ? data.errors : [];
  if (list.length === 0) {
    add(body, emptyLine('No recent errors'));
    return;
  }
  add(body, el('ul', { class: 'list-group list-group-flush widget-list' }, list.map((e) =>
    el('li', { class: 'list-group-item' },
      el('div', { class: 'd-flex gap-2 align-items-center' },
        badge(String(e.priority ?? ''), e.priority === 'critical' ? 'danger' : 'warning'),
        el('span', { class: 'fw-semibold' }, String(e.service ?? '')),
        el('span', { class: 'ms-auto small text-body-secondary' }, formatDateTime(e.timestamp))),
      el('div', { class: 'small text-break' }, String(e.message ?? ''))))));
}

// The details card: the device's date and time (UTC) advanced by the time since it was fetched.
function renderInfo(body, data, widget, card) {
  const preferred = ['sn', 'machine', 'firmware_version', 'uptime', 'datetime'];
  const keys = [...preferred.filter((k) => k in data), ...Object.keys(data).filter((k) => !preferred.includes(k))];
  const shown = (k) => {
    if (k !== 'datetime') return tr(data[k]);
    const at = parseTime(data[k]);
    return at ? formatDateTime(new Date(at.getTime() + (Date.now() - (card?.fetched ?? Date.now()))), { utc: true }) : data[k];
  };
  add(body, kvRows(keys.map((k) => [k, shown(k)])));
}

// The status and snapshot cards come with an HTML fragment made by the server; it is the only
// markup put into a page as markup. The page's policy runs no inline script and applies no inline
// style, so the fragment's style attributes are applied through the element's style object and its
// one click handler (the snapshot download) becomes a listener.
const FRAGMENT_ACTIONS = { 'window.downloadLogsSnapshot()': () => downloadLogsSnapshot() };

function renderFragment(body, data, widget, card) {
  const absent = ABSENT[card?.widget.id];
  if (absent && /Disconnected/.test(String(data.content ?? ''))) {
    const [look, key] = absent;
    if (card.absent === undefined) {
      card.absent = null; // being asked
      look().then((none) => {
        card.absent = none;
        if (card.data !== undefined) draw(card, card.data);
      });
    }
    if (card.absent !== false) {
      if (card.absent) add(body, emptyLine(key));
      return;
    }
  }
  if (typeof data.content !== 'string') {
    renderGeneric(body, data);
    return;
  }
  body.innerHTML = data.content
    .replace(/\sstyle="/g, ' data-fragment-style="')
    .replace(/\sonclick="/g, ' data-fragment-click="');
  for (const node of body.querySelectorAll('[data-fragment-style]')) {
    node.style.cssText = node.getAttribute('data-fragment-style');
    node.removeAttribute('data-fragment-style');
  }
  for (const node of body.querySelectorAll('[data-fragment-click]')) {
    const action = FRAGMENT_ACTIONS[node.getAttribute('data-fragment-click')];
    node.removeAttribute('data-fragment-click');
    if (action) node.addEventListener('click', action);
  }
  translateAll(body);
  translateKnown(body);
}

function renderButton(body, data) {
  if (typeof data.content === 'string') {
    renderFragment(body, data);
    return;
  }
  add(body, el('div', { class: 'text-center p-2' },
    el('button', { type: 'button', class: 'btn btn-primary btn-sm', onclick: (e) => downloadLogsSnapshot(e.currentTarget) },
      el('i', { class: 'bi bi-download me-1', 'aria-hidden': 'true' }), t('span', 'Download Snapshot'))));
}

const SVG = 'http://www.w3.org/2000/svg';

function svg(tag, attrs = {}, ...children) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  for (const c of children) node.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
  return node;
}

// The map frame: equirectangular, x = longitude + 180 and y = 90 - latitude, shown from 85° north
// to 60° south (the polar caps hold no gateways and would only take room).
const MAP_TOP = 5;
const MAP_HEIGHT = 145;

// The land masses, drawn locally from a small outline file served with the pages (made from
// public-domain map data by scripts/web-deps): the device is often offline, so no map tiles are
// fetched from anywhere. Loaded once per page; without it the map is the grid alone.
let landShape = null;
let landLoad = null;

function loadLand() {
  if (!landLoad) {
    landLoad = fetch('/data/land-110m.json', { credentials: 'same-origin' })
      .then((r) => (r.ok ? r.json() : null))
      .then((topo) => (topo ? landPath(topo) : ''))
      .catch(() => '')
      .then((d) => {
        landShape = d;
        return d;
      });
  }
  return landLoad;
}

// A TopoJSON topology (arcs shared between rings, quantized and delta-encoded when it has a
// transform) as one SVG path in the map frame.
function landPath(topo) {
  const [sx, sy] = topo.transform?.scale ?? [1, 1];
  const [tx, ty] = topo.transform?.translate ?? [0, 0];
  const delta = Boolean(topo.transform);
  const arcs = (topo.arcs || []).map((arc) => {
    let x = 0;
    let y = 0;
    return arc.map(([a, b]) => {
      x = delta ? x + a : a;
      y = delta ? y + b : b;
      return [x * sx + tx, y * sy + ty];
    });
  });
  const ring = (indexes) => {
    const points = [];
    for (const i of indexes) {
      const arc = i < 0 ? (arcs[~i] || []).slice().reverse() : arcs[i] || [];
      points.push(...(points.length ? arc.slice(1) : arc));
    }
    return points.length ? `M${points.map(([lon, lat]) => `${(lon + 180).toFixed(2)},${(90 - lat).toFixed(2)}`).join('L')}Z` : '';
  };
  const parts = [];
  const walk = (g) => {
    if (!g) return;
    if (g.type === 'GeometryCollection') (g.geometries || []).forEach(walk);
    else if (g.type === 'Polygon') g.arcs.forEach((r) => parts.push(ring(r)));
    else if (g.type === 'MultiPolygon') g.arcs.forEach((p) => p.forEach((r) => parts.push(ring(r))));
  };
  Object.values(topo.objects || {}).forEach(walk);
  return parts.join('');
}

// Position, satellites and fix. A position of exactly 0, 0 is what the device reports before it
// has ever had one, so it is shown as no position rather than as a point off the coast of Africa.
function renderMap(body, data) {
  const lat = Number(data.latitude) || 0;
  const lon = Number(data.longitude) || 0;
  const known = lat !== 0 || lon !== 0;
  const fix = known && Boolean(data.fix);
  const map = svg('svg', {
    viewBox: `0 ${MAP_TOP} 360 ${MAP_HEIGHT}`, class: 'gps-map', role: 'img', preserveAspectRatio: 'xMidYMid meet',
    'aria-label': known ? `${tr('Position')}: ${lat.toFixed(5)}, ${lon.toFixed(5)}` : tr('No position yet'),
  });
  const land = svg('path', { class: 'land', d: landShape || '' });
  map.appendChild(land);
  if (landShape === null) loadLand().then((d) => land.setAttribute('d', d));
  for (let x = 0; x <= 360; x += 30) map.appendChild(svg('line', { x1: x, y1: 0, x2: x, y2: 180, class: x === 180 ? 'axis' : 'grid' }));
  for (let y = 0; y <= 180; y += 30) map.appendChild(svg('line', { x1: 0, y1: y, x2: 360, y2: y, class: y === 90 ? 'axis' : 'grid' }));
  if (known) {
    const x = Math.max(0, Math.min(360, lon + 180));
    const y = Math.max(MAP_TOP, Math.min(MAP_TOP + MAP_HEIGHT, 90 - lat));
    const color = fix ? '#198754' : '#6c757d';
    map.appendChild(svg('circle', { cx: x, cy: y, r: 8, fill: color, 'fill-opacity': 0.25 }));
    map.appendChild(svg('circle', { cx: x, cy: y, r: 3, fill: color, class: 'gps-marker' }));
  }
  const state = !known ? badge(tr('No position yet'), 'secondary') : fix ? badge(tr('Fix'), 'success') : badge(tr('No fix'), 'warning');
  state.classList.add('gps-state');
  add(body, el('div', { class: 'row g-3 align-items-center' },
    el('div', { class: 'col-12 col-md-8' }, map),
    el('div', { class: 'col-12 col-md-4' },
      el('div', { class: 'd-flex flex-wrap gap-2 align-items-center mb-2' }, state,
        el('span', { class: 'small gps-satellites' }, t('span', 'Satellites'), `: ${Number(data.satellites) || 0}`)),
      kvRows([
        ['latitude', known ? lat.toFixed(6) : '-'],
        ['longitude', known ? lon.toFixed(6) : '-'],
        ['last_update', known ? formatDateTime(data.last_update ?? '') : '-'],
      ]))));
}

function renderGeneric(body, data) {
  if (data && typeof data === 'object' && !Array.isArray(data)) add(body, kvRows(Object.entries(data)));
  else renderList(body, data);
}

// Edit mode.
function move(id, step) {
  const i = order.indexOf(id);
  const j = i + step;
  if (i < 0 || j < 0 || j >= order.length) return;
  const next = order.slice();
  [next[i], next[j]] = [next[j], next[i]];
  applyOrder(next);
  // The button pressed may have just become unusable (the card reached an end): the other one
  // keeps the focus on the card.
  const card = cards.get(id);
  if (card) (card[step < 0 ? 'up' : 'down'].disabled ? card[step < 0 ? 'down' : 'up'] : card[step < 0 ? 'up' : 'down']).focus();
}

function updateControls() {
  order.forEach((id, i) => {
    const card = cards.get(id);
    card.up.disabled = i === 0;
    card.down.disabled = i === order.length - 1;
    card.slot.draggable = editing;
  });
  grid.classList.toggle('editing', editing);
  emptyNote.classList.toggle('d-none', order.length > 0);
}

function setupDrag(card) {
  const { slot } = card;
  slot.addEventListener('dragstart', (e) => {
    if (!editing) return e.preventDefault();
    e.dataTransfer.setData('text/plain', card.widget.id);
    e.dataTransfer.effectAllowed = 'move';
  });
  slot.addEventListener('dragover', (e) => {
    if (!editing) return;
    e.preventDefault();
    slot.classList.add('drag-over');
  });
  slot.addEventListener('dragleave', () => slot.classList.remove('drag-over'));
  slot.addEventListener('drop', (e) => {
    slot.classList.remove('drag-over');
    if (!editing) return;
    e.preventDefault();
    const from = e.dataTransfer.getData('text/plain');
    if (!from || from === card.widget.id || !order.includes(from)) return;
    const next = order.filter((id) => id !== from);
    const target = next.indexOf(card.widget.id);
    const after = order.indexOf(from) < order.indexOf(card.widget.id);
    next.splice(after ? target + 1 : target, 0, from);
    applyOrder(next);
  });
}

function drawToolbar() {
  clear(toolbar);
  if (!canSave) return;
  if (!editing) {
    add(toolbar, el('button', {
      type: 'button', class: 'btn btn-outline-secondary btn-sm', id: 'customize-button', disabled: !loaded,
      title: loaded ? null : tr('The layout could not be loaded; reload the page to change it.'),
      'data-translate-title': loaded ? null : 'The layout could not be loaded; reload the page to change it.',
      onclick: () => { editing = true; updateControls(); drawToolbar(); probeMissing(); },
    }, el('i', { class: 'bi bi-pencil-square me-1', 'aria-hidden': 'true' }), t('span', 'Customize')));
    return;
  }
  const missing = catalogue.filter((w) => !order.includes(w.id) && usable.has(w.id));
  const select = el('select', { class: 'form-select form-select-sm w-auto', id: 'add-card-select', 'aria-label': tr('Card to add'), 'data-translate-aria-label': 'Card to add' },
    missing.map((w) => el('option', { value: w.id, 'data-translate': w.title }, tr(w.title))));
  add(toolbar, 
    missing.length ? select : null,
    missing.length ? el('button', {
      type: 'button', class: 'btn btn-outline-primary btn-sm', id: 'add-card-button',
      onclick: () => { applyOrder([...order, select.value]); drawToolbar(); },
    }, el('i', { class: 'bi bi-plus-lg me-1', 'aria-hidden': 'true' }), t('span', 'Add card')) : null,
    el('button', { type: 'button', class: 'btn btn-primary btn-sm', id: 'save-layout-button', onclick: (e) => save(e.currentTarget) },
      el('i', { class: 'bi bi-check-lg me-1', 'aria-hidden': 'true' }), t('span', 'Save layout')),
    el('button', {
      type: 'button', class: 'btn btn-outline-secondary btn-sm', id: 'cancel-layout-button',
      onclick: () => { editing = false; applyOrder(usableIds(savedOrder)); drawToolbar(); },
    }, t('span', 'Cancel')));
}

// Cards not on the dashboard are asked once before they are offered: a card whose module this build
// closes answers 403 and is never offered.
async function probeMissing() {
  const unknown = catalogue.filter((w) => !order.includes(w.id) && !usable.has(w.id));
  await Promise.all(unknown.map(async (w) => {
    try {
      if (String(w.endpoint || '').startsWith('/api/')) {
        await api(w.endpoint);
        usable.add(w.id);
      }
    } catch (err) {
      if (err.status === 403 || err.status === 401) catalogue = catalogue.filter((x) => x.id !== w.id);
      else usable.add(w.id); // a passing fault: the card can show it once added
    }
  }));
  if (editing && unknown.length) drawToolbar();
}

async function save(button) {
  if (!loaded) return;
  // The server answers an empty list with the default cards: that is asked for, not done unseen.
  const reset = order.length === 0;
  if (reset && !confirmAction('Reset to the default cards?')) return;
  button.disabled = true;
  try {
    await api('/api/widgets/user', { method: 'POST', body: { widgets: order } });
    if (reset) applyOrder(defaultOrder(catalogue));
    savedOrder = order.slice();
    editing = false;
    updateControls();
    drawToolbar();
    notify(tr('Layout saved'), 'success');
  } catch (err) {
    notify(tr('Could not save the layout') + ': ' + err.message, 'danger');
    button.disabled = false;
  }
}

main();
