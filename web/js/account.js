// Account dialogs: the signed-in account's own password and sessions (from the account menu of
// every page), and, on the users page, an account's password, role and sessions as an
// administrator sees them. Each is a modal <dialog>; the server's refusals are shown inside it,
// translated.

import { translate as tr, translateAll } from './i18n.js';
import { el, t, fill, add, emptyLine, wideTable } from './dom.js';
import { api } from './api.js';
import { notify, run, confirmAction } from './notices.js';
import { formatDateTime } from './format.js';

// The bounds the server checks: at least 8 characters, at most 72 bytes (bcrypt).
const MIN_CHARS = 8;
const MAX_BYTES = 72;

export function passwordProblem(password) {
  if ([...password].length < MIN_CHARS || new TextEncoder().encode(password).length > MAX_BYTES) {
    return 'password must be 8 to 72 bytes';
  }
  return '';
}

let counter = 0;

function field(labelKey, input, hintKey) {
  const hintId = hintKey ? `${input.id}-hint` : null;
  if (hintId) input.setAttribute('aria-describedby', hintId);
  return el('div', { class: 'mb-3' },
    t('label', labelKey, { for: input.id, class: 'form-label' }), input,
    hintKey ? t('div', hintKey, { id: hintId, class: 'form-text' }) : null);
}

function passwordInput(name, autocomplete) {
  return el('input', {
    class: 'form-control', type: 'password', id: `${name}-${++counter}`, name, autocomplete, required: true,
  });
}

// Opens a modal form. `fields` are the form's rows; `submit()` returns the API call's promise and
// a returned string is a problem found before sending. Resolves true when the action succeeded.
function openDialog({ id, titleKey, intro, fields, submitKey, submit, successKey }) {
  return new Promise((resolve) => {
    const error = el('div', { class: 'alert alert-danger py-2 d-none', role: 'alert' });
    const button = el('button', { type: 'submit', class: 'btn btn-primary' }, t('span', submitKey));
    const cancel = el('button', { type: 'button', class: 'btn btn-outline-secondary', value: 'cancel' }, t('span', 'Cancel'));
    const titleId = `${id}-title`;
    let ok = false;
    const showError = (text) => {
      error.textContent = tr(text);
      error.classList.remove('d-none');
    };
    const form = el('form', {
      class: 'p-3', novalidate: true,
      onsubmit: async (e) => {
        e.preventDefault();
        error.classList.add('d-none');
        button.disabled = true;
        try {
          const problem = await submit();
          if (typeof problem === 'string' && problem) return showError(problem);
          ok = true;
          notify(tr(successKey), 'success');
          dialog.close();
        } catch (err) {
          showError(err.message || String(err));
        } finally {
          button.disabled = false;
        }
      },
    },
    el('h2', { class: 'h5 mb-3', id: titleId, 'data-translate': titleKey }, tr(titleKey)),
    intro ? el('p', { class: 'small' }, intro) : null,
    fields, error,
    el('div', { class: 'd-flex justify-content-end gap-2' }, cancel, button));
    const dialog = el('dialog', { class: 'account-dialog', id, 'aria-labelledby': titleId }, form);
    cancel.addEventListener('click', () => dialog.close());
    dialog.addEventListener('close', () => {
      dialog.remove();
      resolve(ok);
    });
    document.body.appendChild(dialog);
    translateAll(dialog);
    dialog.showModal();
  });
}

function matching(password, repeat) {
  if (password.value !== repeat.value) return 'The passwords do not match';
  return passwordProblem(password.value);
}

// The signed-in account's own password.
export function openOwnPasswordDialog() {
  const current = passwordInput('current_password', 'current-password');
  const next = passwordInput('new_password', 'new-password');
  const repeat = passwordInput('repeat_password', 'new-password');
  return openDialog({
    id: 'own-password-dialog',
    titleKey: 'Change password',
    fields: [
      field('Current password', current),
      field('New password', next, 'At least 8 characters, at most 72 bytes.'),
      field('Repeat the new password', repeat),
    ],
    submitKey: 'Change password',
    successKey: 'Password changed',
    submit: async () => {
      const problem = matching(next, repeat);
      if (problem) return problem;
      await api('/api/auth/password', {
        method: 'POST', body: { current_password: current.value, new_password: next.value },
      });
      return '';
    },
  });
}

// An administrator sets another account's password.
export function openSetPasswordDialog(user) {
  const next = passwordInput('password', 'new-password');
  const repeat = passwordInput('repeat_password', 'new-password');
  return openDialog({
    id: 'set-password-dialog',
    titleKey: 'Set password',
    intro: el('span', {}, t('span', 'Account'), ': ', el('strong', {}, user.username)),
    fields: [field('New password', next, 'At least 8 characters, at most 72 bytes.'), field('Repeat the new password', repeat)],
    submitKey: 'Set password',
    successKey: 'Password set',
    submit: async () => {
      const problem = matching(next, repeat);
      if (problem) return problem;
      await api(`/api/users/${encodeURIComponent(user.id)}/password`, { method: 'PUT', body: { password: next.value } });
      return '';
    },
  });
}

// An administrator gives an account another role.
export function openRoleDialog(user, roles) {
  const select = el('select', { class: 'form-select', id: `role-${++counter}`, name: 'role_id' });
  fill(select, ...roles.map((r) => el('option', { value: r.id, selected: r.id === user.role_id }, r.name)));
  return openDialog({
    id: 'role-dialog',
    titleKey: 'Change role',
    intro: el('span', {}, t('span', 'Account'), ': ', el('strong', {}, user.username)),
    fields: [field('Role', select)],
    submitKey: 'Change role',
    successKey: 'Role changed',
    submit: async () => {
      await api(`/api/users/${encodeURIComponent(user.id)}/role`, { method: 'PUT', body: { role_id: Number(select.value) } });
      return '';
    },
  });
}

// A browser's name, main version and system from its User-Agent ("Firefox 128 on Linux"); another
// text as it came, shortened. The whole text is the cell's tooltip.
const BROWSERS = [['Edg', 'Edge'], ['OPR', 'Opera'], ['Firefox', 'Firefox'], ['HeadlessChrome', 'Headless Chrome'], ['Chrome', 'Chrome'], ['Version', 'Safari']];
const SYSTEMS = [['Android', 'Android'], ['iPhone', 'iOS'], ['iPad', 'iPadOS'], ['Windows', 'Windows'], ['Mac OS X', 'macOS'], ['CrOS', 'ChromeOS'], ['Linux', 'Linux']];

export function browserName(agent) {
  const text = String(agent || '');
  const browser = BROWSERS.map(([token, name]) => [name, new RegExp(`\\b${token}/(\\d+)`).exec(text)]).find(([, m]) => m);
  const system = SYSTEMS.find(([token]) => text.includes(token));
  if (!browser) return text.length > 80 ? `${text.slice(0, 79)}…` : text;
  return `${browser[0]} ${browser[1][1]}${system ? ` (${system[1]})` : ''}`;
}

// A list of sessions in a modal <dialog>: where each was signed in from, when, and when it was last
// seen; the one of this browser is marked. `load()` returns the sessions' answer; `endOne(session)`
// (when given) signs one other session out; `endAll` is the button that signs a group out at once.
function openSessionsDialog({ id, titleKey, intro, load, endOne, endAll }) {
  return new Promise((resolve) => {
    const titleId = `${id}-title`;
    const body = el('div', { class: 'sessions-list' }, t('span', 'Loading...'));
    const close = el('button', { type: 'button', class: 'btn btn-outline-secondary' }, t('span', 'Close'));
    const dialog = el('dialog', { class: 'account-dialog sessions-dialog', id, 'aria-labelledby': titleId });
    const refresh = async () => {
      let answer;
      try {
        answer = await load();
      } catch (err) {
        fill(body, el('div', { class: 'alert alert-danger py-2 mb-0', role: 'alert' }, err.message));
        return;
      }
      const sessions = Array.isArray(answer?.sessions) ? answer.sessions : [];
      if (sessions.length === 0) {
        fill(body, emptyLine('No sessions'));
        if (allButton) allButton.disabled = true;
        return;
      }
      if (allButton) allButton.disabled = endAll.onlyOthers ? sessions.every((s) => s.current) : false;
      fill(body, wideTable(['Browser', 'Address', 'Signed in', 'Last seen', endOne ? 'Actions' : ''],
        sessions.map((s) => el('tr', { 'data-session': s.id, 'data-current': s.current ? 'true' : 'false' },
          el('td', { class: 'text-break' },
            el('span', { class: 'd-block session-agent', title: s.user_agent || '' }, browserName(s.user_agent) || '—'),
            s.current ? t('span', 'This browser', { class: 'badge text-bg-info' }) : null),
          el('td', { class: 'mono' }, s.address || ''),
          el('td', { class: 'text-nowrap' }, formatDateTime(s.created)),
          el('td', { class: 'text-nowrap' }, formatDateTime(s.last_seen)),
          endOne ? el('td', { class: 'text-end text-nowrap' }, s.current ? null : el('button', {
            type: 'button', class: 'btn btn-sm btn-outline-danger end-session',
            'aria-label': `${tr('Sign out')} ${s.address || ''} ${s.user_agent || ''}`.trim(),
            onclick: async (e) => {
              if (await run(e.currentTarget, () => endOne(s), 'Session signed out') !== undefined) refresh();
            },
          }, t('span', 'Sign out'))) : null)),
        { id: `${id}-table` }));
    };
    const allButton = endAll ? el('button', {
      type: 'button', class: 'btn btn-danger me-auto', id: `${id}-end-all`,
      onclick: async (e) => {
        if (endAll.confirmKey && !confirmAction(endAll.confirmKey, endAll.detail)) return;
        const answer = await run(e.currentTarget, endAll.call);
        if (answer === undefined) return;
        const n = Number(answer?.ended) || 0;
        notify(n === 1 ? tr('One session signed out') : tr('{n} sessions signed out').replace('{n}', String(n)), 'success');
        refresh();
      },
    }, el('i', { class: 'bi bi-box-arrow-right me-1', 'aria-hidden': 'true' }), t('span', endAll.key)) : null;
    add(dialog, el('div', { class: 'p-3' },
      el('h2', { class: 'h5 mb-3', id: titleId, 'data-translate': titleKey }, tr(titleKey)),
      intro ? el('p', { class: 'small' }, intro) : null,
      body,
      el('div', { class: 'd-flex justify-content-end flex-wrap gap-2 mt-3' }, allButton, close)));
    close.addEventListener('click', () => dialog.close());
    dialog.addEventListener('close', () => {
      dialog.remove();
      resolve();
    });
    document.body.appendChild(dialog);
    translateAll(dialog);
    dialog.showModal();
    refresh();
  });
}

// The signed-in account's own sessions: one signed out, or every other one at once.
export function openOwnSessionsDialog() {
  return openSessionsDialog({
    id: 'own-sessions-dialog',
    titleKey: 'Sessions',
    load: () => api('/api/auth/sessions'),
    endOne: (s) => api(`/api/auth/sessions/${encodeURIComponent(s.id)}`, { method: 'DELETE' }),
    endAll: { key: 'Sign out the other sessions', onlyOthers: true, call: () => api('/api/auth/sessions', { method: 'DELETE' }) },
  });
}

// An account's sessions as an administrator sees them, and (with the right to edit accounts) the
// button that signs the account out everywhere.
export function openUserSessionsDialog(user, { canEnd }) {
  const path = `/api/users/${encodeURIComponent(user.id)}/sessions`;
  return openSessionsDialog({
    id: 'user-sessions-dialog',
    titleKey: 'Sessions',
    intro: el('span', {}, t('span', 'Account'), ': ', el('strong', {}, user.username)),
    load: () => api(path),
    endAll: canEnd ? {
      key: 'Sign out everywhere', confirmKey: 'Sign this account out everywhere?', detail: user.username,
      call: () => api(path, { method: 'DELETE' }),
    } : null,
  });
}
