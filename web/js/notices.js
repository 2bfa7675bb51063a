// Telling the user: notices (read out by screen readers), actions run from a button with their
// outcome reported, and confirmations.

import { translate } from './i18n.js';
import { el } from './dom.js';

// A dismissable notice in the page's corner, where it covers none of the page's controls.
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
