// The signed-in session: who is signed in, with which permissions and language, the navigation
// bar, the language switch and sign-out.

import { translate, translateAll, LANGUAGES, setLanguage, currentLanguage } from './i18n.js';
import { el, t, clear, labelCells, showDenied } from './dom.js';
import { api, send, errorText, goToLogin } from './api.js';
import { notify } from './notices.js';
import { startEvents, stopEvents } from './events.js';
import { watchChanges } from './change_watch.js';
import { session, can } from './rights.js';

// The build variant, from the name of the session's user-id cookie ("user_id_" + variant); empty
// when the page has no session.
export function buildVariant() {
  for (const pair of document.cookie.split(';')) {
    const name = pair.split('=')[0].trim();
    if (name.startsWith('user_id_')) return name.slice('user_id_'.length);
  }
  return '';
}

export { session, can };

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
  { href: '/audit.html', id: 'audit', key: 'Audit', icon: 'bi-shield-check', show: () => can('view', 'audit') },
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
  takePermissions(perms);
  await setLanguage(session.language);
  drawNav(active);
  translateAll(document);
  nameTab();
  // Every signed-in page: the live stream, the bar of a waiting network change, and rights kept
  // current while the page is open.
  startEvents();
  watchChanges();
  window.addEventListener('taviro:rights', () => refreshRights(active));
  return true;
}

function takePermissions(perms) {
  session.username = perms.username || '';
  session.language = perms.language || 'en';
  session.permissions = Array.isArray(perms.permissions) ? perms.permissions : [];
}

const rightsKey = (list) => list.map((p) => `${p.name}:${p.module}`).sort().join(' ');

// The account's role or permissions changed: they are read again, the navigation drawn anew, and
// the page told (`taviro:rights-changed` on document) so it redraws what depends on them. A page the
// account may no longer see says so in place of its content.
let rightsReading = null;

async function refreshRights(active) {
  if (rightsReading) return rightsReading;
  rightsReading = (async () => {
    let perms;
    try {
      perms = await api('/api/auth/permissions');
    } catch (err) {
      // A new role ends the account's sessions: this one is over, the sign-in page follows.
      if (err.status === 401) {
        stopEvents();
        goToLogin();
      }
      return; // otherwise the next event tries again
    }
    const before = rightsKey(session.permissions);
    takePermissions(perms);
    if (rightsKey(session.permissions) === before) return;
    drawNav(active);
    translateAll(document.getElementById('app-nav') || document);
    const host = document.getElementById('page');
    if (!pageAllowed(active) && host) {
      showDenied(host);
      return;
    }
    document.dispatchEvent(new CustomEvent('taviro:rights-changed'));
  })().finally(() => {
    rightsReading = null;
  });
  return rightsReading;
}

// The tab's title: the page in the session's language and the device as this browser reached it
// (its name, or its address), so the tabs of several devices tell apart.
function nameTab() {
  const key = document.querySelector('title[data-page-title]')?.getAttribute('data-page-title');
  if (key) document.title = [translate(key), location.hostname].filter(Boolean).join(' – ');
}

export function pageAllowed(active) {
  const page = PAGES.find((p) => p.id === active);
  return !page || page.show();
}

// The account menu: the user's name opens it; it holds the own password change and sessions.
function accountMenu() {
  const menu = el('ul', { class: 'dropdown-menu dropdown-menu-end end-0', 'aria-labelledby': 'nav-user' });
  const button = el('button', {
    class: 'btn btn-link text-white text-decoration-none dropdown-toggle px-0', type: 'button', id: 'nav-user',
    'aria-expanded': 'false', 'aria-haspopup': 'true',
  }, el('i', { class: 'bi bi-person-circle me-1', 'aria-hidden': 'true' }), session.username);
  const show = (open) => {
    menu.classList.toggle('show', open);
    button.setAttribute('aria-expanded', String(open));
  };
  button.addEventListener('click', () => show(!menu.classList.contains('show')));
  document.addEventListener('click', (e) => {
    if (!button.contains(e.target) && !menu.contains(e.target)) show(false);
  });
  menu.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      show(false);
      button.focus();
    }
  });
  menu.appendChild(el('li', {}, el('button', {
    class: 'dropdown-item', type: 'button', id: 'change-password-item',
    onclick: () => {
      show(false);
      import('./account.js').then((m) => m.openOwnPasswordDialog());
    },
  }, el('i', { class: 'bi bi-key me-2', 'aria-hidden': 'true' }), t('span', 'Change password'))));
  menu.appendChild(el('li', {}, el('button', {
    class: 'dropdown-item', type: 'button', id: 'sessions-item',
    onclick: () => {
      show(false);
      import('./account.js').then((m) => m.openOwnSessionsDialog());
    },
  }, el('i', { class: 'bi bi-laptop me-2', 'aria-hidden': 'true' }), t('span', 'Sessions'))));
  return el('div', { class: 'dropdown' }, button, menu);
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

  const collapse = el('div', { class: 'collapse navbar-collapse', id: 'nav-collapse' },
    el('ul', { class: 'navbar-nav me-auto mb-2 mb-lg-0' }, links),
    el('div', { class: 'd-flex align-items-center gap-2 flex-wrap' },
      accountMenu(),
      langSelect,
      el('button', { class: 'btn btn-outline-light btn-sm', type: 'button', id: 'logout-button', onclick: logout },
        el('i', { class: 'bi bi-box-arrow-right me-1', 'aria-hidden': 'true' }), t('span', 'Sign out'))));
  // The menu of a narrow screen opens and closes under its button.
  const toggler = el('button', {
    class: 'navbar-toggler', type: 'button', 'aria-controls': 'nav-collapse', 'aria-expanded': 'false',
    'aria-label': translate('Menu'), 'data-translate-aria-label': 'Menu',
    onclick: () => {
      const open = collapse.classList.toggle('show');
      toggler.setAttribute('aria-expanded', String(open));
    },
  }, el('span', { class: 'navbar-toggler-icon' }));

  clear(host).appendChild(
    el('nav', { class: 'navbar navbar-expand-lg navbar-dark bg-taviro', 'aria-label': 'Main' },
      el('div', { class: 'container-fluid' },
        el('a', { class: 'navbar-brand d-flex align-items-center', href: '/' },
          el('img', { src: '/images/logo_ulvane.png', alt: '', width: 28, height: 28, class: 'me-2' }),
          'taviro'),
        toggler,
        collapse)));
}

async function changeLanguage(code, select) {
  const previous = currentLanguage();
  select.disabled = true;
  try {
    await api('/api/auth/language', { method: 'POST', body: { language: code } });
    session.language = code;
    await setLanguage(code);
    translateAll(document);
    nameTab();
    labelCells(document);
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
    const resp = await send('/api/auth/logout', { method: 'POST' });
    status = resp.status;
    if (!resp.ok) message = errorText(await resp.json().catch(() => null)) || `HTTP ${status}`;
  } catch (err) {
    message = err.message;
  }
  if (status === 200 || status === 401) {
    stopEvents();
    goToLogin();
    return;
  }
  if (button) button.disabled = false;
  notify(translate('Sign-out failed') + ': ' + message, 'danger');
}
