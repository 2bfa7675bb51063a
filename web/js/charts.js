// Small line charts: the lines drawn as SVG over a time axis of a fixed span ending at the newest
// point (a missing value breaks the line) with a light grid, and around them, as text, the value
// scale at the left, time marks below, and the values at the moment under the pointer (or, from
// the keyboard, at the moment chosen with the arrow keys).

import { formatTime } from './format.js';
import { translate } from './i18n.js';

const SVG = 'http://www.w3.org/2000/svg';
const WIDTH = 600;
const HEIGHT = 120;

function svg(tag, attrs = {}) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  return node;
}

// The runs of consecutive points that have a value, each a list of [x, y].
function runs(times, values, x, y) {
  const out = [];
  let run = [];
  for (let i = 0; i < times.length; i++) {
    const v = values[i];
    if (v === null || v === undefined || !Number.isFinite(Number(v))) {
      if (run.length) out.push(run);
      run = [];
      continue;
    }
    run.push([x(times[i]), y(Number(v))]);
  }
  if (run.length) out.push(run);
  return out;
}

// A scale bound for byte rates in the unit a person reads them in: the smallest 1, 2 or 5 times a
// power of ten of KiB, MiB or GiB at or above `v` (so 10 MiB/s, never 9.5 MiB/s).
export function niceBytes(v) {
  if (!(v > 0)) return 1024;
  let unit = 1;
  while (v / unit >= 1000 && unit < 1024 ** 4) unit *= 1024;
  return niceMax(v / unit) * unit;
}

// The smallest "nice" bound (1, 2 or 5 times a power of ten) at or above `v`.
export function niceMax(v) {
  if (!(v > 0)) return 1;
  const p = 10 ** Math.floor(Math.log10(v));
  for (const m of [1, 2, 5, 10]) if (m * p >= v) return m * p;
  return 10 * p;
}

// Time marks every `step` seconds at round clock times inside [start, end].
function timeMarks(start, end, step) {
  const marks = [];
  for (let t = Math.ceil(start / step) * step; t <= end; t += step) marks.push(t);
  return marks;
}

function clock(t, seconds = false) {
  return formatTime(t, { seconds });
}

// The index of the time nearest `t` (times ascending).
function nearest(times, t) {
  let lo = 0;
  let hi = times.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (times[mid] < t) lo = mid + 1;
    else hi = mid;
  }
  return lo > 0 && Math.abs(times[lo - 1] - t) <= Math.abs(times[lo] - t) ? lo - 1 : lo;
}

function div(className, text) {
  const node = document.createElement('div');
  node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// A chart of `series` ([{ values, className, label }]) over `times` (seconds since the epoch),
// covering `span` seconds up to the newest time. `max` fixes the top of the scale (else the largest
// value rounded up by `nice`). `format` writes a value with its unit; `label` is the chart's
// accessible name. Returns { node, max }.
export function lineChart(times, series, { span = 3600, max, label = '', format = String, nice = niceMax } = {}) {
  const end = times.length ? times[times.length - 1] : 0;
  const start = end - span;
  let top = max;
  if (top === undefined) {
    let largest = 0;
    for (const s of series) for (const v of s.values) if (v !== null && Number(v) > largest) largest = Number(v);
    top = nice(largest);
  }
  const x = (t) => ((t - start) / span) * WIDTH;
  const y = (v) => HEIGHT - (Math.min(v, top) / top) * (HEIGHT - 2) - 1;

  const root = svg('svg', {
    viewBox: `0 0 ${WIDTH} ${HEIGHT}`, preserveAspectRatio: 'none', class: 'line-chart',
    role: 'img', 'aria-label': label,
  });
  for (const f of [0.25, 0.5, 0.75]) {
    root.appendChild(svg('line', { x1: 0, x2: WIDTH, y1: HEIGHT * f, y2: HEIGHT * f, class: 'chart-grid' }));
  }
  const marks = timeMarks(start, end, 600);
  for (const t of marks) root.appendChild(svg('line', { x1: x(t), x2: x(t), y1: 0, y2: HEIGHT, class: 'chart-grid' }));
  for (const s of series) {
    const cls = `chart-line ${s.className || ''}`.trim();
    for (const run of runs(times, s.values, x, y)) {
      // A lone point (a line broken on both sides) is a dot.
      root.appendChild(run.length === 1
        ? svg('circle', { cx: run[0][0].toFixed(1), cy: run[0][1].toFixed(1), r: 2, class: `${cls} chart-dot` })
        : svg('polyline', { points: run.map(([px, py]) => `${px.toFixed(1)},${py.toFixed(1)}`).join(' '), class: cls }));
    }
  }
  const cursor = svg('line', { x1: 0, x2: 0, y1: 0, y2: HEIGHT, class: 'chart-cursor', visibility: 'hidden' });
  root.appendChild(cursor);

  // The value scale (top, middle, zero) beside the drawing, and the time marks below it.
  const scale = div('chart-scale');
  for (const f of [1, 0.5, 0]) scale.appendChild(div('chart-scale-mark', format(top * f)));
  const axis = div('chart-time-axis');
  // Marks too near the ends would run out of the drawing.
  for (const t of marks.filter((m) => m - start > span * 0.05 && end - m > span * 0.05)) {
    const mark = div('chart-time-mark', clock(t));
    mark.style.left = `${((t - start) / span) * 100}%`;
    axis.appendChild(mark);
  }
  const tip = div('chart-tip');
  tip.hidden = true;
  // Read out as the values change under the keyboard.
  tip.setAttribute('aria-live', 'polite');
  const plot = div('chart-plot');
  plot.append(root, tip);
  // Focusable: the arrow keys go from moment to moment. The moment shown is kept in data-at, so a
  // chart drawn afresh can go on from it.
  plot.tabIndex = 0;
  plot.setAttribute('role', 'group');
  plot.setAttribute('aria-label', `${label}. ${translate('Arrow keys show the values at each moment.')}`);

  // The values at the i-th time.
  const showIndex = (i) => {
    if (!times.length) return;
    const at = times[i];
    plot.dataset.at = String(at);
    cursor.setAttribute('x1', x(at));
    cursor.setAttribute('x2', x(at));
    cursor.setAttribute('visibility', 'visible');
    tip.replaceChildren(div('chart-tip-time', clock(at, true)),
      ...series.map((s) => div(`chart-tip-value ${s.className || ''}`.trim(), `${s.label ?? ''} ${format(s.values[i] ?? null)}`.trim())));
    tip.hidden = false;
    const left = ((at - start) / span) * 100;
    tip.style.left = left > 60 ? '' : `calc(${left}% + 8px)`;
    tip.style.right = left > 60 ? `calc(${100 - left}% + 8px)` : '';
  };
  const hide = () => {
    tip.hidden = true;
    cursor.setAttribute('visibility', 'hidden');
  };
  const shownIndex = () => (plot.dataset.at ? nearest(times, Number(plot.dataset.at)) : times.length - 1);
  plot.addEventListener('pointermove', (e) => {
    const box = plot.getBoundingClientRect();
    const f = Math.max(0, Math.min(1, (e.clientX - box.left) / (box.width || 1)));
    if (times.length) showIndex(nearest(times, start + f * span));
  });
  plot.addEventListener('pointerleave', () => {
    if (document.activeElement !== plot) hide();
  });
  plot.addEventListener('focus', () => showIndex(shownIndex()));
  plot.addEventListener('blur', hide);
  // A step is one point; Page Up and Down go a minute's worth of points (at least one).
  plot.addEventListener('keydown', (e) => {
    if (!times.length) return;
    const page = Math.max(1, Math.round(60 / Math.max(1, (end - times[0]) / Math.max(1, times.length - 1))));
    const steps = { ArrowLeft: -1, ArrowDown: -1, ArrowRight: 1, ArrowUp: 1, PageDown: -page, PageUp: page };
    let i;
    if (e.key === 'Home') i = 0;
    else if (e.key === 'End') i = times.length - 1;
    else if (e.key in steps) i = Math.max(0, Math.min(times.length - 1, shownIndex() + steps[e.key]));
    else if (e.key === 'Escape') return hide();
    else return;
    e.preventDefault();
    showIndex(i);
  });

  const frame = div('chart-frame');
  const body = div('chart-body');
  body.append(plot, axis);
  frame.append(scale, body);
  return { node: frame, svg: root, max: top };
}
