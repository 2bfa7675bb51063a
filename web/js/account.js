// Account dialogs: the signed-in account's own password (from the account menu of every page),
// and, on the users page, an account's password and role set by an administrator. Each is a modal
// <dialog> with its own form; the server's refusals are shown inside it, translated.

import { translate as tr, translateAll } from './i18n.js';
import { el, t, fill } from './dom.js';
import { api } from './api.js';
import { notify } from './notices.js';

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
