// Building the page: elements, texts that follow the language, and the few shapes every page uses
// (titled panels, key/value tables, badges). Strings always become text nodes, never markup.

import { translate, translateAll } from './i18n.js';

// el('div', {class: 'x', onclick: fn}, 'text', child, [more]) builds an element. Attributes named
// data-*/aria-* and the rest go through setAttribute.
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') {
      node.addEventListener(key.slice(2), value);
    } else if (key === 'class') {
      node.className = value;
    } else if (key === 'text') {
      node.textContent = value;
    } else if (key === 'value') {
      node.value = value;
    } else if (key === 'checked' || key === 'disabled' || key === 'selected' || key === 'readOnly') {
      node[key] = Boolean(value);
    } else {
      node.setAttribute(key, value === true ? '' : String(value));
    }
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    if (Array.isArray(child)) append(node, child);
    else if (child instanceof Node) node.appendChild(child);
    else node.appendChild(document.createTextNode(String(child)));
  }
}

// A text element that follows the language: the key is also the English text.
export function t(tag, key, props = {}) {
  return el(tag, { ...props, 'data-translate': key }, translate(key));
}

export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

// Appends children (nodes, texts, arrays; null and false are skipped).
export function add(node, ...children) {
  append(node, children);
  return node;
}

// Replaces a node's children.
export function fill(node, ...children) {
  clear(node);
  append(node, children);
  return node;
}

// Puts a page's panels into its host. Texts made before the session's language was known (module
// level, before initPage) are translated here.
export function mount(host, ...children) {
  append(host, children);
  translateAll(host);
  return host;
}

export function badge(text, kind) {
  return el('span', { class: `badge text-bg-${kind}` }, text);
}

// A titled card section of a page.
export function panel(titleKey, { id, actions = [], icon } = {}, ...children) {
  return el('section', { class: 'card shadow-sm mb-3', id, 'aria-labelledby': id ? `${id}-title` : null },
    el('div', { class: 'card-header d-flex align-items-center gap-2 flex-wrap bg-white' },
      icon ? el('i', { class: `bi ${icon}`, 'aria-hidden': 'true' }) : null,
      el('h2', { class: 'h6 mb-0 me-auto', id: id ? `${id}-title` : null, 'data-translate': titleKey }, translate(titleKey)),
      actions),
    el('div', { class: 'card-body' }, children));
}

export function showDenied(host) {
  clear(host).appendChild(el('div', { class: 'alert alert-warning', role: 'alert' }, t('span', 'You do not have access to this page.')));
}

// A line that says there is nothing to show here, without the look of a fault.
export function emptyLine(key, props = {}) {
  return el('p', { class: 'text-body-secondary mb-0', ...props }, t('span', key));
}

// A two-column table of [label key, value, row key] rows; values are shown as text (or are nodes
// built by the page).
export function kvTable(rows) {
  return el('table', { class: 'table table-sm kv-table mb-0' },
    el('tbody', {}, rows.map(([label, value, key]) => el('tr', { 'data-key': key || null },
      el('th', { scope: 'row' }, t('span', label)),
      el('td', {}, value === null || value === undefined ? ''
        : value instanceof Node ? value
          : typeof value === 'object' ? JSON.stringify(value) : String(value))))));
}

// A table of many columns: on a phone its rows stack, each cell under its column's name.
export function wideTable(headKeys, rows, props = {}) {
  const table = el('table', { ...props, class: `table table-sm align-middle mb-0 table-stack ${props.class || ''}`.trim() },
    el('thead', {}, el('tr', {}, headKeys.map((k) => (k ? t('th', k, { scope: 'col' }) : el('th', { scope: 'col' }))))),
    el('tbody', {}, rows));
  labelCells(table);
  return el('div', { class: 'table-responsive' }, table);
}

// Gives each cell of a stacking table the name of its column (again after a language change).
export function labelCells(root) {
  const tables = root.matches?.('table.table-stack') ? [root] : root.querySelectorAll('table.table-stack');
  for (const table of tables) {
    const heads = [...table.querySelectorAll('thead th')].map((th) => th.textContent);
    for (const row of table.querySelectorAll('tbody tr')) {
      [...row.children].forEach((cell, i) => cell.setAttribute('data-label', heads[i] || ''));
    }
  }
}
