// Plain formats of numbers, times, addresses and texts. Nothing here touches
// the page, so each one can be checked on its own (tests/ui/web/).

export function money(usd) {
  const n = Number(usd) || 0;
  if (n === 0) return '$0.00';
  if (Math.abs(n) < 0.01) return '$' + n.toFixed(4);
  return '$' + n.toFixed(2);
}

export function duration(ms) {
  const total = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  const h = Math.floor(total / 3600), m = Math.floor((total % 3600) / 60), s = total % 60;
  if (h > 0) return h + 'h ' + String(m).padStart(2, '0') + 'm';
  if (m > 0) return m + 'm';
  return s + 's';
}

// The local hour and minute, with the short date in front when `at` is not
// on the same day as `now`.
export function clock(at, now = new Date()) {
  const d = new Date(at);
  if (isNaN(d)) return '';
  const time = d.toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' });
  if (d.toDateString() === now.toDateString()) return time;
  return d.toLocaleDateString([], { month: 'short', day: 'numeric' }) + ' ' + time;
}

export const isWeb = (u) => typeof u === 'string' && /^https?:\/\//i.test(u.trim());

// An address as the page shows it: its host, port included. Anything that
// is not an address comes back as it is.
export function host(u) {
  try { return new URL(u).host; } catch { return u; }
}

// Every address in a text shown by its host, white space made single.
export function tidy(text) {
  return String(text || '')
    .replace(/https?:\/\/[^\s"'<>)]+/gi, (u) => host(u))
    .replace(/\s+/g, ' ')
    .trim();
}

// The first `max` characters (code points, never half of one), and `mark`
// when there were more.
export function clip(text, max, mark = '…') {
  const chars = Array.from(String(text || ''));
  return chars.length > max ? chars.slice(0, max).join('') + mark : chars.join('');
}

// A detail in curly quotes, cut to 46 characters when longer than 48.
export function quoted(detail) {
  if (!detail) return '';
  const chars = Array.from(detail);
  const cut = chars.length > 48 ? chars.slice(0, 46).join('') + '…' : detail;
  return '“' + cut + '”';
}

export function ordinal(n) {
  if (n === 2) return '2nd';
  if (n === 3) return '3rd';
  return n + 'th';
}

export const plural = (n, one, many) => n + ' ' + (n === 1 ? one : many);

// A table cell: text as it is, anything else as JSON.
export function cellText(v) {
  if (v === null || v === undefined) return '';
  return typeof v === 'string' ? v : JSON.stringify(v);
}

// A command line split at white space, double-quoted parts kept whole.
export function splitCommand(line) {
  const out = [];
  const re = /"([^"]*)"|(\S+)/g;
  let m;
  while ((m = re.exec(line))) out.push(m[1] !== undefined ? m[1] : m[2]);
  return out;
}
