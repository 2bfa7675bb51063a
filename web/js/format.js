// Figures, sizes and times as a person reads them, in the page's language.

import { currentLanguage } from './i18n.js';

// A percentage with at most one decimal (the disk figure comes unrounded).
export function formatPercent(v) {
  const n = Number(v) || 0;
  return Number.isInteger(n) ? String(n) : n.toFixed(1);
}

// Byte counts as a person reads them.
export function formatBytes(n) {
  const value = Number(n) || 0;
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let v = value;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${i === 0 ? v : v.toFixed(1)} ${units[i]}`;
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
  return new Intl.DateTimeFormat(currentLanguage(), {
    dateStyle: 'medium', timeStyle: 'medium', ...(utc ? { timeZone: 'UTC' } : {}),
  }).format(d);
}
