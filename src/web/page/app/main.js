// The page: adds folders, shows the gallery, sets the options, compresses,
// compares, restores and removes, and keeps itself in step with the service
// across a restart of the service.
import * as api from './api.js';
import { Compare } from './compare.js';
import { checkOptions, formatCount, formatPercent, formatSize } from './format.js';
import { Gallery } from './gallery.js';
import { RpcError, UNAVAILABLE } from './grpcweb.js';
import { Library, Run, clickSelect } from './library.js';

const $ = (id) => document.getElementById(id);
const NOT_REACHABLE = 'Service not reachable, retrying…';
// Paths per Include when the page includes its library again.
const REINCLUDE_CHUNK = 2000;
// Without a tick for this long the service counts as gone.
const TICK_SILENCE_MS = 8000;
const RECENT_MAX = 8;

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
  if (ev.status !== api.EventStatus.START && run.pending.has(rec.key)) {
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
  if (o.larger) parts.push(`${formatCount(o.larger)} kept original (not smaller)`);
  if (o.failed) parts.push(`${formatCount(o.failed)} failed`);
  if (o.other) parts.push(`${formatCount(o.other)} not compressed`);
  setStatus(`Finished ${plural(run.total, 'image')}: ${parts.join(', ')}.`, o.failed ? 'warn' : '');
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
    const resultsBefore = held.filter((r) => r.compressed && r.backedUp).length;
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
    const restarted = held.some((r) => oldIds.get(r.path) !== null && lib.byPath.get(r.path)?.id !== oldIds.get(r.path));
    if (held.length === 0) {
      setStatus(lib.size ? `The service holds ${plural(lib.size, 'image')}.` : 'Ready.');
    } else if (restarted) {
      let text = `The service restarted; the page included its ${plural(lib.size, 'image')} again.`;
      if (resultsBefore) {
        text += ` ${plural(resultsBefore, 'result')} made in place before the restart can no longer be restored from here; their originals stay in the service's cache folder.`;
      }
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

const KIND_WORDS = {
  [api.PathKind.MISSING]: (p) => `${p} does not exist.`,
  [api.PathKind.OTHER_FILE]: (p) => `${p} is not an image the service takes (.png, .jpg, .jpeg or .gif).`,
  [api.PathKind.LINK]: (p) => `${p} is a symbolic link to a folder, which is not followed: add the folder it points to.`,
  [api.PathKind.UNREADABLE]: (p, err) => `${p} cannot be read${err ? ` (${err})` : ''}.`,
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
    if (c.kind === api.PathKind.FOLDER || c.kind === api.PathKind.IMAGE_FILE) continue;
    messages.push({ text: KIND_WORDS[c.kind](c.path, c.error), kind: 'error' });
    keep.push(c.path);
  }
  for (const c of checks) {
    if (c.kind !== api.PathKind.FOLDER && c.kind !== api.PathKind.IMAGE_FILE) continue;
    show({ text: `Looking in ${c.path}…` });
    const final = await api.include([c.path], (m) => {
      const latest = m.sampleName ? ` · latest: ${m.sampleName}` : '';
      show({ text: `Looking in ${c.path}: ${plural(m.included, 'image')} found${latest}` });
    });
    const added = lib.addIncluded(final.images);
    if (added.length) {
      messages.push({ text: `${c.path}: ${plural(added.length, 'image')} added.`, kind: 'ok' });
    } else if ([...lib.all()].some((r) => r.path === c.path || r.path.startsWith(c.path.replace(/\/+$/, '') + '/'))) {
      messages.push({ text: `${c.path}: no new images; the ones there are already in the list.` });
    } else {
      messages.push({ text: `${c.path}: no images found (.png, .jpg, .jpeg or .gif).`, kind: 'error' });
    }
    if (c.kind === api.PathKind.FOLDER) rememberFolder(c.path);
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
  store('zem.options', Object.fromEntries(FIELDS.map((f) => [f, $(f).value])));
  return r;
}

// ---- commands ----

async function compressSelected() {
  if (!requireService()) return;
  const r = updateRules();
  if (r.errors.length) {
    setStatus('Fix the options first.', 'error');
    return;
  }
  const recs = targets(true).filter((rec) => rec.id !== null);
  if (recs.length === 0) {
    setStatus('There are no images to compress. Add a folder first.', 'error');
    return;
  }
  if (r.options.outputDir) {
    const [c] = await api.checkPaths([r.options.outputDir]);
    if (c.kind !== api.PathKind.FOLDER) {
      const why = c.kind === api.PathKind.MISSING ? 'does not exist' : 'is not a folder the service can write into';
      const text = `Output folder ${r.options.outputDir} ${why}.`;
      showMessages($('option-errors'), [{ text, kind: 'error' }]);
      setStatus(text, 'error');
      return;
    }
  }
  // The events of this work go to whoever holds the stream when they are
  // raised: take it before anything is queued.
  await subscribe();
  const keys = recs.map((rec) => rec.key);
  run.start(keys);
  lib.markQueued(keys);
  refresh();
  try {
    await api.compress(
      recs.map((rec) => rec.id),
      r.options,
    );
  } catch (e) {
    for (const k of keys) run.end(k);
    throw e;
  }
  setStatus(`Queued ${plural(recs.length, 'image')}.`);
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
    .map(([error, names]) => {
      const more = names.length > 3 ? ` and ${formatCount(names.length - 3)} more` : '';
      return `${error.charAt(0).toUpperCase()}${error.slice(1)}: ${names.slice(0, 3).join(', ')}${more}.`;
    })
    .join(' ');
}

async function restoreRecords(recs) {
  if (!requireService()) return;
  const withIds = recs.filter((r) => r.id !== null);
  if (withIds.length === 0) {
    setStatus('Select the images to restore first.', 'error');
    return;
  }
  const outcomes = await api.restore(withIds.map((r) => r.id));
  await refreshListing();
  const byId = new Map(withIds.map((r) => [r.id, r]));
  let restored = 0;
  const refused = [];
  for (const o of outcomes) {
    const rec = byId.has(o.id) ? lib.get(byId.get(o.id).key) : null;
    if (!rec) continue;
    if (o.kind === api.RestoreKind.RESTORED) {
      restored++;
      rec.restored = true;
      rec.outcome = null;
      lib.touch(rec);
    } else if (o.kind !== api.RestoreKind.NOT_COMPRESSED && o.kind !== api.RestoreKind.NOT_FOUND) {
      refused.push({ rec, error: o.error });
    }
  }
  refresh();
  if (refused.length) {
    setStatus(
      `Restored ${plural(restored, 'original')}; ${plural(refused.length, 'image')} not restored. ${notRestoredText(refused)}`,
      'error',
    );
  } else if (restored) {
    setStatus(`Restored ${plural(restored, 'original')}.`);
  } else {
    setStatus('Nothing to restore: the selected images have no compressed result.');
  }
}

function askRemove(count, atRisk) {
  const dlg = $('confirm');
  $('confirm-text').textContent = `Remove ${plural(count, 'image')} from the list? The image files stay where they are.`;
  $('confirm-risk').textContent = atRisk
    ? `${formatCount(atRisk)} of them ${atRisk === 1 ? 'was' : 'were'} compressed in place: the backup in the cache folder is the only copy of ${atRisk === 1 ? 'its original' : 'their originals'}, and Remove deletes it. ${plural(atRisk, 'original')} would be lost. Restore first puts ${atRisk === 1 ? 'it' : 'them'} back, then removes.`
    : '';
  $('confirm-risk').hidden = !atRisk;
  $('confirm-restore').hidden = !atRisk;
  $('confirm-remove').textContent = atRisk ? `Remove and lose ${plural(atRisk, 'original')}` : 'Remove';
  dlg.returnValue = 'cancel';
  dlg.showModal();
  $(atRisk ? 'confirm-restore' : 'confirm-cancel').focus();
  return new Promise((resolve) => dlg.addEventListener('close', () => resolve(dlg.returnValue), { once: true }));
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
  if (answer === 'cancel') {
    setStatus('Nothing was removed.');
    return;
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

// ---- wiring ----

function init() {
  const prefs = load('zem.options', {});
  for (const f of FIELDS) if (typeof prefs[f] === 'string') $(f).value = prefs[f];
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
  for (const id of ['confirm-restore', 'confirm-remove', 'confirm-cancel']) {
    $(id).addEventListener('click', () => $('confirm').close(id.slice('confirm-'.length)));
  }
  refresh();
  setStatus('Connecting…');
  sync();
}

init();
