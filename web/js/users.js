// Users page: the accounts with their roles, creating, enabling/disabling and deleting accounts,
// setting an account's password and role, an account's sessions and signing it out everywhere.
// Refusals show the server's own words.

import { el, t, tr, api, initPage, pageAllowed, showDenied, can, notify, panel, run, confirmAction, badge, session, add, fill, mount, labelCells } from './app.js';
import { openOwnPasswordDialog, openSetPasswordDialog, openRoleDialog, openOwnSessionsDialog, openUserSessionsDialog, passwordProblem } from './account.js';

const host = document.getElementById('page');
let roles = [];
let canEdit = false;
const tableBody = el('tbody', { id: 'users-table-body' });

async function main() {
  if (!(await initPage('users'))) return;
  if (!pageAllowed('users')) return showDenied(host);
  canEdit = can('edit', 'users');

  const table = el('div', { class: 'table-responsive' },
    el('table', { class: 'table table-hover align-middle mb-0 table-stack', id: 'users-table' },
      el('thead', {}, el('tr', {},
        t('th', 'User name', { scope: 'col' }), t('th', 'Role', { scope: 'col' }), t('th', 'Status', { scope: 'col' }),
        t('th', 'Actions', { scope: 'col', class: 'text-end' }))),
      tableBody));
  mount(host, el('div', { class: 'row g-3' },
    el('div', { class: canEdit ? 'col-12 col-xl-8' : 'col-12' },
      panel('Accounts', { id: 'accounts-panel', icon: 'bi-people' }, table)),
    canEdit ? el('div', { class: 'col-12 col-xl-4' }, createForm()) : null));

  try {
    roles = (await api('/api/users/roles')) || [];
  } catch (err) {
    notify(err.message, 'danger');
  }
  fillRoles();
  // The rows' states and labels are drawn in the language of the moment.
  document.addEventListener('taviro:language', () => loadUsers());
  await loadUsers();
}

async function loadUsers() {
  let users;
  try {
    users = (await api('/api/users')) || [];
  } catch (err) {
    fill(tableBody, el('tr', {}, el('td', { colspan: 4, class: 'text-danger' }, err.message)));
    return;
  }
  if (users.length === 0) {
    fill(tableBody, el('tr', {}, el('td', { colspan: 4 }, t('span', 'No accounts'))));
    return;
  }
  fill(tableBody, ...users.map(userRow));
  labelCells(tableBody.parentNode);
}

function userRow(u) {
  const self = u.username === session.username;
  return el('tr', { 'data-user': u.username, 'data-id': u.id },
    el('td', {}, el('span', { class: 'fw-semibold' }, u.username), self ? el('span', { class: 'badge text-bg-info ms-2', 'data-translate': 'you' }, tr('you')) : null),
    el('td', {}, u.role),
    el('td', { class: 'user-status' }, u.active ? badge(tr('Active'), 'success') : badge(tr('Disabled'), 'secondary')),
    el('td', { class: 'text-end user-actions' },
      // Every account's sessions; one's own in the dialog of the account menu, which can sign
      // single sessions out and keeps this browser's.
      el('button', {
        type: 'button', class: 'btn btn-sm btn-outline-secondary me-1 user-sessions',
        'aria-label': `${tr('Sessions')} ${u.username}`,
        onclick: () => (self ? openOwnSessionsDialog() : openUserSessionsDialog(u, { canEnd: canEdit })),
      }, el('i', { class: 'bi bi-laptop', 'aria-hidden': 'true' }), ' ', t('span', 'Sessions')),
      !canEdit ? null : self
        ? el('button', {
          type: 'button', class: 'btn btn-sm btn-outline-secondary me-1 own-password',
          onclick: () => openOwnPasswordDialog(),
        }, el('i', { class: 'bi bi-key', 'aria-hidden': 'true' }), ' ', t('span', 'Change password'))
        : [
          el('button', {
            type: 'button', class: 'btn btn-sm btn-outline-secondary me-1 set-password',
            'aria-label': `${tr('Set password')} ${u.username}`,
            onclick: () => openSetPasswordDialog(u),
          }, el('i', { class: 'bi bi-key', 'aria-hidden': 'true' }), ' ', t('span', 'Set password')),
          el('button', {
            type: 'button', class: 'btn btn-sm btn-outline-secondary me-1 change-role',
            'aria-label': `${tr('Change role')} ${u.username}`,
            onclick: async () => {
              if (await openRoleDialog(u, roles)) loadUsers();
            },
          }, el('i', { class: 'bi bi-person-gear', 'aria-hidden': 'true' }), ' ', t('span', 'Change role')),
        ],
      // One's own account is neither disabled nor deleted from here (the device refuses both).
      !canEdit || self ? null : el('button', {
        type: 'button', class: 'btn btn-sm btn-outline-secondary me-1 toggle-user',
        onclick: async (e) => {
          const ok = await run(e.currentTarget, () => api(`/api/users/${encodeURIComponent(u.id)}/toggle`, { method: 'PUT' }), 'Account updated');
          if (ok) loadUsers();
        },
      }, t('span', u.active ? 'Disable' : 'Enable')),
      !canEdit || self ? null : el('button', {
        type: 'button', class: 'btn btn-sm btn-outline-danger delete-user',
        'aria-label': `${tr('Delete')} ${u.username}`,
        onclick: async (e) => {
          if (!confirmAction('Delete the account?', u.username)) return;
          const ok = await run(e.currentTarget, () => api(`/api/users/${encodeURIComponent(u.id)}`, { method: 'DELETE' }), 'Account deleted');
          if (ok) loadUsers();
        },
      }, el('i', { class: 'bi bi-trash', 'aria-hidden': 'true' }), ' ', t('span', 'Delete'))));
}

const roleSelect = el('select', { class: 'form-select', id: 'new-role', name: 'role' });

function fillRoles() {
  fill(roleSelect, 
    el('option', { value: '', 'data-translate': 'Choose a role' }, tr('Choose a role')),
    ...roles.map((r) => el('option', { value: r.id }, r.name)));
}

function createForm() {
  const username = el('input', { class: 'form-control', id: 'new-username', name: 'username', autocomplete: 'off', spellcheck: 'false' });
  const password = el('input', { class: 'form-control', id: 'new-password', name: 'password', type: 'password', autocomplete: 'new-password', 'aria-describedby': 'new-password-hint' });
  const submit = el('button', { type: 'submit', class: 'btn btn-primary', id: 'create-user-button' },
    el('i', { class: 'bi bi-person-plus me-1', 'aria-hidden': 'true' }), t('span', 'Create account'));
  const form = el('form', {
    id: 'create-user-form', novalidate: true,
    onsubmit: async (e) => {
      e.preventDefault();
      const body = { username: username.value.trim(), password: password.value, role_id: Number(roleSelect.value) || 0 };
      // New accounts get passwords as long as a password change asks for.
      const problem = body.username && password.value ? passwordProblem(password.value) : '';
      if (problem) {
        notify(tr(problem), 'danger');
        password.focus();
        return;
      }
      const answer = await run(submit, () => api('/api/users', { method: 'POST', body }));
      if (answer !== undefined) {
        notify(typeof answer === 'string' && answer ? tr(answer) : tr('Account created'), 'success');
        form.reset();
        fillRoles();
        loadUsers();
      }
    },
  },
  el('div', { class: 'mb-3' }, t('label', 'User name', { for: 'new-username', class: 'form-label' }), username),
  el('div', { class: 'mb-3' }, t('label', 'Password', { for: 'new-password', class: 'form-label' }), password,
    t('div', 'At least 8 characters, at most 72 bytes.', { id: 'new-password-hint', class: 'form-text' })),
  el('div', { class: 'mb-3' }, t('label', 'Role', { for: 'new-role', class: 'form-label' }), roleSelect),
  submit);
  return panel('Create account', { id: 'create-user-panel', icon: 'bi-person-plus' }, form);
}

main();
