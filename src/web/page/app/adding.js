// Adding images: the paths typed in the add form (or chosen in the folder
// picker) checked by the service, each folder or file included, what came of
// each line said under the form, and the folders remembered: the recent ones
// for the menu, and where each image was added from.
import * as api from './api.js';
import { NOT_REACHABLE } from './connection.js';
import { parentDir, rootOf } from './plan.js';
import { PathKind } from './proto.js';
import { showMessages } from './status.js';
import { load, store } from './storage.js';
import { plural } from './text.js';

const $ = (id) => document.getElementById(id);
const RECENT_MAX = 8;
// Folders added, remembered so that a reloaded page still knows where each
// image was added from (for the folder structure under an output folder).
const ROOTS_MAX = 200;

const KIND_WORDS = {
  [PathKind.MISSING]: (p) => `${p} does not exist.`,
  [PathKind.OTHER_FILE]: (p) => `${p} is not an image the service takes (.png, .jpg, .jpeg or .gif).`,
  [PathKind.LINK]: (p) => `${p} is a symbolic link to a folder, which is not followed: add the folder it points to.`,
  [PathKind.UNREADABLE]: (p, err) => `${p} cannot be read${err ? ` (${err})` : ''}.`,
};

function recentFolders() {
  const v = load('zem.recent', []);
  return Array.isArray(v) ? v.filter((s) => typeof s === 'string') : [];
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
export function rootFor(rec) {
  return rec.root || rootOf(rec.path, storedRoots());
}

export class AddForm {
  // opts: {lib, conn (a Connection), picker (a FolderPicker), refresh()}
  constructor(opts) {
    this.opts = opts;
    this.adding = false;
  }

  // The menu of recent folders.
  showRecent() {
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

  rememberFolder(path) {
    const list = [path, ...recentFolders().filter((p) => p !== path)].slice(0, RECENT_MAX);
    store('zem.recent', list);
    this.showRecent();
  }

  // Adds what the form holds; one addition at a time.
  async add() {
    if (this.adding) return;
    this.adding = true;
    $('add').disabled = true;
    try {
      await this.addLines();
    } finally {
      this.adding = false;
      $('add').disabled = false;
      // Counts finished additions, for whoever waits for one (tests, scripts).
      document.body.dataset.adds = String(Number(document.body.dataset.adds || 0) + 1);
    }
  }

  // Adds the folder chosen in the picker, which starts where the form or
  // the latest folder added points.
  async browse() {
    if (!this.opts.conn.requireService()) return;
    const typed = $('path').value.split('\n')[0].trim();
    const start = typed.startsWith('/') ? typed : recentFolders()[0] || '';
    const chosen = await this.opts.picker.pick({ start, title: 'Choose a folder to add', choose: 'Add this folder' });
    if (!chosen) return;
    $('path').value = chosen;
    await this.add();
  }

  async addLines() {
    const { lib, conn, refresh } = this.opts;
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
      if (c.kind === PathKind.FOLDER) this.rememberFolder(c.path);
      refresh();
    }
    box.value = keep.join('\n');
    show();
  }
}
