// Logs page: browse the log directory, read the last lines of a file, download a file.

import { el, t, tr, api, initPage, pageAllowed, showDenied, notify, panel, clear, add, fill, formatBytes, downloadFile, mount } from './app.js';

const host = document.getElementById('page');
const ROOT = '/var/log';
const listBody = el('div', { id: 'log-files' }, t('span', 'Loading...'));
const crumbs = el('div', { class: 'small mono mb-2', id: 'log-path' });
const viewer = el('pre', { class: 'config-editor log-view border rounded p-2 bg-light mb-0', id: 'log-content', tabindex: 0, 'aria-labelledby': 'log-content-panel-title' });
const viewerTitle = el('div', { class: 'd-flex align-items-center gap-2 flex-wrap mb-2' });
let linesSelect;

async function main() {
  if (!(await initPage('logs'))) return;
  if (!pageAllowed('logs')) return showDenied(host);
  linesSelect = el('select', { class: 'form-select form-select-sm w-auto', id: 'log-lines', 'aria-label': tr('Lines'), 'data-translate-aria-label': 'Lines' },
    [100, 500, 2000, 0].map((n) => el('option', { value: n }, n === 0 ? tr('all') : String(n))));
  mount(host, el('div', { class: 'row g-3' },
    el('div', { class: 'col-12 col-lg-4' }, panel('Log files', { id: 'log-files-panel', icon: 'bi-folder2-open' }, crumbs, listBody)),
    el('div', { class: 'col-12 col-lg-8' }, panel('Content', { id: 'log-content-panel', icon: 'bi-file-text' }, viewerTitle, viewer))));
  const start = new URLSearchParams(location.hash.slice(1)).get('path') || ROOT;
  list(start);
}

async function list(path) {
  fill(crumbs, path);
  let files;
  try {
    files = (await api(`/api/logs/files?path=${encodeURIComponent(path)}`)) || [];
  } catch (err) {
    fill(listBody, el('div', { class: 'text-danger' }, err.message));
    return;
  }
  const up = path !== ROOT ? el('button', {
    type: 'button', class: 'list-group-item list-group-item-action', onclick: () => list(path.slice(0, path.lastIndexOf('/')) || ROOT),
  }, el('i', { class: 'bi bi-arrow-90deg-up me-2', 'aria-hidden': 'true' }), '..') : null;
  fill(listBody, el('div', { class: 'list-group' }, up, files.map((f) => el('button', {
    type: 'button', class: 'list-group-item list-group-item-action d-flex align-items-center gap-2', 'data-path': f.path,
    onclick: () => (f.is_dir ? list(f.path) : show(f.path)),
  },
  el('i', { class: `bi ${f.is_dir ? 'bi-folder' : 'bi-file-earmark-text'}`, 'aria-hidden': 'true' }),
  el('span', { class: 'text-truncate me-auto' }, f.name),
  f.is_dir ? null : el('span', { class: 'small text-body-secondary' }, formatBytes(f.size))))),
  files.length === 0 ? el('p', { class: 'text-body-secondary small mt-2 mb-0' }, t('span', 'No files')) : null);
}

async function show(path) {
  history.replaceState(null, '', `#path=${encodeURIComponent(path.slice(0, path.lastIndexOf('/')))}`);
  const load = async () => {
    viewer.textContent = tr('Loading...');
    try {
      const c = await api(`/api/logs/content?path=${encodeURIComponent(path)}&lines=${linesSelect.value}`);
      const lines = Array.isArray(c.lines) ? c.lines : [];
      viewer.textContent = lines.join('\n');
      fill(counter, `${lines.length} / ${c.total}`);
      viewer.scrollTop = viewer.scrollHeight;
    } catch (err) {
      viewer.textContent = '';
      notify(err.message, 'danger');
    }
  };
  const counter = el('span', { class: 'small text-body-secondary', id: 'log-count' });
  linesSelect.onchange = load;
  fill(viewerTitle,
    el('span', { class: 'mono fw-semibold me-auto text-break' }, path),
    counter,
    linesSelect,
    el('button', { type: 'button', class: 'btn btn-outline-secondary btn-sm', onclick: load },
      el('i', { class: 'bi bi-arrow-repeat me-1', 'aria-hidden': 'true' }), t('span', 'Refresh')),
    el('button', {
      type: 'button', class: 'btn btn-outline-primary btn-sm', id: 'log-download',
      onclick: (e) => downloadFile(`/api/logs/download?path=${encodeURIComponent(path)}`, path.split('/').pop(), e.currentTarget)
        .catch((err) => notify(err.message, 'danger')),
    }, el('i', { class: 'bi bi-download me-1', 'aria-hidden': 'true' }), t('span', 'Download')));
  await load();
}

main();
