// Wi-Fi page: station status, scan and connect, the radio switch (with the move to networkd the
// radio needs first), Wi-Fi links up or down, and the two access points.

import { el, t, tr, api, initPage, pageAllowed, showDenied, can, notify, panel, poll, kvTable, run, badge, add, fill, ApiError, mount, wideTable, emptyLine, wifiAbsent } from './app.js';
import { applyChange, resumePending } from './pending_change.js';

const host = document.getElementById('page');
let canEdit = false;
const statusBody = el('div', { id: 'wifi-status' }, t('span', 'Loading...'));
const scanBody = el('div', { id: 'wifi-scan' }, el('p', { class: 'text-body-secondary small mb-0' }, t('span', 'Scan to list the networks in range.')));
const interfacesBody = el('div', { id: 'wifi-interfaces' }, t('span', 'Loading...'));
const apBody = el('div', { id: 'wifi-ap', class: 'row g-3' }, t('span', 'Loading...'));
const ssidInput = el('input', { class: 'form-control', id: 'wifi-ssid', autocomplete: 'off', spellcheck: 'false' });
// The forms of the page, closed while the device reports no Wi-Fi interface at all: there is no
// hardware they could act on, and the page says so in one neutral line instead.
const forms = [];
let noHardware = false;

function closeForms() {
  for (const f of forms) f.disabled = noHardware;
  forms.splice(0, forms.length, ...forms.filter((f) => f.isConnected));
}

async function main() {
  if (!(await initPage('wifi'))) return;
  if (!pageAllowed('wifi')) return showDenied(host);
  resumePending();
  canEdit = can('edit', 'wifi');
  mount(host,
    el('div', { class: 'row g-3' },
      el('div', { class: 'col-12 col-lg-5' }, panel('Station', { id: 'wifi-station-panel', icon: 'bi-wifi' }, statusBody), canEdit ? connectPanel() : null),
      el('div', { class: 'col-12 col-lg-7' },
        canEdit ? panel('Networks nearby', {
          id: 'wifi-scan-panel', icon: 'bi-search',
          actions: [register(el('button', { type: 'button', class: 'btn btn-outline-primary btn-sm', id: 'wifi-scan-button', onclick: (e) => scan(e.currentTarget) },
            el('i', { class: 'bi bi-search me-1', 'aria-hidden': 'true' }), t('span', 'Scan')))],
        }, scanBody) : null,
        panel('Interfaces', { id: 'wifi-interfaces-panel', icon: 'bi-hdd-network' }, interfacesBody))),
    panel('Access points', { id: 'wifi-ap-panel', icon: 'bi-router' }, apBody));
  await loadStatus();
  setTimeout(() => poll(loadStatus, 15), 15000);
  loadAccessPoints();
}

function register(control) {
  forms.push(control);
  control.disabled = noHardware;
  return control;
}

async function loadStatus() {
  let s;
  let list;
  try {
    [s, list] = await Promise.all([api('/api/wifi/status'), api('/api/wifi/interfaces')]);
  } catch (err) {
    fill(statusBody, el('div', { class: 'text-danger' }, err.message));
    fill(interfacesBody);
    return;
  }
  noHardware = wifiAbsent(list);
  list = Array.isArray(list) ? list : [];
  closeForms();
  if (noHardware) {
    fill(statusBody, emptyLine('No Wi-Fi hardware detected', { id: 'no-wifi' }));
    fill(interfacesBody, emptyLine('No interfaces'));
    return;
  }
  const radio = canEdit ? el('div', { class: 'form-check form-switch mt-3' },
    el('input', {
      class: 'form-check-input', type: 'checkbox', role: 'switch', id: 'wifi-radio', checked: s.enabled,
      onchange: (e) => setRadio(e.currentTarget),
    }),
    t('label', 'Radio', { class: 'form-check-label', for: 'wifi-radio' })) : null;
  fill(statusBody,
    el('div', { class: 'mb-2' }, s.connected ? badge(tr('Connected'), 'success') : badge(tr('Disconnected'), 'secondary')),
    kvTable([['Network', s.ssid, 'ssid'], ['Band', s.frequency, 'frequency'], ['Radio', tr(s.enabled ? 'Enabled' : 'Disabled'), 'enabled']]),
    radio);
  fill(interfacesBody,
    wideTable(['Name', 'State', 'Network', 'Addresses', canEdit ? 'Actions' : null].filter((k) => k !== null),
      list.map((i) => el('tr', { 'data-interface': i.name },
        el('td', { class: 'fw-semibold' }, i.name),
        el('td', {}, badge(tr(String(i.state || '')), i.enabled ? 'success' : 'secondary')),
        el('td', {}, i.ssid || ''),
        el('td', { class: 'mono' }, (Array.isArray(i.ips) ? i.ips : []).map((a) => el('div', {}, a))),
        canEdit ? el('td', { class: 'text-nowrap' },
          ['Up', 'Down'].map((k) => el('button', {
            type: 'button', class: 'btn btn-sm btn-outline-secondary me-1',
            onclick: (e) => run(e.currentTarget, () => applyChange('/api/wifi/interface/toggle', { interface: i.name, enabled: k === 'Up' }), 'Saved'),
          }, t('span', k)))) : null))));
}

// Switching the radio on needs Wi-Fi under networkd; the server says so with 409, and the page
// offers to set that up.
async function setRadio(box) {
  const enabled = box.checked;
  box.disabled = true;
  try {
    await applyChange('/api/wifi/enable', { enabled });
    notify(tr('Saved'), 'success');
  } catch (err) {
    box.checked = !enabled;
    if (err instanceof ApiError && err.status === 409) {
      const note = notify(err.body?.message || err.message, 'warning', { timeout: 0 });
      note.appendChild(el('div', { class: 'mt-2' }, el('button', {
        type: 'button', class: 'btn btn-sm btn-primary', id: 'wifi-setup-networkd',
        onclick: async (e) => {
          const ok = await run(e.currentTarget, () => applyChange('/api/wifi/setup-networkd'), 'Saved');
          if (ok) note.remove();
        },
      }, t('span', 'Set up networkd for WiFi'))));
    } else {
      notify(err.message, 'danger');
    }
  } finally {
    box.disabled = false;
  }
}

async function scan(button) {
  fill(scanBody, el('div', { class: 'text-body-secondary small' }, t('span', 'Scanning...')));
  const list = await run(button, () => api('/api/wifi/scan'));
  if (list === undefined) return fill(scanBody);
  const nets = Array.isArray(list) ? list : [];
  const bars = (q) => `bi-reception-${Math.max(0, Math.min(4, (Number(q) || 1) - 1))}`;
  fill(scanBody, nets.length === 0 ? el('p', { class: 'text-body-secondary mb-0' }, t('span', 'No networks found')) :
    el('div', { class: 'list-group' }, nets.map((n) => el('button', {
      type: 'button', class: 'list-group-item list-group-item-action d-flex align-items-center gap-2',
      onclick: () => { ssidInput.value = n.ssid; document.getElementById('wifi-password')?.focus(); },
    },
    el('i', { class: `bi ${bars(n.quality)}`, 'aria-hidden': 'true' }),
    el('span', { class: 'me-auto' }, n.ssid),
    n.encryption ? el('i', { class: 'bi bi-lock', role: 'img', 'aria-label': tr('Secured') }) : null,
    el('span', { class: 'small mono text-body-secondary' }, n.mac)))));
}

function connectPanel() {
  const password = el('input', { class: 'form-control', id: 'wifi-password', type: 'password', autocomplete: 'new-password' });
  const submit = el('button', { type: 'submit', class: 'btn btn-primary btn-sm', id: 'wifi-connect' }, t('span', 'Connect'));
  const fields = register(el('fieldset', {}));
  const form = el('form', {
    id: 'wifi-connect-form', novalidate: true,
    onsubmit: async (e) => {
      e.preventDefault();
      const ok = await run(submit, () => applyChange('/api/wifi/config', { ssid: ssidInput.value, password: password.value }), 'Saved');
      if (ok) {
        password.value = '';
        loadStatus();
      }
    },
  },
  add(fields,
    el('div', { class: 'mb-2' }, t('label', 'Network', { for: 'wifi-ssid', class: 'form-label' }), ssidInput),
    el('div', { class: 'mb-2' }, t('label', 'Password', { for: 'wifi-password', class: 'form-label' }), password),
    submit));
  return panel('Connect to a network', { id: 'wifi-connect-panel', icon: 'bi-plug' }, form);
}

async function loadAccessPoints() {
  let status;
  try {
    status = (await api('/api/wifi/hotspot/status')) || {};
  } catch (err) {
    fill(apBody, el('div', { class: 'text-danger' }, err.message));
    return;
  }
  fill(apBody, Object.keys(status).sort().map((name) => el('div', { class: 'col-12 col-md-6' }, accessPoint(name, status[name] || {}))));
}

function accessPoint(name, ap) {
  const id = (k) => `ap-${name}-${k}`;
  const ssid = el('input', { class: 'form-control', id: id('ssid'), value: ap.ssid || '', readOnly: !canEdit, autocomplete: 'off' });
  const password = el('input', { class: 'form-control', id: id('password'), type: 'password', autocomplete: 'new-password', readOnly: !canEdit });
  const channel = el('input', { class: 'form-control', id: id('channel'), type: 'number', min: 1, max: 196, value: ap.channel ?? '', readOnly: !canEdit });
  const submit = (enabled) => async (e) => {
    const body = { interface: name, enabled, ssid: ssid.value, password: password.value, channel: Number(channel.value) || 0 };
    const ok = await run(e.currentTarget, () => applyChange('/api/wifi/ap-config', body), 'Saved');
    if (ok) loadAccessPoints();
  };
  return register(el('fieldset', { class: 'border rounded p-3 h-100', 'data-ap': name },
    el('div', { class: 'd-flex align-items-center gap-2 mb-2' },
      el('span', { class: 'fw-semibold mono me-auto' }, name),
      badge(tr(ap.status === 'active' ? 'Active' : 'Inactive'), ap.status === 'active' ? 'success' : 'secondary'),
      el('span', { class: 'small text-body-secondary' }, t('span', 'Clients'), `: ${Number(ap.clients) || 0}`)),
    el('div', { class: 'small mono text-body-secondary mb-2' }, [ap.mac, ...(Array.isArray(ap.ips) ? ap.ips : [])].filter(Boolean).join('  ')),
    el('div', { class: 'row g-2' },
      el('div', { class: 'col-12' }, t('label', 'Network', { for: id('ssid'), class: 'form-label' }), ssid),
      el('div', { class: 'col-8' }, t('label', 'Password', { for: id('password'), class: 'form-label' }), password),
      el('div', { class: 'col-4' }, t('label', 'Channel', { for: id('channel'), class: 'form-label' }), channel)),
    canEdit ? el('div', { class: 'd-flex gap-2 mt-3' },
      el('button', { type: 'button', class: 'btn btn-primary btn-sm', onclick: submit(true) }, t('span', 'Save and start')),
      el('button', { type: 'button', class: 'btn btn-outline-secondary btn-sm', onclick: submit(false) }, t('span', 'Stop'))) : null));
}

main();
