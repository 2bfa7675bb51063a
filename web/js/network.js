// Network page: interfaces with their addressing, links up or down, Ethernet (where the build
// opens it), and the networkd configuration files: list, edit, create, rename, delete, reload.

import { el, t, tr, api, initPage, pageAllowed, showDenied, can, notify, panel, poll, run, confirmAction, badge, clear, formatSize, fill, mount, wideTable, wifiAbsentFromStatus, linkStateBadge } from './app.js';
import { applyChange, resumePending } from './pending_change.js';

const host = document.getElementById('page');
let canEdit = false;
let canEthernet = false;
let files = [];
let selected = null; // file name open in the editor, or null for a new file
let openedContent = null; // the open file's content on the device when it was opened

const statusBody = el('div', { id: 'network-interfaces' }, t('span', 'Loading...'));
const summaryBody = el('div', { id: 'network-summary' });
const ethernetBody = el('div', { id: 'ethernet-interfaces' }, t('span', 'Loading...'));
const fileList = el('div', { id: 'config-file-list' }, t('span', 'Loading...'));
const editorHost = el('div', { id: 'config-file-editor' });
const addressing = { route: 'network', iface: el('select', { class: 'form-select', id: 'addr-interface' }), fill: () => {} };
let interfaceNames = [];
const known = new Map(); // interface name -> its last record (with its networkd settings)

const FILE_NAME = /^[^/]+\.network$/;
let ethernetNames = new Set(); // interfaces the Ethernet routes cover (full build)

function validFileName(name) {
  return FILE_NAME.test(name) && !name.includes('..');
}

async function main() {
  if (!(await initPage('network'))) return;
  await draw();
  // A change made, kept, undone or expired (on this page, in another tab or by its deadline) may
  // have changed every view.
  window.addEventListener('taviro:change', refreshAll);
  document.addEventListener('taviro:change-ended', refreshAll);
  // Other rights: the page is drawn again with what they allow.
  document.addEventListener('taviro:rights-changed', () => draw());
}

let polling = null;

async function draw() {
  // Nothing drawn with other rights stays while the page is drawn anew (the editor's buttons).
  clear(host);
  clear(editorHost);
  clear(fileList);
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
  // Every interface is listed once: the Ethernet interfaces are among all the interfaces, so their
  // own panel is shown only to those who may not see the rest.
  mount(host, 
    canView ? panel('Interfaces', { id: 'interfaces-panel', icon: 'bi-hdd-network' }, statusBody) : null,
    canEthernet && !canView ? panel('Ethernet', { id: 'ethernet-panel', icon: 'bi-ethernet' }, ethernetBody) : null,
    el('div', { class: 'row g-3' },
      configurable ? el('div', { class: 'col-12 col-xl-8' }, addressingPanel()) : null,
      canView ? el('div', { class: configurable ? 'col-12 col-xl-4' : 'col-12' }, panel('Status', { id: 'summary-panel', icon: 'bi-broadcast' }, summaryBody)) : null),
    canView ? panel('Configuration files', { id: 'files-panel', icon: 'bi-file-earmark-text', actions: [reload] },
      el('div', { class: 'row g-3' },
        el('div', { class: 'col-12 col-lg-4' }, fileList),
        el('div', { class: 'col-12 col-lg-8' }, editorHost))) : null);

  if (canEthernet) await loadEthernet();
  if (canView) {
    if (polling) polling();
    else polling = poll(loadStatus, 15);
    await loadFiles();
    openFile(files.length ? files[0].filename : null);
  }
}

// Reads everything a network change can touch again, one reading at a time: a change told while
// one runs is followed by one more (the first may have read the device before the change).
let refreshing = null;
let refreshAgain = false;
function refreshAll() {
  if (refreshing) {
    refreshAgain = true;
    return refreshing;
  }
  refreshing = (async () => {
    do {
      refreshAgain = false;
      await readEverything();
    } while (refreshAgain);
  })().finally(() => {
    refreshing = null;
  });
  return refreshing;
}

// The interfaces, and the files with the one open in the editor (which must never keep a file that
// is no longer on the device).
async function readEverything() {
  if (canEthernet) await loadEthernet();
  if (!can('view', 'network')) {
    if (addressing.iface.value) addressing.fill(addressing.iface.value);
    return;
  }
  await loadStatus();
  await loadFiles();
  // The editor follows the device: a file that changed or went away is opened afresh. A new file
  // being written, or an open file the change left as it was, keeps what the operator typed.
  const open = files.find((f) => f.filename === selected);
  const writingNew = selected === null && canEdit && editorHost.querySelector('#config-file-create');
  if (!writingNew && !(open && String(open.content ?? '') === openedContent)) {
    openFile(open ? selected : (files[0]?.filename ?? null));
  }
  // The addressing form shows the settings now in force.
  if (addressing.iface.value) addressing.fill(addressing.iface.value);
}

// Addresses only the link itself gives (169.254.0.0/16, fe80::/10), whatever the file says.
function linkLocal(address) {
  const ip = String(address).split('/')[0].toLowerCase();
  return /^169\.254\./.test(ip) || /^fe[89ab][0-9a-f]:/.test(ip);
}

// What the interface's networkd file says: { file: false } when it has none (the server then
// answers the empty list of addresses; a file without Address= lines gives none at all).
function addressingOf(i) {
  const cfg = i.config && typeof i.config === 'object' ? i.config : null;
  if (!cfg) return null;
  const file = !(Array.isArray(cfg.staticIPs) && cfg.staticIPs.length === 0);
  return { file, dhcp: file && Boolean(cfg.dhcp), statics: Array.isArray(cfg.staticIPs) ? cfg.staticIPs : [] };
}

function addressesCell(i) {
  const list = Array.isArray(i.ips_detailed) ? i.ips_detailed : (Array.isArray(i.ips) ? i.ips.map((a) => ({ address: a })) : []);
  const how = addressingOf(i);
  const origin = (a) => {
    if (linkLocal(a.address)) return 'link-local';
    if (a.type === 'Static') return 'static';
    if (a.type === 'DHCP' && how?.dhcp) return 'DHCP';
    return null;
  };
  return el('td', { class: 'mono' }, list.map((a) => {
    const key = origin(a);
    return el('div', { class: 'address' }, a.address, key ? el('span', { class: 'text-body-secondary address-origin' }, ' (', t('span', key), ')') : null);
  }));
}

function addressingCell(i) {
  const how = addressingOf(i);
  if (!how) return el('td', {});
  if (!how.file) return el('td', { class: 'addressing' }, el('span', { class: 'badge text-bg-light border', 'data-translate': 'not configured' }, tr('not configured')));
  return el('td', { class: 'addressing' }, how.dhcp ? badge('DHCP', 'info') : null, how.statics.map((a) => el('div', { class: 'mono' }, a)));
}

function linkButtons(name, route) {
  const set = (up) => (e) => run(e.currentTarget, () => (route === 'ethernet'
    ? applyChange('/api/ethernet/interface/toggle', { interface: name, enabled: up })
    : applyChange('/api/network/interface/toggle', { interface: name, action: up ? 'up' : 'down' })),
  up ? 'Interface set up' : 'Interface set down').then(refreshAll);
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

// Each interface once, by name (eth2 before eth10).
function uniqueSorted(list) {
  const byName = new Map();
  for (const i of list) if (i && typeof i.name === 'string' && !byName.has(i.name)) byName.set(i.name, i);
  return [...byName.values()].sort((a, b) => a.name.localeCompare(b.name, undefined, { numeric: true }));
}

function interfacesTable(all, route, editable) {
  const list = uniqueSorted(all || []);
  if (list.length === 0) return el('p', { class: 'text-body-secondary mb-0' }, t('span', 'No interfaces'));
  for (const i of list) known.set(i.name, i);
  // Who may change only the Ethernet interfaces gets buttons on those rows.
  const rowEditable = typeof editable === 'function' ? editable : () => editable;
  const anyEditable = list.some((i) => rowEditable(i.name));
  return wideTable(['Name', 'State', 'Addresses', 'Addressing', 'MAC address', 'Received', 'Sent', anyEditable ? 'Actions' : null].filter((k) => k !== null),
    list.map((i) => el('tr', { 'data-interface': i.name },
      el('td', { class: 'fw-semibold' }, i.name, i.ssid ? el('div', { class: 'small text-body-secondary' }, i.ssid) : null),
      el('td', {}, linkStateBadge(i)),
      addressesCell(i),
      addressingCell(i),
      el('td', { class: 'mono' }, i.mac || ''),
      el('td', { class: 'text-nowrap' }, formatSize(i.rx_bytes)),
      el('td', { class: 'text-nowrap' }, formatSize(i.tx_bytes)),
      anyEditable ? (rowEditable(i.name) ? linkButtons(i.name, route) : el('td', {})) : null)));
}

async function loadStatus() {
  try {
    const s = await api('/api/network/status');
    const list = Array.isArray(s.interfaces) ? s.interfaces : [];
    const editEthernet = can('edit', 'ethernet');
    fill(statusBody, interfacesTable(list, canEdit ? 'network' : 'ethernet', (name) => canEdit || (editEthernet && ethernetNames.has(name))));
    updateInterfaceNames(uniqueSorted(list).filter((i) => canEdit || ethernetNames.has(i.name)).map((i) => i.name));
    const wifi = s.wifi || {};
    const cell = s.cellular || {};
    fill(summaryBody, 
      el('h3', { class: 'h6', 'data-translate': 'WiFi' }, tr('WiFi')),
      el('p', { class: 'mb-3', id: 'summary-wifi' },
        wifi.connected ? badge(tr('Connected'), 'success') : wifiAbsentFromStatus(s) ? t('span', 'No Wi-Fi hardware detected', { class: 'text-body-secondary' }) : badge(tr('Disconnected'), 'secondary'), ' ',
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
    ethernetNames = new Set(list.map((i) => i?.name));
    if (can('view', 'network')) return;
    fill(ethernetBody, interfacesTable(list, 'ethernet', can('edit', 'ethernet')));
    updateInterfaceNames(uniqueSorted(list).map((i) => i.name));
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
  // A text field with its hint and, below it, what is wrong with it.
  const field = (id, labelKey, placeholderKey, hintKey) => {
    const input = el('input', {
      class: 'form-control mono', id, autocomplete: 'off', spellcheck: 'false',
      placeholder: tr(placeholderKey), 'data-translate-placeholder': placeholderKey,
      'aria-describedby': `${id}-problem${hintKey ? ` ${id}-hint` : ''}`,
    });
    const problem = el('div', { class: 'invalid-feedback', id: `${id}-problem`, role: 'alert' });
    input.problem = problem;
    return { input, node: el('div', { class: 'col-12 col-md-6' },
      t('label', labelKey, { for: id, class: 'form-label' }), input, problem,
      hintKey ? t('div', hintKey, { class: 'form-text', id: `${id}-hint` }) : null) };
  };
  const address = field('addr-address', 'Static address (with prefix, e.g. 192.168.1.10/24)', 'e.g. 192.168.1.10/24');
  const gateway = field('addr-gateway', 'Gateway (optional)', 'e.g. 192.168.1.1');
  const dns = field('addr-dns', 'DNS servers (optional, at most 8)', 'e.g. 192.168.1.1 9.9.9.9',
    'An empty gateway or DNS field keeps what the file says; remove such a line in the file below.');
  const inputs = [address.input, gateway.input, dns.input];
  const closeStatic = () => {
    address.input.disabled = dhcp.checked;
    // Gateway and DNS servers go only through the network route.
    gateway.input.disabled = dhcp.checked || !canEdit || addressing.route === 'ethernet';
    dns.input.disabled = gateway.input.disabled;
  };
  const showProblem = (input, key) => {
    for (const i of inputs) {
      const bad = i === input;
      i.classList.toggle('is-invalid', bad);
      if (bad) i.setAttribute('aria-invalid', 'true');
      else i.removeAttribute('aria-invalid');
      if (!bad) {
        i.problem.textContent = '';
        i.problem.removeAttribute('data-translate');
      }
    }
    if (!input) return;
    input.problem.textContent = tr(key);
    input.problem.setAttribute('data-translate', key);
    input.focus();
  };
  dhcp.addEventListener('change', closeStatic);
  for (const i of inputs) i.addEventListener('input', () => i.classList.contains('is-invalid') && showProblem(null));
  // The form shows the selected interface's settings as they are, so Save changes only what the
  // user changed.
  addressing.fill = (name) => {
    const how = known.has(name) ? addressingOf(known.get(name)) : null;
    const inFile = settingsInFile(name);
    dhcp.checked = Boolean(how?.dhcp);
    address.input.value = how?.statics[0] || '';
    gateway.input.value = inFile.gateway;
    dns.input.value = inFile.dns.join(' ');
    closeStatic();
    showProblem(null);
  };
  const submit = el('button', { type: 'submit', class: 'btn btn-primary btn-sm', id: 'addr-save' }, t('span', 'Save'));
  const form = el('form', {
    id: 'addressing-form', class: 'row g-2 align-items-start', novalidate: true,
    onsubmit: async (e) => {
      e.preventDefault();
      const ethernet = addressing.route === 'ethernet' || !canEdit;
      const values = {
        address: dhcp.checked ? '' : address.input.value.trim(),
        gateway: ethernet || dhcp.checked ? '' : gateway.input.value.trim(),
        dns: ethernet || dhcp.checked ? '' : dns.input.value,
      };
      // Checked as the device checks them, so a typing error is told at its field and nothing is sent.
      const problem = addressingProblem(values);
      if (problem) return showProblem({ address, gateway, dns }[problem.field].input, problem.key);
      showProblem(null);
      const body = { interface: addressing.iface.value, dhcp: dhcp.checked, address: values.address };
      if (!ethernet && !dhcp.checked) {
        body.gateway = values.gateway;
        const servers = dnsServers(values.dns);
        if (servers.length) body.dns = servers;
      }
      const path = ethernet ? '/api/ethernet/interface/config' : '/api/network/config';
      const ok = await run(submit, () => applyChange(path, body, { newAddress: body.address }), 'Addressing saved');
      // Every view, the file editor included, shows the file as it now is.
      if (ok !== undefined) await refreshAll();
    },
  },
  el('div', { class: 'col-12 col-md-6' }, t('label', 'Interface', { for: 'addr-interface', class: 'form-label' }), addressing.iface),
  el('div', { class: 'col-12 col-md-6 align-self-end' }, el('div', { class: 'form-check form-switch mb-2' }, dhcp, t('label', 'Use DHCP', { for: 'addr-dhcp', class: 'form-check-label' }))),
  address.node,
  gateway.node,
  dns.node,
  el('div', { class: 'col-12 col-md-6 align-self-end text-md-end' }, submit));
  addressing.iface.addEventListener('change', () => {
    addressing.route = can('edit', 'network') ? 'network' : 'ethernet';
    addressing.fill(addressing.iface.value);
  });
  return panel('Configure addressing', { id: 'addressing-panel', icon: 'bi-sliders' }, form);
}

// The DNS servers of the field: addresses separated by spaces or commas.
export function dnsServers(text) {
  return String(text).split(/[\s,]+/).filter((s) => s !== '');
}

const MAX_DNS_SERVERS = 8;

// What is wrong with the addressing the form would send, as the device judges it: the field and
// the message; null when the device takes it.
export function addressingProblem({ address = '', gateway = '', dns = '' }) {
  if (!validAddress(address)) return { field: 'address', key: 'Enter an IPv4 or IPv6 address, optionally with a prefix length (e.g. 192.168.1.10/24).' };
  if (!validAddress(gateway, { prefix: false })) return { field: 'gateway', key: 'Enter the gateway as an address without a prefix length (e.g. 192.168.1.1).' };
  const servers = dnsServers(dns);
  if (servers.length > MAX_DNS_SERVERS) return { field: 'dns', key: 'Enter at most 8 DNS servers.' };
  if (!servers.every((s) => validAddress(s, { prefix: false }))) return { field: 'dns', key: 'Enter each DNS server as an address without a prefix length, separated by spaces.' };
  return null;
}
// An address as the device takes it: IPv4 (four decimal parts 0-255 without leading zeros) or
// IPv6, optionally with "/" and a prefix length in plain decimal (0-32 or 0-128). The empty text
// (no static address) is acceptable too.
export function validAddress(text, { prefix = true } = {}) {
  if (text === '') return true;
  const slash = text.indexOf('/');
  const ip = slash < 0 ? text : text.slice(0, slash);
  const bits = ipv4(ip) ? 32 : ipv6(ip) ? 128 : 0;
  if (!bits) return false;
  if (slash < 0) return true;
  if (!prefix) return false;
  const length = text.slice(slash + 1);
  return /^(0|[1-9][0-9]{0,2})$/.test(length) && Number(length) <= bits;
}

function ipv4(text) {
  const parts = text.split('.');
  return parts.length === 4 && parts.every((p) => /^(0|[1-9][0-9]{0,2})$/.test(p) && Number(p) <= 255);
}

function ipv6(text) {
  if (!/^[0-9A-Fa-f:.]+$/.test(text) || !text.includes(':')) return false;
  const dots = text.lastIndexOf(':');
  let groups = text.slice(0, dots + 1);
  const tail = text.slice(dots + 1);
  let room = 8;
  if (tail.includes('.')) {
    if (!ipv4(tail)) return false;
    room = 6;
  } else {
    groups += tail;
  }
  if (groups.endsWith(':') && !groups.endsWith('::') && tail.includes('.')) groups = groups.slice(0, -1);
  const halves = groups.split('::');
  if (halves.length > 2) return false;
  const count = (h) => (h === '' ? [] : h.split(':'));
  const parts = halves.map(count);
  if (parts.flat().some((g) => !/^[0-9A-Fa-f]{1,4}$/.test(g))) return false;
  const used = parts.flat().length;
  return halves.length === 2 ? used < room : used === room;
}

// The Gateway= and DNS= settings of the interface's own file among the files listed ([Match]
// Name= this interface); several DNS= lines add up, as networkd reads them.
function settingsInFile(name) {
  for (const f of files) {
    const text = String(f.content ?? '');
    const match = /^\s*\[Match\][^[]*^\s*Name\s*=\s*(\S+)\s*$/m.exec(text);
    if (!match || match[1] !== name) continue;
    const gw = /^\s*Gateway\s*=\s*(\S+)\s*$/m.exec(text);
    const dns = [...text.matchAll(/^\s*DNS\s*=(.*)$/gm)].flatMap((m) => dnsServers(m[1]));
    return { gateway: gw ? gw[1] : '', dns };
  }
  return { gateway: '', dns: [] };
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
  }, el('span', { class: 'mono text-truncate' }, f.filename), el('span', { class: 'badge text-bg-light border', title: tr('Priority'), 'data-translate-title': 'Priority' }, String(f.priority))));
  fill(fileList, 
    canEdit ? el('button', { type: 'button', class: 'btn btn-outline-primary btn-sm mb-2 w-100', id: 'new-config-file', onclick: () => openFile(null) },
      el('i', { class: 'bi bi-file-earmark-plus me-1', 'aria-hidden': 'true' }), t('span', 'New file')) : null,
    files.length ? el('div', { class: 'list-group' }, items) : el('p', { class: 'text-body-secondary small mb-0' }, t('span', 'No configuration files')));
}

// Whether the open file is on the device as it was when opened, so a save never writes over a
// change made meanwhile (another tab, another operator, an address saved). When it changed, the
// operator is told and the editor shows the file as it now is.
async function stillAsOpened(button, name) {
  let now;
  button.disabled = true;
  try {
    now = await api(`/api/network/config-file/${encodeURIComponent(name)}`);
  } catch (err) {
    notify(err.message, 'danger');
    return false;
  } finally {
    button.disabled = false;
  }
  if (now?.exists !== false && String(now?.content ?? '') === openedContent) return true;
  notify(tr('The file changed on the device since you opened it; it is shown as it is now. Make your change again.'), 'warning', { timeout: 0 });
  await refreshAll();
  return false;
}

function openFile(name) {
  selected = name;
  for (const item of fileList.querySelectorAll('[data-file]')) item.classList.toggle('active', item.dataset.file === name);
  const file = files.find((f) => f.filename === name);
  const isNew = !file;
  openedContent = isNew ? null : String(file.content ?? '');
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
        if (!isNew && !(await stillAsOpened(e.currentTarget, file.filename))) return;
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
