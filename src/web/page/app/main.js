// The page: wires the gallery, the compare view, the options form and the
// toolbar to the library of records, the connection to the service, the add
// form and the commands (each in a module of its own), and keeps the view in
// step with all of them.
import { AddForm } from './adding.js';
import * as api from './api.js';
import { Commands } from './commands.js';
import { Compare } from './compare.js';
import { Connection, NOT_REACHABLE, unavailable } from './connection.js';
import { closeOnOutsideClick } from './dialogs.js';
import { copyFailures, showFailures } from './failures.js';
import { Gallery } from './gallery.js';
import { Library, Run, clickSelect } from './library.js';
import { checkOptions } from './options.js';
import { FolderPicker } from './picker.js';
import { EventStatus } from './proto.js';
import { setStatus, showMessages } from './status.js';
import { load, store } from './storage.js';
import { formatCount, formatPercent, formatSize, plural } from './text.js';

const $ = (id) => document.getElementById(id);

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

function imageUrl(rec, type) {
  if (rec.id === null) return null;
  let q = `g=${pageToken}.${generation}`;
  if (type === 'compressed') q += `.${rec.compressedSize}`;
  return `/image/${rec.id}/${type}?${q}`;
}

// Runs an action from a button or key; a failure is shown, never thrown.
function action(fn) {
  return async (...args) => {
    try {
      await fn(...args);
    } catch (e) {
      if (unavailable(e)) {
        conn.lost();
      } else {
        setStatus(`Error: ${e.message || e}`, 'error');
      }
    }
  };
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
  onDelete: action(() => commands.removeSelected()),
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
    await commands.restoreRecords([rec]);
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

// ---- the service ----

const conn = new Connection({
  lib,
  onEvent: (ev) => onEvent(ev),
  idsDropped: () => {
    generation++;
    gallery.forgetThumbs();
  },
  settle: () => commands.settleRun(),
  refresh,
});

let listTimer = null;
// The distance of a result compressed to a look comes with the listing: one
// listing at most a second after such a result, however many follow it.
let lookTimer = null;
function listLooksSoon() {
  if (lookTimer !== null) return;
  lookTimer = setTimeout(() => {
    lookTimer = null;
    action(() => conn.refreshListing())();
  }, 1000);
}

function onEvent(ev) {
  const rec = lib.applyEvent(ev);
  if (!rec) {
    // Work another client asked for, on images this page has not seen.
    clearTimeout(listTimer);
    listTimer = setTimeout(action(() => conn.refreshListing()), 500);
    return;
  }
  // The service holds a result the page did not know of: its size comes
  // with the listing.
  if (rec.outcome === 'already' && !rec.compressed) {
    clearTimeout(listTimer);
    listTimer = setTimeout(action(() => conn.refreshListing()), 500);
  }
  if (ev.status === EventStatus.SUCCESS && rec.lookAsked) listLooksSoon();
  if (ev.status !== EventStatus.START && run.pending.has(rec.key)) {
    run.end(rec.key);
    if (!run.active) commands.reportRun();
  }
  gallery.update(rec);
  if (compare.open) compare.refresh(rec);
  refresh();
}

const picker = new FolderPicker();
const adding = new AddForm({ lib, conn, picker, refresh });

// ---- options ----

const FIELDS = ['out', 'format', 'quality', 'target', 'unit', 'width', 'height'];

function readForm() {
  return {
    outputDir: $('out').value,
    format: $('format').value,
    quality: $('quality').value,
    target: $('target').value,
    unit: $('unit').value,
    width: $('width').value,
    height: $('height').value,
  };
}

function updateRules() {
  const r = checkOptions(readForm());
  $('format').disabled = !r.formatApplies;
  $('quality').disabled = !r.lookApplies;
  $('width').disabled = !r.sizeApplies;
  $('height').disabled = !r.sizeApplies;
  $('out-note').textContent = r.notes.outputDir;
  $('format-note').textContent = r.notes.format;
  $('quality-note').textContent = r.notes.look;
  $('size-note').textContent = r.notes.size;
  showMessages(
    $('option-errors'),
    r.errors.map((text) => ({ text, kind: 'error' })),
  );
  $('keep-tree').disabled = r.options.outputDir === '';
  store('zem.options', { ...Object.fromEntries(FIELDS.map((f) => [f, $(f).value])), keepTree: $('keep-tree').checked });
  return r;
}

async function browseOutput() {
  if (!conn.requireService()) return;
  const start = $('out').value.trim();
  const chosen = await picker.pick({ start: start.startsWith('/') ? start : '', title: 'Choose the output folder', choose: 'Use this folder' });
  if (!chosen) return;
  $('out').value = chosen;
  updateRules();
}

// ---- commands ----

const commands = new Commands({
  lib,
  run,
  conn,
  targets,
  selectedCount: () => selection.selected.size,
  clearSelection: () => {
    selection = { selected: new Set(), anchor: null };
  },
  checkForm: updateRules,
  refresh,
});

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
  adding.showRecent();
  updateRules();

  $('add-form').addEventListener('submit', (e) => {
    e.preventDefault();
    action(() => adding.add())();
  });
  $('path').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      action(() => adding.add())();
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
  $('compress').addEventListener('click', action(() => commands.compressSelected()));
  $('compress-again').addEventListener('click', action(() => commands.compressAgain()));
  $('stop').addEventListener('click', action(() => commands.stopRun()));
  document.addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && e.key === '.' && !document.querySelector('dialog[open]')) {
      e.preventDefault();
      action(() => commands.stopRun())();
    }
  });
  $('failed-view').addEventListener('click', () => showFailures(lib.failures()));
  $('failures-close').addEventListener('click', () => $('failures').close());
  $('failures-copy').addEventListener('click', copyFailures);
  $('browse-add').addEventListener('click', action(() => adding.browse()));
  $('browse-out').addEventListener('click', action(browseOutput));
  for (const id of ['confirm', 'failures']) closeOnOutsideClick($(id));
  $('restore').addEventListener('click', action(() => commands.restoreRecords(targets(false))));
  $('remove').addEventListener('click', action(() => commands.removeSelected()));
  $('take-over').addEventListener(
    'click',
    action(async () => {
      await conn.subscribe();
      await conn.refreshListing();
      setStatus('This window sees the compressions again.');
    }),
  );
  refresh();
  setStatus('Connecting…');
  conn.start();
}

init();
