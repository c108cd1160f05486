// The folder picker: browses the machine's folders, from the home folder
// or a folder given, through the service (which sees the disk the page
// does not). A typed path keeps working beside it.
import { listFolders } from './api.js';
import { closeOnOutsideClick } from './dialogs.js';
import { formatCount } from './text.js';

const $ = (id) => document.getElementById(id);

function countText(n, partial = false) {
  if (n < 0) return 'cannot be read';
  const text = n === 1 ? '1 picture' : `${formatCount(n)} pictures`;
  return partial ? `at least ${text}` : text;
}

export class FolderPicker {
  constructor() {
    this.dlg = $('picker');
    this.at = null; // the ListFolders answer shown
    this.chosen = null;
    this.seq = 0;
    closeOnOutsideClick(this.dlg);
    $('picker-go').addEventListener('submit', (e) => {
      e.preventDefault();
      const p = $('picker-path').value.trim();
      if (p) this.go(p);
    });
    $('picker-up').addEventListener('click', () => this.at?.parent && this.go(this.at.parent));
    $('picker-home').addEventListener('click', () => this.go(this.at?.home || ''));
    $('picker-choose').addEventListener('click', () => {
      if (!this.at || this.at.error) return;
      this.chosen = this.at.path;
      this.dlg.close();
    });
    $('picker-cancel').addEventListener('click', () => this.dlg.close());
    $('picker-list').addEventListener('click', (e) => {
      const b = e.target.closest('button[data-path]');
      if (b) this.go(b.dataset.path);
    });
  }

  // Shows the picker at `start` (the home folder when empty or unreadable);
  // resolves to the folder chosen, or null.
  async pick({ start = '', choose = 'Choose this folder', title = 'Choose a folder' } = {}) {
    if (this.dlg.open) return null;
    $('picker-title').textContent = title;
    $('picker-choose').textContent = choose;
    this.chosen = null;
    this.dlg.showModal();
    await this.go(start);
    if (this.at && this.at.error && start) await this.go('');
    return new Promise((resolve) => this.dlg.addEventListener('close', () => resolve(this.chosen), { once: true }));
  }

  async go(path) {
    const seq = ++this.seq;
    $('picker-error').textContent = '';
    let answer;
    try {
      answer = await listFolders(path);
    } catch (e) {
      if (seq !== this.seq) return;
      $('picker-error').textContent = `The folders cannot be listed: ${e.message || e}`;
      return;
    }
    if (seq !== this.seq) return;
    if (answer.error) {
      // The folder shown stays; the one asked for is said to fail.
      $('picker-error').textContent = `${answer.path || path} cannot be listed: ${answer.error}`;
      if (!this.at) this.at = answer;
      return;
    }
    this.at = answer;
    this.show(answer);
  }

  show(a) {
    $('picker-path').value = a.path;
    $('picker-up').disabled = !a.parent;
    $('picker-count').textContent = `${a.path}: ${countText(a.imageCount)} here, ${formatCount(a.folders.length)} ${a.folders.length === 1 ? 'folder' : 'folders'}`;
    const items = a.folders.map((f) => {
      const li = document.createElement('li');
      const b = document.createElement('button');
      b.type = 'button';
      b.dataset.path = f.path;
      const name = document.createElement('span');
      name.textContent = f.name + (f.hasSubfolders ? ' ›' : '');
      const count = document.createElement('span');
      count.className = 'count';
      count.textContent = countText(f.imageCount, f.partial);
      b.append(name, count);
      b.setAttribute('aria-label', `${f.name}, ${countText(f.imageCount, f.partial)}${f.hasSubfolders ? ', has folders' : ''}`);
      li.append(b);
      return li;
    });
    if (items.length === 0) {
      const li = document.createElement('li');
      li.className = 'empty-note';
      li.textContent = 'No folders in here.';
      items.push(li);
    }
    $('picker-list').replaceChildren(...items);
    $('picker-list').scrollTop = 0;
    const first = $('picker-list').querySelector('button');
    if (first && this.dlg.contains(document.activeElement) === false) first.focus();
  }
}
