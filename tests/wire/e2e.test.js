// The service end to end through the gRPC-Web client: include with progress,
// compress with the progress stream, synchronous compression, restore,
// remove, and the image route agreeing with the records and the disk.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const fs = require('node:fs');
const { T, toolDir, corpus, get, startService, unary, stream, waitFor, tempDir } = require('./lib');

const have = fs.existsSync(path.join(corpus, 'MANIFEST.tsv'));
const FILES = [
  ['jpeg', 'sk-rocket.jpg'],
  ['jpeg', 'goexif-sample1.jpg'],
  ['png', 'sk-coffee.png'],
  ['png', 'sk-palette_gray.png'],
  ['gif', 'sk-no_time_for_that_tiny.gif'],
];

function copyCorpus(dir, files = FILES) {
  fs.mkdirSync(dir, { recursive: true });
  for (const [sub, name] of files) fs.copyFileSync(path.join(corpus, sub, name), path.join(dir, name));
}

function include(host, paths) {
  const s = stream(host, 'Include', 'IncludeRequest', 'IncludeProgressResponse', { paths });
  return s.ended.then((end) => ({ end, messages: s.messages }));
}

// Subscribes, runs `action`, and collects events until `expect` ids have ended.
async function compressWithEvents(host, ids, options) {
  const sub = stream(host, 'CompressProgress', 'EmptyRequest', 'CompressProgressResponse', {});
  await new Promise((r) => setTimeout(r, 200));  // the subscription is in place before the queueing
  const res = await unary(host, 'Compress', 'CompressRequest', 'SuccessResponse', { ids, options });
  assert.strictEqual(res.status, 0, res.message);
  assert.strictEqual(res.response.success, true);
  const ended = () => sub.messages.filter((m) => m.status !== 'START').length;
  assert.ok(await waitFor(() => ended() >= ids.length, 120000), `events: ${JSON.stringify(sub.messages)}`);
  await new Promise((r) => setTimeout(r, 200));
  sub.close();
  return sub.messages;
}

function byId(events) {
  const out = new Map();
  for (const e of events) {
    if (!out.has(e.id)) out.set(e.id, []);
    out.get(e.id).push(e);
  }
  return out;
}

test('service end to end', { skip: !have && 'corpus missing (scripts/make-corpus.sh build/corpus)' }, async (t) => {
  const work = tempDir('zem-e2e-');
  const cache = path.join(work, 'cache');
  fs.mkdirSync(cache);
  const svc = await startService(['-binDir', toolDir, '-cacheDir', cache]);
  t.after(() => {
    if (svc.child.exitCode !== null || svc.child.signalCode !== null) {
      console.error(`service ended (${svc.child.exitCode ?? svc.child.signalCode}):\n${svc.output()}`);
    }
    svc.child.kill('SIGKILL');
    fs.rmSync(work, { recursive: true, force: true });
  });
  const { host, port } = svc;

  await t.test('include of nothing finds nothing and ends with the bare final message', async () => {
    const { end, messages } = await include(host, []);
    assert.strictEqual(end.status, 0);
    // A progress message is due every 50 ms while an include runs, which a
    // slow machine can reach even for nothing: such messages count nothing.
    const last = messages[messages.length - 1];
    for (const m of messages.slice(0, -1)) {
      assert.ok(!m.done, JSON.stringify(messages));
      assert.strictEqual(m.included ?? 0, 0);
    }
    assert.strictEqual(last.done, true);
    assert.strictEqual(last.images.length, 0);
    assert.strictEqual(last.wireBytes, 2);  // just done=true on the wire
  });

  const dirA = path.join(work, 'a');
  copyCorpus(dirA);
  let imagesA;
  await t.test('include of a folder lists its images in path order with ascending ids', async () => {
    const { messages } = await include(host, [dirA]);
    const last = messages[messages.length - 1];
    assert.strictEqual(last.done, true);
    assert.strictEqual(last.included, FILES.length);
    const paths = last.images.map((i) => i.path);
    assert.deepStrictEqual(paths, [...paths].sort());
    assert.deepStrictEqual(paths, FILES.map(([, n]) => path.join(dirA, n)).sort());
    for (let i = 1; i < last.images.length; i++) assert.ok(last.images[i].id > last.images[i - 1].id);
    for (const img of last.images) {
      assert.strictEqual(img.originalSize, fs.statSync(img.path).size);
      assert.strictEqual(img.compressedSize, 0);
    }
    assert.ok(!last.sampleName.includes('/'), last.sampleName);
    for (const m of messages.slice(0, -1)) assert.ok(!m.done && m.images.length === 0);
    imagesA = last.images;
    const again = await include(host, [dirA]);
    const fin = again.messages[again.messages.length - 1];
    assert.strictEqual(fin.included, 0);
    assert.strictEqual(fin.images.length, 0);
  });

  await t.test('compress to an output folder: one start then one end per image', async () => {
    const out = path.join(work, 'out');
    fs.mkdirSync(out);
    const ids = imagesA.map((i) => i.id);
    const events = await compressWithEvents(host, ids, { outputDir: out });
    const per = byId(events);
    for (const img of imagesA) {
      const ev = per.get(img.id);
      assert.ok(ev, `no events for ${img.path}`);
      assert.strictEqual(ev.length, 2, JSON.stringify(ev));
      assert.strictEqual(ev[0].status, 'START');
      const result = path.join(out, path.basename(img.path));
      if (ev[1].status === 'SUCCESS') {
        assert.strictEqual(ev[1].compressedSize, fs.statSync(result).size);
        assert.ok(ev[1].compressedSize < img.originalSize);
        const r = await get(port, `/image/${img.id}/compressed`);
        assert.strictEqual(r.status, 200);
        assert.ok(r.body.equals(fs.readFileSync(result)));
      } else {
        assert.strictEqual(ev[1].status, 'FAILED');
        assert.ok(['COMPRESS_LARGER'].includes(ev[1].error), ev[1].error);
        assert.ok(!fs.existsSync(result), `a result not smaller was left at ${result}`);
      }
      // The original stays untouched beside it.
      assert.ok(fs.readFileSync(img.path).equals(fs.readFileSync(path.join(corpus, FILES.find(([, n]) => n === path.basename(img.path))[0], path.basename(img.path)))));
    }
    assert.ok(events.some((e) => e.status === 'SUCCESS'));
    // A second compress of the compressed ones reports ALREADY_COMPRESSED.
    const done = imagesA.filter((i) => per.get(i.id)[1].status === 'SUCCESS').map((i) => i.id);
    const again = byId(await compressWithEvents(host, done, { outputDir: out }));
    for (const id of done) assert.strictEqual(again.get(id)[1].error, 'ALREADY_COMPRESSED');
  });

  await t.test('compress in place keeps the original in the backup area; restore puts it back', async () => {
    const dir = path.join(work, 'inplace');
    copyCorpus(dir, [['jpeg', 'sk-rocket.jpg'], ['png', 'sk-coffee.png']]);
    const { messages } = await include(host, [dir]);
    const imgs = messages[messages.length - 1].images;
    const before = new Map(imgs.map((i) => [i.id, fs.readFileSync(i.path)]));
    const per = byId(await compressWithEvents(host, imgs.map((i) => i.id), {}));
    for (const img of imgs) {
      assert.strictEqual(per.get(img.id)[1].status, 'SUCCESS', JSON.stringify(per.get(img.id)));
      const now = fs.readFileSync(img.path);
      assert.ok(now.length < before.get(img.id).length);
      const orig = await get(port, `/image/${img.id}/original`);
      assert.strictEqual(orig.status, 200);
      assert.ok(orig.body.equals(before.get(img.id)), 'original route serves the backup');
      assert.match(orig.headers['content-type'], /^image\/(jpeg|png)$/);
      const comp = await get(port, `/image/${img.id}/compressed`);
      assert.ok(comp.body.equals(now));
    }
    assert.ok(fs.readdirSync(path.join(cache, 'backup')).length >= 2);
    const r = await unary(host, 'Restore', 'IdsRequest', 'SuccessResponse', { ids: imgs.map((i) => i.id) });
    assert.strictEqual(r.status, 0);
    for (const img of imgs) {
      assert.ok(fs.readFileSync(img.path).equals(before.get(img.id)), 'restored bytes');
      assert.strictEqual((await get(port, `/image/${img.id}/compressed`)).status, 404);
    }
  });

  await t.test('both WebP formats and a target size', async () => {
    const dir = path.join(work, 'webp');
    copyCorpus(dir, [['jpeg', 'sk-rocket.jpg'], ['png', 'sk-coffee.png']]);
    const { messages } = await include(host, [dir]);
    const imgs = messages[messages.length - 1].images;
    for (const format of ['webp_lossy', 'webp_lossless']) {
      const out = path.join(work, format);
      fs.mkdirSync(out);
      const per = byId(await compressWithEvents(host, imgs.map((i) => i.id), { outputDir: out, format }));
      for (const img of imgs) {
        const ev = per.get(img.id)[1];
        if (ev.status === 'SUCCESS') {
          const webp = path.join(out, path.basename(img.path) + '.webp');
          assert.strictEqual(fs.readFileSync(webp).subarray(8, 12).toString(), 'WEBP');
        } else {
          assert.strictEqual(ev.error, 'COMPRESS_LARGER');
        }
      }
      await unary(host, 'Restore', 'IdsRequest', 'SuccessResponse', { ids: imgs.map((i) => i.id) });
    }
    const jpg = imgs.find((i) => i.path.endsWith('.jpg'));
    const out = path.join(work, 'budget');
    fs.mkdirSync(out);
    // A quarter of the original is below what the plain encoder gives, so the
    // search runs and must land between 90 % and 100 % of the budget.
    const target = Math.floor(jpg.originalSize / 4);
    const per = byId(await compressWithEvents(host, [jpg.id], { outputDir: out, targetSize: target }));
    const ev = per.get(jpg.id)[1];
    assert.strictEqual(ev.status, 'SUCCESS', ev.error);
    assert.ok(ev.compressedSize <= target && ev.compressedSize >= Math.floor(target * 0.9), `${ev.compressedSize} vs ${target}`);
    assert.strictEqual(fs.statSync(path.join(out, 'sk-rocket.jpg')).size, ev.compressedSize);
  });

  await t.test('a failure text that is not UTF-8 arrives repaired', async () => {
    // A file whose name is not UTF-8 and whose content is not an image.
    const dir = path.join(work, 'bad');
    fs.mkdirSync(dir);
    const name = Buffer.concat([Buffer.from(path.join(dir, 'x')), Buffer.from([0xff, 0xfe]), Buffer.from('.jpg')]);
    fs.writeFileSync(name, 'not a picture');
    const { messages } = await include(host, [dir]);
    const last = messages[messages.length - 1];
    assert.strictEqual(last.included, 1);
    const per = byId(await compressWithEvents(host, [last.images[0].id], {}));
    const ev = per.get(last.images[0].id)[1];
    assert.strictEqual(ev.status, 'FAILED');
    assert.strictEqual(ev.error, 'FORMAT_NOT_SUPPORTED');
    assert.ok(fs.readFileSync(name).equals(Buffer.from('not a picture')));
  });

  await t.test('two subscribers: only the newest receives', async () => {
    const dir = path.join(work, 'subs');
    copyCorpus(dir, [['jpeg', 'sk-rocket.jpg']]);
    const { messages } = await include(host, [dir]);
    const id = messages[messages.length - 1].images[0].id;
    const first = stream(host, 'CompressProgress', 'EmptyRequest', 'CompressProgressResponse', {});
    await new Promise((r) => setTimeout(r, 150));
    const second = stream(host, 'CompressProgress', 'EmptyRequest', 'CompressProgressResponse', {});
    await new Promise((r) => setTimeout(r, 150));
    const out = path.join(work, 'subs-out');
    fs.mkdirSync(out);
    await unary(host, 'Compress', 'CompressRequest', 'SuccessResponse', { ids: [id], options: { outputDir: out } });
    assert.ok(await waitFor(() => second.messages.length >= 2, 60000));
    first.close();
    second.close();
    assert.strictEqual(first.messages.length, 0);
    assert.deepStrictEqual(second.messages.map((m) => m.status), ['START', 'SUCCESS']);
  });

  await t.test('CompressSync', async () => {
    const dir = path.join(work, 'sync');
    copyCorpus(dir, [['jpeg', 'sk-rocket.jpg']]);
    const out = path.join(work, 'sync-out');
    fs.mkdirSync(out);
    const ok = await unary(host, 'CompressSync', 'CompressSyncRequest', 'CompressSyncResponse',
      { path: path.join(dir, 'sk-rocket.jpg'), options: { outputDir: out } });
    assert.strictEqual(ok.status, 0, ok.message);
    assert.strictEqual(ok.response.type, 'jpg');
    assert.strictEqual(ok.response.compressedPath, path.join(out, 'sk-rocket.jpg'));
    assert.strictEqual(ok.response.compressedSize, fs.statSync(ok.response.compressedPath).size);
    const bmp = path.join(dir, 'x.bmp');
    fs.writeFileSync(bmp, Buffer.from('BM\x00\x00\x00\x00\x00\x00\x00\x00'));
    const bad = await unary(host, 'CompressSync', 'CompressSyncRequest', 'CompressSyncResponse', { path: bmp });
    assert.strictEqual(bad.status, 2);
    assert.strictEqual(bad.message, 'FORMAT_NOT_SUPPORTED');
  });

  await t.test('image route: ids, types, thumbnails, conditional and range requests', async () => {
    const img = imagesA.find((i) => i.path.endsWith('sk-rocket.jpg'));
    for (const [p, status] of [['abc', 404], ['-1', 404], ['999999', 404]]) {
      const r = await get(port, `/image/${p}/original`);
      assert.strictEqual(r.status, status, p);
      assert.strictEqual(r.body.length, 0, p);
    }
    const padded = await get(port, `/image/${String(img.id).padStart(3, '0')}/original`);
    assert.strictEqual(padded.status, 200);
    assert.ok(padded.body.equals(fs.readFileSync(img.path)));
    assert.strictEqual((await get(port, `/image/${img.id}/Original`)).status, 404);

    const thumb = await get(port, `/image/${img.id}/thumbnail`);
    assert.strictEqual(thumb.status, 200);
    assert.strictEqual(thumb.headers['content-type'], 'image/png');
    assert.strictEqual(thumb.body.readUInt32BE(16), 120);  // the long side is 120

    // The path is matched percent-decoded, once, and logged decoded.
    const digits = [...String(img.id)].map((d) => '%' + d.charCodeAt(0).toString(16)).join('');
    const escaped = await get(port, `/image/${digits}/thumbnail`);
    assert.strictEqual(escaped.status, 200);
    assert.ok(escaped.body.equals(thumb.body));
    const logged = new RegExp(`GET +/image/${img.id}/thumbnail\\n`, 'g');
    const seen = () => (svc.output().match(logged) || []).length;
    assert.ok(await waitFor(() => seen() >= 2, 2000), svc.output().slice(-2000));
    assert.ok(!svc.output().includes(`/image/${digits}/`));
    for (const [p, status] of [['%zz', 400], ['%3', 400], ['%00', 400], ['1%2F2', 404], ['%2531', 404]]) {
      const r = await get(port, `/image/${p}/thumbnail`);
      assert.strictEqual(r.status, status, p);
    }

    const lm = padded.headers['last-modified'];
    assert.strictEqual((await get(port, `/image/${img.id}/original`, { 'If-Modified-Since': lm })).status, 304);
    const part = await get(port, `/image/${img.id}/original`, { Range: 'bytes=0-9' });
    assert.strictEqual(part.status, 206);
    assert.strictEqual(part.body.length, 10);
    assert.match(part.headers['content-range'], /^bytes 0-9\/\d+$/);
    assert.strictEqual((await get(port, `/image/${img.id}/original`, { Range: 'bytes=99999999-' })).status, 416);

    // An image that cannot be decoded gets the fallback picture, the same bytes every time.
    const dir = path.join(work, 'undecodable');
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, 'broken.png'), 'not a png at all');
    const { messages } = await include(host, [dir]);
    const broken = messages[messages.length - 1].images[0];
    const f1 = await get(port, `/image/${broken.id}/thumbnail`);
    const f2 = await get(port, `/image/${broken.id}/thumbnail`);
    assert.strictEqual(f1.status, 200);
    assert.strictEqual(f1.headers['content-type'], 'image/png');
    assert.strictEqual(f1.body.readUInt32BE(16), 205);
    assert.ok(f1.body.equals(f2.body));
  });

  await t.test('remove forgets the image; its file stays', async () => {
    const img = imagesA[0];
    const r = await unary(host, 'Remove', 'IdsRequest', 'SuccessResponse', { ids: [img.id] });
    assert.strictEqual(r.status, 0);
    assert.strictEqual((await get(port, `/image/${img.id}/original`)).status, 404);
    assert.ok(fs.existsSync(img.path));
  });

  await t.test('a cancelled include still registers its images', async () => {
    const dir = path.join(work, 'many');
    fs.mkdirSync(dir);
    const src = fs.readFileSync(path.join(corpus, 'png', 'sk-palette_gray.png'));
    for (let i = 0; i < 3000; i++) fs.writeFileSync(path.join(dir, `p${String(i).padStart(5, '0')}.png`), src);
    const s = stream(host, 'Include', 'IncludeRequest', 'IncludeProgressResponse', { paths: [dir] });
    await waitFor(() => s.messages.length > 0, 5000, 5);
    s.close();
    // The registration finishes anyway: a later include finds nothing new.
    assert.ok(await waitFor(async () => {
      const { messages } = await include(host, [dir]);
      return messages[messages.length - 1].included === 0;
    }, 30000, 200));
  });

  await t.test('bad paths, unknown ids and unusable output folders', async () => {
    // Missing roots and a symbolic-link loop only shorten the walk.
    const dir = path.join(work, 'loop');
    fs.mkdirSync(dir);
    fs.symlinkSync(dir, path.join(dir, 'again'));
    copyCorpus(dir, [['jpeg', 'sk-rocket.jpg']]);
    const { end, messages } = await include(host, [path.join(work, 'no-such-folder'), dir]);
    assert.strictEqual(end.status, 0);
    const last = messages[messages.length - 1];
    assert.strictEqual(last.included, 1);
    const id = last.images[0].id;

    // An output folder that does not exist: a failure event, the original untouched.
    const unknown = await compressWithEvents(host, [id], { outputDir: path.join(work, 'missing-out') });
    const ev = byId(unknown).get(id);
    assert.strictEqual(ev[1].status, 'FAILED');
    assert.ok(ev[1].error.length > 0);
    assert.ok(fs.readFileSync(path.join(dir, 'sk-rocket.jpg')).equals(fs.readFileSync(path.join(corpus, 'jpeg', 'sk-rocket.jpg'))));
    assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['again', 'sk-rocket.jpg']);
    // Unknown ids are skipped: the calls still succeed.
    const r = await unary(host, 'Compress', 'CompressRequest', 'SuccessResponse', { ids: [987654321] });
    assert.strictEqual(r.status, 0);
    assert.strictEqual(r.response.success, true);
    for (const m of ['Restore', 'Remove']) {
      assert.strictEqual((await unary(host, m, 'IdsRequest', 'SuccessResponse', { ids: [987654321] })).status, 0);
    }

    // A file that vanishes between include and compress fails cleanly.
    fs.copyFileSync(path.join(corpus, 'jpeg', 'sk-rocket.jpg'), path.join(dir, 'gone.jpg'));
    const inc = await include(host, [dir]);
    const gone = inc.messages[inc.messages.length - 1].images[0];
    fs.unlinkSync(gone.path);
    const ev2 = byId(await compressWithEvents(host, [gone.id], {})).get(gone.id);
    assert.strictEqual(ev2[1].status, 'FAILED');
    assert.ok(!fs.existsSync(gone.path));
    assert.deepStrictEqual(fs.readdirSync(dir).sort(), ['again', 'sk-rocket.jpg']);
  });

  await t.test('the service answers after it all', async () => {
    assert.strictEqual((await get(port, '/info')).status, 200);
  });
});
