// Numbers and names as the page shows them. Pure functions: no DOM, no
// network, so they are tested on their own.

export const KB = 1024;
export const MB = 1024 * 1024;
const GB = 1024 * 1024 * 1024;

// 1 KB is 1024 bytes, as in zem-cli; one decimal above bytes.
export function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < KB) return `${n} B`;
  if (n < MB) return `${(n / KB).toFixed(1)} KB`;
  if (n < GB) return `${(n / MB).toFixed(1)} MB`;
  return `${(n / GB).toFixed(1)} GB`;
}

// "1,234,567"
export function formatCount(n) {
  return String(Math.trunc(Number(n) || 0)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

// "1 image", "1,200 images".
export const plural = (n, one, many = `${one}s`) => `${formatCount(n)} ${n === 1 ? one : many}`;

// The change in size as a percentage of the original: negative for a saving.
export function savingPercent(original, compressed) {
  if (!(original > 0)) return 0;
  return ((compressed - original) / original) * 100;
}

function signed(text) {
  // No "-0": a saving that rounds to nothing reads as 0.
  return /^-0(\.0)?$/.test(text) ? text.slice(1) : text;
}

// "-54 %" on a tile; `decimals` 1 for totals ("-60.6 %").
export function formatPercent(p, decimals = 0) {
  return `${signed(p.toFixed(decimals))} %`;
}

// The longest middle cut of `name` (as cutMiddle makes it) whose width, by
// `measure(text)` in pixels, is at most `width`: names of wide letters get
// fewer characters than names of narrow ones.
export function fitMiddle(name, width, measure) {
  if (measure(name) <= width) return name;
  let lo = 1; // a cut of this many characters fits, or nothing shorter does
  let hi = Array.from(name).length - 1;
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (measure(cutMiddle(name, mid)) <= width) lo = mid;
    else hi = mid - 1;
  }
  return cutMiddle(name, lo);
}

// "2560×1600 → 931×582" when a result's pixels differ from the original's,
// else "" (also while either is unknown, 0).
export function resizedText(width, height, resultWidth, resultHeight) {
  if (!width || !height || !resultWidth || !resultHeight) return '';
  if (width === resultWidth && height === resultHeight) return '';
  return `${width}×${height} → ${resultWidth}×${resultHeight}`;
}

// "look 0.92": how far a result compressed to a look is from its original
// (butteraugli's distance), two decimals; "" for a result made at the fixed
// settings (0).
export function lookText(distance) {
  return distance > 0 ? `look ${distance.toFixed(2)}` : '';
}

export const LOOK_TITLE = 'How far the result looks from its original (butteraugli distance: the lower, the closer)';

// The file name of a path ("/a/b/IMG_1.jpg" -> "IMG_1.jpg").
export function baseName(path) {
  const trimmed = path.replace(/\/+$/, '');
  const i = trimmed.lastIndexOf('/');
  return i < 0 ? trimmed : trimmed.slice(i + 1);
}

// Cuts a long name in the middle so that its end and extension stay:
// "IMG_20240101_120000_0412.jpg" -> "IMG_20…0412.jpg".
export function cutMiddle(name, max) {
  const chars = Array.from(name);
  if (chars.length <= max) return name;
  const dot = name.lastIndexOf('.');
  const ext = dot > 0 ? Array.from(name.slice(dot)) : [];
  let tail = Math.max(Math.ceil((max - 1) / 2), Math.min(ext.length + 4, max - 2));
  tail = Math.min(tail, max - 2);
  const head = max - 1 - tail;
  return chars.slice(0, head).join('') + '…' + chars.slice(chars.length - tail).join('');
}
