// The compare view: the original and the result of one image on top of each
// other at full resolution, split by a line the user drags (or moves with the
// arrow keys on the slider), with zoom to fit or to 1:1, wheel and pinch
// zoom around the pointer, and panning that moves both sides together.
import { LOOK_TITLE, formatPercent, formatSize, lookText, savingPercent } from './text.js';

const $ = (id) => document.getElementById(id);

export class Compare {
  // opts: {urls(rec) -> {original, compressed}, step(key, delta) -> rec|null,
  //        restore(rec), record(key) -> rec}
  constructor(opts) {
    this.opts = opts;
    this.dialog = $('compare');
    this.stage = $('cmp-stage');
    this.imgA = $('cmp-a');
    this.imgB = $('cmp-b');
    this.sideB = $('cmp-side-b');
    this.line = $('cmp-line');
    this.slider = $('cmp-split');
    this.zoomText = $('cmp-zoom');
    this.key = null;
    this.split = 0.5; // where the user put the split line
    this.shownSplit = 0.5; // where it is drawn: at the edge without a result
    this.view = { scale: 1, x: 0, y: 0 };
    this.natural = { w: 0, h: 0 };
    this.fitted = true;
    this.pointers = new Map();

    $('cmp-close').addEventListener('click', () => this.dialog.close());
    $('cmp-fit').addEventListener('click', () => this.fit());
    $('cmp-one').addEventListener('click', () => this.actualSize());
    $('cmp-prev').addEventListener('click', () => this.step(-1));
    $('cmp-next').addEventListener('click', () => this.step(1));
    $('cmp-restore').addEventListener('click', () => {
      const rec = this.opts.record(this.key);
      if (rec) this.opts.restore(rec);
    });
    this.slider.addEventListener('input', () => this.setSplit(Number(this.slider.value) / 100));
    this.imgA.addEventListener('load', () => this.onLoad());
    this.imgA.addEventListener('error', () => this.note('The original could not be loaded.'));
    this.imgB.addEventListener('load', () => this.showFacts());
    this.imgB.addEventListener('error', () => {
      if (this.imgB.getAttribute('src')) this.note('The result could not be loaded.');
    });
    this.dialog.addEventListener('keydown', (e) => this.onKey(e));
    this.dialog.addEventListener('close', () => {
      this.imgA.removeAttribute('src');
      this.imgB.removeAttribute('src');
      if (this.onClose) this.onClose(this.key);
      this.key = null;
    });
    this.stage.addEventListener('wheel', (e) => this.onWheel(e), { passive: false });
    this.stage.addEventListener('pointerdown', (e) => this.onDown(e));
    this.stage.addEventListener('pointermove', (e) => this.onMove(e));
    this.stage.addEventListener('pointerup', (e) => this.onUp(e));
    this.stage.addEventListener('pointercancel', (e) => this.onUp(e));
    new ResizeObserver(() => {
      if (this.key !== null && this.fitted) this.fit();
      else this.apply();
    }).observe(this.stage);
  }

  get open() {
    return this.dialog.open;
  }

  show(rec) {
    this.key = rec.key;
    if (!this.dialog.open) this.dialog.showModal();
    this.load(rec);
  }

  load(rec) {
    this.key = rec.key;
    this.natural = { w: 0, h: 0 };
    this.fitted = true;
    this.note('');
    $('cmp-name').textContent = rec.name;
    $('cmp-path').textContent = rec.path;
    const urls = this.opts.urls(rec);
    this.dialog.dataset.compressed = rec.compressed ? 'yes' : 'no';
    $('cmp-restore').disabled = !rec.compressed;
    this.imgA.src = urls.original;
    if (rec.compressed && urls.compressed) {
      this.imgB.src = urls.compressed;
    } else {
      this.imgB.removeAttribute('src');
      if (rec.error) this.note(`Not compressed: ${rec.error}`);
      else this.note('Not compressed yet: the original alone is shown.');
    }
    // Without a result the original fills the view; the user's split waits
    // for the next image that has one.
    this.slider.disabled = !rec.compressed;
    this.showSplit(rec.compressed ? this.split : 1);
    this.showFacts();
  }

  // Shown after a change of the record while the view is open.
  refresh(rec) {
    if (rec.key !== this.key) return;
    const wasCompressed = this.dialog.dataset.compressed === 'yes';
    if (wasCompressed !== rec.compressed) this.load(rec);
    else this.showFacts();
  }

  showFacts() {
    const rec = this.opts.record(this.key);
    if (!rec) return;
    const dims = (img) => (img.naturalWidth ? ` · ${img.naturalWidth} × ${img.naturalHeight}` : '');
    $('cmp-orig').textContent = `${formatSize(rec.originalSize)}${dims(this.imgA)}`;
    $('cmp-orig').title = `${rec.originalSize.toLocaleString('en')} bytes`;
    if (rec.compressed) {
      // Only a result compressed to a look has a distance to show.
      const look = lookText(rec.look);
      $('cmp-result').textContent = `${formatSize(rec.compressedSize)}${dims(this.imgB)}${look ? ` · ${look}` : ''}`;
      $('cmp-result').title = `${rec.compressedSize.toLocaleString('en')} bytes${look ? `\n${look}: ${LOOK_TITLE}` : ''}`;
      $('cmp-saving').textContent = formatPercent(savingPercent(rec.originalSize, rec.compressedSize), 1);
    } else {
      $('cmp-result').textContent = rec.error ? `none (${rec.error})` : 'none';
      $('cmp-result').title = '';
      $('cmp-saving').textContent = '–';
    }
  }

  note(text) {
    const n = $('cmp-note');
    n.textContent = text;
    n.hidden = text === '';
  }

  onLoad() {
    this.natural = { w: this.imgA.naturalWidth, h: this.imgA.naturalHeight };
    // The result is drawn over the original's pixels even when it was scaled.
    for (const img of [this.imgA, this.imgB]) {
      img.style.width = `${this.natural.w}px`;
      img.style.height = `${this.natural.h}px`;
    }
    this.fit();
    this.showFacts();
  }

  fit() {
    const { w, h } = this.natural;
    if (!w || !h) return;
    const sw = this.stage.clientWidth;
    const sh = this.stage.clientHeight;
    const scale = Math.min(sw / w, sh / h, 1);
    this.view = { scale, x: (sw - w * scale) / 2, y: (sh - h * scale) / 2 };
    this.fitted = true;
    this.apply();
  }

  // One pixel of the image on one pixel of the screen, around the centre.
  actualSize() {
    this.zoomAt(1 / (window.devicePixelRatio || 1), this.stage.clientWidth / 2, this.stage.clientHeight / 2);
  }

  zoomAt(scale, cx, cy) {
    const v = this.view;
    const s = Math.max(0.02, Math.min(32, scale));
    const ix = (cx - v.x) / v.scale;
    const iy = (cy - v.y) / v.scale;
    this.view = { scale: s, x: cx - ix * s, y: cy - iy * s };
    this.fitted = false;
    this.apply();
  }

  apply() {
    const v = this.view;
    const t = `translate(${v.x}px, ${v.y}px) scale(${v.scale})`;
    this.imgA.style.transform = t;
    this.imgB.style.transform = t;
    const dpr = window.devicePixelRatio || 1;
    const oneToOne = Math.abs(v.scale * dpr - 1) < 1e-6;
    this.zoomText.textContent = oneToOne ? '1:1' : `${Math.round(v.scale * dpr * 100)} %`;
    this.placeSplit();
  }

  setSplit(f) {
    this.split = Math.max(0, Math.min(1, f));
    this.showSplit(this.split);
  }

  showSplit(f) {
    this.shownSplit = f;
    this.slider.value = String(Math.round(f * 100));
    this.slider.setAttribute('aria-valuetext', `${Math.round(f * 100)} % original`);
    this.placeSplit();
  }

  placeSplit() {
    const x = this.shownSplit * this.stage.clientWidth;
    this.sideB.style.clipPath = `inset(0 0 0 ${x}px)`;
    this.line.style.transform = `translateX(${x}px)`;
  }

  step(delta) {
    const rec = this.opts.step(this.key, delta);
    if (rec) this.load(rec);
  }

  onKey(e) {
    if (e.target === this.slider) return; // the slider moves the split itself
    if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
      e.preventDefault();
      this.step(e.key === 'ArrowLeft' ? -1 : 1);
    } else if (e.key === '+' || e.key === '=') {
      this.zoomAt(this.view.scale * 1.25, this.stage.clientWidth / 2, this.stage.clientHeight / 2);
    } else if (e.key === '-') {
      this.zoomAt(this.view.scale / 1.25, this.stage.clientWidth / 2, this.stage.clientHeight / 2);
    } else if (e.key === '0') {
      this.fit();
    } else if (e.key === '1') {
      this.actualSize();
    }
  }

  onWheel(e) {
    e.preventDefault();
    const r = this.stage.getBoundingClientRect();
    this.zoomAt(this.view.scale * Math.pow(1.0015, -e.deltaY), e.clientX - r.left, e.clientY - r.top);
  }

  onDown(e) {
    if (e.button !== 0) return;
    this.stage.setPointerCapture(e.pointerId);
    const r = this.stage.getBoundingClientRect();
    const x = e.clientX - r.left;
    const onLine = Math.abs(x - this.shownSplit * r.width) < 16 && this.dialog.dataset.compressed === 'yes';
    this.pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    if (this.pointers.size === 2) {
      this.drag = { mode: 'pinch', dist: this.pinchDistance(), scale: this.view.scale };
    } else {
      this.drag = { mode: onLine ? 'split' : 'pan', x: e.clientX, y: e.clientY, vx: this.view.x, vy: this.view.y };
    }
    this.stage.classList.toggle('dragging-split', onLine);
  }

  pinchDistance() {
    const [a, b] = [...this.pointers.values()];
    return Math.hypot(a.x - b.x, a.y - b.y) || 1;
  }

  onMove(e) {
    if (!this.drag || !this.pointers.has(e.pointerId)) return;
    this.pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    const r = this.stage.getBoundingClientRect();
    if (this.drag.mode === 'split') {
      this.setSplit((e.clientX - r.left) / r.width);
    } else if (this.drag.mode === 'pan') {
      this.view = { ...this.view, x: this.drag.vx + e.clientX - this.drag.x, y: this.drag.vy + e.clientY - this.drag.y };
      this.fitted = false;
      this.apply();
    } else if (this.drag.mode === 'pinch' && this.pointers.size === 2) {
      const [a, b] = [...this.pointers.values()];
      this.zoomAt((this.drag.scale * this.pinchDistance()) / this.drag.dist, (a.x + b.x) / 2 - r.left, (a.y + b.y) / 2 - r.top);
    }
  }

  onUp(e) {
    this.pointers.delete(e.pointerId);
    if (this.pointers.size === 0) {
      this.drag = null;
      this.stage.classList.remove('dragging-split');
    }
  }
}
