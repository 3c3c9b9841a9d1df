// Making the page's elements. Texts always go in as text; the only markup
// is our own icons.
import { isWeb } from './format.js';

export const $ = (id) => document.getElementById(id);

export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

const ICONS = {
  window: '<rect x="2" y="3" width="12" height="10" rx="1.5"/><path d="M2 6h12"/>',
  pointer: '<path d="M4 2.5l8 5.2-3.6.8L10.6 13l-1.7.8-2.2-4.5L4 11.6z" stroke-linejoin="round"/>',
  keyboard: '<rect x="1.5" y="4" width="13" height="8" rx="1.5"/><path d="M4 7h1M7 7h2M11 7h1M5 9.5h6"/>',
  lines: '<path d="M3 4.5h10M3 8h10M3 11.5h6"/>',
  arrow: '<path d="M8 2.5v11M4.5 10l3.5 3.5 3.5-3.5"/>',
  globe: '<circle cx="8" cy="8" r="5.8"/><path d="M2.2 8h11.6M8 2.2c1.8 2 1.8 9.6 0 11.6M8 2.2c-1.8 2-1.8 9.6 0 11.6"/>',
  check: '<path d="M3 8.5l3.2 3L13 4.5" stroke-linecap="round" stroke-linejoin="round"/>',
  memory: '<path d="M8 2.2a4.2 4.2 0 0 0-2.4 7.6V12h4.8V9.8A4.2 4.2 0 0 0 8 2.2zM6 14h4"/>',
  alert: '<path d="M8 2.2l6 10.8H2z" stroke-linejoin="round"/><path d="M8 6.5v3M8 11.2v.3"/>',
  file: '<path d="M4 1.8h5l3 3v9.4H4z M9 1.8v3h3" stroke-linejoin="round"/>',
  close: '<path d="M4 4l8 8M12 4l-8 8" stroke-linecap="round"/>',
};

export function icon(name, size) {
  const span = el('span', 'icon');
  span.setAttribute('aria-hidden', 'true');
  const px = size || 16;
  span.innerHTML = '<svg viewBox="0 0 16 16" width="' + px + '" height="' + px +
    '" fill="none" stroke="currentColor" stroke-width="1.4">' + (ICONS[name] || ICONS.pointer) + '</svg>';
  return span;
}

// Only web addresses become links, in a new window with no way back.
export function link(url, text) {
  if (!isWeb(url)) return el('span', 'not-link', text || url);
  const a = el('a', null, text || url);
  a.href = url.trim();
  a.target = '_blank';
  a.rel = 'noopener noreferrer';
  return a;
}

export function button(text, cls, onClick) {
  const b = el('button', cls, text);
  b.type = 'button';
  if (onClick) b.addEventListener('click', onClick);
  return b;
}

export function removeButton(label, onClick) {
  const b = button('', 'icon-button remove', onClick);
  b.setAttribute('aria-label', label);
  b.title = label;
  b.append(icon('close', 14));
  return b;
}

export function stillAvatar(cls) {
  const img = el('img', cls || 'still-avatar');
  img.src = '/avatar.svg';
  img.alt = '';
  img.width = 28;
  img.height = 28;
  return img;
}

// ---------------------------------------------------------------- the side panels on narrow screens

export function closeOverlays() {
  const app = $('app');
  app.classList.remove('side-open', 'live-open');
  $('scrim').hidden = true;
  $('toggle-side').setAttribute('aria-expanded', 'false');
  $('toggle-live').setAttribute('aria-expanded', 'false');
}

export function toggleSessions() {
  const app = $('app');
  const open = !app.classList.contains('side-open');
  closeOverlays();
  if (open) {
    app.classList.add('side-open');
    $('scrim').hidden = false;
    $('toggle-side').setAttribute('aria-expanded', 'true');
    const first = $('list').querySelector('button') || $('new-session');
    first.focus();
  }
}

export function toggleLive() {
  const app = $('app');
  const open = !app.classList.contains('live-open');
  closeOverlays();
  if (open) {
    app.classList.add('live-open');
    $('scrim').hidden = false;
    $('toggle-live').setAttribute('aria-expanded', 'true');
  }
}
