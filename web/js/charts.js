// Small line charts drawn as SVG: a time axis of a fixed span ending at the newest point, one
// polyline per series (a missing value breaks the line), and a light grid. No labels inside the
// drawing: the page puts the title, the scale and the current values beside it as text.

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

// The smallest "nice" bound (1, 2 or 5 times a power of ten) at or above `v`.
export function niceMax(v) {
  if (!(v > 0)) return 1;
  const p = 10 ** Math.floor(Math.log10(v));
  for (const m of [1, 2, 5, 10]) if (m * p >= v) return m * p;
  return 10 * p;
}

// A chart of `series` ([{ values, className }]) over `times` (seconds since the epoch), covering
// `span` seconds up to the newest time. `max` fixes the top of the scale (else the largest value,
// rounded up). `label` is the chart's accessible name. Returns { node, max }.
export function lineChart(times, series, { span = 3600, max, label = '' } = {}) {
  const end = times.length ? times[times.length - 1] : 0;
  const start = end - span;
  let top = max;
  if (top === undefined) {
    let largest = 0;
    for (const s of series) for (const v of s.values) if (v !== null && Number(v) > largest) largest = Number(v);
    top = niceMax(largest);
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
  for (const s of series) {
    const cls = `chart-line ${s.className || ''}`.trim();
    for (const run of runs(times, s.values, x, y)) {
      // A lone point (a line broken on both sides) is a dot.
      root.appendChild(run.length === 1
        ? svg('circle', { cx: run[0][0].toFixed(1), cy: run[0][1].toFixed(1), r: 2, class: `${cls} chart-dot` })
        : svg('polyline', { points: run.map(([px, py]) => `${px.toFixed(1)},${py.toFixed(1)}`).join(' '), class: cls }));
    }
  }
  return { node: root, max: top };
}
