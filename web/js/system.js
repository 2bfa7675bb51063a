// System page: load figures, device identity, the diagnostic snapshot and (where allowed) reboot.

import { el, t, tr, api, initPage, pageAllowed, showDenied, can, notify, panel, poll, kvTable, run, confirmAction, downloadLogsSnapshot, add, fill, formatPercent, mount, formatDateTime } from './app.js';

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

  const reboot = can('edit', 'reboot')
    ? panel('Reboot', { id: 'reboot-panel', icon: 'bi-arrow-clockwise' },
      el('button', {
        type: 'button', class: 'btn btn-outline-danger', id: 'reboot-button',
        onclick: async (e) => {
          if (!confirmAction('Reboot the device now? Every connection is interrupted.')) return;
          const answer = await run(e.currentTarget, () => api('/api/reboot', { method: 'POST' }));
          if (answer) notify(tr(answer.message || 'System reboot initiated'), 'warning', { timeout: 0 });
        },
      }, el('i', { class: 'bi bi-power me-1', 'aria-hidden': 'true' }), t('span', 'Reboot the device')))
    : null;

  mount(host, el('div', { class: 'row g-3' },
    el('div', { class: 'col-12 col-xl-7' }, panel('Statistics', { id: 'stats-panel', icon: 'bi-speedometer' }, statsBody)),
    el('div', { class: 'col-12 col-xl-5' },
      panel('Details', { id: 'details-panel', icon: 'bi-info-circle' }, detailsBody), snapshot, reboot)));

  poll(async () => {
    try {
      const s = await api('/api/system/stats');
      fill(statsBody, kvTable([
        ['CPU usage', usage(s.cpu_usage, 'CPU usage'), 'cpu_usage'],
        ['Memory usage', usage(s.memory_usage, 'Memory usage'), 'memory_usage'],
        ['Disk usage', usage(s.disk_usage, 'Disk usage'), 'disk_usage'],
        ['Load average', s.load_avg, 'load_avg'],
        ['Temperature', tr(s.temperature), 'temperature'],
        ['Uptime', s.uptime, 'uptime'],
        ['Processor', tr(s.cpu_info), 'cpu_info'],
        ['Installed memory', tr(s.memory_info), 'memory_info'],
        ['Disk space', tr(s.disk_info), 'disk_info'],
        ['Updated', formatDateTime(s.LastUpdate), 'LastUpdate'],
      ]));
    } catch (err) {
      fill(statsBody, el('div', { class: 'text-danger' }, err.message));
    }
    try {
      const d = await api('/api/widgets/system/details');
      fill(detailsBody, kvTable([
        ['Serial number', tr(d.sn), 'sn'],
        ['Machine', tr(d.machine), 'machine'],
        ['Firmware', tr(d.firmware_version), 'firmware_version'],
        ['Uptime', d.uptime, 'uptime'],
        ['Date and time (UTC)', formatDateTime(d.datetime, { utc: true }), 'datetime'],
      ]));
    } catch (err) {
      fill(detailsBody, el('div', { class: 'text-danger' }, err.message));
    }
  }, 5);
}

main();
