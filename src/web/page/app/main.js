// The page: adds folders, shows the gallery, sets the options, compresses,
// stops, compares, restores and removes, and keeps itself in step with the
// service across a restart of the service.
import * as api from './api.js';
import { Compare } from './compare.js';
import { ask, closeOnOutsideClick } from './dialogs.js';
import { Gallery } from './gallery.js';
import { RpcError, UNAVAILABLE } from './grpcweb.js';
import { Library, Run, clickSelect } from './library.js';
import { FORMAT_NAMES, checkOptions } from './options.js';
import { FolderPicker } from './picker.js';
import { outputGroups, parentDir, rootOf, someNames } from './plan.js';
import { EventStatus, PathKind, RestoreKind } from './proto.js';
import { formatCount, formatPercent, formatSize } from './text.js';

const $ = (id) => document.getElementById(id);
const NOT_REACHABLE = 'Service not reachable, retrying…';
// Paths per Include when the page includes its library again.
const REINCLUDE_CHUNK = 2000;
// Without a tick for this long the service counts as gone.
const TICK_SILENCE_MS = 8000;
const RECENT_MAX = 8;
// Folders added, remembered so that a reloaded page still knows where each
// image was added from (for the folder structure under an output folder).
const ROOTS_MAX = 200;

const lib = new Library();
const run = new Run();
let selection = { selected: new Set(), anchor: null };
let sort = 'name';
let desc = false;
let filter = '';
// Image URLs carry the page's load and the connection they were made in: the
// ids of a restarted service name other images, and a browser cache must
// not answer for them.
const pageToken = Date.now().toString(36);
let generation = 0;

const conn = {
  up: false,
  syncing: false,
  lastTick: 0,
  tick: null, // AbortController of the heartbeat
  progress: null, // {abort, ended} of the progress subscription
};

const tabId = Math.random().toString(36).slice(2);
const channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel('zem') : null;

// ---- small helpers ----

function store(name, value) {
  try {
    localStorage.setItem(name, JSON.stringify(value));
  } catch (_) {
    // Storage may be full or refused; the page works without it.
  }
}

function load(name, fallback) {
  try {
    const v = localStorage.getItem(name);
    return v === null ? fallback : JSON.parse(v);
  } catch (_) {
    return fallback;
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const plural = (n, one, many = `${one}s`) => `${formatCount(n)} ${n === 1 ? one : many}`;

function imageUrl(rec, type) {
  if (rec.id === null) return null;
  let q = `g=${pageToken}.${generation}`;
  if (type === 'compressed') q += `.${rec.compressedSize}`;
  return `/image/${rec.id}/${type}?${q}`;
}

function setStatus(text, kind = '') {
  const s = $('status');
  s.textContent = text;
  s.dataset.kind = kind;
}

function showMessages(el, list) {
  el.replaceChildren(
    ...list.map(({ text, kind }) => {
      const p = document.createElement('p');
      p.className = `msg ${kind || ''}`;
      p.textContent = text;
      return p;
    }),
  );
}

function unavailable(e) {
  return e instanceof RpcError && e.code === UNAVAILABLE;
}

// Runs an action from a button or key; a failure is shown, never thrown.
function action(fn) {
  return async (...args) => {
    try {
      await fn(...args);
    } catch (e) {
      if (unavailable(e)) {
        lost();
      } else {
        setStatus(`Error: ${e.message || e}`, 'error');
      }
    }
  };
}

function requireService() {
  if (conn.up) return true;
  setStatus(NOT_REACHABLE, 'error');
  return false;
}

// ---- the view ----

let redrawQueued = false;
function refresh() {
  if (redrawQueued) return;
  redrawQueued = true;
  requestAnimationFrame(() => {
    redrawQueued = false;
    redraw();
  });
}

function currentView() {
  return lib.view(sort, desc, filter);
}

function redraw() {
  const view = currentView();
  gallery.setItems(view);
  for (const key of selection.selected) if (!lib.get(key)) selection.selected.delete(key);
  gallery.setSelection(selection.selected);
  $('empty').hidden = lib.size > 0;
  $('count').textContent =
    view.length === lib.size ? plural(lib.size, 'image') : `${formatCount(view.length)} of ${plural(lib.size, 'image')} shown`;
  const bar = $('progress');
  bar.setAttribute('aria-valuemax', String(run.total));
  bar.setAttribute('aria-valuenow', String(run.finished));
  bar.firstElementChild.style.width = run.total ? `${(run.finished / run.total) * 100}%` : '0';
  bar.dataset.active = run.active ? 'yes' : 'no';
  $('progress-text').textContent = run.total ? `${formatCount(run.finished)} / ${formatCount(run.total)}` : '';
  const t = lib.totals();
  $('totals').textContent = t.count
    ? `${plural(t.count, 'image')} compressed: ${formatSize(t.before)} → ${formatSize(t.after)} (${formatPercent(t.percent, 1)})`
    : '';
  // Shown only while there is something to stop.
  $('stop').hidden = !run.active;
  const failed = lib.failureCount();
  $('failed-view').hidden = failed === 0;
  $('failed-view').textContent = `Failed (${formatCount(failed)})`;
  const n = shownSelected(view);
  const all = view.length > 0 && n === view.length;
  $('select-all').textContent = all ? 'Select none' : 'Select all';
  $('scope').textContent = n
    ? `Compress, Restore and Remove act on the ${plural(n, 'selected image')}.`
    : `Nothing selected: Compress acts on all ${plural(view.length, 'image')} shown; Restore and Remove act on a selection.`;
}

// How many of the images shown are selected; kept while neither the view
// nor the selection changes (both are replaced, never changed in place).
let shownCount = { view: null, selected: null, n: 0 };
function shownSelected(view) {
  if (shownCount.view === view && shownCount.selected === selection.selected) return shownCount.n;
  let n = 0;
  if (selection.selected.size) for (const r of view) if (selection.selected.has(r.key)) n++;
  shownCount = { view, selected: selection.selected, n };
  return n;
}

const gallery = new Gallery($('grid'), {
  thumbUrl: (rec) => imageUrl(rec, 'thumbnail'),
  describe: api.describe,
  onSelect: (key, mods) => {
    selection = clickSelect(selection, currentView().map((r) => r.key), key, mods);
    refresh();
  },
  onAnchor: (key) => {
    selection = { selected: selection.selected, anchor: key };
  },
  onOpen: (key) => openCompare(key),
  onSelectAll: () => selectAll(),
  onClear: () => {
    selection = { selected: new Set(), anchor: null };
    refresh();
  },
  onDelete: action(() => removeSelected()),
});

function selectAll() {
  selection = { selected: new Set(currentView().map((r) => r.key)), anchor: selection.anchor };
  refresh();
}

// The toolbar's button: Select none once everything shown is selected.
function toggleAll() {
  const view = currentView();
  if (view.length > 0 && shownSelected(view) === view.length) {
    selection = { selected: new Set(), anchor: null };
    refresh();
  } else {
    selectAll();
  }
}

// The records a command acts on: the selection, or with `allIfNone` every
// image shown.
function targets(allIfNone) {
  const view = currentView();
  if (shownSelected(view)) return view.filter((r) => selection.selected.has(r.key));
  return allIfNone ? view : [];
}

// ---- compare ----

const compare = new Compare({
  urls: (rec) => ({ original: imageUrl(rec, 'original'), compressed: rec.compressed ? imageUrl(rec, 'compressed') : null }),
  record: (key) => lib.get(key),
  step: (key, delta) => {
    const view = currentView();
    const i = view.findIndex((r) => r.key === key);
    return view[i + delta] || null;
  },
  restore: action(async (rec) => {
    await restoreRecords([rec]);
    compare.refresh(rec);
  }),
});
compare.onClose = (key) => {
  const i = currentView().findIndex((r) => r.key === key);
  if (i >= 0) gallery.setCursor(i);
};

function openCompare(key) {
  const rec = lib.get(key);
  if (!rec) return;
  if (rec.id === null) {
    setStatus(NOT_REACHABLE, 'error');
    return;
  }
  compare.show(rec);
}

// ---- connection ----

function lost() {
  if (conn.syncing) return;
  if (!conn.up && conn.retrying) return;
  conn.up = false;
  conn.retrying = true;
  if (conn.tick) conn.tick.abort();
  conn.tick = null;
  if (conn.progress) conn.progress.abort.abort();
  conn.progress = null;
  setStatus(NOT_REACHABLE, 'error');
  document.body.dataset.service = 'down';
  retry();
}

async function retry() {
  for (;;) {
    await sleep(1000);
    try {
      const r = await fetch('/info', { cache: 'no-store' });
      if (r.ok) break;
    } catch (_) {
      // Still gone.
    }
  }
  conn.retrying = false;
  await sync();
}

function startTick() {
  const abort = new AbortController();
  conn.tick = abort;
  conn.lastTick = Date.now();
  api
    .subscribeTick(() => (conn.lastTick = Date.now()), abort.signal)
    .then(
      () => {},
      () => {},
    )
    .finally(() => {
      if (conn.tick === abort && !abort.signal.aborted) lost();
    });
}

setInterval(() => {
  if (conn.up && Date.now() - conn.lastTick > TICK_SILENCE_MS) lost();
}, 1000);

// Subscribes to the compression events; resolves once the service holds the
// subscription. The newest subscriber takes the stream, so this runs again
// before every Compress.
async function subscribe() {
  if (conn.progress) conn.progress.abort.abort();
  const abort = new AbortController();
  const sub = api.subscribeProgress(onEvent, abort.signal);
  const mine = { abort, ended: sub.ended };
  conn.progress = mine;
  sub.ended
    .catch(() => {})
    .finally(() => {
      if (conn.progress === mine) conn.progress = null;
    });
  if (!(await sub.opened)) throw new RpcError(UNAVAILABLE, 'the progress stream did not open');
  $('take-over').hidden = true;
  if (channel) channel.postMessage({ type: 'progress', tab: tabId });
}

if (channel) {
  channel.onmessage = (e) => {
    if (e.data && e.data.type === 'progress' && e.data.tab !== tabId && conn.progress) {
      $('take-over').hidden = false;
      setStatus('Another window of this page took the progress stream; this one no longer sees compressions.', 'warn');
    }
  };
}

let listTimer = null;
function onEvent(ev) {
  const rec = lib.applyEvent(ev);
  if (!rec) {
    // Work another client asked for, on images this page has not seen.
    clearTimeout(listTimer);
    listTimer = setTimeout(action(refreshListing), 500);
    return;
  }
  // The service holds a result the page did not know of: its size comes
  // with the listing.
  if (rec.outcome === 'already' && !rec.compressed) {
    clearTimeout(listTimer);
    listTimer = setTimeout(action(refreshListing), 500);
  }
  if (ev.status !== EventStatus.START && run.pending.has(rec.key)) {
    run.end(rec.key);
    if (!run.active) reportRun();
  }
  gallery.update(rec);
  if (compare.open) compare.refresh(rec);
  refresh();
}

// Work the service no longer holds (restored, removed, or lost in a restart)
// sends no event: it counts as ended.
function settleRun() {
  const was = run.active;
  run.settle(lib);
  if (was && !run.active) reportRun();
}

function reportRun() {
  const o = run.outcomes(lib);
  const parts = [`${formatCount(o.smaller)} smaller`];
  if (o.already) parts.push(`${formatCount(o.already)} already compressed`);
  if (o.larger) parts.push(`${formatCount(o.larger)} kept the original (not smaller)`);
  if (o.failed) parts.push(`${formatCount(o.failed)} failed`);
  if (o.stopped) parts.push(`${formatCount(o.stopped)} stopped before they started`);
  if (o.other) parts.push(`${formatCount(o.other)} not compressed`);
  let text = `Finished ${plural(run.total, 'image')}: ${parts.join(', ')}.`;
  if (o.already) {
    text += ` Already compressed: Restore ${o.already === 1 ? 'it' : 'them'} first to compress ${o.already === 1 ? 'it' : 'them'} again with other options, or use Compress again.`;
  }
  // An image that kept its original has no file in the output folder; say
  // which, so that nobody looks for them there.
  if (o.larger && run.outputDir !== '') {
    text += ` No file in the output folder for ${o.larger === 1 ? 'the one that kept its original' : `the ${formatCount(o.larger)} that kept their originals`}: ${someNames(o.names.larger)}.`;
  }
  if (o.failed) text += ` Failed (${formatCount(o.failed)}) lists why.`;
  if (o.stopped) text += ` The stopped ones stay uncompressed; Compress compresses them later.`;
  setStatus(text, o.failed ? 'warn' : '');
}

async function fetchListing() {
  const all = [];
  await api.list((batch) => {
    for (const r of batch) all.push(r);
  });
  return all;
}

async function refreshListing() {
  const all = await fetchListing();
  lib.mergeListing(all, true);
  settleRun();
  refresh();
}

// Brings the page in step with the service: at start, and after the
// service was gone. Every id the page held is dropped first and its paths are
// included again, since a restarted service gives out ids from 1 anew.
async function sync() {
  conn.syncing = true;
  try {
    const held = [...lib.all()];
    const oldIds = new Map(held.map((r) => [r.path, r.id]));
    if (held.length) {
      lib.dropIds();
      generation++;
      gallery.forgetThumbs();
      refresh();
    }
    startTick();
    await subscribe();
    const paths = held.map((r) => r.path);
    for (let i = 0; i < paths.length; i += REINCLUDE_CHUNK) await api.include(paths.slice(i, i + REINCLUDE_CHUNK));
    const listing = await fetchListing();
    const { dropped } = lib.mergeListing(listing, true);
    settleRun();
    conn.up = true;
    document.body.dataset.service = 'up';
    dropStale();
    const restarted = held.some((r) => oldIds.get(r.path) !== null && lib.byPath.get(r.path)?.id !== oldIds.get(r.path));
    if (held.length === 0) {
      setStatus(lib.size ? `The service holds ${plural(lib.size, 'image')}.` : 'Ready.');
    } else if (restarted) {
      let text = `The service restarted; the page included its ${plural(lib.size, 'image')} again.`;
      const results = [...lib.all()].filter((r) => r.compressed).length;
      if (results) text += ` ${plural(results, 'compressed result')} known again; Restore works for them as before.`;
      if (dropped) text += ` ${plural(dropped, 'image')} no longer found.`;
      setStatus(text, 'warn');
    } else {
      setStatus('Reconnected.');
    }
    refresh();
  } catch (e) {
    conn.syncing = false;
    if (unavailable(e)) {
      lost();
      return;
    }
    setStatus(`Error: ${e.message}`, 'error');
    return;
  }
  conn.syncing = false;
}

// Messages that said the service was gone are wrong once it is back.
function dropStale() {
  for (const box of [$('add-status'), $('option-errors')]) {
    for (const m of [...box.children]) if (m.textContent === NOT_REACHABLE) m.remove();
  }
}

// ---- adding ----

function recentFolders() {
  const v = load('zem.recent', []);
  return Array.isArray(v) ? v.filter((s) => typeof s === 'string') : [];
}

function rememberFolder(path) {
  const list = [path, ...recentFolders().filter((p) => p !== path)].slice(0, RECENT_MAX);
  store('zem.recent', list);
  showRecent();
}

function showRecent() {
  const sel = $('recent');
  const list = recentFolders();
  const first = sel.options[0];
  sel.replaceChildren(
    first,
    ...list.map((p) => {
      const o = document.createElement('option');
      o.value = p;
      o.textContent = p;
      return o;
    }),
  );
  sel.disabled = list.length === 0;
}

function storedRoots() {
  const v = load('zem.roots', []);
  return Array.isArray(v) ? v.filter((s) => typeof s === 'string') : [];
}

function rememberRoot(root) {
  store('zem.roots', [root, ...storedRoots().filter((p) => p !== root)].slice(0, ROOTS_MAX));
}

// The folder a record was added from: as this page added it, or else the
// closest folder added before (by this page or an earlier load of it).
function rootFor(rec) {
  return rec.root || rootOf(rec.path, storedRoots());
}

const KIND_WORDS = {
  [PathKind.MISSING]: (p) => `${p} does not exist.`,
  [PathKind.OTHER_FILE]: (p) => `${p} is not an image the service takes (.png, .jpg, .jpeg or .gif).`,
  [PathKind.LINK]: (p) => `${p} is a symbolic link to a folder, which is not followed: add the folder it points to.`,
  [PathKind.UNREADABLE]: (p, err) => `${p} cannot be read${err ? ` (${err})` : ''}.`,
};

let adding = false;
async function addPaths() {
  if (adding) return;
  adding = true;
  $('add').disabled = true;
  try {
    await addLines();
  } finally {
    adding = false;
    $('add').disabled = false;
    // Counts finished additions, for whoever waits for one (tests, scripts).
    document.body.dataset.adds = String(Number(document.body.dataset.adds || 0) + 1);
  }
}

async function addLines() {
  const box = $('path');
  const lines = [...new Set(box.value.split('\n').map((s) => s.trim()).filter(Boolean))];
  const out = $('add-status');
  if (lines.length === 0) {
    showMessages(out, [{ text: 'Type the path of a folder or a file first.', kind: 'error' }]);
    return;
  }
  if (!conn.up) {
    showMessages(out, [{ text: NOT_REACHABLE, kind: 'error' }]);
    return;
  }
  const messages = [];
  const keep = [];
  const show = (live) => showMessages(out, live ? [...messages, live] : messages);
  const full = [];
  for (const p of lines) {
    if (p.startsWith('~')) {
      messages.push({ text: `${p}: write the full path, such as /home/you/…; ~ is not expanded.`, kind: 'error' });
      keep.push(p);
    } else if (!p.startsWith('/')) {
      messages.push({ text: `${p} is not a full path: it must start with /.`, kind: 'error' });
      keep.push(p);
    } else {
      full.push(p);
    }
  }
  const checks = full.length ? await api.checkPaths(full) : [];
  for (const c of checks) {
    if (c.kind === PathKind.FOLDER || c.kind === PathKind.IMAGE_FILE) continue;
    messages.push({ text: KIND_WORDS[c.kind](c.path, c.error), kind: 'error' });
    keep.push(c.path);
  }
  for (const c of checks) {
    if (c.kind !== PathKind.FOLDER && c.kind !== PathKind.IMAGE_FILE) continue;
    show({ text: `Looking in ${c.path}…` });
    const final = await api.include([c.path], (m) => {
      const latest = m.sampleName ? ` · latest: ${m.sampleName}` : '';
      show({ text: `Looking in ${c.path}: ${plural(m.included, 'image')} found${latest}` });
    });
    const added = lib.addIncluded(final.images);
    const root = c.kind === PathKind.FOLDER ? c.path.replace(/\/+$/, '') || '/' : parentDir(c.path);
    rememberRoot(root);
    for (const rec of added) if (!rec.root) rec.root = root;
    if (added.length) {
      messages.push({ text: `${c.path}: ${plural(added.length, 'image')} added.`, kind: 'ok' });
    } else if ([...lib.all()].some((r) => r.path === c.path || r.path.startsWith(c.path.replace(/\/+$/, '') + '/'))) {
      messages.push({ text: `${c.path}: no new images; the ones there are already in the list.` });
    } else {
      messages.push({ text: `${c.path}: no images found (.png, .jpg, .jpeg or .gif).`, kind: 'error' });
    }
    if (c.kind === PathKind.FOLDER) rememberFolder(c.path);
    refresh();
  }
  box.value = keep.join('\n');
  show();
}

// ---- options ----

const FIELDS = ['out', 'format', 'target', 'unit', 'width', 'height'];

function readForm() {
  return {
    outputDir: $('out').value,
    format: $('format').value,
    target: $('target').value,
    unit: $('unit').value,
    width: $('width').value,
    height: $('height').value,
  };
}

function updateRules() {
  const r = checkOptions(readForm());
  $('format').disabled = !r.formatApplies;
  $('width').disabled = !r.sizeApplies;
  $('height').disabled = !r.sizeApplies;
  $('out-note').textContent = r.notes.outputDir;
  $('format-note').textContent = r.notes.format;
  $('size-note').textContent = r.notes.size;
  showMessages(
    $('option-errors'),
    r.errors.map((text) => ({ text, kind: 'error' })),
  );
  $('keep-tree').disabled = r.options.outputDir === '';
  store('zem.options', { ...Object.fromEntries(FIELDS.map((f) => [f, $(f).value])), keepTree: $('keep-tree').checked });
  return r;
}

// ---- commands ----

// The options in a few words: "WebP lossy, into /out".
function optionsText(o) {
  let what = `format ${FORMAT_NAMES[o.format] ?? o.format}`;
  if (o.targetSize) {
    what = `target size ${formatSize(o.targetSize)}`;
    if (o.targetWidth) what += `, ${o.targetWidth}×${o.targetHeight}`;
  }
  return `${what}, ${o.outputDir ? `into ${o.outputDir}` : 'in place'}`;
}

// Where the results of `recs` (in output folders) are, in words.
function whereText(recs) {
  const dirs = [...new Set(recs.filter((r) => r.resultPath).map((r) => parentDir(r.resultPath)))];
  if (dirs.length === 0) return 'the output folder';
  if (dirs.length === 1) return dirs[0];
  return `${formatCount(dirs.length)} output folders (${someNames(dirs, 2)})`;
}

function refuseOptions(text) {
  showMessages($('option-errors'), [{ text, kind: 'error' }]);
  setStatus(text, 'error');
}

const OUT_KIND_WORDS = {
  [PathKind.IMAGE_FILE]: 'is a file, not a folder',
  [PathKind.OTHER_FILE]: 'is a file, not a folder',
  [PathKind.LINK]: 'is a symbolic link, which is not followed: give the folder it points to',
  [PathKind.UNREADABLE]: 'cannot be read',
};

// The Compress requests for `recs`: [{dir, recs}], one per output folder,
// each folder made first; null (and said why) when the output folder cannot
// take them.
async function outputPlan(recs, options) {
  const out = options.outputDir;
  if (!out) return [{ dir: '', recs }];
  const [c] = await api.checkPaths([out]);
  if (c.kind !== PathKind.FOLDER && c.kind !== PathKind.MISSING) {
    refuseOptions(`Output folder ${out} ${OUT_KIND_WORDS[c.kind]}${c.error ? ` (${c.error})` : ''}. Nothing was compressed.`);
    return null;
  }
  const groups = outputGroups(recs, out, $('keep-tree').checked, rootFor);
  const made = await api.makeFolders(groups.map((g) => g.dir));
  const failed = made.filter((f) => f.error);
  if (failed.length) {
    const more = failed.length > 1 ? ` ${plural(failed.length - 1, 'other folder')} cannot be made either.` : '';
    refuseOptions(`The output folder ${failed[0].path} cannot be made: ${failed[0].error}.${more} Nothing was compressed.`);
    return null;
  }
  return groups;
}

// Queues `recs` (idle, with ids) with `options`; false when nothing was sent.
async function sendCompress(recs, options) {
  const groups = await outputPlan(recs, options);
  if (!groups) return false;
  // The events of this work go to whoever holds the stream when they are
  // raised: take it before anything is queued.
  await subscribe();
  const keys = recs.map((rec) => rec.key);
  run.start(keys, options.outputDir);
  lib.markQueued(keys);
  refresh();
  let sent = 0;
  try {
    for (const g of groups) {
      await api.compress(
        g.recs.map((rec) => rec.id),
        { ...options, outputDir: g.dir },
      );
      sent++;
    }
  } catch (e) {
    // What was not sent sends no event.
    for (const g of groups.slice(sent)) {
      for (const rec of g.recs) {
        run.end(rec.key);
        rec.queue = 'idle';
        lib.touch(rec);
      }
    }
    refresh();
    throw e;
  }
  return true;
}

async function compressSelected() {
  if (!requireService()) return;
  const r = updateRules();
  if (r.errors.length) {
    setStatus('Fix the options first.', 'error');
    return;
  }
  const all = targets(true).filter((rec) => rec.id !== null);
  if (all.length === 0) {
    setStatus('There are no images to compress. Add a folder first.', 'error');
    return;
  }
  // An image asked for twice would be compressed twice, and counted twice:
  // those waiting, in work, or done in the run still going are left out.
  const recs = all.filter((rec) => rec.queue === 'idle' && !(run.active && run.members.has(rec.key)));
  const busy = all.length - recs.length;
  const busyText = busy ? ` ${plural(busy, 'image')} already in this run ${busy === 1 ? 'was' : 'were'} not queued again.` : '';
  if (recs.length === 0) {
    setStatus(`Nothing was queued:${busyText}`);
    return;
  }
  if (!(await sendCompress(recs, r.options))) return;
  // A run of images that all had results ends at once; its report stays.
  if (run.active) setStatus(`Queued ${plural(recs.length, 'image')}.${busyText}`);
}

// Puts the originals of the compressed images among the targets back, then
// compresses them with the options now set, after one yes.
async function compressAgain() {
  if (!requireService()) return;
  const r = updateRules();
  if (r.errors.length) {
    setStatus('Fix the options first.', 'error');
    return;
  }
  await refreshListing();
  const recs = targets(true).filter((rec) => rec.id !== null && rec.compressed && rec.queue === 'idle');
  if (recs.length === 0) {
    setStatus('None of these images has a compressed result to compress again: Compress compresses them.', 'error');
    return;
  }
  const inPlace = recs.filter((rec) => rec.backedUp).length;
  const outside = recs.filter((rec) => !rec.backedUp);
  const risk = [];
  if (inPlace) {
    risk.push(
      inPlace === 1
        ? 'The original of 1 image compressed in place is put back first, replacing its compressed file.'
        : `The originals of ${formatCount(inPlace)} images compressed in place are put back first, replacing their compressed files.`,
    );
  }
  if (outside.length) {
    risk.push(
      `${plural(outside.length, 'result')} in ${whereText(outside)} ${outside.length === 1 ? 'is' : 'are'} deleted first; ${outside.length === 1 ? 'its original was' : 'their originals were'} never touched.`,
    );
  }
  const n = plural(recs.length, 'image');
  const answer = await ask($('confirm'), {
    title: 'Compress again',
    text: `Compress ${n} again with the options now set (${optionsText(r.options)})?`,
    risk: risk.join(' '),
    actions: [{ value: 'again', label: `Compress ${n} again`, id: 'confirm-again', kind: 'danger' }],
  });
  if (answer !== 'again') {
    setStatus('Nothing was compressed again.');
    return;
  }
  const outcomes = new Map((await api.restore(recs.map((rec) => rec.id))).map((o) => [o.id, o]));
  await refreshListing();
  const ready = [];
  const refused = [];
  for (const before of recs) {
    const rec = lib.get(before.key);
    if (!rec || rec.id === null) continue;
    if (rec.compressed) refused.push({ rec, error: outcomes.get(before.id)?.error || 'still compressed' });
    else ready.push(rec);
  }
  const refusedText = refused.length
    ? ` ${plural(refused.length, 'image')} could not be put back, so ${refused.length === 1 ? 'it was' : 'they were'} not compressed again. ${notRestoredText(refused)}`
    : '';
  if (ready.length && (await sendCompress(ready, r.options))) {
    if (run.active) setStatus(`Queued ${plural(ready.length, 'image')} again.${refusedText}`, refused.length ? 'error' : '');
  } else if (refused.length) {
    setStatus(refusedText.trim(), 'error');
  }
}

async function stopRun() {
  if (!requireService()) return;
  if (!run.active) {
    setStatus('Nothing is waiting to be compressed.');
    return;
  }
  const pending = [...run.pending].map((k) => lib.get(k)).filter((rec) => rec && rec.id !== null);
  // No ids would stop every image queued, another client's too.
  const stopped = new Set(pending.length ? await api.stop(pending.map((rec) => rec.id)) : []);
  const keys = pending.filter((rec) => stopped.has(rec.id)).map((rec) => rec.key);
  lib.markStopped(keys);
  for (const k of keys) run.end(k);
  refresh();
  if (!run.active) {
    reportRun();
    return;
  }
  const left = run.pending.size;
  setStatus(
    `Stopped: ${plural(keys.length, 'image')} taken off the queue ${keys.length === 1 ? 'stays' : 'stay'} uncompressed; ${plural(left, 'image')} already in work ${left === 1 ? 'finishes' : 'finish'}.`,
  );
}

// The images a restore did not put back, [{rec, error}], in words: each
// reason, with the first few of its images by name.
function notRestoredText(list) {
  const byReason = new Map();
  for (const { rec, error } of list) {
    if (!byReason.has(error)) byReason.set(error, []);
    byReason.get(error).push(rec.name);
  }
  return [...byReason]
    .map(([error, names]) => `${error.charAt(0).toUpperCase()}${error.slice(1)}: ${someNames(names)}.`)
    .join(' ');
}

async function restoreRecords(recs) {
  if (!requireService()) return;
  // Where each result is (in place or in an output folder) is what the
  // service holds now: the events of a run do not say it.
  await refreshListing();
  const withIds = recs.map((r) => lib.get(r.key)).filter((r) => r && r.id !== null);
  if (withIds.length === 0) {
    setStatus('Select the images to restore first.', 'error');
    return;
  }
  // A result in an output folder is deleted, and no original is touched:
  // ask before deleting a file the user may already use.
  const outside = new Set(withIds.filter((r) => r.compressed && !r.backedUp).map((r) => r.key));
  // Said after the restore too, when the records no longer name it.
  const where = whereText(withIds.filter((r) => outside.has(r.key)));
  if (outside.size) {
    const list = withIds.filter((r) => outside.has(r.key));
    const n = list.length;
    const inPlace = withIds.filter((r) => r.compressed && r.backedUp).length;
    const answer = await ask($('confirm'), {
      title: 'Restore',
      text:
        n === 1
          ? `The result of ${list[0].name} is in ${where}. Restore deletes that result; its original was never touched and stays as it is.`
          : `The results of ${formatCount(n)} images are in ${where}. Restore deletes those ${formatCount(n)} results; their originals were never touched and stay as they are.`,
      risk: inPlace
        ? `${plural(inPlace, 'image')} compressed in place ${inPlace === 1 ? 'gets its original' : 'get their originals'} back, replacing the compressed ${inPlace === 1 ? 'file' : 'files'}.`
        : '',
      actions: [{ value: 'restore', label: `Delete ${plural(n, 'result')}`, id: 'confirm-restore', kind: 'danger' }],
    });
    if (answer !== 'restore') {
      setStatus('Nothing was restored.');
      return;
    }
  }
  const outcomes = await api.restore(withIds.map((r) => r.id));
  await refreshListing();
  const byId = new Map(withIds.map((r) => [r.id, r]));
  let restored = 0;
  const deleted = [];
  const refused = [];
  for (const o of outcomes) {
    const before = byId.get(o.id);
    const rec = before ? lib.get(before.key) : null;
    if (!rec) continue;
    if (o.kind === RestoreKind.RESTORED) {
      if (outside.has(rec.key)) deleted.push(before);
      else restored++;
      rec.restored = true;
      rec.outcome = null;
      lib.touch(rec);
    } else if (o.kind !== RestoreKind.NOT_COMPRESSED && o.kind !== RestoreKind.NOT_FOUND) {
      refused.push({ rec, error: o.error });
    }
  }
  refresh();
  const done = [];
  if (restored) done.push(`Restored ${plural(restored, 'original')}`);
  if (deleted.length) {
    done.push(
      `${done.length ? 'deleted' : 'Deleted'} ${plural(deleted.length, 'result')} in ${where}, whose ${deleted.length === 1 ? 'original was' : 'originals were'} never touched`,
    );
  }
  if (refused.length) {
    setStatus(
      `${done.join('; ') || 'Restored nothing'}; ${plural(refused.length, 'image')} not restored. ${notRestoredText(refused)}`,
      'error',
    );
  } else if (done.length) {
    setStatus(`${done.join('; ')}.`);
  } else {
    setStatus('Nothing to restore: the selected images have no compressed result.');
  }
}

function askRemove(count, atRisk) {
  const risk = atRisk
    ? `${formatCount(atRisk)} of them ${atRisk === 1 ? 'was' : 'were'} compressed in place: the backup in the cache folder is the only copy of ${atRisk === 1 ? 'its original' : 'their originals'}, and Remove deletes it. ${plural(atRisk, 'original')} would be lost. Restore first puts ${atRisk === 1 ? 'it' : 'them'} back, then removes.`
    : '';
  const actions = [];
  if (atRisk) actions.push({ value: 'restore', label: 'Restore first', id: 'confirm-restore', kind: 'primary' });
  actions.push({
    value: 'remove',
    label: atRisk ? `Remove and lose ${plural(atRisk, 'original')}` : 'Remove',
    id: 'confirm-remove',
    kind: 'danger',
  });
  return ask($('confirm'), {
    title: 'Remove',
    text: `Remove ${plural(count, 'image')} from the list? The image files stay where they are.`,
    risk,
    actions,
  });
}

async function removeSelected() {
  if (!requireService()) return;
  if (selection.selected.size === 0) {
    setStatus('Select the images to remove first.', 'error');
    return;
  }
  // What the service holds now decides which originals are at stake.
  await refreshListing();
  const recs = targets(false).filter((r) => r.id !== null);
  if (recs.length === 0) return;
  const atRisk = recs.filter((r) => r.compressed && r.backedUp);
  const answer = await askRemove(recs.length, atRisk.length);
  if (answer !== 'remove' && answer !== 'restore') {
    setStatus('Nothing was removed.');
    return;
  }
  if (answer === 'remove') {
    // A run may have compressed one of them in place while the question
    // was open: its original would go without having been counted.
    await refreshListing();
    const now = recs.filter((r) => lib.get(r.key)?.compressed && lib.get(r.key)?.backedUp).length;
    if (now > atRisk.length) {
      setStatus(
        `${plural(now - atRisk.length, 'more image')} ${now - atRisk.length === 1 ? 'was' : 'were'} compressed in place meanwhile, so nothing was removed: Remove again to see ${now - atRisk.length === 1 ? 'its original' : 'their originals'} counted.`,
        'error',
      );
      return;
    }
  }
  let note = '';
  if (answer === 'restore') {
    const outcomes = new Map((await api.restore(atRisk.map((r) => r.id))).map((o) => [o.id, o]));
    await refreshListing();
    const still = atRisk.filter((r) => lib.get(r.key)?.compressed);
    if (still.length) {
      const why = notRestoredText(
        still.map((rec) => ({ rec, error: outcomes.get(rec.id)?.error || 'still compressed' })),
      );
      setStatus(`${plural(still.length, 'original')} could not be restored, so nothing was removed. ${why}`, 'error');
      return;
    }
    note = ` ${plural(atRisk.length, 'original')} restored first.`;
  }
  const ids = recs.filter((r) => lib.get(r.key)).map((r) => r.id);
  await api.remove(ids);
  for (const r of recs) lib.delete(r.key);
  settleRun();
  selection = { selected: new Set(), anchor: null };
  refresh();
  setStatus(`Removed ${plural(ids.length, 'image')} from the list.${note}`);
}

// ---- failures ----

// At most this many failures are listed one by one; the details hold all.
const FAILURES_LISTED = 500;

function showFailures() {
  const list = lib.failures();
  $('failures-title').textContent = `Failed (${formatCount(list.length)})`;
  const items = list.slice(0, FAILURES_LISTED).map((rec) => {
    const li = document.createElement('li');
    const name = document.createElement('div');
    name.className = 'name';
    name.textContent = rec.name;
    const where = document.createElement('div');
    where.className = 'where';
    where.textContent = parentDir(rec.path);
    const why = document.createElement('p');
    why.textContent = rec.error;
    const details = document.createElement('details');
    const summary = document.createElement('summary');
    summary.textContent = 'What the service said';
    const raw = document.createElement('code');
    raw.textContent = rec.errorRaw;
    details.append(summary, raw);
    li.append(name, where, why, details);
    return li;
  });
  if (list.length > FAILURES_LISTED) {
    const li = document.createElement('li');
    li.textContent = `and ${formatCount(list.length - FAILURES_LISTED)} more, all in the details below.`;
    items.push(li);
  }
  $('failures-list').replaceChildren(...items);
  $('failures-raw').value = list.map((rec) => `${rec.path}\t${rec.errorRaw}`).join('\n');
  $('failures-note').textContent = '';
  $('failures').showModal();
  $('failures-close').focus();
}

async function copyFailures() {
  const text = $('failures-raw').value;
  try {
    await navigator.clipboard.writeText(text);
  } catch (_) {
    // No clipboard for the page (an insecure origin, or refused): the text
    // is selected for Ctrl+C instead.
    $('failures-raw').closest('details').open = true;
    $('failures-raw').select();
    $('failures-note').textContent = 'Selected: press Ctrl+C to copy.';
    return;
  }
  $('failures-note').textContent = 'Copied.';
}

// ---- folder picker ----

const picker = new FolderPicker();

async function browseToAdd() {
  if (!requireService()) return;
  const typed = $('path').value.split('\n')[0].trim();
  const start = typed.startsWith('/') ? typed : recentFolders()[0] || '';
  const chosen = await picker.pick({ start, title: 'Choose a folder to add', choose: 'Add this folder' });
  if (!chosen) return;
  $('path').value = chosen;
  await addPaths();
}

async function browseOutput() {
  if (!requireService()) return;
  const start = $('out').value.trim();
  const chosen = await picker.pick({ start: start.startsWith('/') ? start : '', title: 'Choose the output folder', choose: 'Use this folder' });
  if (!chosen) return;
  $('out').value = chosen;
  updateRules();
}

// ---- wiring ----

function init() {
  const prefs = load('zem.options', {});
  for (const f of FIELDS) if (typeof prefs[f] === 'string') $(f).value = prefs[f];
  if (typeof prefs.keepTree === 'boolean') $('keep-tree').checked = prefs.keepTree;
  const order = load('zem.sort', {});
  if (['name', 'size', 'saving'].includes(order.sort)) sort = order.sort;
  desc = order.desc === true;
  $('sort').value = sort;
  $('sort-dir').setAttribute('aria-pressed', String(desc));
  $('sort-dir').textContent = desc ? '↑' : '↓';
  showRecent();
  updateRules();

  $('add-form').addEventListener('submit', (e) => {
    e.preventDefault();
    action(addPaths)();
  });
  $('path').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      action(addPaths)();
    }
  });
  $('recent').addEventListener('change', () => {
    const v = $('recent').value;
    if (v) $('path').value = v;
  });
  for (const f of FIELDS) $(f).addEventListener('input', updateRules);
  $('keep-tree').addEventListener('change', updateRules);
  $('select-all').addEventListener('click', toggleAll);
  $('open-compare').addEventListener('click', () => {
    const key = selection.selected.size ? targets(false)[0]?.key : gallery.cursorKey();
    if (key !== undefined) openCompare(key);
    else setStatus('There is no image to compare yet.', 'error');
  });
  $('sort').addEventListener('change', () => {
    sort = $('sort').value;
    store('zem.sort', { sort, desc });
    refresh();
  });
  $('sort-dir').addEventListener('click', () => {
    desc = !desc;
    $('sort-dir').setAttribute('aria-pressed', String(desc));
    $('sort-dir').textContent = desc ? '↑' : '↓';
    store('zem.sort', { sort, desc });
    refresh();
  });
  $('filter').addEventListener('input', () => {
    filter = $('filter').value;
    // What the filter hides is no longer selected: a command acts only on
    // images the user can see.
    if (selection.selected.size) {
      const shown = new Set(currentView().map((r) => r.key));
      const kept = new Set([...selection.selected].filter((k) => shown.has(k)));
      if (kept.size !== selection.selected.size) selection = { selected: kept, anchor: shown.has(selection.anchor) ? selection.anchor : null };
    }
    refresh();
  });
  $('grid').addEventListener('click', (e) => {
    if (e.target === $('grid') || e.target.classList.contains('sizer')) {
      selection = { selected: new Set(), anchor: null };
      refresh();
    }
  });
  $('compress').addEventListener('click', action(compressSelected));
  $('compress-again').addEventListener('click', action(compressAgain));
  $('stop').addEventListener('click', action(stopRun));
  document.addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && e.key === '.' && !document.querySelector('dialog[open]')) {
      e.preventDefault();
      action(stopRun)();
    }
  });
  $('failed-view').addEventListener('click', showFailures);
  $('failures-close').addEventListener('click', () => $('failures').close());
  $('failures-copy').addEventListener('click', copyFailures);
  $('browse-add').addEventListener('click', action(browseToAdd));
  $('browse-out').addEventListener('click', action(browseOutput));
  for (const id of ['confirm', 'failures']) closeOnOutsideClick($(id));
  $('restore').addEventListener('click', action(() => restoreRecords(targets(false))));
  $('remove').addEventListener('click', action(removeSelected));
  $('take-over').addEventListener(
    'click',
    action(async () => {
      await subscribe();
      await refreshListing();
      setStatus('This window sees the compressions again.');
    }),
  );
  refresh();
  setStatus('Connecting…');
  sync();
}

init();
