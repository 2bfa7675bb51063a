// Figures, sizes and times as a person reads them, in the page's language and the browser's locale:
// every page writes its dates, times and sizes through here.

import { currentLanguage, translate } from './i18n.js';

// The browser's own locale where it is of the page's language ("en-GB" for an English page in a
// British browser: dates and times as there), else the page's language itself.
export function locale() {
  const language = currentLanguage();
  const wanted = navigator.languages?.length ? navigator.languages : [navigator.language];
  return wanted.find((l) => typeof l === 'string' && l.toLowerCase().split('-')[0] === language) || language;
}

// A percentage with at most one decimal (the disk figure comes unrounded).
export function formatPercent(v) {
  const n = Number(v) || 0;
  return new Intl.NumberFormat(locale(), { maximumFractionDigits: Number.isInteger(n) ? 0 : 1, minimumFractionDigits: Number.isInteger(n) ? 0 : 1, useGrouping: false }).format(n);
}

// Byte counts as a person reads them (one home: formatSize).
export function formatBytes(n) {
  return formatSize(n);
}

// A moment as a Date: an RFC 3339 text, seconds since the epoch, or the device's own
// "YYYY-MM-DDThh:mm:ss" (UTC, without a zone); null when it is none of these.
export function parseTime(value) {
  if (value instanceof Date) return value;
  if (typeof value === 'number') return new Date(value * 1000);
  if (typeof value !== 'string' || value === '') return null;
  const text = /^\d{4}-\d\d-\d\d[T ]\d\d:\d\d(:\d\d)?$/.test(value) ? `${value.replace(' ', 'T')}Z` : value;
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? null : d;
}

// Every date and time of the pages in one form: the language's medium date and time, in the
// browser's time zone (or in UTC where the page says so). A text that is no time is shown as it came.
export function formatDateTime(value, { utc = false } = {}) {
  const d = parseTime(value);
  if (!d) return value === null || value === undefined ? '' : String(value);
  return new Intl.DateTimeFormat(locale(), {
    dateStyle: 'medium', timeStyle: 'medium', ...(utc ? { timeZone: 'UTC' } : {}),
  }).format(d);
}

// A byte count in binary units with the language's decimal mark and the digits that matter: a
// decimal below 10 ("9,5 MiB"), none from 10 ("173 GiB"), whole bytes.
export function formatSize(n) {
  let v = Number(n) || 0;
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (Math.abs(v) >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  // A value that rounds up to 1024 reads as 1 of the next unit ("1 MiB", not "1.024 KiB").
  if (i < units.length - 1 && Math.round(Math.abs(v)) >= 1024) {
    v /= 1024;
    i++;
  }
  const digits = i === 0 || Math.abs(v) >= 9.95 ? 0 : 1;
  return `${new Intl.NumberFormat(locale(), { maximumFractionDigits: digits }).format(v)} ${units[i]}`;
}

// The device's disk figure "used/total MB" (mebibytes) as "173 GiB of 252 GiB"; another text as
// it came.
export function formatDisk(text) {
  const m = /^(\d+(?:\.\d+)?)\/(\d+(?:\.\d+)?) MB$/.exec(String(text ?? '').trim());
  if (!m) return translate(String(text ?? ''));
  const mib = 1024 * 1024;
  return translate('{used} of {total}').replace('{used}', formatSize(Number(m[1]) * mib)).replace('{total}', formatSize(Number(m[2]) * mib));
}

// The device's memory figure "23.5 GB RAM" (gibibytes, one decimal) as "24 GiB RAM"; another text
// ("Unknown RAM") in the page's language.
export function formatMemory(text) {
  const m = /^(\d+(?:\.\d+)?) GB RAM$/.exec(String(text ?? '').trim());
  if (!m) return translate(String(text ?? ''));
  return `${formatSize(Number(m[1]) * 1024 ** 3)} RAM`;
}

// The processor line "Model (4 cores)" with the count in the page's language.
export function formatProcessor(text) {
  const m = /^(.*) \((\d+) cores?\)$/.exec(String(text ?? ''));
  if (!m) return translate(String(text ?? ''));
  return `${m[1]} (${translate('{n} cores').replace('{n}', m[2])})`;
}

// A time of day alone, in the same form as the time in formatDateTime (with seconds or without).
export function formatTime(value, { seconds = true } = {}) {
  const d = parseTime(value);
  if (!d) return '';
  return new Intl.DateTimeFormat(locale(), { timeStyle: seconds ? 'medium' : 'short' }).format(d);
}

// The device's own clock time "hh:mm:ss" (its local time, without a date) in the form of the
// times of formatDateTime; another text as it came.
export function formatClock(text) {
  const m = /^(\d\d):(\d\d):(\d\d)$/.exec(String(text ?? ''));
  if (!m) return formatDateTime(text);
  const d = new Date(2000, 0, 1, Number(m[1]), Number(m[2]), Number(m[3]));
  return new Intl.DateTimeFormat(locale(), { timeStyle: 'medium' }).format(d);
}
