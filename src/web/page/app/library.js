// The page's model of the images: one record per included image, keyed by a
// page-local number that survives a restart of the service (whose ids start
// again at 1), with its sizes, its place in the queue and the outcome of its
// latest compression. Also the sorted, filtered view, the selection rules and
// the progress of the compressions the page asked for. No DOM here.
import { EventStatus, RecordState } from './proto.js';
import { baseName, savingPercent } from './text.js';
import { ALREADY_COMPRESSED, COMPRESS_LARGER, STOPPED, explainError } from './words.js';

export class Library {
  constructor() {
    this.records = new Map(); // key -> record
    this.byId = new Map();
    this.byPath = new Map();
    this.nextKey = 1;
    this.changes = 0; // bumps on any change that can move a record in a view
    // Bumps on every event and queueing: a listing asked for before a
    // record's stamp is older than what the page knows of it.
    this.stamp = 0;
    this.cache = null;
  }

  get size() {
    return this.records.size;
  }

  all() {
    return this.records.values();
  }

  get(key) {
    return this.records.get(key);
  }

  byServiceId(id) {
    return this.byId.get(id);
  }

  touch(rec) {
    rec.version++;
    this.changes++;
  }

  // Adds or updates the record of `path`; `fields` come from the service.
  upsert(fields) {
    let rec = this.byPath.get(fields.path);
    if (!rec) {
      rec = {
        key: this.nextKey++,
        id: null,
        path: fields.path,
        name: baseName(fields.path),
        nameLower: baseName(fields.path).toLowerCase(),
        pathLower: null, // made when a filter first needs it
        originalSize: 0,
        compressed: false,
        compressedSize: 0,
        backedUp: false,
        resultPath: '',
        // The retained result's distance from its original, when it was
        // compressed to a look (it comes with the listing); 0 otherwise.
        look: 0,
        // The latest request asked for a look: its result's distance is
        // worth a listing.
        lookAsked: false,
        stamp: 0,
        // The folder it was added from, where the page knows it.
        root: '',
        queue: 'idle',
        // What the latest request ended in, beside a result: 'larger',
        // 'failed', 'already' (a result was retained before) or 'stopped'.
        outcome: null,
        // For 'failed' and 'larger': the reason in words, a few words for
        // the tile, and the service's own text.
        error: '',
        errorShort: '',
        errorRaw: '',
        restored: false,
        version: 0,
        results: 0, // results made while the page looked: each has its own details
      };
      this.records.set(rec.key, rec);
      this.byPath.set(rec.path, rec);
    }
    if (fields.id !== undefined && fields.id !== rec.id) {
      if (rec.id !== null && this.byId.get(rec.id) === rec) this.byId.delete(rec.id);
      rec.id = fields.id;
      if (rec.id !== null) this.byId.set(rec.id, rec);
    }
    for (const k of ['originalSize', 'compressed', 'compressedSize', 'backedUp', 'resultPath', 'queue', 'look']) {
      if (fields[k] !== undefined) rec[k] = fields[k];
    }
    if (!rec.compressed) {
      rec.compressedSize = 0;
      rec.look = 0;
    }
    this.touch(rec);
    return rec;
  }

  // The final list of an Include: new, uncompressed images.
  addIncluded(images) {
    return images.map((im) =>
      this.upsert({ id: im.id, path: im.path, originalSize: im.originalSize, compressed: im.compressedSize > 0, compressedSize: im.compressedSize }),
    );
  }

  // Records of the listing service. With `complete`, records the service no
  // longer holds are dropped. `since`: the stamp when the listing was asked
  // for; a record changed after it keeps what the page knows (the listing may
  // have been made before its latest event). Returns {added, dropped} counts.
  mergeListing(records, complete, since = Infinity) {
    const seen = new Set();
    let added = 0;
    for (const r of records) {
      const before = this.byPath.get(r.path);
      if (before && before.id === r.id && before.stamp > since) {
        seen.add(before.key);
        continue;
      }
      const rec = this.upsert({
        id: r.id,
        path: r.path,
        originalSize: r.originalSize,
        compressed: r.compressed,
        compressedSize: r.compressedSize,
        backedUp: r.backedUp,
        resultPath: r.resultPath ?? '',
        look: r.look ?? 0,
        queue: r.state === RecordState.IN_WORK ? 'inwork' : r.state === RecordState.QUEUED ? 'queued' : 'idle',
      });
      if (!before) added++;
      seen.add(rec.key);
    }
    let dropped = 0;
    if (complete) {
      for (const rec of [...this.records.values()]) {
        if (!seen.has(rec.key)) {
          this.delete(rec.key);
          dropped++;
        }
      }
    }
    return { added, dropped };
  }

  delete(key) {
    const rec = this.records.get(key);
    if (!rec) return;
    this.records.delete(key);
    this.byPath.delete(rec.path);
    if (rec.id !== null && this.byId.get(rec.id) === rec) this.byId.delete(rec.id);
    this.changes++;
  }

  // Forgets every service id: after a restart they name other images.
  dropIds() {
    this.byId.clear();
    for (const rec of this.records.values()) {
      rec.id = null;
      this.touch(rec);
    }
  }

  // A CompressProgress event; returns the record, or null for an id the page
  // does not hold.
  applyEvent(ev) {
    const rec = this.byId.get(ev.id);
    if (!rec) return null;
    rec.stamp = ++this.stamp;
    if (ev.status === EventStatus.START) {
      rec.queue = 'inwork';
    } else if (ev.status === EventStatus.SUCCESS) {
      rec.queue = 'idle';
      rec.results++;
      rec.compressed = true;
      rec.compressedSize = ev.compressedSize;
      // The new result's distance comes with the next listing.
      rec.look = 0;
      clearOutcome(rec);
    } else {
      rec.queue = 'idle';
      const why = explainError(ev.error);
      // A second request for a retained result changes nothing on disk: the
      // result stays, and the run counts it on its own.
      // A Stop's final event ends the image's request without a failure.
      if (ev.error === ALREADY_COMPRESSED) rec.outcome = 'already';
      else if (ev.error === COMPRESS_LARGER) rec.outcome = 'larger';
      else if (ev.error.startsWith(`${STOPPED}:`)) rec.outcome = 'stopped';
      else rec.outcome = 'failed';
      rec.error = why.text;
      rec.errorShort = why.short;
      rec.errorRaw = why.raw;
    }
    this.touch(rec);
    return rec;
  }

  // The records of `keys` as queued by a Compress the page sent, `toLook`
  // when it asked for a look.
  markQueued(keys, toLook = false) {
    for (const key of keys) {
      const rec = this.records.get(key);
      if (!rec) continue;
      rec.queue = 'queued';
      rec.lookAsked = toLook;
      rec.stamp = ++this.stamp;
      clearOutcome(rec);
      this.touch(rec);
    }
  }

  // The records of `keys` taken off the queue before they started.
  markStopped(keys) {
    for (const key of keys) {
      const rec = this.records.get(key);
      if (!rec) continue;
      rec.queue = 'idle';
      rec.outcome = 'stopped';
      rec.stamp = ++this.stamp;
      this.touch(rec);
    }
  }

  // How many records' latest compression failed; kept until the next change.
  failureCount() {
    if (this.failedAt?.changes !== this.changes) {
      let n = 0;
      for (const r of this.records.values()) if (r.outcome === 'failed') n++;
      this.failedAt = { changes: this.changes, n };
    }
    return this.failedAt.n;
  }

  // The records whose latest compression failed, by path.
  failures() {
    return [...this.records.values()].filter((r) => r.outcome === 'failed').sort((a, b) => collator.compare(a.path, b.path));
  }

  // Sorted by `sort` ('name', 'size' or 'saving'; `desc` reverses), filtered
  // by a part of the path, name or folders (any case). Kept until the next
  // change.
  view(sort, desc, filter) {
    const f = filter.trim().toLowerCase();
    const c = this.cache;
    if (c && c.changes === this.changes && c.sort === sort && c.desc === desc && c.filter === f) return c.list;
    let list = [...this.records.values()];
    if (f) list = list.filter((r) => (r.pathLower ??= r.path.toLowerCase()).includes(f));
    const byName = (a, b) => collator.compare(a.name, b.name) || (a.path < b.path ? -1 : a.path > b.path ? 1 : 0);
    let cmp = byName;
    if (sort === 'size') cmp = (a, b) => a.originalSize - b.originalSize || byName(a, b);
    if (sort === 'saving') {
      // Images without a result come last either way.
      cmp = (a, b) => {
        if (a.compressed !== b.compressed) return a.compressed ? -1 : 1;
        const d = savingOf(a) - savingOf(b);
        return (desc ? -d : d) || byName(a, b);
      };
      list.sort(cmp);
    } else {
      list.sort(desc ? (a, b) => cmp(b, a) : cmp);
    }
    this.cache = { changes: this.changes, sort, desc, filter: f, list };
    return list;
  }

  // Bytes before and after over the images with a result.
  totals() {
    let count = 0;
    let before = 0;
    let after = 0;
    for (const r of this.records.values()) {
      if (!r.compressed) continue;
      count++;
      before += r.originalSize;
      after += r.compressedSize;
    }
    return { count, before, after, percent: savingPercent(before, after) };
  }
}

function clearOutcome(rec) {
  rec.outcome = null;
  rec.error = '';
  rec.errorShort = '';
  rec.errorRaw = '';
  rec.restored = false;
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

// The saving for sorting: the most negative change is the largest saving.
function savingOf(r) {
  return savingPercent(r.originalSize, r.compressedSize);
}

// What a tile says about its record: a kind for the colour and the words.
export function tileState(rec) {
  if (rec.queue === 'inwork') return { kind: 'working', text: 'working' };
  if (rec.queue === 'queued') return { kind: 'waiting', text: 'waiting' };
  if (rec.outcome === 'failed') return { kind: 'failed', text: `failed: ${rec.errorShort || 'see why'}` };
  if (rec.compressed) return { kind: 'done', text: '' };
  if (rec.outcome === 'larger') return { kind: 'larger', text: 'kept original' };
  if (rec.restored) return { kind: 'restored', text: 'restored' };
  if (rec.outcome === 'stopped') return { kind: 'idle', text: 'stopped' };
  return { kind: 'idle', text: '' };
}

// The selection after a click on `key` with the modifier keys: a plain click
// selects the one tile, ctrl (or cmd) toggles it, shift selects the range
// from the anchor in view order (added to the selection with ctrl).
// `state` is {selected: Set, anchor}; returns a new state.
export function clickSelect(state, viewKeys, key, { shift = false, ctrl = false } = {}) {
  const selected = new Set(state.selected);
  if (shift && state.anchor !== null && state.anchor !== undefined) {
    const a = viewKeys.indexOf(state.anchor);
    const b = viewKeys.indexOf(key);
    if (a >= 0 && b >= 0) {
      if (!ctrl) selected.clear();
      const [lo, hi] = a < b ? [a, b] : [b, a];
      for (let i = lo; i <= hi; i++) selected.add(viewKeys[i]);
      return { selected, anchor: state.anchor };
    }
  }
  if (ctrl) {
    if (selected.has(key)) selected.delete(key);
    else selected.add(key);
    return { selected, anchor: key };
  }
  return { selected: new Set([key]), anchor: key };
}

// The compressions the page asked for since the bar was last full: how many
// have ended, of how many, and into which output folder.
export class Run {
  constructor() {
    this.pending = new Set();
    this.members = new Set();
    this.total = 0;
    this.finished = 0;
    this.outputDir = '';
  }
  get active() {
    return this.pending.size > 0;
  }
  start(keys, outputDir = '') {
    if (!this.active) {
      this.total = 0;
      this.finished = 0;
      this.members = new Set();
      this.outputDir = outputDir;
    } else if (this.outputDir !== outputDir) {
      this.outputDir = null; // more than one
    }
    for (const k of keys) {
      if (!this.pending.has(k)) {
        this.pending.add(k);
        this.members.add(k);
        this.total++;
      }
    }
  }
  // A record's run ended (or it left the queue without one).
  end(key) {
    if (this.pending.delete(key)) this.finished++;
  }
  // Records the page no longer holds, or that the service no longer has
  // waiting or in work, will send no event: they count as ended. A finished
  // run none of whose images is held any more has nothing left to show.
  settle(library) {
    for (const key of [...this.pending]) {
      const rec = library.get(key);
      if (!rec || rec.queue === 'idle') this.end(key);
    }
    if (this.active || this.total === 0) return;
    for (const key of this.members) if (library.get(key)) return;
    this.total = 0;
    this.finished = 0;
    this.members = new Set();
  }
  // How the run's images ended, each counted once: {smaller, already,
  // larger, failed, stopped, other}; `names` has the names of each kind.
  outcomes(library) {
    const out = { smaller: 0, already: 0, larger: 0, failed: 0, stopped: 0, other: 0 };
    const names = { smaller: [], already: [], larger: [], failed: [], stopped: [], other: [] };
    for (const key of this.members) {
      const rec = library.get(key);
      let kind = 'other';
      if (!rec) kind = 'other';
      else if (rec.outcome === 'failed') kind = 'failed';
      else if (rec.outcome === 'larger') kind = 'larger';
      else if (rec.outcome === 'stopped') kind = 'stopped';
      else if (rec.outcome === 'already') kind = 'already';
      else if (rec.compressed) kind = 'smaller';
      out[kind]++;
      if (rec) names[kind].push(rec.name);
    }
    return Object.defineProperty(out, 'names', { value: names, enumerable: false });
  }
}
