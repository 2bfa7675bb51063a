// Dashboard cards fed by the live stream, and the pace of the cards that still have to ask.
// While the stream is open, the cards made of the system figures (processor, memory, disk, the
// statistics list and the uptime of the details card) take every `stats` event instead of asking,
// and the other cards ask in turn, one request at a time at a fixed pace, so an idle dashboard
// costs the device a few requests a minute however many cards it shows.

const pad = (n) => String(n).padStart(2, '0');

// "hh:mm:ss" of a time as the statistics card shows its "Updated" line.
function clockOf(text) {
  const at = new Date(String(text ?? ''));
  if (Number.isNaN(at.getTime())) return '';
  return `${pad(at.getHours())}:${pad(at.getMinutes())}:${pad(at.getSeconds())}`;
}

const gauge = (label, value, info) => ({ info: info ?? '', label, unit: '%', value });

// What each stream-fed card's route answers, made from the stats record (GET /api/system/stats).
const FROM_STATS = {
  '/api/widgets/system/cpu': (s) => gauge('CPU Usage', s.cpu_usage, s.cpu_info),
  '/api/widgets/system/memory': (s) => gauge('Memory Usage', s.memory_usage, s.memory_info),
  '/api/widgets/system/disk': (s) => gauge('Disk Usage', s.disk_usage, s.disk_info),
  '/api/widgets/system/stats': (s) => ({
    cpu: s.cpu_usage,
    cpu_info: s.cpu_info,
    disk: s.disk_usage,
    disk_info: s.disk_info,
    load_avg: s.load_avg,
    mem_info: s.memory_info,
    memory: s.memory_usage,
    temp: s.temperature,
    timestamp: clockOf(s.LastUpdate),
    uptime: s.uptime,
  }),
  // The details card asks once for what never changes; its uptime follows the stream.
  '/api/widgets/system/details': (s, previous) => (previous ? { ...previous, uptime: s.uptime } : undefined),
};

// Whether a card is kept current by the stream while it is open (it is still fetched once).
export function fedByStream(widget) {
  return Object.hasOwn(FROM_STATS, String(widget?.endpoint || ''));
}

// The card's data made from a stats record, or undefined when the card is not made of it (or, for
// the details card, has not been fetched yet).
export function cardFromStats(widget, stats, previous) {
  const make = FROM_STATS[String(widget?.endpoint || '')];
  if (!make || !stats || typeof stats !== 'object') return undefined;
  return make(stats, previous);
}

// The cards that ask while the stream is open, at most `perMinute` requests a minute together:
// every 60/perMinute seconds the card that has waited longest past its own refresh rate is
// refreshed (`refresh(card)`, which hands it back with wait() once done). Nothing is asked while
// the page is hidden.
export function createPacer(refresh, perMinute) {
  const waiting = new Set();
  const everyMs = Math.ceil(60000 / perMinute);
  let timer = 0;
  const tick = () => {
    timer = 0;
    if (document.hidden || waiting.size === 0) return;
    const now = Date.now();
    const overdue = (c) => now - (c.fetched || 0) - (Number(c.widget.refresh_rate) || 0) * 1000;
    let next = null;
    for (const c of waiting) if (overdue(c) >= 0 && (!next || overdue(c) > overdue(next))) next = c;
    if (next) {
      waiting.delete(next);
      refresh(next);
    }
    arm();
  };
  const arm = () => {
    if (!timer && waiting.size > 0 && !document.hidden) timer = setTimeout(tick, everyMs);
  };
  document.addEventListener('visibilitychange', arm);
  return {
    wait(card) {
      waiting.add(card);
      arm();
    },
    drop(card) {
      waiting.delete(card);
    },
  };
}
