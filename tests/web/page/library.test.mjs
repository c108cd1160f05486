// The page's model: records keyed by the page across service restarts,
// events and listings turning into tile states, sorting and filtering, the
// selection rules of click, shift-click and ctrl-click, and the progress of
// the page's compressions.
import test from 'node:test';
import assert from 'node:assert';
import { Library, Run, clickSelect, tileState } from '../../../src/web/page/app/library.js';
import { EventStatus, RecordState } from '../../../src/web/page/app/proto.js';

const { START, SUCCESS, FAILED } = EventStatus;

function sample() {
  const lib = new Library();
  lib.addIncluded([
    { id: 1, path: '/p/img10.jpg', originalSize: 1000, compressedSize: 0 },
    { id: 2, path: '/p/img2.jpg', originalSize: 3000, compressedSize: 0 },
    { id: 3, path: '/q/Beach.png', originalSize: 2000, compressedSize: 0 },
  ]);
  return lib;
}

test('events move a record through its states', () => {
  const lib = sample();
  const rec = lib.byServiceId(1);
  const states = [];
  const see = () => states.push(tileState(rec).kind);
  see();
  lib.markQueued([rec.key]);
  see();
  lib.applyEvent({ id: 1, status: START });
  see();
  lib.applyEvent({ id: 1, status: SUCCESS, compressedSize: 400 });
  see();
  // A second request for a retained result fails without changing anything.
  lib.applyEvent({ id: 1, status: FAILED, error: 'ALREADY_COMPRESSED' });
  see();
  lib.markQueued([rec.key]);
  lib.applyEvent({ id: 1, status: FAILED, error: 'COMPRESS_LARGER' });
  see();
  assert.deepStrictEqual(states, ['idle', 'waiting', 'working', 'done', 'done', 'done']);
  assert.strictEqual(rec.compressedSize, 400);

  const other = lib.byServiceId(2);
  lib.applyEvent({ id: 2, status: FAILED, error: 'COMPRESS_LARGER' });
  assert.deepStrictEqual(tileState(other), { kind: 'larger', text: 'kept original' });
  lib.applyEvent({ id: 3, status: FAILED, error: 'FORMAT_NOT_SUPPORTED' });
  // The tile says it in a few words; the record keeps the sentence and the
  // service's own text.
  assert.deepStrictEqual(tileState(lib.byServiceId(3)), { kind: 'failed', text: 'failed: not supported' });
  assert.match(lib.byServiceId(3).error, /^Not a PNG, JPEG or GIF picture/);
  assert.strictEqual(lib.byServiceId(3).errorRaw, 'FORMAT_NOT_SUPPORTED');
  assert.deepStrictEqual(lib.failures().map((r) => r.path), ['/q/Beach.png']);
  assert.strictEqual(lib.failureCount(), 1);
  // A new request clears the reason.
  lib.markQueued([lib.byServiceId(3).key]);
  assert.strictEqual(lib.failureCount(), 0);
  assert.strictEqual(lib.byServiceId(3).errorRaw, '');
  assert.strictEqual(lib.applyEvent({ id: 99, status: START }), null);
});

test('a listing updates by path, keeps the page keys, and drops what the service forgot', () => {
  const lib = sample();
  const keys = [...lib.all()].map((r) => [r.path, r.key]);
  lib.dropIds();
  assert.ok([...lib.all()].every((r) => r.id === null));
  assert.strictEqual(lib.byServiceId(1), undefined);
  // A restarted service: new ids, one image gone, one new from another client.
  const { added, dropped } = lib.mergeListing(
    [
      { id: 1, path: '/q/Beach.png', originalSize: 2000, compressedSize: 0, compressed: false, state: RecordState.QUEUED, backedUp: false },
      { id: 2, path: '/p/img10.jpg', originalSize: 900, compressedSize: 300, compressed: true, state: RecordState.IDLE, backedUp: true },
      { id: 3, path: '/r/new.gif', originalSize: 10, compressedSize: 0, compressed: false, state: RecordState.IN_WORK, backedUp: false },
    ],
    true,
  );
  assert.deepStrictEqual({ added, dropped }, { added: 1, dropped: 1 });
  for (const [path, key] of keys) {
    if (path !== '/p/img2.jpg') assert.strictEqual(lib.byPath.get(path).key, key, path);
  }
  assert.strictEqual(lib.byServiceId(1).path, '/q/Beach.png');
  assert.strictEqual(tileState(lib.byServiceId(1)).kind, 'waiting');
  assert.strictEqual(tileState(lib.byServiceId(2)).kind, 'done');
  assert.strictEqual(lib.byServiceId(2).backedUp, true);
  assert.strictEqual(tileState(lib.byServiceId(3)).kind, 'working');
  assert.strictEqual(lib.byPath.get('/p/img2.jpg'), undefined);
});

test('views sort and filter', () => {
  const lib = sample();
  lib.applyEvent({ id: 1, status: SUCCESS, compressedSize: 500 }); // -50 %
  lib.applyEvent({ id: 2, status: SUCCESS, compressedSize: 2700 }); // -10 %
  const names = (v) => v.map((r) => r.name);
  assert.deepStrictEqual(names(lib.view('name', false, '')), ['Beach.png', 'img2.jpg', 'img10.jpg']);
  assert.deepStrictEqual(names(lib.view('name', true, '')), ['img10.jpg', 'img2.jpg', 'Beach.png']);
  assert.deepStrictEqual(names(lib.view('size', false, '')), ['img10.jpg', 'Beach.png', 'img2.jpg']);
  // Largest saving first by default; images without a result last either way.
  assert.deepStrictEqual(names(lib.view('saving', false, '')), ['img10.jpg', 'img2.jpg', 'Beach.png']);
  assert.deepStrictEqual(names(lib.view('saving', true, '')), ['img2.jpg', 'img10.jpg', 'Beach.png']);
  assert.deepStrictEqual(names(lib.view('name', false, 'IMG')), ['img2.jpg', 'img10.jpg']);
  assert.deepStrictEqual(names(lib.view('name', false, 'zzz')), []);
  // Folders match too, in any case.
  assert.deepStrictEqual(names(lib.view('name', false, '/Q')), ['Beach.png']);
  assert.deepStrictEqual(names(lib.view('name', false, 'p/img1')), ['img10.jpg']);
  // A change shows in the next view.
  const v1 = lib.view('size', false, '');
  lib.applyEvent({ id: 3, status: SUCCESS, compressedSize: 1 });
  assert.notStrictEqual(lib.view('size', false, ''), v1);
  assert.deepStrictEqual(lib.totals(), { count: 3, before: 6000, after: 3201, percent: ((3201 - 6000) / 6000) * 100 });
});

test('click, shift-click and ctrl-click', () => {
  const view = [10, 11, 12, 13, 14];
  const none = { selected: new Set(), anchor: null };
  const sel = (s) => [...s.selected].sort((a, b) => a - b);
  let s = clickSelect(none, view, 11);
  assert.deepStrictEqual(sel(s), [11]);
  s = clickSelect(s, view, 13, { shift: true });
  assert.deepStrictEqual(sel(s), [11, 12, 13]);
  s = clickSelect(s, view, 10, { shift: true }); // the range runs from the anchor again
  assert.deepStrictEqual(sel(s), [10, 11]);
  s = clickSelect(s, view, 14, { ctrl: true });
  assert.deepStrictEqual(sel(s), [10, 11, 14]);
  s = clickSelect(s, view, 11, { ctrl: true });
  assert.deepStrictEqual(sel(s), [10, 14]);
  s = clickSelect(s, view, 12, { shift: true, ctrl: true }); // anchor 11: adds 11..12
  assert.deepStrictEqual(sel(s), [10, 11, 12, 14]);
  s = clickSelect(s, view, 13);
  assert.deepStrictEqual(sel(s), [13]);
  // Shift without an anchor is a plain click.
  assert.deepStrictEqual(sel(clickSelect(none, view, 12, { shift: true })), [12]);
});

test('a run counts the images that ended, and those the service no longer holds', () => {
  const lib = sample();
  const run = new Run();
  const keys = [...lib.all()].map((r) => r.key);
  run.start(keys);
  lib.markQueued(keys);
  run.start([keys[0]]); // asked again while pending: counted once
  assert.deepStrictEqual([run.finished, run.total, run.active], [0, 3, true]);
  lib.applyEvent({ id: 1, status: SUCCESS, compressedSize: 10 });
  run.end(keys[0]);
  lib.applyEvent({ id: 2, status: FAILED, error: 'COMPRESS_LARGER' });
  run.end(keys[1]);
  // The third was restored (taken off the queue): the listing says idle.
  lib.mergeListing([{ id: 3, path: '/q/Beach.png', originalSize: 2000, compressedSize: 0, compressed: false, state: RecordState.IDLE }], false);
  run.settle(lib);
  assert.deepStrictEqual([run.finished, run.total, run.active], [3, 3, false]);
  assert.deepStrictEqual(run.outcomes(lib), { smaller: 1, already: 0, larger: 1, failed: 0, stopped: 0, other: 1 });
  run.start([keys[2]]); // a new run starts from zero
  assert.deepStrictEqual([run.finished, run.total], [0, 1]);
  lib.applyEvent({ id: 3, status: SUCCESS, compressedSize: 10 });
  run.end(keys[2]);
  // Its figures stay while one of its images is held, and go with the last.
  lib.delete(keys[0]);
  run.settle(lib);
  assert.deepStrictEqual([run.finished, run.total], [1, 1]);
  lib.delete(keys[2]);
  run.settle(lib);
  assert.deepStrictEqual([run.finished, run.total, run.active], [0, 0, false]);
});

test('every image of a run is counted once: smaller, already compressed, kept, failed or stopped', () => {
  const lib = new Library();
  const names = ['a', 'b', 'c', 'd', 'e', 'f'];
  lib.addIncluded(names.map((n, i) => ({ id: i + 1, path: `/p/${n}.jpg`, originalSize: 100, compressedSize: 0 })));
  lib.applyEvent({ id: 2, status: SUCCESS, compressedSize: 50 }); // compressed by an earlier run
  const run = new Run();
  const keys = [...lib.all()].map((r) => r.key);
  run.start(keys, '/out');
  lib.markQueued(keys);
  const ends = [
    [1, { status: SUCCESS, compressedSize: 40 }],
    [2, { status: FAILED, error: 'ALREADY_COMPRESSED' }],
    [3, { status: FAILED, error: 'COMPRESS_LARGER' }],
    [4, { status: FAILED, error: 'exit status 25|error: Read error (libpng failed)' }],
  ];
  for (const [id, ev] of ends) {
    lib.applyEvent({ id, ...ev });
    run.end(lib.byServiceId(id).key);
  }
  // The other two were taken off the queue before they started: one said
  // so by the Stop's answer, the other by its final event first.
  lib.applyEvent({ id: 6, status: FAILED, error: 'STOPPED: taken off the queue before its compression started' });
  run.end(lib.byServiceId(6).key);
  const stopped = [5, 6].map((id) => lib.byServiceId(id).key);
  lib.markStopped(stopped);
  for (const k of stopped) run.end(k);
  assert.strictEqual(lib.failureCount(), 1);
  assert.strictEqual(run.active, false);
  const o = run.outcomes(lib);
  assert.deepStrictEqual(o, { smaller: 1, already: 1, larger: 1, failed: 1, stopped: 2, other: 0 });
  assert.strictEqual(Object.values(o).reduce((x, y) => x + y), run.total);
  assert.deepStrictEqual(o.names.larger, ['c.jpg']);
  assert.strictEqual(run.outputDir, '/out');
  // An image already compressed keeps its result and its tile.
  assert.strictEqual(lib.byServiceId(2).compressedSize, 50);
  assert.strictEqual(tileState(lib.byServiceId(2)).kind, 'done');
  assert.deepStrictEqual(tileState(lib.byServiceId(5)), { kind: 'idle', text: 'stopped' });
  assert.strictEqual(tileState(lib.byServiceId(4)).text, 'failed: tool failed');
  // Runs sent to two folders at once have no one output folder.
  run.start([keys[4]], '/out');
  run.start([keys[5]], '');
  assert.strictEqual(run.outputDir, null);
});

test('a look comes with the listing, goes with a new result, and a listing older than an event does not undo it', () => {
  const lib = sample();
  const rec = lib.byServiceId(1);
  const listed = (fields) => ({ id: 1, path: '/p/img10.jpg', originalSize: 1000, backedUp: true, state: RecordState.IDLE, ...fields });
  lib.markQueued([rec.key], true);
  assert.strictEqual(rec.lookAsked, true);
  lib.applyEvent({ id: 1, status: START });
  lib.applyEvent({ id: 1, status: SUCCESS, compressedSize: 400 });
  assert.strictEqual(rec.look, 0, 'the distance is not in the event');
  lib.mergeListing([listed({ compressed: true, compressedSize: 400, look: 0.92 })], false, lib.stamp);
  assert.strictEqual(rec.look, 0.92);

  // A listing read while the image was in work again answers after its
  // result's event: the event's word stands.
  lib.markQueued([rec.key], false);
  assert.strictEqual(rec.lookAsked, false);
  lib.applyEvent({ id: 1, status: START });
  const since = lib.stamp;
  lib.applyEvent({ id: 1, status: SUCCESS, compressedSize: 300 });
  assert.strictEqual(rec.look, 0, 'a new result has no distance of the old one');
  lib.mergeListing([listed({ compressed: false, compressedSize: 0, state: RecordState.IN_WORK, look: 0 })], true, since);
  assert.deepStrictEqual([tileState(rec).kind, rec.compressedSize, lib.byServiceId(1)], ['done', 300, rec]);
  // A later listing is taken, and a record without a result has no look.
  lib.mergeListing([listed({ compressed: true, compressedSize: 300, look: 1.31 })], false, lib.stamp);
  assert.strictEqual(rec.look, 1.31);
  lib.mergeListing([listed({ compressed: false, compressedSize: 0, look: 1.31 })], false);
  assert.deepStrictEqual([rec.compressed, rec.look], [false, 0]);
});
