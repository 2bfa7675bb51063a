// Network page: interfaces with their addressing, links up or down, Ethernet (where the build
// opens it), and the networkd configuration files: list, edit, create, rename, delete, reload.

import { el, t, tr, api, initPage, pageAllowed, showDenied, can, notify, panel, poll, run, confirmAction, badge, clear, formatBytes, add, fill, mount, wideTable } from './app.js';
import { applyChange, resumePending } from './pending_change.js';

const host = document.getElementById('page');
let canEdit = false;
let canEthernet = false;
let files = [];
let selected = null; // file name open in the editor, or null for a new file

const statusBody = el('div', { id: 'network-interfaces' }, t('span', 'Loading...'));
const summaryBody = el('div', { id: 'network-summary' });
const ethernetBody = el('div', { id: 'ethernet-interfaces' }, t('span', 'Loading...'));
const fileList = el('div', { id: 'config-file-list' }, t('span', 'Loading...'));
const editorHost = el('div', { id: 'config-file-editor' });
const addressing = { route: 'network', iface: el('select', { class: 'form-select', id: 'addr-interface' }), fill: () => {} };
let interfaceNames = [];
const known = new Map(); // interface name -> its last record (with its networkd settings)

const FILE_NAME = /^[^/]+\.network$/;

function validFileName(name) {
  return FILE_NAME.test(name) && !name.includes('..');
}

async function main() {
  if (!(await initPage('network'))) return;
  if (!pageAllowed('network')) return showDenied(host);
  resumePending();
  const canView = can('view', 'network');
  canEdit = can('edit', 'network');
  canEthernet = can('view', 'ethernet');

  const reload = canEdit
    ? el('button', {
      type: 'button', class: 'btn btn-outline-primary btn-sm', id: 'reload-networkd',
      onclick: (e) => run(e.currentTarget, () => applyChange('/api/network/reload'), 'networkd reloaded'),
    }, el('i', { class: 'bi bi-arrow-repeat me-1', 'aria-hidden': 'true' }), t('span', 'Reload networkd'))
    : null;

  const configurable = canEdit || can('edit', 'ethernet');
  mount(host, 
    canView ? panel('Interfaces', { id: 'interfaces-panel', icon: 'bi-hdd-network' }, statusBody) : null,
    canEthernet ? panel('Ethernet', { id: 'ethernet-panel', icon: 'bi-ethernet' }, ethernetBody) : null,
    el('div', { class: 'row g-3' },
      configurable ? el('div', { class: 'col-12 col-xl-8' }, addressingPanel()) : null,
      canView ? el('div', { class: configurable ? 'col-12 col-xl-4' : 'col-12' }, panel('Status', { id: 'summary-panel', icon: 'bi-broadcast' }, summaryBody)) : null),
    canView ? panel('Configuration files', { id: 'files-panel', icon: 'bi-file-earmark-text', actions: [reload] },
      el('div', { class: 'row g-3' },
        el('div', { class: 'col-12 col-lg-4' }, fileList),
        el('div', { class: 'col-12 col-lg-8' }, editorHost))) : null);

  if (canView) {
    poll(loadStatus, 15);
    await loadFiles();
    openFile(files.length ? files[0].filename : null);
  }
  if (canEthernet) loadEthernet();
}

function stateBadge(i) {
  const up = i.connected || i.state === 'up';
  return badge(tr(String(i.state || (i.connected ? 'up' : 'down'))), up ? 'success' : 'secondary');
}

function addressesCell(i) {
  const list = Array.isArray(i.ips_detailed) ? i.ips_detailed : (Array.isArray(i.ips) ? i.ips.map((a) => ({ address: a })) : []);
  return el('td', { class: 'mono' }, list.map((a) => el('div', {}, a.address, a.type ? el('span', { class: 'text-body-secondary' }, ` (${tr(a.type)})`) : null)));
}

function addressingCell(i) {
  const cfg = i.config && typeof i.config === 'object' ? i.config : null;
  if (!cfg) return el('td', {});
  const statics = Array.isArray(cfg.staticIPs) ? cfg.staticIPs : [];
  return el('td', {}, cfg.dhcp ? badge('DHCP', 'info') : null, statics.map((a) => el('div', { class: 'mono' }, a)));
}

function linkButtons(name, route) {
  const set = (up) => (e) => run(e.currentTarget, () => (route === 'ethernet'
    ? applyChange('/api/ethernet/interface/toggle', { interface: name, enabled: up })
    : applyChange('/api/network/interface/toggle', { interface: name, action: up ? 'up' : 'down' })),
  up ? 'Interface set up' : 'Interface set down').then(() => (route === 'ethernet' ? loadEthernet() : loadStatus()));
  return el('td', { class: 'text-nowrap text-end' },
    el('button', { type: 'button', class: 'btn btn-sm btn-outline-success me-1 link-up', onclick: set(true) }, t('span', 'Up')),
    el('button', { type: 'button', class: 'btn btn-sm btn-outline-secondary me-1 link-down', onclick: set(false) }, t('span', 'Down')),
    el('button', {
      type: 'button', class: 'btn btn-sm btn-outline-primary configure-link',
      onclick: () => {
        addressing.route = route;
        addressing.iface.value = name;
        addressing.fill(name);
        document.getElementById('addressing-panel')?.scrollIntoView({ behavior: 'smooth' });
        addressing.iface.focus();
      },
    }, t('span', 'Configure')));
}

function interfacesTable(list, route, editable) {
  if (!list || list.length === 0) return el('p', { class: 'text-body-secondary mb-0' }, t('span', 'No interfaces'));
  for (const i of list) known.set(i.name, i);
  return wideTable(['Name', 'State', 'Addresses', 'Addressing', 'MAC address', 'Received', 'Sent', editable ? 'Actions' : null].filter((k) => k !== null),
    list.map((i) => el('tr', { 'data-interface': i.name },
      el('td', { class: 'fw-semibold' }, i.name, i.ssid ? el('div', { class: 'small text-body-secondary' }, i.ssid) : null),
      el('td', {}, stateBadge(i)),
      addressesCell(i),
      addressingCell(i),
      el('td', { class: 'mono' }, i.mac || ''),
      el('td', { class: 'text-nowrap' }, formatBytes(i.rx_bytes)),
      el('td', { class: 'text-nowrap' }, formatBytes(i.tx_bytes)),
      editable ? linkButtons(i.name, route) : null)));
}

async function loadStatus() {
  try {
    const s = await api('/api/network/status');
    const list = Array.isArray(s.interfaces) ? s.interfaces : [];
    fill(statusBody, interfacesTable(list, 'network', canEdit));
    updateInterfaceNames(list.map((i) => i.name));
    const wifi = s.wifi || {};
    const cell = s.cellular || {};
    fill(summaryBody, 
      el('h3', { class: 'h6', 'data-translate': 'WiFi' }, tr('WiFi')),
      el('p', { class: 'mb-3', id: 'summary-wifi' },
        wifi.connected ? badge(tr('Connected'), 'success') : badge(tr('Disconnected'), 'secondary'), ' ',
        wifi.ssid ? el('span', {}, wifi.ssid) : null, wifi.iface ? el('span', { class: 'text-body-secondary small' }, ` (${wifi.iface})`) : null),
      el('h3', { class: 'h6', 'data-translate': 'Cellular' }, tr('Cellular')),
      el('p', { class: 'mb-0', id: 'summary-cellular' },
        cell.connected ? badge(tr('Connected'), 'success') : badge(tr('Disconnected'), 'secondary'), ' ',
        el('span', {}, [cell.operator, cell.technology].filter((v) => v && v !== 'Unknown').join(' '))));
  } catch (err) {
    fill(statusBody, el('div', { class: 'text-danger' }, err.message));
  }
}

async function loadEthernet() {
  try {
    const list = (await api('/api/ethernet/interfaces')) || [];
    fill(ethernetBody, interfacesTable(list, 'ethernet', can('edit', 'ethernet')));
    if (!can('view', 'network')) updateInterfaceNames(list.map((i) => i.name));
  } catch (err) {
    fill(ethernetBody, el('div', { class: 'text-danger' }, err.message));
  }
}

function updateInterfaceNames(names) {
  if (names.join('\n') === interfaceNames.join('\n')) return;
  const first = interfaceNames.length === 0;
  interfaceNames = names;
  const keep = addressing.iface.value;
  fill(addressing.iface, ...names.map((n) => el('option', { value: n, selected: n === keep }, n)));
  if (first || addressing.iface.value !== keep) addressing.fill(addressing.iface.value);
}

function addressingPanel() {
  const dhcp = el('input', { class: 'form-check-input', type: 'checkbox', id: 'addr-dhcp', role: 'switch' });
  const address = el('input', {
    class: 'form-control mono', id: 'addr-address', autocomplete: 'off',
    placeholder: tr('e.g. 192.168.1.10/24'), 'data-translate-placeholder': 'e.g. 192.168.1.10/24',
  });
  dhcp.addEventListener('change', () => { address.disabled = dhcp.checked; });
  // The form shows the selected interface's settings as they are, so Save changes only what the
  // user changed.
  addressing.fill = (name) => {
    const cfg = known.get(name)?.config;
    const statics = Array.isArray(cfg?.staticIPs) ? cfg.staticIPs : [];
    dhcp.checked = Boolean(cfg?.dhcp);
    address.value = statics[0] || '';
    address.disabled = dhcp.checked;
  };
  const submit = el('button', { type: 'submit', class: 'btn btn-primary btn-sm', id: 'addr-save' }, t('span', 'Save'));
  const form = el('form', {
    id: 'addressing-form', class: 'row g-2 align-items-end', novalidate: true,
    onsubmit: async (e) => {
      e.preventDefault();
      const body = { interface: addressing.iface.value, dhcp: dhcp.checked, address: dhcp.checked ? '' : address.value.trim() };
      const path = addressing.route === 'ethernet' || !canEdit ? '/api/ethernet/interface/config' : '/api/network/config';
      const ok = await run(submit, () => applyChange(path, body, { newAddress: body.address }), 'Addressing saved');
      if (ok) {
        loadStatus();
        if (canEthernet) loadEthernet();
      }
    },
  },
  el('div', { class: 'col-12 col-md-3' }, t('label', 'Interface', { for: 'addr-interface', class: 'form-label' }), addressing.iface),
  el('div', { class: 'col-12 col-md-2' }, el('div', { class: 'form-check form-switch mb-2' }, dhcp, t('label', 'Use DHCP', { for: 'addr-dhcp', class: 'form-check-label' }))),
  el('div', { class: 'col-12 col-md-5' }, t('label', 'Static address (with prefix, e.g. 192.168.1.10/24)', { for: 'addr-address', class: 'form-label' }), address),
  el('div', { class: 'col-12 col-md-2' }, submit));
  addressing.iface.addEventListener('change', () => {
    addressing.route = can('edit', 'network') ? 'network' : 'ethernet';
    addressing.fill(addressing.iface.value);
  });
  return panel('Configure addressing', { id: 'addressing-panel', icon: 'bi-sliders' }, form);
}

async function loadFiles() {
  try {
    const answer = await api('/api/network/config-files');
    files = Array.isArray(answer?.files) ? answer.files : [];
  } catch (err) {
    fill(fileList, el('div', { class: 'text-danger' }, err.message));
    return;
  }
  const items = files.map((f) => el('button', {
    type: 'button', class: 'list-group-item list-group-item-action d-flex justify-content-between align-items-center' + (f.filename === selected ? ' active' : ''),
    'data-file': f.filename, onclick: () => openFile(f.filename),
  }, el('span', { class: 'mono text-truncate' }, f.filename), el('span', { class: 'badge text-bg-light border', title: tr('Priority') }, String(f.priority))));
  fill(fileList, 
    canEdit ? el('button', { type: 'button', class: 'btn btn-outline-primary btn-sm mb-2 w-100', id: 'new-config-file', onclick: () => openFile(null) },
      el('i', { class: 'bi bi-file-earmark-plus me-1', 'aria-hidden': 'true' }), t('span', 'New file')) : null,
    files.length ? el('div', { class: 'list-group' }, items) : el('p', { class: 'text-body-secondary small mb-0' }, t('span', 'No configuration files')));
}

function openFile(name) {
  selected = name;
  for (const item of fileList.querySelectorAll('[data-file]')) item.classList.toggle('active', item.dataset.file === name);
  const file = files.find((f) => f.filename === name);
  const isNew = !file;
  if (isNew && !canEdit) {
    clear(editorHost);
    return;
  }
  const filename = el('input', { class: 'form-control mono', id: 'config-file-name', value: isNew ? '' : file.filename, readOnly: !isNew, placeholder: '10-eth0.network' });
  const content = el('textarea', { class: 'form-control config-editor', id: 'config-file-content', spellcheck: 'false', readOnly: !canEdit, rows: 14 });
  content.value = isNew ? '[Match]\nName=\n\n[Network]\nDHCP=yes\n' : String(file.content ?? '');
  const renameInput = el('input', { class: 'form-control form-control-sm mono', id: 'config-file-new-name', placeholder: tr('New file name'), 'data-translate-placeholder': 'New file name', 'aria-label': tr('New file name') });

  const action = async (button, body, successKey) => {
    const names = [body.filename, body.new_name].filter((n) => n !== undefined);
    if (!names.every(validFileName)) {
      notify(tr('A file name ends in .network and holds no slash.'), 'warning');
      return false;
    }
    const ok = await run(button, () => applyChange('/api/network/config-file', body), successKey);
    return Boolean(ok);
  };

  const buttons = canEdit ? el('div', { class: 'd-flex flex-wrap gap-2 mt-2 align-items-center' },
    el('button', {
      type: 'button', class: 'btn btn-primary btn-sm', id: isNew ? 'config-file-create' : 'config-file-save',
      onclick: async (e) => {
        const body = { filename: filename.value.trim(), content: content.value, action: isNew ? 'create' : 'update' };
        if (await action(e.currentTarget, body, isNew ? 'File created' : 'File saved')) {
          await loadFiles();
          openFile(body.filename);
        }
      },
    }, t('span', isNew ? 'Create' : 'Save')),
    isNew ? null : el('div', { class: 'input-group input-group-sm w-auto' }, renameInput,
      el('button', {
        type: 'button', class: 'btn btn-outline-secondary', id: 'config-file-rename',
        onclick: async (e) => {
          const body = { filename: file.filename, new_name: renameInput.value.trim(), action: 'rename', content: '' };
          if (await action(e.currentTarget, body, 'File renamed')) {
            await loadFiles();
            openFile(body.new_name);
          }
        },
      }, t('span', 'Rename'))),
    isNew ? null : el('button', {
      type: 'button', class: 'btn btn-outline-danger btn-sm ms-auto', id: 'config-file-delete',
      onclick: async (e) => {
        if (!confirmAction('Delete this file?', file.filename)) return;
        if (await action(e.currentTarget, { filename: file.filename, content: '', action: 'delete' }, 'File deleted')) {
          await loadFiles();
          openFile(files.length ? files[0].filename : null);
        }
      },
    }, el('i', { class: 'bi bi-trash me-1', 'aria-hidden': 'true' }), t('span', 'Delete'))) : null;

  fill(editorHost, 
    el('div', { class: 'row g-2 mb-2' },
      el('div', { class: 'col-12 col-md-8' }, t('label', 'File name', { for: 'config-file-name', class: 'form-label' }), filename),
      el('div', { class: 'col-12 col-md-4' }, t('div', 'Priority', { class: 'form-label' }), el('span', { class: 'mono' }, isNew ? '' : String(file.priority)))),
    t('label', 'Content', { for: 'config-file-content', class: 'form-label' }),
    content,
    buttons,
    canEdit ? el('p', { class: 'small text-body-secondary mt-2 mb-0' }, t('span', 'Changes take effect after networkd is reloaded.')) : null);
}

main();
