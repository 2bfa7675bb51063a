// Shared page code: DOM building, the API client, the signed-in session (permissions, language),
// the navigation bar, notices and sign-out. Every value that comes from the API is inserted as
// text; the only server HTML put into a page is a dashboard card's "content" fragment.

import { translate, translateAll, LANGUAGES, setLanguage, currentLanguage } from './i18n.js';

export { translate as tr };

// el('div', {class: 'x', onclick: fn}, 'text', child, [more]) builds an element. Strings become
// text nodes, never markup. Attributes named data-*/aria-* and the rest go through setAttribute.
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

export class ApiError extends Error {
  constructor(status, message, body) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

let sessionCheck = null;

// Sends one request and returns the decoded answer (JSON, or text when the body is not JSON).
// A refusal becomes an ApiError carrying the server's own words. A 401 may mean either that the
// session is gone or that the role lacks a permission; one look at the permissions route tells
// them apart, and a lost session goes back to the sign-in page.
export async function api(path, { method = 'GET', body } = {}) {
  const init = { method, credentials: 'same-origin', headers: { Accept: 'application/json' } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let resp;
  try {
    resp = await fetch(path, init);
  } catch {
    throw new ApiError(0, translate('The device does not answer'), null);
  }
  const text = await resp.text();
  let data = null;
  if (text !== '') {
    try {
      data = JSON.parse(text);
    } catch {
      data = text;
    }
  }
  if (resp.ok) return data;
  const message = errorText(data) || `HTTP ${resp.status}`;
  if (resp.status === 401 && path !== '/api/auth/permissions') await checkSession();
  throw new ApiError(resp.status, message, data);
}

function errorText(data) {
  if (data && typeof data === 'object') return data.error || data.message || '';
  if (typeof data === 'string') return data.trim();
  return '';
}

async function checkSession() {
  if (!sessionCheck) {
    sessionCheck = fetch('/api/auth/permissions', { credentials: 'same-origin' })
      .then((r) => {
        if (r.status === 401) goToLogin();
      })
      .catch(() => {})
      .finally(() => {
        sessionCheck = null;
      });
  }
  return sessionCheck;
}

export function goToLogin() {
  window.location.assign('/login.html');
}

// The build variant, from the name of the session's user-id cookie ("user_id_" + variant); empty
// when the page has no session.
export function buildVariant() {
  for (const pair of document.cookie.split(';')) {
    const name = pair.split('=')[0].trim();
    if (name.startsWith('user_id_')) return name.slice('user_id_'.length);
  }
  return '';
}

// The signed-in user: { username, language, permissions: [{id, name, module}] }.
export const session = { username: '', language: 'en', permissions: [] };

export function can(action, module) {
  return session.permissions.some((p) => p.name === action && p.module === module);
}

// A card's permission is written "action:module".
export function canCard(permission) {
  const [action, module] = String(permission || '').split(':');
  return Boolean(action && module) && can(action, module);
}

const PAGES = [
  { href: '/', id: 'dashboard', key: 'Dashboard', icon: 'bi-speedometer2', show: () => true },
  { href: '/system.html', id: 'system', key: 'System', icon: 'bi-cpu', show: () => can('view', 'system') },
  { href: '/network.html', id: 'network', key: 'Network', icon: 'bi-diagram-3',
    show: () => can('view', 'network') || can('view', 'ethernet') },
  { href: '/cellular.html', id: 'cellular', key: 'Cellular', icon: 'bi-reception-4', show: () => can('view', 'cellular') },
  { href: '/wifi.html', id: 'wifi', key: 'WiFi', icon: 'bi-wifi', show: () => can('view', 'wifi') },
  { href: '/users.html', id: 'users', key: 'Users', icon: 'bi-people', show: () => can('view', 'users') },
  { href: '/logs.html', id: 'logs', key: 'Logs', icon: 'bi-journal-text', show: () => can('view', 'logs') },
];

// Loads the session and draws the navigation bar; a page calls it first and gets false when the
// browser was sent to the sign-in page instead.
export async function initPage(active) {
  let perms;
  try {
    perms = await api('/api/auth/permissions');
  } catch (err) {
    if (err.status === 401) {
      goToLogin();
      return false;
    }
    drawNav(active);
    notify(translate('Could not load your permissions') + ': ' + err.message, 'danger');
    return false;
  }
  session.username = perms.username || '';
  session.language = perms.language || 'en';
  session.permissions = Array.isArray(perms.permissions) ? perms.permissions : [];
  setLanguage(session.language);
  drawNav(active);
  translateAll(document);
  return true;
}

export function pageAllowed(active) {
  const page = PAGES.find((p) => p.id === active);
  return !page || page.show();
}

function drawNav(active) {
  const host = document.getElementById('app-nav');
  if (!host) return;
  const links = PAGES.filter((p) => p.show()).map((p) =>
    el('li', { class: 'nav-item' },
      el('a', {
        class: 'nav-link' + (p.id === active ? ' active' : ''),
        href: p.href,
        'aria-current': p.id === active ? 'page' : null,
      }, el('i', { class: `bi ${p.icon} me-1`, 'aria-hidden': 'true' }), t('span', p.key))));

  const langSelect = el('select', {
    class: 'form-select form-select-sm w-auto',
    id: 'language-select',
    'aria-label': translate('Language'),
    'data-translate-aria-label': 'Language',
    onchange: (e) => changeLanguage(e.target.value, e.target),
  }, LANGUAGES.map((l) => el('option', { value: l.code, selected: l.code === currentLanguage() }, l.name)));

  const collapseId = 'nav-collapse';
  clear(host).appendChild(
    el('nav', { class: 'navbar navbar-expand-lg navbar-dark bg-taviro', 'aria-label': 'Main' },
      el('div', { class: 'container-fluid' },
        el('a', { class: 'navbar-brand d-flex align-items-center', href: '/' },
          el('img', { src: '/images/logo_ulvane.png', alt: '', width: 28, height: 28, class: 'me-2' }),
          'taviro'),
        el('button', {
          class: 'navbar-toggler', type: 'button', 'data-bs-toggle': 'collapse',
          'data-bs-target': '#' + collapseId, 'aria-controls': collapseId, 'aria-expanded': 'false',
          'aria-label': translate('Menu'), 'data-translate-aria-label': 'Menu',
        }, el('span', { class: 'navbar-toggler-icon' })),
        el('div', { class: 'collapse navbar-collapse', id: collapseId },
          el('ul', { class: 'navbar-nav me-auto mb-2 mb-lg-0' }, links),
          el('div', { class: 'd-flex align-items-center gap-2 flex-wrap' },
            el('span', { class: 'navbar-text text-white-50', id: 'nav-user' },
              el('i', { class: 'bi bi-person-circle me-1', 'aria-hidden': 'true' }), session.username),
            langSelect,
            el('button', { class: 'btn btn-outline-light btn-sm', type: 'button', id: 'logout-button', onclick: logout },
              el('i', { class: 'bi bi-box-arrow-right me-1', 'aria-hidden': 'true' }), t('span', 'Sign out')))))));
}

async function changeLanguage(code, select) {
  const previous = currentLanguage();
  select.disabled = true;
  try {
    await api('/api/auth/language', { method: 'POST', body: { language: code } });
    session.language = code;
    setLanguage(code);
    translateAll(document);
    document.dispatchEvent(new CustomEvent('taviro:language', { detail: code }));
  } catch (err) {
    select.value = previous;
    notify(translate('Could not change the language') + ': ' + err.message, 'danger');
  } finally {
    select.disabled = false;
  }
}

// Sign-out: the server expires both session cookies (the token cookie is HttpOnly, so only the
// server can). The page goes to the sign-in page once the server has answered: with success, or
// with 401 when the session had already ended. Any other outcome leaves the session as it is, and
// the user is told so instead of being shown a sign-in page while still signed in.
export async function logout(event) {
  const button = event?.currentTarget instanceof HTMLButtonElement ? event.currentTarget : null;
  if (button) button.disabled = true;
  try {
    localStorage.setItem('taviro.language', currentLanguage());
  } catch {
    // Storage may be unavailable; the sign-in page then falls back to the browser's language.
  }
  let status = 0;
  let message = translate('The device does not answer');
  try {
    const resp = await fetch('/api/auth/logout', { method: 'POST', credentials: 'same-origin' });
    status = resp.status;
    if (!resp.ok) message = errorText(await resp.json().catch(() => null)) || `HTTP ${status}`;
  } catch {
    // status 0: no answer
  }
  if (status === 200 || status === 401) {
    goToLogin();
    return;
  }
  if (button) button.disabled = false;
  notify(translate('Sign-out failed') + ': ' + message, 'danger');
}

// A dismissable notice at the top of the page, read out by screen readers.
export function notify(message, kind = 'success', { timeout } = {}) {
  let host = document.getElementById('notices');
  if (!host) {
    host = el('div', { id: 'notices', class: 'notices', 'aria-live': 'polite' });
    document.body.appendChild(host);
  }
  const box = el('div', { class: `alert alert-${kind} alert-dismissible shadow-sm mb-2`, role: kind === 'danger' ? 'alert' : 'status' },
    el('span', { class: 'notice-text' }, message),
    el('button', { type: 'button', class: 'btn-close', 'aria-label': translate('Close'), onclick: () => box.remove() }));
  host.appendChild(box);
  // A few notices at a time: the oldest make room so the stack never hides the page.
  while (host.children.length > 3) host.firstElementChild.remove();
  const ms = timeout ?? (kind === 'danger' ? 10000 : 4000);
  if (ms > 0) setTimeout(() => box.remove(), ms);
  return box;
}

// Runs an action from a button: disables it while running, reports success or the server's words.
export async function run(button, action, successKey) {
  if (button) button.disabled = true;
  try {
    const result = await action();
    if (successKey) notify(translate(successKey), 'success');
    return result;
  } catch (err) {
    notify(err.message || String(err), 'danger');
    return undefined;
  } finally {
    if (button) button.disabled = false;
  }
}

export function confirmAction(key, detail) {
  return window.confirm(translate(key) + (detail ? `\n\n${detail}` : ''));
}

// A percentage with at most one decimal (the disk figure comes unrounded).
export function formatPercent(v) {
  const n = Number(v) || 0;
  return Number.isInteger(n) ? String(n) : n.toFixed(1);
}

// Byte counts as a person reads them.
export function formatBytes(n) {
  const value = Number(n) || 0;
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let v = value;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${i === 0 ? v : v.toFixed(1)} ${units[i]}`;
}

export function badge(text, kind) {
  return el('span', { class: `badge text-bg-${kind}` }, text);
}

// Downloads the diagnostic snapshot; the server packs it on request, which takes a while.
export async function downloadLogsSnapshot(button) {
  const btn = button || (document.activeElement instanceof HTMLButtonElement ? document.activeElement : null);
  const notice = notify(translate('Creating snapshot, please wait...'), 'info', { timeout: 0 });
  try {
    const name = await downloadFile('/api/system/snapshot', 'snapshot.tar.gz', btn);
    notify(translate('Snapshot downloaded') + `: ${name}`, 'success');
  } catch (err) {
    notify(translate('Snapshot failed') + ': ' + err.message, 'danger');
  } finally {
    notice.remove();
  }
}

// Fetches a download and hands it to the browser under the name the server gives. A refusal is
// thrown with the server's words instead of being saved as a file.
export async function downloadFile(path, fallbackName, button) {
  if (button) button.disabled = true;
  try {
    let resp;
    try {
      resp = await fetch(path, { credentials: 'same-origin' });
    } catch {
      throw new Error(translate('The device does not answer'));
    }
    if (!resp.ok) {
      let message = `HTTP ${resp.status}`;
      try {
        message = errorText(JSON.parse(await resp.text())) || message;
      } catch {
        // keep the status line
      }
      throw new Error(message);
    }
    // Saved as plain bytes, so the browser keeps the name as given (it would add ".txt" to a log
    // file sent as text).
    const blob = new Blob([await resp.blob()], { type: 'application/octet-stream' });
    const disposition = resp.headers.get('Content-Disposition') || '';
    const match = /filename="?([^";]+)"?/.exec(disposition);
    const name = match ? match[1] : fallbackName;
    const url = URL.createObjectURL(blob);
    const link = el('a', { href: url, download: name, class: 'd-none' });
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    return name;
  } finally {
    if (button) button.disabled = false;
  }
}

// The snapshot card's server fragment calls this by name.
window.downloadLogsSnapshot = () => downloadLogsSnapshot();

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

// Calls fn now and then every `seconds` while the page is visible, one call at a time.
export function poll(fn, seconds) {
  let timer = 0;
  let busy = false;
  const tick = async () => {
    clearTimeout(timer);
    if (busy) return;
    busy = true;
    try {
      await fn();
    } finally {
      busy = false;
      if (!document.hidden) timer = setTimeout(tick, seconds * 1000);
    }
  };
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) clearTimeout(timer);
    else tick();
  });
  tick();
  return tick;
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

// Appends children (nodes, texts, arrays; null and false are skipped).
export function add(node, ...children) {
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

// Replaces a node's children.
export function fill(node, ...children) {
  clear(node);
  append(node, children);
  return node;
}
