// System page: load figures, device identity, the diagnostic snapshot and (where allowed) reboot.

import { el, t, tr, api, initPage, pageAllowed, showDenied, can, notify, panel, poll, kvTable, run, confirmAction, downloadLogsSnapshot, add, fill, formatPercent, formatSize, formatDisk, formatMemory, formatProcessor, mount, formatDateTime } from './app.js';
import { streamOpen } from './events.js';
import { lineChart, niceBytes } from './charts.js';

const host = document.getElementById('page');

function percent(v) {
  return `${formatPercent(v)} %`;
}

// A usage figure with a bar beside it, coloured as on the dashboard.
function usage(v, labelKey) {
  const value = Math.max(0, Math.min(100, Number(v) || 0));
  const bar = el('div', { class: `progress-bar ${value >= 90 ? 'bg-danger' : value >= 70 ? 'bg-warning' : 'bg-success'}` });
  bar.style.width = `${value}%`;
  return el('div', { class: 'd-flex align-items-center gap-2' },
    el('span', { class: 'usage-figure' }, percent(v)),
    el('div', {
      class: 'progress flex-grow-1 usage-bar', role: 'progressbar', 'aria-label': tr(labelKey),
      'aria-valuenow': value, 'aria-valuemin': 0, 'aria-valuemax': 100,
    }, bar));
}

async function main() {
  if (!(await initPage('system'))) return;
  if (!pageAllowed('system')) return showDenied(host);

  const statsBody = el('div', { id: 'system-stats' }, t('span', 'Loading...'));
  const detailsBody = el('div', { id: 'system-details' }, t('span', 'Loading...'));

  const snapshot = panel('Diagnostic snapshot', { id: 'snapshot-panel', icon: 'bi-archive' },
    el('p', { class: 'small text-body-secondary' }, t('span', 'Packs the logs and system information into an archive and downloads it.')),
    el('button', { type: 'button', class: 'btn btn-primary', id: 'snapshot-button', onclick: (e) => downloadLogsSnapshot(e.currentTarget) },
      el('i', { class: 'bi bi-download me-1', 'aria-hidden': 'true' }), t('span', 'Download Snapshot')));

  const rebootPanel = () => (can('edit', 'reboot')
    ? panel('Reboot', { id: 'reboot-panel', icon: 'bi-arrow-clockwise' },
      el('button', {
        type: 'button', class: 'btn btn-outline-danger', id: 'reboot-button',
        onclick: async (e) => {
          if (!confirmAction('Reboot the device now? Every connection is interrupted.')) return;
          const answer = await run(e.currentTarget, () => api('/api/reboot', { method: 'POST' }));
          if (answer) notify(tr(answer.message || 'System reboot initiated'), 'warning', { timeout: 0 });
        },
      }, el('i', { class: 'bi bi-power me-1', 'aria-hidden': 'true' }), t('span', 'Reboot the device')))
    : null);
  // Drawn again when the account's rights change.
  const reboot = el('div', { id: 'reboot-host' }, rebootPanel());
  document.addEventListener('taviro:rights-changed', () => mount(fill(reboot), rebootPanel()));

  const chartsBody = el('div', { id: 'history-charts', class: 'row g-3' }, el('div', { class: 'col-12' }, t('span', 'Loading...')));

  mount(host, el('div', { class: 'row g-3' },
    el('div', { class: 'col-12 col-xl-7' }, panel('Statistics', { id: 'stats-panel', icon: 'bi-speedometer' }, statsBody)),
    el('div', { class: 'col-12 col-xl-5' },
      panel('Details', { id: 'details-panel', icon: 'bi-info-circle' }, detailsBody), snapshot, reboot),
    el('div', { class: 'col-12' }, panel('Last hour', { id: 'history-panel', icon: 'bi-graph-up' }, chartsBody))));

  const history = new History();
  // Interfaces that are up are charted even while idle; the others only once they carry traffic.
  // The states are asked only when an interface has been idle, and kept for the session's pages a
  // few minutes (an operator going through the menu does not ask each time): the traffic itself
  // keeps the choice current.
  let statesAsked = !can('view', 'network');
  const askStates = async () => {
    if (statesAsked || ![...history.interfaces.values()].some((lists) => !carriesTraffic(lists))) return;
    statesAsked = true;
    const kept = upLinksKept();
    if (kept) {
      for (const name of kept) history.up.add(name);
      return;
    }
    try {
      const s = await api('/api/network/status');
      const names = (Array.isArray(s?.interfaces) ? s.interfaces : []).filter(linkUp).map((i) => String(i.name));
      for (const name of names) history.up.add(name);
      keepUpLinks(names);
    } catch {
      // without the states, traffic alone decides
    }
  };
  // A chart read from the keyboard keeps the focus and its moment when the charts are drawn again.
  const drawCharts = () => {
    const focused = document.activeElement?.closest?.('.history-chart');
    const at = focused?.querySelector('.chart-plot')?.dataset.at;
    fill(chartsBody, ...historyCharts(history));
    const plot = focused && document.getElementById(focused.id)?.querySelector('.chart-plot');
    if (!plot) return;
    if (at) plot.dataset.at = at;
    plot.focus({ preventScroll: true });
  };
  document.addEventListener('taviro:language', drawCharts);
  poll(async () => {
    try {
      history.add(await api(`/api/system/history${history.newest === null ? '' : `?since=${history.newest}`}`));
      await askStates();
      drawCharts();
    } catch (err) {
      fill(chartsBody, el('div', { class: 'col-12 text-danger' }, err.message));
    }
  }, () => (streamOpen() ? HISTORY_SECONDS_STREAMING : 10));

  // The figures are drawn again at once in another language.
  let stats = null;
  let details = null;
  const drawStats = () => {
    const s = stats;
    if (s) {
      fill(statsBody, kvTable([
        ['CPU usage', usage(s.cpu_usage, 'CPU usage'), 'cpu_usage'],
        ['Memory usage', usage(s.memory_usage, 'Memory usage'), 'memory_usage'],
        ['Disk usage', usage(s.disk_usage, 'Disk usage'), 'disk_usage'],
        ['Load average', s.load_avg, 'load_avg'],
        ['Temperature', tr(s.temperature), 'temperature'],
        ['Uptime', s.uptime, 'uptime'],
        ['Processor', formatProcessor(s.cpu_info), 'cpu_info'],
        ['Installed memory', formatMemory(s.memory_info), 'memory_info'],
        ['Disk space', formatDisk(s.disk_info), 'disk_info'],
        ['Updated', formatDateTime(s.LastUpdate), 'LastUpdate'],
      ]));
    }
    const d = details;
    if (d) {
      fill(detailsBody, kvTable([
        ['Serial number', tr(d.sn), 'sn'],
        ['Machine', tr(d.machine), 'machine'],
        ['Firmware', tr(d.firmware_version), 'firmware_version'],
        ['Uptime', d.uptime, 'uptime'],
        ['Date and time (UTC)', formatDateTime(d.datetime, { utc: true }), 'datetime'],
      ]));
    }
  };
  document.addEventListener('taviro:language', drawStats);
  // The figures come from the live stream while it is open; the details (which hardly change but
  // for the uptime, which the figures bring too) are asked now and then. Without the stream both
  // are asked every few seconds.
  window.addEventListener('taviro:stats', (e) => {
    stats = e.detail;
    if (details) details.uptime = stats.uptime;
    drawStats();
  });
  let detailsAt = 0;
  // The stream sends the figures as soon as it opens: they are asked for only when none came in time.
  const firstFigures = new Promise((resolve) => {
    window.addEventListener('taviro:stats', resolve, { once: true });
    setTimeout(resolve, typeof EventSource === 'undefined' ? 0 : 3000);
  });
  poll(async () => {
    await firstFigures;
    const streaming = streamOpen();
    if (!streaming || !stats) {
      try {
        stats = await api('/api/system/stats');
      } catch (err) {
        stats = null;
        fill(statsBody, el('div', { class: 'text-danger' }, err.message));
      }
    }
    if (!streaming || !details || Date.now() - detailsAt >= DETAILS_SECONDS_STREAMING * 1000) {
      try {
        details = await api('/api/widgets/system/details');
        detailsAt = Date.now();
      } catch (err) {
        details = null;
        fill(detailsBody, el('div', { class: 'text-danger' }, err.message));
      }
    }
    drawStats();
  }, () => (streamOpen() ? DETAILS_SECONDS_STREAMING : 5));
}

// The pace of what the stream does not bring, while it is open.
const HISTORY_SECONDS_STREAMING = 30;
const DETAILS_SECONDS_STREAMING = 60;

// The points of the last hour as the server sends them (lists side by side, oldest first), kept
// in the page: the first fetch brings the whole hour, later ones only the points after the newest.
class History {
  constructor() {
    this.time = [];
    this.cpu = [];
    this.memory = [];
    this.interfaces = new Map(); // name -> { rx: [], tx: [] }
    this.up = new Set(); // interfaces that were up when the page opened
  }

  get newest() {
    return this.time.length ? this.time[this.time.length - 1] : null;
  }

  add(answer) {
    const times = Array.isArray(answer?.time) ? answer.time : [];
    const before = this.time.length;
    const pick = (list, i) => (Array.isArray(list) && i < list.length ? list[i] : null);
    for (let i = 0; i < times.length; i++) {
      this.time.push(times[i]);
      this.cpu.push(pick(answer.cpu, i));
      this.memory.push(pick(answer.memory, i));
    }
    const sent = new Map((Array.isArray(answer?.interfaces) ? answer.interfaces : []).map((f) => [String(f.name), f]));
    for (const name of sent.keys()) {
      if (!this.interfaces.has(name)) this.interfaces.set(name, { rx: Array(before).fill(null), tx: Array(before).fill(null) });
    }
    for (const [name, lists] of this.interfaces) {
      const f = sent.get(name);
      for (let i = 0; i < times.length; i++) {
        lists.rx.push(pick(f?.rx, i));
        lists.tx.push(pick(f?.tx, i));
      }
    }
    // Only the last hour is shown; older points and interfaces with nothing left go.
    let drop = 0;
    while (drop < this.time.length && this.time[drop] <= this.newest - 3600) drop++;
    for (const list of [this.time, this.cpu, this.memory]) list.splice(0, drop);
    for (const [name, lists] of this.interfaces) {
      lists.rx.splice(0, drop);
      lists.tx.splice(0, drop);
      if (!lists.rx.some((v) => v !== null) && !lists.tx.some((v) => v !== null) && !sent.has(name)) this.interfaces.delete(name);
    }
  }
}

function latest(values) {
  for (let i = values.length - 1; i >= 0; i--) if (values[i] !== null && values[i] !== undefined) return values[i];
  return null;
}

function rate(v) {
  return v === null || v === undefined ? '–' : `${formatSize(v)}/s`;
}

// An interface that is up: connected, or a state with the link working.
function linkUp(i) {
  return Boolean(i?.connected) || ['up', 'routable', 'degraded', 'carrier', 'configured', 'enslaved'].includes(String(i?.state ?? '').toLowerCase());
}

const UP_LINKS = 'taviro.upLinks';
const UP_LINKS_MS = 5 * 60 * 1000;

function upLinksKept() {
  try {
    const kept = JSON.parse(sessionStorage.getItem(UP_LINKS) || 'null');
    return kept && Date.now() - kept.at < UP_LINKS_MS && Array.isArray(kept.names) ? kept.names.map(String) : null;
  } catch {
    return null;
  }
}

function keepUpLinks(names) {
  try {
    sessionStorage.setItem(UP_LINKS, JSON.stringify({ at: Date.now(), names }));
  } catch {
    // asked again on the next visit
  }
}

function carriesTraffic(lists) {
  return [...lists.rx, ...lists.tx].some((v) => Number(v) > 0);
}

// One chart with its title, the current values (the legend) and the scale.
function chartCard(id, titleKey, times, series, { max, format, nice }) {
  const legend = series.map((s) => `${tr(s.key)} ${format(latest(s.values))}`).join(', ');
  const chart = lineChart(times, series.map((s) => ({ ...s, label: tr(s.key) })), { max, nice, format, label: `${tr(titleKey)}, ${tr('last hour')}: ${legend}` });
  return el('div', { class: 'col-12 col-md-6 col-xxl-4' },
    el('figure', { class: 'history-chart mb-0', id },
      el('figcaption', { class: 'd-flex flex-wrap align-items-baseline gap-2 small mb-1' },
        el('span', { class: 'fw-semibold me-auto' }, tr(titleKey)),
        series.map((s) => el('span', { class: `chart-legend ${s.className}` }, `${tr(s.key)} ${format(latest(s.values))}`))),
      chart.node));
}

function historyCharts(h) {
  if (h.time.length === 0) return [el('div', { class: 'col-12 text-body-secondary' }, t('span', 'Collecting data: the first points appear within a few seconds.'))];
  const percent = (v) => (v === null || v === undefined ? '–' : `${formatPercent(v)} %`);
  const charts = [
    chartCard('chart-cpu', 'CPU usage', h.time, [{ key: 'CPU', values: h.cpu, className: 'series-1' }], { max: 100, format: percent }),
    chartCard('chart-memory', 'Memory usage', h.time, [{ key: 'Memory', values: h.memory, className: 'series-2' }], { max: 100, format: percent }),
  ];
  const shown = [...h.interfaces].filter(([name, lists]) => h.up.has(name) || carriesTraffic(lists));
  for (const [name, lists] of shown.sort(([a], [b]) => a.localeCompare(b, undefined, { numeric: true }))) {
    charts.push(chartCard(`chart-if-${name}`, name, h.time, [
      { key: 'received', values: lists.rx, className: 'series-1' },
      { key: 'sent', values: lists.tx, className: 'series-3' },
    ], { format: rate, nice: niceBytes }));
  }
  return charts;
}

main();
