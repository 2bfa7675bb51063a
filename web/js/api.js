// Talking to the device: one request with its answer decoded, refusals turned into errors that
// carry the server's words, the busy device (429) waited for, a lost session sent to sign-in, and
// downloads.

import { translate, translateServer } from './i18n.js';

export class ApiError extends Error {
  constructor(status, message, body) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

// The device admits a limited number of requests per address and moment; a refused request was
// not carried out, so it is sent again after a pause that grows (with a little randomness, so the
// requests of a page do not all come back at once).
const BUSY_PAUSES_MS = [1000, 2000, 4000];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function send(path, init = {}) {
  for (let attempt = 0; ; attempt++) {
    let resp;
    try {
      resp = await fetch(path, { credentials: 'same-origin', ...init });
    } catch {
      throw new ApiError(0, translate('The device does not answer'), null);
    }
    if (resp.status !== 429) return resp;
    if (attempt >= BUSY_PAUSES_MS.length) throw new ApiError(429, translate('The device is busy. Please try again in a moment.'), null);
    await sleep(BUSY_PAUSES_MS[attempt] * (1 + Math.random() / 2));
  }
}

let sessionCheck = null;

// Sends one request and returns the decoded answer (JSON, or text when the body is not JSON); with
// `withHeaders` it returns { data, headers } instead, for the answers whose headers say more.
// `headers` are sent besides the usual ones.
// A 401 may mean either that the session is gone or that the role lacks a permission; one look at
// the permissions route tells them apart, and a lost session goes back to the sign-in page.
export async function api(path, { method = 'GET', body, headers = {}, withHeaders = false } = {}) {
  const init = { method, headers: { Accept: 'application/json', ...headers } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const resp = await send(path, init);
  const text = await resp.text();
  let data = null;
  if (text !== '') {
    try {
      data = JSON.parse(text);
    } catch {
      data = text;
    }
  }
  if (resp.ok) return withHeaders ? { data, headers: resp.headers } : data;
  // The server's words, in the page's language where the dictionary knows them.
  const message = translateServer(errorText(data)) || `HTTP ${resp.status}`;
  if (resp.status === 401 && path !== '/api/auth/permissions') await checkSession();
  throw new ApiError(resp.status, message, data);
}

export function errorText(data) {
  if (data && typeof data === 'object') return data.error || data.message || '';
  if (typeof data === 'string') return data.trim();
  return '';
}

async function checkSession() {
  if (!sessionCheck) {
    sessionCheck = send('/api/auth/permissions')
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

// Fetches a download and hands it to the browser under the name the server gives. A refusal is
// thrown with the server's words instead of being saved as a file.
export async function downloadFile(path, fallbackName, button) {
  if (button) button.disabled = true;
  try {
    const resp = await send(path);
    if (!resp.ok) {
      let message = `HTTP ${resp.status}`;
      try {
        message = translateServer(errorText(JSON.parse(await resp.text()))) || message;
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
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    link.className = 'd-none';
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    return name;
  } finally {
    if (button) button.disabled = false;
  }
}

// Calls fn now and then every `seconds` while the page is visible, one call at a time; `seconds`
// may be a function, asked before each wait.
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
      if (!document.hidden) timer = setTimeout(tick, (typeof seconds === 'function' ? seconds() : seconds) * 1000);
    }
  };
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) clearTimeout(timer);
    else tick();
  });
  tick();
  return tick;
}
