// The commands on the images: Compress, Compress again, Stop, Restore and
// Remove, each with the questions it asks first and what it says after, and
// the report of a run once its last image has ended.
import * as api from './api.js';
import { rootFor } from './adding.js';
import { ask } from './dialogs.js';
import { FORMAT_NAMES, LOOKS } from './options.js';
import { outputGroups, parentDir, someNames } from './plan.js';
import { LookNamed, PathKind, RestoreKind } from './proto.js';
import { setStatus, showMessages } from './status.js';
import { formatCount, formatSize, plural } from './text.js';

const $ = (id) => document.getElementById(id);

// The options in a few words: "format Keep, quality High, into /out".
function optionsText(o, look) {
  let what = `format ${FORMAT_NAMES[o.format] ?? o.format}`;
  const quality = Object.values(LOOKS).find((l) => l.named === look);
  if (look !== LookNamed.STANDARD && quality) what += `, quality ${quality.name}`;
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

export class Commands {
  // opts: {lib, run, conn (a Connection), targets(allIfNone) -> the records
  //        a command acts on, selectedCount(), clearSelection(),
  //        checkForm() -> the options' checkOptions result, refresh()}
  constructor(opts) {
    this.opts = opts;
  }

  // Work the service no longer holds (restored, removed, or lost in a restart)
  // sends no event: it counts as ended.
  settleRun() {
    const { lib, run } = this.opts;
    const was = run.active;
    run.settle(lib);
    if (was && !run.active) this.reportRun();
  }

  reportRun() {
    const { lib, run } = this.opts;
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

  // The Compress requests for `recs`: [{dir, recs}], one per output folder,
  // each folder made first; null (and said why) when the output folder cannot
  // take them.
  async outputPlan(recs, options) {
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

  // Queues `recs` (idle, with ids) with `options` and the named `look`
  // (Standard: the contract's Compress); false when nothing was sent.
  async sendCompress(recs, options, look) {
    const { lib, run, conn } = this.opts;
    const groups = await this.outputPlan(recs, options);
    if (!groups) return false;
    // The events of this work go to whoever holds the stream when they are
    // raised: take it before anything is queued.
    await conn.subscribe();
    const keys = recs.map((rec) => rec.key);
    run.start(keys, options.outputDir);
    lib.markQueued(keys, look !== LookNamed.STANDARD);
    this.opts.refresh();
    let sent = 0;
    // What was not queued sends no event.
    const unsend = () => {
      for (const g of groups.slice(sent)) {
        for (const rec of g.recs) {
          run.end(rec.key);
          rec.queue = 'idle';
          lib.touch(rec);
        }
      }
      this.opts.refresh();
    };
    try {
      for (const g of groups) {
        const ids = g.recs.map((rec) => rec.id);
        const opts = { ...options, outputDir: g.dir };
        if (look === LookNamed.STANDARD) {
          await api.compress(ids, opts);
        } else {
          const { error } = await api.compressToLook(ids, opts, look);
          if (error) {
            unsend();
            refuseOptions(`The service did not queue the compression: ${error}.`);
            return false;
          }
        }
        sent++;
      }
    } catch (e) {
      unsend();
      throw e;
    }
    return true;
  }

  async compressSelected() {
    const { run, conn } = this.opts;
    if (!conn.requireService()) return;
    const r = this.opts.checkForm();
    if (r.errors.length) {
      setStatus('Fix the options first.', 'error');
      return;
    }
    const all = this.opts.targets(true).filter((rec) => rec.id !== null);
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
    if (!(await this.sendCompress(recs, r.options, r.look))) return;
    // A run of images that all had results ends at once; its report stays.
    if (run.active) setStatus(`Queued ${plural(recs.length, 'image')}.${busyText}`);
  }

  // Puts the originals of the compressed images among the targets back, then
  // compresses them with the options now set, after one yes.
  async compressAgain() {
    const { lib, run, conn } = this.opts;
    if (!conn.requireService()) return;
    const r = this.opts.checkForm();
    if (r.errors.length) {
      setStatus('Fix the options first.', 'error');
      return;
    }
    await conn.refreshListing();
    const recs = this.opts.targets(true).filter((rec) => rec.id !== null && rec.compressed && rec.queue === 'idle');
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
      text: `Compress ${n} again with the options now set (${optionsText(r.options, r.look)})?`,
      risk: risk.join(' '),
      actions: [{ value: 'again', label: `Compress ${n} again`, id: 'confirm-again', kind: 'danger' }],
    });
    if (answer !== 'again') {
      setStatus('Nothing was compressed again.');
      return;
    }
    const outcomes = new Map((await api.restore(recs.map((rec) => rec.id))).map((o) => [o.id, o]));
    await conn.refreshListing();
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
    if (ready.length && (await this.sendCompress(ready, r.options, r.look))) {
      if (run.active) setStatus(`Queued ${plural(ready.length, 'image')} again.${refusedText}`, refused.length ? 'error' : '');
    } else if (refused.length) {
      setStatus(refusedText.trim(), 'error');
    }
  }

  async stopRun() {
    const { lib, run, conn } = this.opts;
    if (!conn.requireService()) return;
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
    this.opts.refresh();
    if (!run.active) {
      this.reportRun();
      return;
    }
    const left = run.pending.size;
    setStatus(
      `Stopped: ${plural(keys.length, 'image')} taken off the queue ${keys.length === 1 ? 'stays' : 'stay'} uncompressed; ${plural(left, 'image')} already in work ${left === 1 ? 'finishes' : 'finish'}.`,
    );
  }

  async restoreRecords(recs) {
    const { lib, conn } = this.opts;
    if (!conn.requireService()) return;
    // Where each result is (in place or in an output folder) is what the
    // service holds now: the events of a run do not say it.
    await conn.refreshListing();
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
    await conn.refreshListing();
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
    this.opts.refresh();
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

  async removeSelected() {
    const { lib, conn } = this.opts;
    if (!conn.requireService()) return;
    if (this.opts.selectedCount() === 0) {
      setStatus('Select the images to remove first.', 'error');
      return;
    }
    // What the service holds now decides which originals are at stake.
    await conn.refreshListing();
    const recs = this.opts.targets(false).filter((r) => r.id !== null);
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
      await conn.refreshListing();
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
      await conn.refreshListing();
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
    this.settleRun();
    this.opts.clearSelection();
    this.opts.refresh();
    setStatus(`Removed ${plural(ids.length, 'image')} from the list.${note}`);
  }
}
