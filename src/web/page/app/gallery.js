// The gallery: a virtual grid of square tiles, a multi-select listbox. Only
// the rows near the view exist in the document (plus the tile that holds the
// keyboard cursor). Thumbnails and details are asked for the tiles in view
// only while the grid moves slowly enough to look at them: a fling past
// thousands of images requests none, and the tiles fill once it slows.
import { Details } from './details.js';
import { LOOK_TITLE, fitMiddle, formatCount, formatPercent, formatSize, lookText, resizedText, savingPercent } from './text.js';
import { tileState } from './library.js';

const GAP = 8;
const PAD = 8;
const MIN_TILE = 136;
const TILE_H = 204;
const OVERSCAN_ROWS = 2;
// The scroll speed is measured over this window; without a scroll event for
// this long the grid counts as still.
const SPEED_WINDOW_MS = 120;
// Faster than a screen in this time is too fast to look at the tiles.
const SCREEN_MS = 400;
// How often a held request looks again whether the grid has slowed.
const HOLD_CHECK_MS = 60;
// Names cut by measure are kept for this many names at one width.
const NAME_CACHE = 4000;

export class Gallery {
  // opts: {thumbUrl(rec) -> url or null, describe(ids) -> details (optional),
  //        onSelect(key, mods), onAnchor(key), onOpen(key), onSelectAll(),
  //        onClear(), onDelete()}
  constructor(el, opts) {
    this.el = el;
    this.opts = opts;
    this.items = [];
    this.indexOf = new Map();
    this.tiles = new Map(); // key -> element in the document
    this.spare = []; // tiles taken out of the document, to be used again
    this.asked = new Map(); // key -> thumbnail url set on its img
    this.selected = new Set();
    this.cursor = 0;
    this.cols = 1;
    this.tileW = MIN_TILE;
    this.rowH = TILE_H + GAP;
    this.layoutKey = '';
    this.scrolls = []; // [time, scrollTop] of the recent scroll events
    this.restTop = 0;
    this.thumbTimer = null;
    this.frame = 0;
    this.names = new Map(); // name -> its cut at the current width
    this.measureCtx = null;
    this.details = opts.describe
      ? new Details(opts.describe, (recs) => {
          // Not a change of the view's order: only the tiles fill again.
          for (const rec of recs) {
            rec.version++;
            this.update(rec);
          }
        })
      : null;

    this.sizer = document.createElement('div');
    this.sizer.className = 'sizer';
    this.sizer.setAttribute('aria-hidden', 'true');
    el.append(this.sizer);

    el.addEventListener(
      'scroll',
      () => {
        const now = performance.now();
        const s = this.scrolls;
        // A scroll after a rest starts from where the grid rested, a frame ago.
        if (s.length === 0 || now - s[s.length - 1][0] > SPEED_WINDOW_MS) s.splice(0, s.length, [now - 16, this.restTop]);
        s.push([now, el.scrollTop]);
        this.restTop = el.scrollTop;
        // One sample older than the window stays, as the base of the speed.
        while (s.length > 2 && now - s[1][0] > SPEED_WINDOW_MS) s.shift();
        this.schedule();
      },
      { passive: true },
    );
    new ResizeObserver(() => this.schedule(true)).observe(el);
    el.addEventListener('click', (e) => this.onClick(e));
    el.addEventListener('dblclick', (e) => {
      const t = e.target.closest('.tile');
      if (t) opts.onOpen(Number(t.dataset.key));
    });
    el.addEventListener('keydown', (e) => this.onKey(e));
  }

  // The records to show, in order.
  setItems(items) {
    const cursorKey = this.items[this.cursor]?.key;
    this.items = items;
    this.indexOf = new Map(items.map((r, i) => [r.key, i]));
    const at = cursorKey !== undefined ? this.indexOf.get(cursorKey) : undefined;
    this.cursor = at !== undefined ? at : Math.min(this.cursor, Math.max(0, items.length - 1));
    this.schedule(true);
  }

  setSelection(selected) {
    this.selected = selected;
    for (const [key, tile] of this.tiles) this.markSelected(tile, selected.has(key));
  }

  // A record changed: its tile (if any) shows it now.
  update(rec) {
    const tile = this.tiles.get(rec.key);
    if (tile) this.fill(tile, rec, this.indexOf.get(rec.key));
  }

  cursorKey() {
    return this.items[this.cursor]?.key;
  }

  schedule(relayout = false) {
    if (relayout) this.layoutKey = '';
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.render();
    });
  }

  layout() {
    const width = this.el.clientWidth - 2 * PAD;
    const cols = Math.max(1, Math.floor((width + GAP) / (MIN_TILE + GAP)));
    this.cols = cols;
    this.tileW = Math.max(96, Math.floor((width - GAP * (cols - 1)) / cols));
    this.rowH = TILE_H + GAP;
    // The name's font as the style sheet gives it, read off a tile in the
    // document (a tile being filled may not be in it yet).
    const probe = this.makeTile();
    probe.style.visibility = 'hidden';
    this.el.append(probe);
    const cs = getComputedStyle(probe.parts.name);
    const font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
    probe.remove();
    const nameWidth = this.tileW - 14; // less the tile's padding and border
    if (!this.measureCtx) this.measureCtx = document.createElement('canvas').getContext('2d');
    if (nameWidth !== this.nameWidth || font !== this.nameFont) {
      this.measureCtx.font = font;
      this.nameFont = font;
      this.nameWidth = nameWidth;
      this.names.clear();
    }
    const rows = Math.ceil(this.items.length / cols);
    this.sizer.style.height = `${rows > 0 ? 2 * PAD + rows * this.rowH - GAP : 0}px`;
    this.el.style.setProperty('--tile-w', `${this.tileW}px`);
    this.el.style.setProperty('--tile-h', `${TILE_H}px`);
  }

  // Rows [first, last] in view, without overscan: row r covers
  // [PAD + r * rowH, PAD + r * rowH + TILE_H), and a row whose tiles end in
  // the gap above the view is not in it.
  visibleRows() {
    const top = this.el.scrollTop - PAD;
    const first = Math.max(0, Math.floor((top - TILE_H) / this.rowH) + 1);
    const last = Math.ceil((top + this.el.clientHeight) / this.rowH) - 1;
    return [first, last];
  }

  render() {
    const key = `${this.el.clientWidth}/${this.items.length}`;
    const relayout = key !== this.layoutKey;
    if (relayout) {
      this.layout();
      this.layoutKey = key;
    }
    const [first, last] = this.visibleRows();
    const from = Math.max(0, (first - OVERSCAN_ROWS) * this.cols);
    const to = Math.min(this.items.length, (last + 1 + OVERSCAN_ROWS) * this.cols);
    const want = new Set();
    for (let i = from; i < to; i++) want.add(this.items[i].key);
    if (this.items.length > 0) want.add(this.items[this.cursor].key);

    // Tiles that leave the view take the place of those that enter it: the
    // document keeps its elements, and only their content and place change.
    for (const [k, tile] of this.tiles) {
      if (!want.has(k)) {
        this.spare.push(tile);
        this.tiles.delete(k);
      }
    }
    // Tiles that pass by too fast to be read are only sketched (their place,
    // name and selection); they are filled once the grid slows.
    const passing = this.tooFast();
    const cursorKey = this.items[this.cursor]?.key;
    const fresh = document.createDocumentFragment();
    for (const k of want) {
      const i = this.indexOf.get(k);
      const rec = this.items[i];
      let tile = this.tiles.get(k);
      if (!tile) {
        tile = this.spare.pop();
        if (!tile) {
          tile = this.makeTile();
          fresh.append(tile);
        }
        this.tiles.set(k, tile);
      } else if (!relayout && tile.dataset.index === String(i) && tile.dataset.version === String(rec.version)) {
        continue;
      }
      if (passing && k !== cursorKey) this.sketch(tile, rec, i);
      else this.fill(tile, rec, i);
      this.place(tile, i);
    }
    this.el.append(fresh);
    for (const tile of this.spare) tile.remove();
    this.spare.length = 0;
    this.scheduleThumbs();
  }

  place(tile, i) {
    const row = Math.floor(i / this.cols);
    const col = i % this.cols;
    tile.style.transform = `translate(${PAD + col * (this.tileW + GAP)}px, ${PAD + row * this.rowH}px)`;
  }

  makeTile() {
    const tile = document.createElement('div');
    tile.className = 'tile';
    tile.setAttribute('role', 'option');
    const thumb = document.createElement('div');
    thumb.className = 'thumb';
    const img = document.createElement('img');
    img.decoding = 'async';
    img.loading = 'lazy';
    img.draggable = false;
    img.addEventListener('error', () => tile.classList.add('no-thumb'));
    img.addEventListener('load', () => tile.classList.remove('no-thumb'));
    thumb.append(img);
    const name = document.createElement('div');
    name.className = 'name';
    const size = document.createElement('div');
    size.className = 'size';
    const state = document.createElement('div');
    state.className = 'state';
    const dims = document.createElement('div');
    dims.className = 'dims';
    tile.append(thumb, name, size, state, dims);
    tile.parts = { img, name, size, state, dims };
    return tile;
  }

  // The widest middle cut of a name that its line holds, in the tile's font.
  fitName(text) {
    const hit = this.names.get(text);
    if (hit !== undefined) return hit;
    const ctx = this.measureCtx;
    const cut = fitMiddle(text, this.nameWidth, (t) => ctx.measureText(t).width);
    if (this.names.size >= NAME_CACHE) this.names.clear();
    this.names.set(text, cut);
    return cut;
  }

  sketch(tile, rec, i) {
    tile.dataset.key = rec.key;
    tile.dataset.id = rec.id ?? '';
    tile.dataset.index = i;
    tile.dataset.version = 'sketch'; // never a record's version: filled at the next look
    tile.classList.add('passing');
    tile.setAttribute('aria-label', rec.name);
    tile.setAttribute('aria-posinset', i + 1);
    tile.tabIndex = -1;
    this.markSelected(tile, this.selected.has(rec.key));
  }

  fill(tile, rec, i) {
    const { img, name, size, state, dims } = tile.parts;
    tile.classList.remove('passing');
    tile.dataset.key = rec.key;
    tile.dataset.id = rec.id ?? '';
    tile.dataset.index = i;
    tile.dataset.version = rec.version;
    tile.setAttribute('aria-posinset', i + 1);
    tile.setAttribute('aria-setsize', this.items.length);
    tile.tabIndex = i === this.cursor ? 0 : -1;
    if (img.alt !== rec.name) img.alt = rec.name;
    // A tile made again for an image already shown gets its picture at once;
    // one that moved to a new id (after a restart) asks for the new one.
    const url = this.opts.thumbUrl(rec);
    if (this.asked.has(rec.key)) {
      if (url && this.asked.get(rec.key) !== url) this.asked.set(rec.key, url);
      const want = this.asked.get(rec.key);
      if (img.getAttribute('src') !== want) {
        tile.classList.remove('no-thumb');
        img.src = want;
      }
    } else if (img.hasAttribute('src')) {
      tile.classList.remove('no-thumb');
      img.removeAttribute('src');
    }
    name.textContent = this.fitName(rec.name);
    name.title = rec.path;
    size.textContent = formatSize(rec.originalSize);
    size.title = `${formatCount(rec.originalSize)} bytes`;
    const st = tileState(rec);
    tile.dataset.state = st.kind;
    if (st.kind === 'done') {
      state.textContent = `${formatPercent(savingPercent(rec.originalSize, rec.compressedSize))} · ${formatSize(rec.compressedSize)}`;
      state.title = `${formatCount(rec.compressedSize)} bytes`;
    } else {
      state.textContent = st.text;
      state.title = st.kind === 'failed' || st.kind === 'larger' ? rec.error : '';
    }
    // The details, once in: the thumbnail turned as the JPEG's EXIF says
    // (held back until it is known, so that no picture shows on its side
    // first), and new pixels when the result has them.
    // The orientation read before a new result or a new id stays until the
    // new one is in (a result keeps its original's), so a tile is hidden
    // only before its first answer.
    const known = this.details ? rec.details : null;
    const d = known && this.details.current(rec) ? known : null;
    const turn = String(known ? known.orientation : 1);
    if (img.dataset.orientation !== turn) img.dataset.orientation = turn;
    tile.classList.toggle('await-turn', !known && /\.jpe?g$/i.test(rec.name) && this.details !== null && this.details.pending(rec));
    const resized = d && rec.compressed ? resizedText(d.width, d.height, d.resultWidth, d.resultHeight) : '';
    const look = rec.compressed ? lookText(rec.look) : '';
    dims.textContent = [resized, look].filter(Boolean).join(' · ');
    dims.title = [resized && 'Pixels of the original → of the result', look && LOOK_TITLE].filter(Boolean).join('; ');
    const said = [rec.name, formatSize(rec.originalSize), state.textContent, resized, look, st.kind === 'failed' ? rec.error : ''];
    tile.setAttribute('aria-label', said.filter(Boolean).join(', '));
    this.markSelected(tile, this.selected.has(rec.key));
  }

  markSelected(tile, on) {
    tile.classList.toggle('selected', on);
    tile.setAttribute('aria-selected', on ? 'true' : 'false');
  }

  // Keys of the tiles in view now.
  visibleKeys() {
    const [first, last] = this.visibleRows();
    const out = new Set();
    const to = Math.min(this.items.length, (last + 1) * this.cols);
    for (let i = first * this.cols; i < to; i++) out.add(this.items[i].key);
    return out;
  }

  // Pixels a millisecond over the recent scroll events; 0 once they stopped.
  scrollSpeed() {
    const now = performance.now();
    const s = this.scrolls;
    if (s.length === 0 || now - s[s.length - 1][0] > SPEED_WINDOW_MS) return 0;
    const [t0, y0] = s[0];
    const y1 = s[s.length - 1][1];
    // Measured up to now: a grid that stopped slows down as time passes.
    return Math.abs(y1 - y0) / Math.max(16, now - t0);
  }

  tooFast() {
    return this.scrollSpeed() > this.el.clientHeight / SCREEN_MS;
  }

  scheduleThumbs() {
    if (this.thumbTimer !== null) return;
    this.thumbTimer = setTimeout(() => this.thumbTick(), this.tooFast() ? HOLD_CHECK_MS : 0);
  }

  // Asks for the thumbnails and details of the tiles in view, unless the
  // grid moves too fast to look at them: then it looks again shortly.
  thumbTick() {
    this.thumbTimer = null;
    if (this.tooFast()) {
      this.scheduleThumbs();
      return;
    }
    for (const tile of this.tiles.values()) {
      if (tile.dataset.version === 'sketch') {
        this.schedule();
        break;
      }
    }
    const recs = [];
    for (const key of this.visibleKeys()) {
      const rec = this.items[this.indexOf.get(key)];
      if (!rec) continue;
      recs.push(rec);
      if (this.asked.has(key)) continue;
      const url = this.opts.thumbUrl(rec);
      if (!url) continue;
      this.asked.set(key, url);
      const tile = this.tiles.get(key);
      if (tile) tile.parts.img.src = url;
    }
    if (this.details) this.details.want(recs);
  }

  // Forgets the thumbnails asked for (their ids are gone).
  forgetThumbs() {
    this.asked.clear();
    this.schedule(true);
  }

  onClick(e) {
    const t = e.target.closest('.tile');
    if (!t) return;
    const key = Number(t.dataset.key);
    this.setCursor(this.indexOf.get(key), false);
    this.opts.onSelect(key, { shift: e.shiftKey, ctrl: e.ctrlKey || e.metaKey });
  }

  setCursor(i, scroll = true) {
    if (this.items.length === 0 || i === undefined) return;
    const prev = this.tiles.get(this.items[this.cursor]?.key);
    if (prev) prev.tabIndex = -1;
    this.cursor = Math.max(0, Math.min(this.items.length - 1, i));
    if (scroll) {
      const row = Math.floor(this.cursor / this.cols);
      const top = PAD + row * this.rowH;
      if (top < this.el.scrollTop) this.el.scrollTop = top - PAD;
      else if (top + TILE_H > this.el.scrollTop + this.el.clientHeight) {
        this.el.scrollTop = top + TILE_H - this.el.clientHeight + PAD;
      }
    }
    this.render();
    const tile = this.tiles.get(this.items[this.cursor].key);
    if (tile) {
      tile.tabIndex = 0;
      tile.focus({ preventScroll: true });
    }
  }

  onKey(e) {
    if (this.items.length === 0) return;
    const ctrl = e.ctrlKey || e.metaKey;
    const pageRows = Math.max(1, Math.floor(this.el.clientHeight / this.rowH));
    const moves = {
      ArrowLeft: -1,
      ArrowRight: 1,
      ArrowUp: -this.cols,
      ArrowDown: this.cols,
      PageUp: -pageRows * this.cols,
      PageDown: pageRows * this.cols,
    };
    let target = null;
    if (e.key in moves) target = this.cursor + moves[e.key];
    else if (e.key === 'Home') target = 0;
    else if (e.key === 'End') target = this.items.length - 1;
    if (target !== null) {
      e.preventDefault();
      this.setCursor(Math.max(0, Math.min(this.items.length - 1, target)));
      const key = this.items[this.cursor].key;
      // Shift extends the selection from its anchor; a plain move carries the
      // anchor along, so that the next Shift+arrow starts here.
      if (e.shiftKey) this.opts.onSelect(key, { shift: true, ctrl });
      else this.opts.onAnchor(key);
      return;
    }
    const key = this.items[this.cursor].key;
    if (e.key === ' ' && ctrl) {
      e.preventDefault();
      this.opts.onSelect(key, { ctrl: true });
    } else if (e.key === ' ' || e.key === 'Enter') {
      e.preventDefault();
      this.opts.onOpen(key);
    } else if ((e.key === 'a' || e.key === 'A') && ctrl) {
      e.preventDefault();
      this.opts.onSelectAll();
    } else if (e.key === 'Delete') {
      e.preventDefault();
      this.opts.onDelete();
    } else if (e.key === 'Escape') {
      this.opts.onClear();
    }
  }
}
