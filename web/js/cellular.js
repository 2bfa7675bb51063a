// Cellular page: modem status and service, cellular interfaces, and the access point names with
// the caller's rights on each: settings (name, country, DNS), entries (only those the caller may
// change are editable), creating and deleting APNs and sub-APNs.

import { el, t, tr, api, initPage, pageAllowed, showDenied, can, buildVariant, notify, panel, poll, kvTable, run, confirmAction, badge, clear, add, fill, mount, wideTable, emptyLine, labelCells, modemAbsent } from './app.js';

const host = document.getElementById('page');
let canEdit = false;
let apnList = {};
let current = null; // { key, config, entries, permissions }

const statusBody = el('div', { id: 'cellular-status' }, t('span', 'Loading...'));
const interfacesBody = el('div', { id: 'cellular-interfaces' }, t('span', 'Loading...'));
const listBody = el('div', { id: 'apn-list' }, t('span', 'Loading...'));
const editorBody = el('div', { id: 'apn-editor' }, el('p', { class: 'text-body-secondary mb-0' }, t('span', 'Select an access point name to see and edit it.')));
const parentSelect = el('select', { class: 'form-select', id: 'new-apn-parent' });
const createFields = el('fieldset', { id: 'new-apn-fields', class: 'row g-2', 'aria-describedby': 'new-apn-reason' });
// Why the form is closed, shown while it is.
const createReason = el('p', { id: 'new-apn-reason', class: 'small text-body-secondary', hidden: true },
  t('span', 'No modem detected: access point names can be added once a modem is present.'));
// Without a modem the page says so in one neutral line and offers no forms for it.
let noModem = false;

async function main() {
  if (!(await initPage('cellular'))) return;
  if (!pageAllowed('cellular')) return showDenied(host);
  canEdit = can('edit', 'cellular');

  mount(host, 
    el('div', { class: 'row g-3' },
      el('div', { class: 'col-12 col-lg-4' }, panel('Modem', { id: 'modem-panel', icon: 'bi-broadcast-pin' }, statusBody)),
      el('div', { class: 'col-12 col-lg-8' }, panel('Interfaces', { id: 'cellular-interfaces-panel', icon: 'bi-hdd-network' }, interfacesBody))),
    el('div', { class: 'row g-3' },
      el('div', { class: 'col-12 col-lg-4' },
        panel('Access point names', { id: 'apn-list-panel', icon: 'bi-list-ul' }, listBody),
        canEdit ? createForm() : null),
      el('div', { class: 'col-12 col-lg-8' }, panel('Details', { id: 'apn-editor-panel', icon: 'bi-pencil-square' }, editorBody))));

  await loadStatus();
  setTimeout(() => poll(loadStatus, 15), 15000);
  await loadList();
  const wanted = new URLSearchParams(location.hash.slice(1)).get('apn');
  if (wanted) openAPN(wanted);
}

async function loadStatus() {
  let s;
  let list;
  try {
    [s, list] = await Promise.all([api('/api/cellular/status'), api('/api/cellular/interfaces')]);
  } catch (err) {
    fill(statusBody, el('div', { class: 'text-danger' }, err.message));
    fill(interfacesBody);
    return;
  }
  noModem = modemAbsent(s, list);
  list = Array.isArray(list) ? list : [];
  createFields.disabled = noModem;
  createReason.hidden = !noModem;
  if (noModem) {
    fill(statusBody, emptyLine('No modem detected', { id: 'no-modem' }));
    fill(interfacesBody, emptyLine('No cellular interfaces'));
    return;
  }
  // The monitor build closes the service switch (its route answers "API not available in this
  // version"), so it is offered only where it can work.
  const service = canEdit && buildVariant() !== 'monitor'
    ? el('div', { class: 'form-check form-switch mt-3' },
      el('input', {
        class: 'form-check-input', type: 'checkbox', role: 'switch', id: 'modem-service', checked: s.enabled,
        onchange: async (e) => {
          const box = e.currentTarget;
          const ok = await run(box, () => api('/api/cellular/enable', { method: 'POST', body: { enabled: box.checked } }), 'Saved');
          if (!ok) box.checked = !box.checked;
        },
      }),
      t('label', 'Modem service', { class: 'form-check-label', for: 'modem-service' }))
    : null;
  fill(statusBody, 
    el('div', { class: 'd-flex gap-2 mb-2' },
      s.enabled ? badge(tr('Enabled'), 'success') : badge(tr('Disabled'), 'secondary'),
      s.connected ? badge(tr('Connected'), 'success') : badge(tr('Disconnected'), 'danger')),
    kvTable([['Operator', tr(s.operator), 'operator'], ['Signal', s.signal, 'signal'], ['Technology', tr(s.technology ?? ''), 'technology']]),
    service);
  if (list.length === 0) {
    fill(interfacesBody, emptyLine('No cellular interfaces'));
    return;
  }
  fill(interfacesBody, wideTable(['Interface', 'Status', 'Signal', 'Operator', 'Technology', 'APN in use', 'Addresses', canEdit ? 'Actions' : null].filter((k) => k !== null),
    list.map((i) => el('tr', {},
      el('td', { class: 'fw-semibold' }, i.name),
      el('td', {}, i.connected ? badge(tr('Connected'), 'success') : badge(tr('Disconnected'), 'secondary')),
      el('td', {}, i.signal), el('td', {}, i.operator), el('td', {}, tr(i.technology ?? '')), el('td', {}, i.apn),
      el('td', { class: 'mono' }, (Array.isArray(i.ips_detailed) ? i.ips_detailed : []).map((a) => el('div', {}, `${a.address} (${tr(a.type)})`))),
      canEdit ? el('td', { class: 'text-nowrap' },
        el('button', { type: 'button', class: 'btn btn-sm btn-outline-success me-1', onclick: (e) => toggleInterface(e.currentTarget, i.name, true) }, t('span', 'Set up')),
        el('button', { type: 'button', class: 'btn btn-sm btn-outline-secondary', onclick: (e) => toggleInterface(e.currentTarget, i.name, false) }, t('span', 'Set down'))) : null))));
}

function toggleInterface(button, name, enabled) {
  return run(button, () => api('/api/cellular/interface/toggle', { method: 'POST', body: { interface: name, enabled } }), 'Saved');
}

function rightsBadges(p) {
  const mark = (ok, key) => el('span', { class: `badge ${ok ? 'text-bg-success' : 'text-bg-light border'} me-1`, 'data-right': key, 'data-allowed': String(Boolean(ok)) },
    el('i', { class: `bi ${ok ? 'bi-check-lg' : 'bi-x-lg'} me-1`, 'aria-hidden': 'true' }), t('span', key),
    el('span', { class: 'visually-hidden' }, ok ? `: ${tr('Yes')}` : `: ${tr('No')}`));
  return el('span', { class: 'apn-rights' }, mark(p?.can_view, 'view'), mark(p?.can_edit, 'edit'), mark(p?.can_delete, 'delete'));
}

async function loadList() {
  try {
    apnList = (await api('/api/cellular/apnlist')) || {};
  } catch (err) {
    // Without a modem there is no APN file either; that is no fault, and with a modem the file is
    // made by the first APN created.
    const noFile = /no such file or directory/.test(String(err.body?.error ?? ''));
    if (noModem || noFile) apnList = {};
    else {
      fill(listBody, el('div', { class: 'text-danger' }, err.message));
      return;
    }
  }
  const keys = Object.keys(apnList).sort();
  fill(parentSelect, 
    el('option', { value: '', 'data-translate': 'none (top level)' }, tr('none (top level)')),
    ...keys.map((k) => el('option', { value: k }, `${k} ${apnList[k]?.name ?? ''}`)));
  if (keys.length === 0) {
    fill(listBody, el('p', { class: 'text-body-secondary mb-0' }, t('span', 'No access point names')));
    return;
  }
  fill(listBody, el('div', { class: 'list-group', role: 'list' }, keys.map((k) => el('button', {
    type: 'button', role: 'listitem',
    class: 'list-group-item list-group-item-action' + (current && current.key === k ? ' active' : ''),
    'data-plmn': k,
    onclick: () => openAPN(k),
  },
  el('div', { class: 'd-flex flex-wrap justify-content-between align-items-center column-gap-2 row-gap-1' },
    el('span', { class: 'text-break' }, el('span', { class: 'mono fw-semibold' }, k), ' ', el('span', {}, String(apnList[k]?.name ?? ''))),
    rightsBadges(apnList[k]?.permissions))))));
}

async function openAPN(key) {
  let config;
  let entries;
  try {
    [config, entries] = await Promise.all([
      api(`/api/cellular/apn/${encodeURIComponent(key)}`),
      api(`/api/cellular/apn/${encodeURIComponent(key)}/entries`),
    ]);
  } catch (err) {
    clear(editorBody).appendChild(el('div', { class: 'text-danger' }, err.message));
    return;
  }
  const apn = (config && config[key]) || Object.values(config || {}).find((v) => v && typeof v === 'object') || {};
  current = { key, apn, entries: Array.isArray(entries?.apns) ? entries.apns : [], permissions: entries?.permissions || apn.permissions || {} };
  history.replaceState(null, '', `#apn=${encodeURIComponent(key)}`);
  for (const item of listBody.querySelectorAll('[data-plmn]')) item.classList.toggle('active', item.dataset.plmn === key);
  drawEditor();
}

function drawEditor() {
  const { key, apn, permissions } = current;
  const editable = canEdit && Boolean(permissions.can_edit);
  const field = (id, label, value, extra = {}) => el('div', { class: 'col-12 col-md-6' },
    t('label', label, { for: id, class: 'form-label' }),
    el('input', { class: 'form-control', id, value: value ?? '', readOnly: !editable, ...extra }));

  const settings = el('form', {
    id: 'apn-settings-form', class: 'row g-2 mb-3', novalidate: true,
    onsubmit: async (e) => {
      e.preventDefault();
      const value = (id) => settings.querySelector('#' + id).value.trim();
      const body = { name: value('apn-name'), country: value('apn-country'), dns1: value('apn-dns1'), dns2: value('apn-dns2') };
      const ok = await run(settings.querySelector('button[type=submit]'),
        () => api(`/api/cellular/apn/${encodeURIComponent(key)}/config`, { method: 'POST', body }), 'Settings saved');
      if (ok) {
        await loadList();
        openAPN(key);
      }
    },
  },
  field('apn-name', 'Name', typeof apn.name === 'string' ? apn.name : JSON.stringify(apn.name ?? '')),
  field('apn-country', 'Country', typeof apn.country === 'string' ? apn.country : '', { maxlength: 8 }),
  field('apn-dns1', 'DNS server 1', apn.dns1, { inputmode: 'decimal' }),
  field('apn-dns2', 'DNS server 2', apn.dns2, { inputmode: 'decimal' }),
  editable
    ? el('div', { class: 'col-12' }, el('button', { type: 'submit', class: 'btn btn-primary btn-sm', id: 'apn-settings-save' }, t('span', 'Save settings')))
    : el('div', { class: 'col-12' }, el('p', { class: 'small text-body-secondary mb-0', id: 'apn-settings-readonly' }, t('span', 'You may not change the settings of this access point name.'))));

  const rows = el('tbody', { id: 'apn-entries-body' }, current.entries.map((entry) => entryRow(entry)));
  const entries = el('div', {},
    el('div', { class: 'd-flex align-items-center gap-2 mb-2' },
      el('h3', { class: 'h6 mb-0 me-auto', 'data-translate': 'Entries' }, tr('Entries')),
      canEdit ? el('button', { type: 'button', class: 'btn btn-outline-primary btn-sm', id: 'apn-add-entry', onclick: () => { rows.appendChild(entryRow(null)); labelCells(rows.parentNode); } },
        el('i', { class: 'bi bi-plus-lg me-1', 'aria-hidden': 'true' }), t('span', 'Add entry')) : null,
      canEdit ? el('button', { type: 'button', class: 'btn btn-primary btn-sm', id: 'apn-save-entries', onclick: (e) => saveEntries(e.currentTarget, rows) },
        t('span', 'Save entries')) : null),
    wideTable(['Description', 'APN', 'User', 'Password', 'Status', ''], rows, { id: 'apn-entries' }),
    current.entries.length === 0 ? el('p', { class: 'small text-body-secondary mt-2 mb-0' }, t('span', 'No entries')) : null);

  const del = canEdit && permissions.can_delete
    ? el('button', {
      type: 'button', class: 'btn btn-outline-danger btn-sm', id: 'apn-delete',
      onclick: async (e) => {
        if (!confirmAction('Delete this access point name?', key)) return;
        const ok = await run(e.currentTarget, () => api(`/api/cellular/apn/delete/${encodeURIComponent(key)}`, { method: 'DELETE' }), 'Access point name deleted');
        if (ok) {
          current = null;
          history.replaceState(null, '', location.pathname);
          clear(editorBody).appendChild(el('p', { class: 'text-body-secondary mb-0' }, t('span', 'Select an access point name to see and edit it.')));
          loadList();
        }
      },
    }, el('i', { class: 'bi bi-trash me-1', 'aria-hidden': 'true' }), t('span', 'Delete access point name'))
    : null;

  fill(editorBody, 
    el('div', { class: 'd-flex align-items-center gap-2 flex-wrap mb-3' },
      el('span', { class: 'h5 mb-0' }, t('span', 'Operator code'), ': ', el('span', { class: 'mono', id: 'apn-editor-key' }, key)),
      rightsBadges(permissions), el('span', { class: 'ms-auto' }, del)),
    settings, entries);
}

// One row of the entries table. Entries the caller may change are inputs; the others are text.
function entryRow(entry) {
  const isNew = entry === null;
  const editable = canEdit && (isNew || Boolean(entry.editable));
  const row = el('tr', { class: editable ? 'entry-editable' : 'entry-readonly', 'data-index': isNew ? 'new' : entry.index });
  row.entry = entry;
  const text = (member) => (entry && entry[member] !== undefined && entry[member] !== null ? String(entry[member]) : '');
  if (editable) {
    const input = (member, label, type = 'text') => el('td', {}, el('input', {
      class: 'form-control form-control-sm', type, 'data-member': member, value: text(member),
      'aria-label': tr(label), 'data-translate-aria-label': label, autocomplete: 'off',
    }));
    add(row, input('desc', 'Description'), input('apn', 'APN'), input('user', 'User'), input('pass', 'Password', 'password'));
  } else {
    add(row, el('td', {}, text('desc')), el('td', { class: 'mono' }, text('apn')), el('td', {}, text('user')),
      el('td', {}, text('pass') ? '••••••' : ''));
  }
  const status = el('td', { class: 'text-nowrap' });
  if (isNew) add(status, badge(tr('New'), 'info'));
  else if (editable) add(status, entry.user_created ? badge(tr('yours'), 'primary') : badge(tr('edit'), 'success'));
  else add(status, el('span', { class: 'badge text-bg-light border entry-lock' }, el('i', { class: 'bi bi-lock me-1', 'aria-hidden': 'true' }), t('span', 'read-only')));
  add(row, status, el('td', { class: 'text-end' }, editable
    ? el('button', {
      type: 'button', class: 'btn btn-sm btn-outline-danger', title: tr('Remove entry'), 'aria-label': tr('Remove entry'), 'data-translate-title': 'Remove entry', 'data-translate-aria-label': 'Remove entry',
      'data-translate-title': 'Remove entry', 'data-translate-aria-label': 'Remove entry', onclick: () => row.remove(),
    }, el('i', { class: 'bi bi-x-lg', 'aria-hidden': 'true' }))
    : null));
  return row;
}

// The server keeps the entries the caller may not change and replaces the rest with what is sent:
// kept entries carry their index, new ones none, removed ones are left out.
async function saveEntries(button, rows) {
  const apns = [];
  for (const row of rows.querySelectorAll('tr.entry-editable')) {
    const out = {};
    if (row.entry) {
      for (const [k, v] of Object.entries(row.entry)) {
        if (!['editable', 'user_created', 'index'].includes(k)) out[k] = v;
      }
      out.index = row.entry.index;
    }
    for (const input of row.querySelectorAll('input[data-member]')) out[input.dataset.member] = input.value.trim();
    apns.push(out);
  }
  const key = current.key;
  const ok = await run(button, () => api(`/api/cellular/apn/${encodeURIComponent(key)}/entries`, { method: 'POST', body: { apns } }), 'Entries saved');
  if (ok) openAPN(key);
}

function createForm() {
  const plmn = el('input', { class: 'form-control', id: 'new-apn-plmn', inputmode: 'numeric', autocomplete: 'off' });
  const name = el('input', { class: 'form-control', id: 'new-apn-name', autocomplete: 'off' });
  const country = el('input', { class: 'form-control', id: 'new-apn-country', maxlength: 8, autocomplete: 'off' });
  const submit = el('button', { type: 'submit', class: 'btn btn-primary btn-sm', id: 'new-apn-create' }, t('span', 'Create'));
  const form = el('form', {
    id: 'new-apn-form', novalidate: true,
    onsubmit: async (e) => {
      e.preventDefault();
      const key = plmn.value.trim();
      const parent = parentSelect.value;
      if (!key || !name.value.trim()) return notify(tr('Please fill in the required fields.'), 'warning');
      if (!parent && !/^[0-9]{5,6}$/.test(key)) return notify(tr('The operator code is made of 5 or 6 digits.'), 'warning');
      if (!/^[A-Za-z0-9._-]+$/.test(key)) return notify(tr('Please fill in the required fields.'), 'warning');
      const body = { plmn: key, config: { name: name.value.trim(), country: country.value.trim(), apns: [] } };
      if (parent) body.parent_plmn = parent;
      const ok = await run(submit, () => api('/api/cellular/apn/create', { method: 'POST', body }), 'Access point name created');
      if (ok) {
        form.reset();
        await loadList();
        openAPN(key);
      }
    },
  },
  createReason,
  add(createFields, 
    el('div', { class: 'col-12' }, t('label', 'PLMN code', { for: 'new-apn-plmn', class: 'form-label' }), plmn),
    el('div', { class: 'col-12' }, t('label', 'Parent (for a sub-APN)', { for: 'new-apn-parent', class: 'form-label' }), parentSelect),
    el('div', { class: 'col-8' }, t('label', 'Name', { for: 'new-apn-name', class: 'form-label' }), name),
    el('div', { class: 'col-4' }, t('label', 'Country', { for: 'new-apn-country', class: 'form-label' }), country),
    el('div', { class: 'col-12' }, submit)));
  return panel('New access point name', { id: 'new-apn-panel', icon: 'bi-plus-circle' }, form);
}

main();
