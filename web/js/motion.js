// The page's movement: springs from Motion and the avatar from lottie-web.
// Both libraries are optional; without them, or when the person asked for
// reduced motion, everything simply appears.
import { S } from './state.js';
import { $ } from './dom.js';

export const reduced = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : { matches: false };
const motion = () => (!reduced.matches && window.Motion && typeof window.Motion.animate === 'function') ? window.Motion : null;
const SPRING = { type: 'spring', stiffness: 420, damping: 34, mass: 0.8 };
const SOFT = { type: 'spring', stiffness: 260, damping: 30 };

export function rise(target, opts) {
  const M = motion();
  if (!M || !target || S.bulk) return;
  try {
    // The inline transform is dropped afterwards so style sheet ones
    // (the sliding panels) keep working.
    M.animate(target, { opacity: [0, 1], y: [10, 0] }, Object.assign({}, SPRING, opts || {}))
      .then(() => { target.style.transform = ''; }, () => {});
  } catch { /* cosmetic */ }
}

export function entrance() {
  const M = motion();
  if (!M) return;
  try {
    // The panels only fade: they slide by their own transform when narrow.
    const parts = [$('side'), ...document.querySelectorAll('#hero > *'), $('live')];
    parts.forEach((p, i) => {
      const panel = p.id === 'side' || p.id === 'live';
      M.animate(p, panel ? { opacity: [0, 1] } : { opacity: [0, 1], y: [14, 0] }, Object.assign({}, SOFT, { delay: i * 0.045 }))
        .then(() => { if (!panel) p.style.transform = ''; }, () => {});
    });
  } catch { /* cosmetic */ }
}

export function pressFeedback() {
  const press = (e) => {
    const b = e.target.closest && e.target.closest('button');
    const M = motion();
    if (!b || b.disabled || !M) return;
    try { M.animate(b, { scale: 0.96 }, { duration: 0.08 }); } catch { /* cosmetic */ }
  };
  const release = (e) => {
    const b = e.type === 'pointerleave' ? (e.target.tagName === 'BUTTON' ? e.target : null)
      : e.target.closest && e.target.closest('button');
    const M = motion();
    if (!b || !M) return;
    try { M.animate(b, { scale: 1 }, { duration: 0.08 }); } catch { /* cosmetic */ }
  };
  document.addEventListener('pointerdown', press);
  document.addEventListener('pointerup', release);
  document.addEventListener('pointercancel', release);
  document.addEventListener('pointerleave', release, true);
}

// Grows or shrinks a box to its new height on the soft spring.
export function resize(box, change) {
  const M = motion();
  if (!M) { change(); return; }
  const from = box.offsetHeight;
  change();
  const to = box.offsetHeight;
  if (from === to) return;
  // The box always ends at its natural height, whether or not the
  // animation reports its end.
  const settle = () => { box.style.height = ''; };
  try {
    M.animate(box, { height: [from + 'px', to + 'px'] }, SOFT).then(settle, settle);
  } catch { settle(); }
  setTimeout(settle, 900);
}

// ---------------------------------------------------------------- avatar

const SEGMENTS = { idle: [0, 120], thinking: [120, 180], done: [180, 225] };
const avatar = { players: [], state: 'idle' };

// Mounts the animation in the empty state and the live panel; the slots
// stay empty without lottie-web or the animation.
export async function loadAvatar() {
  if (!window.lottie) return;
  let data;
  try {
    const res = await fetch('/avatar.lottie.json');
    if (!res.ok) return;
    data = await res.json();
  } catch { return; }
  try { window.lottie.setQuality('low'); } catch { /* optional */ }
  for (const slot of [$('hero-avatar'), $('live-avatar')]) {
    try {
      const anim = window.lottie.loadAnimation({
        container: slot, renderer: 'svg', loop: true, autoplay: false,
        animationData: JSON.parse(JSON.stringify(data)),
        rendererSettings: { preserveAspectRatio: 'xMidYMid meet' },
      });
      const player = { anim, slot, visible: true, playing: null };
      avatar.players.push(player);
      if ('IntersectionObserver' in window) {
        new IntersectionObserver((entries) => {
          for (const e of entries) player.visible = e.intersectionRatio >= 0.05;
          syncPlayer(player);
        }, { threshold: [0, 0.05, 0.5] }).observe(slot);
      }
      syncPlayer(player, true);
    } catch { slot.textContent = ''; }
  }
  document.addEventListener('visibilitychange', () => avatar.players.forEach((p) => syncPlayer(p)));
}

// Plays the avatar's segment while it can be seen, and pauses it otherwise.
function syncPlayer(p, restart) {
  const shown = p.visible && !document.hidden && p.slot.offsetParent !== null;
  if (!shown) { p.anim.pause(); p.playing = null; return; }
  if (!restart && p.playing === avatar.state) return;
  p.playing = avatar.state;
  p.anim.loop = avatar.state !== 'done';
  p.anim.playSegments(SEGMENTS[avatar.state], true);
  if (reduced.matches) p.anim.pause();
}

// "idle", "thinking" or "done".
export function setAvatar(state) {
  if (avatar.state === state) { avatar.players.forEach((p) => syncPlayer(p)); return; }
  avatar.state = state;
  avatar.players.forEach((p) => syncPlayer(p, true));
}
