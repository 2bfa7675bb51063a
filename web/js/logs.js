// Logs page: browse the text logs under /var/log, read a file's last lines, search it, follow what is
// appended, download it; and read the system journal's recent entries by unit and priority.

import {
  el, t, tr, api, initPage, pageAllowed, showDenied, notify, panel, fill, formatBytes, formatDateTime,
  downloadFile, mount, wideTable, emptyLine,
} from './app.js';

const host = document.getElementById('page');
const ROOT = '/var/log';
const FOLLOW_SECONDS = 2;
const FOLLOW_KEEP = 2000; // lines kept on screen while following
const COMPRESSED = /\.(gz|xz|bz2|zst|lz4)$/;
const PRIORITIES = ['emerg', 'alert', 'crit', 'err', 'warning', 'notice', 'info', 'debug'];

const listBody = el('div', { id: 'log-files' }, t('span', 'Loading...'));
const crumbs = el('div', { class: 'small mono mb-2', id: 'log-path' });
const viewer = el('pre', { class: 'config-editor log-view border rounded p-2 bg-light mb-0', id: 'log-content', tabindex: 0, 'aria-labelledby': 'log-content-panel-title' });
const viewerTitle = el('div', { class: 'd-flex align-items-center gap-2 flex-wrap mb-2' });
const journalBody = el('div', { id: 'journal-entries' });
let linesSelect;
let follower = null; // the running follow of the shown file: { stop() }

function labelled(id, key, control) {
  return el('div', { class: 'd-flex align-items-center gap-1' },
    el('label', { class: 'small text-body-secondary', for: id, 'data-translate': key }, tr(key)), control);
}

async function main() {
  if (!(await initPage('logs'))) return;
  if (!pageAllowed('logs')) return showDenied(host);
  linesSelect = el('select', { class: 'form-select form-select-sm w-auto', id: 'log-lines', 'aria-label': tr('Lines'), 'data-translate-aria-label': 'Lines' },
    [100, 500, 2000, 0].map((n) => el('option', { value: n }, n === 0 ? tr('all') : String(n))));
  mount(host, el('div', { class: 'row g-3' },
    el('div', { class: 'col-12 col-lg-4' }, panel('Log files', { id: 'log-files-panel', icon: 'bi-folder2-open' }, crumbs, listBody)),
    el('div', { class: 'col-12 col-lg-8' }, panel('Content', { id: 'log-content-panel', icon: 'bi-file-text' }, viewerTitle, viewer)),
    el('div', { class: 'col-12' }, panel('System journal', { id: 'journal-panel', icon: 'bi-journal-text' }, journalForm(), journalBody))));
  const start = new URLSearchParams(location.hash.slice(1)).get('path') || ROOT;
  list(start);
  loadJournal();
}

async function list(path) {
  fill(crumbs, path);
  let files;
  try {
    // Text logs only: login records and journal files are not readable as lines.
    files = (await api(`/api/logs/files?text=1&path=${encodeURIComponent(path)}`)) || [];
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
  el('i', { class: `bi ${f.is_dir ? 'bi-folder' : COMPRESSED.test(f.name) ? 'bi-file-earmark-zip' : 'bi-file-earmark-text'}`, 'aria-hidden': 'true' }),
  el('span', { class: 'text-truncate me-auto' }, f.name),
  f.is_dir ? null : el('span', { class: 'small text-body-secondary' }, formatBytes(f.size))))),
  files.length === 0 ? el('p', { class: 'text-body-secondary small mt-2 mb-0' }, t('span', 'No files')) : null);
}

function stopFollowing() {
  if (follower) follower.stop();
  follower = null;
}

// Polls the file's appended lines every few seconds while the page is visible.
function follow(path, counter) {
  let offset = null;
  let timer = 0;
  let stopped = false;
  let shown = [];
  const tick = async () => {
    clearTimeout(timer);
    if (stopped || document.hidden) return;
    try {
      const q = `/api/logs/follow?path=${encodeURIComponent(path)}${offset === null ? '' : `&offset=${offset}`}`;
      const r = await api(q);
      if (stopped) return;
      if (r.reset) shown = [];
      shown = shown.concat(r.lines).slice(-FOLLOW_KEEP);
      offset = r.offset;
      const atEnd = viewer.scrollTop + viewer.clientHeight >= viewer.scrollHeight - 4;
      viewer.textContent = shown.join('\n');
      if (atEnd || r.lines.length > 0) viewer.scrollTop = viewer.scrollHeight;
      fill(counter, tr('following'));
    } catch (err) {
      notify(err.message, 'danger');
      return; // a failed poll ends the follow; the switch stays for another try
    }
    timer = setTimeout(tick, FOLLOW_SECONDS * 1000);
  };
  const onVisibility = () => { if (!document.hidden) tick(); };
  document.addEventListener('visibilitychange', onVisibility);
  tick();
  return {
    stop() {
      stopped = true;
      clearTimeout(timer);
      document.removeEventListener('visibilitychange', onVisibility);
    },
  };
}

async function show(path) {
  stopFollowing();
  history.replaceState(null, '', `#path=${encodeURIComponent(path.slice(0, path.lastIndexOf('/')))}`);
  const counter = el('span', { class: 'small text-body-secondary', id: 'log-count', 'aria-live': 'polite' });
  const search = el('input', {
    type: 'search', class: 'form-control form-control-sm', id: 'log-search', maxlength: 256,
    placeholder: tr('Search in file'), 'data-translate-placeholder': 'Search in file',
    'aria-label': tr('Search in file'), 'data-translate-aria-label': 'Search in file',
  });
  const followSwitch = el('input', { type: 'checkbox', class: 'form-check-input', id: 'log-follow', role: 'switch' });
  const compressed = COMPRESSED.test(path);

  const load = async () => {
    stopFollowing();
    followSwitch.checked = false;
    if (compressed) {
      viewer.textContent = tr('This file is compressed: download it to read it.');
      fill(counter);
      return;
    }
    viewer.textContent = tr('Loading...');
    const q = search.value;
    try {
      if (q) {
        const r = await api(`/api/logs/search?path=${encodeURIComponent(path)}&q=${encodeURIComponent(q)}&limit=1000`);
        const width = String(r.total).length;
        viewer.textContent = r.matches.map((m) => `${String(m.line).padStart(width)}  ${m.text}`).join('\n');
        fill(counter, tr('{n} of {total} lines match').replace('{n}', r.matched).replace('{total}', r.total));
      } else {
        const c = await api(`/api/logs/content?path=${encodeURIComponent(path)}&lines=${linesSelect.value}`);
        const lines = Array.isArray(c.lines) ? c.lines : [];
        viewer.textContent = lines.join('\n');
        fill(counter, `${lines.length} / ${c.total}`);
      }
      viewer.scrollTop = viewer.scrollHeight;
    } catch (err) {
      viewer.textContent = '';
      notify(err.message, 'danger');
    }
  };
  linesSelect.onchange = load;
  followSwitch.onchange = () => {
    if (followSwitch.checked) {
      search.value = '';
      follower = follow(path, counter);
    } else {
      load();
    }
  };
  fill(viewerTitle,
    el('span', { class: 'mono fw-semibold me-auto text-break' }, path),
    counter,
    el('form', {
      class: 'd-flex gap-1', role: 'search',
      onsubmit: (e) => { e.preventDefault(); load(); },
    }, search, el('button', { type: 'submit', class: 'btn btn-outline-secondary btn-sm', 'aria-label': tr('Search'), 'data-translate-aria-label': 'Search', disabled: compressed },
      el('i', { class: 'bi bi-search', 'aria-hidden': 'true' }))),
    linesSelect,
    el('div', { class: 'form-check form-switch mb-0' }, followSwitch,
      el('label', { class: 'form-check-label small', for: 'log-follow', 'data-translate': 'Follow' }, tr('Follow'))),
    el('button', { type: 'button', class: 'btn btn-outline-secondary btn-sm', onclick: load },
      el('i', { class: 'bi bi-arrow-repeat me-1', 'aria-hidden': 'true' }), t('span', 'Refresh')),
    el('button', {
      type: 'button', class: 'btn btn-outline-primary btn-sm', id: 'log-download',
      onclick: (e) => downloadFile(`/api/logs/download?path=${encodeURIComponent(path)}`, path.split('/').pop(), e.currentTarget)
        .catch((err) => notify(err.message, 'danger')),
    }, el('i', { class: 'bi bi-download me-1', 'aria-hidden': 'true' }), t('span', 'Download')));
  search.disabled = compressed;
  followSwitch.disabled = compressed;
  await load();
}

let journalUnit;
let journalPriority;
let journalLines;

function journalForm() {
  journalUnit = el('input', {
    type: 'text', class: 'form-control form-control-sm', id: 'journal-unit', list: 'journal-units', maxlength: 256,
    placeholder: tr('all units'), 'data-translate-placeholder': 'all units',
  });
  const units = el('datalist', { id: 'journal-units' },
    ['taviro-web.service', 'systemd-networkd.service', 'wpa_supplicant@mlan0.service', 'hostapd@uap0.service', 'systemd-journald.service']
      .map((u) => el('option', { value: u })));
  journalPriority = el('select', { class: 'form-select form-select-sm w-auto', id: 'journal-priority' },
    el('option', { value: '' }, tr('all priorities')),
    PRIORITIES.map((p, i) => el('option', { value: p, selected: p === 'warning' }, `${i} ${p}`)));
  journalLines = el('select', { class: 'form-select form-select-sm w-auto', id: 'journal-lines' },
    [100, 500, 1000].map((n) => el('option', { value: n }, String(n))));
  return el('form', {
    class: 'd-flex align-items-end gap-2 flex-wrap mb-2', id: 'journal-form',
    onsubmit: (e) => { e.preventDefault(); loadJournal(); },
  },
  labelled('journal-unit', 'Unit', journalUnit), units,
  labelled('journal-priority', 'Priority', journalPriority),
  labelled('journal-lines', 'Entries', journalLines),
  el('button', { type: 'submit', class: 'btn btn-outline-secondary btn-sm' },
    el('i', { class: 'bi bi-arrow-repeat me-1', 'aria-hidden': 'true' }), t('span', 'Show')));
}

const PRIORITY_CLASS = ['danger', 'danger', 'danger', 'danger', 'warning', 'info', 'secondary', 'light'];

async function loadJournal() {
  const q = new URLSearchParams({ lines: journalLines.value });
  if (journalUnit.value.trim()) q.set('unit', journalUnit.value.trim());
  if (journalPriority.value) q.set('priority', journalPriority.value);
  fill(journalBody, t('span', 'Loading...'));
  let r;
  try {
    r = await api(`/api/logs/journal?${q}`);
  } catch (err) {
    fill(journalBody, el('div', { class: 'text-danger' }, err.message));
    return;
  }
  if (r.entries.length === 0) return fill(journalBody, emptyLine('No entries'));
  fill(journalBody, wideTable(['Time', 'Priority', 'Unit', 'Message'], r.entries.map((e) => el('tr', {}, [
    el('span', { class: 'text-nowrap' }, formatDateTime(e.time)),
    el('span', { class: `badge text-bg-${PRIORITY_CLASS[e.priority] || 'secondary'}` }, PRIORITIES[e.priority] || String(e.priority)),
    el('span', { class: 'mono small' }, e.unit || e.identifier),
    e.message === null ? t('span', '(too long to show here)', { class: 'text-body-secondary' }) : el('span', { class: 'mono small text-break' }, e.message),
  ].map((cell) => el('td', {}, cell)))), { id: 'journal-table' }));
}

main();
