// The service's own listing, zem.library.Library, through the same real
// gRPC-Web client: every record in id order in batches, with its state;
// what an inclusion would meet at given paths; a restore that says what
// came of each image; unknown names answer 12; and
// CompressProgress opens its answer as soon as the subscription is in place.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const fs = require('node:fs');
const http = require('node:http');
const { toolDir, corpus, startService, stopService, unary, stream, waitFor, tempDir } = require('./lib');

const LIB = 'zem.library.Library';
const have = fs.existsSync(path.join(corpus, 'MANIFEST.tsv'));

function list(host, fields = {}) {
  const s = stream(host, 'List', 'zem.library.ListRequest', 'zem.library.ListResponse', fields, LIB);
  return s.ended.then((end) => ({ end, batches: s.messages.map((m) => m.images) }));
}

function include(host, paths) {
  const s = stream(host, 'Include', 'IncludeRequest', 'IncludeProgressResponse', { paths });
  return s.ended.then(() => s.messages[s.messages.length - 1]);
}

test('library service', { skip: !have && 'corpus missing (scripts/make-corpus.sh build/corpus)' }, async (t) => {
  const work = tempDir('zem-lib-');
  const cache = path.join(work, 'cache');
  fs.mkdirSync(cache);
  const svc = await startService(['-binDir', toolDir, '-cacheDir', cache]);
  t.after(async () => {
    await stopService(svc);
    fs.rmSync(work, { recursive: true, force: true });
  });
  const { host, port } = svc;

  await t.test('an empty service lists nothing and ends with status 0', async () => {
    const { end, batches } = await list(host);
    assert.strictEqual(end.status, 0, end.message);
    assert.deepStrictEqual(batches, []);
  });

  const many = path.join(work, 'many');
  fs.mkdirSync(many);
  const tiny = fs.readFileSync(path.join(corpus, 'png', 'sk-block.png'));
  for (let i = 0; i < 2300; i++) fs.writeFileSync(path.join(many, `t${String(i).padStart(5, '0')}.png`), tiny);
  const final = await include(host, [many]);
  assert.strictEqual(final.images.length, 2300);

  await t.test('records come in id order, in batches, as Include gave them', async () => {
    const cases = [
      { fields: {}, sizes: [1000, 1000, 300] },
      { fields: { batchSize: 700 }, sizes: [700, 700, 700, 200] },
      { fields: { batchSize: 1 << 30 }, sizes: [2300] },
      { fields: { afterId: final.images[1999].id }, sizes: [300] },
      { fields: { afterId: final.images[2299].id }, sizes: [] },
    ];
    for (const c of cases) {
      const { end, batches } = await list(host, c.fields);
      assert.strictEqual(end.status, 0);
      assert.deepStrictEqual(batches.map((b) => b.length), c.sizes, JSON.stringify(c.fields));
      const got = batches.flat();
      const want = final.images.filter((im) => im.id > (c.fields.afterId || 0));
      assert.deepStrictEqual(
        got.map((r) => [r.id, r.path, r.originalSize, r.compressed, r.state]),
        want.map((im) => [im.id, im.path, tiny.length, false, 'IDLE']),
      );
    }
  });

  await t.test('compressed records carry their size and whether the cache holds the only original', async () => {
    const dir = path.join(work, 'two');
    fs.mkdirSync(dir);
    fs.mkdirSync(path.join(work, 'out'));
    for (const name of ['sk-rocket.jpg', 'goexif-sample1.jpg']) fs.copyFileSync(path.join(corpus, 'jpeg', name), path.join(dir, name));
    const inc = await include(host, [dir]);
    const [inPlace, elsewhere] = inc.images;
    const sub = stream(host, 'CompressProgress', 'EmptyRequest', 'CompressProgressResponse', {});
    await new Promise((r) => setTimeout(r, 200));
    await unary(host, 'Compress', 'CompressRequest', 'SuccessResponse', { ids: [inPlace.id], options: {} });
    await unary(host, 'Compress', 'CompressRequest', 'SuccessResponse', {
      ids: [elsewhere.id],
      options: { outputDir: path.join(work, 'out') },
    });
    const ended = () => sub.messages.filter((m) => m.status === 'SUCCESS');
    assert.ok(await waitFor(() => ended().length === 2, 60000), JSON.stringify(sub.messages));
    sub.close();
    const sizes = new Map(ended().map((m) => [m.id, m.compressedSize]));
    const { batches } = await list(host, { afterId: final.images[2299].id });
    const [a, b] = batches.flat();
    assert.deepStrictEqual([a.id, a.compressed, a.backedUp, a.state], [inPlace.id, true, true, 'IDLE']);
    assert.strictEqual(a.compressedSize, sizes.get(inPlace.id));
    assert.strictEqual(a.compressedSize, fs.statSync(inPlace.path).size);
    assert.deepStrictEqual([b.id, b.compressed, b.backedUp], [elsewhere.id, true, false]);
    assert.strictEqual(b.compressedSize, fs.statSync(path.join(work, 'out', path.basename(elsewhere.path))).size);

    await unary(host, 'Restore', 'IdsRequest', 'SuccessResponse', { ids: [inPlace.id] });
    const again = (await list(host, { afterId: final.images[2299].id })).batches.flat();
    assert.deepStrictEqual([again[0].compressed, again[0].compressedSize, again[0].backedUp], [false, 0, false]);
  });

  await t.test('Restore says what came of each image, in the order asked', async () => {
    const dir = path.join(work, 'restore');
    const out = path.join(work, 'restore-out');
    fs.mkdirSync(dir);
    fs.mkdirSync(out);
    for (const name of ['sk-rocket.jpg', 'goexif-sample1.jpg', 'imaging-branches.jpg']) {
      fs.copyFileSync(path.join(corpus, 'jpeg', name), path.join(dir, name));
    }
    const [inPlace, elsewhere, untouched] = (await include(host, [dir])).images;
    const original = fs.readFileSync(inPlace.path);
    const sub = stream(host, 'CompressProgress', 'EmptyRequest', 'CompressProgressResponse', {});
    await new Promise((r) => setTimeout(r, 200));
    await unary(host, 'Compress', 'CompressRequest', 'SuccessResponse', { ids: [inPlace.id], options: {} });
    await unary(host, 'Compress', 'CompressRequest', 'SuccessResponse', { ids: [elsewhere.id], options: { outputDir: out } });
    assert.ok(await waitFor(() => sub.messages.filter((m) => m.status === 'SUCCESS').length === 2, 60000), JSON.stringify(sub.messages));
    sub.close();
    // The user saves over the result in the output folder.
    const edited = path.join(out, path.basename(elsewhere.path));
    fs.writeFileSync(edited, 'the user saved this');
    const ids = [elsewhere.id, inPlace.id, untouched.id, 999999999];
    const res = await unary(host, 'Restore', 'zem.library.RestoreRequest', 'zem.library.RestoreResponse', { ids }, LIB);
    assert.strictEqual(res.status, 0, res.message);
    assert.deepStrictEqual(
      res.response.outcomes.map((o) => [o.id, o.kind, o.error]),
      [
        [elsewhere.id, 'FILE_CHANGED', 'the file has changed since it was compressed'],
        [inPlace.id, 'RESTORED', ''],
        [untouched.id, 'NOT_COMPRESSED', 'not compressed'],
        [999999999, 'NOT_FOUND', 'no image has this id'],
      ],
    );
    assert.ok(fs.readFileSync(inPlace.path).equals(original));
    assert.strictEqual(fs.readFileSync(edited, 'utf8'), 'the user saved this');
    // The contract's Restore keeps its answer, and leaves the changed file too.
    const contract = await unary(host, 'Restore', 'IdsRequest', 'SuccessResponse', { ids });
    assert.strictEqual(contract.status, 0, contract.message);
    assert.strictEqual(contract.response.success, true);
    assert.strictEqual(fs.readFileSync(edited, 'utf8'), 'the user saved this');
  });

  await t.test('CheckPaths says what an inclusion meets at each path', async () => {
    const d = path.join(work, 'check');
    fs.mkdirSync(path.join(d, 'folder'), { recursive: true });
    fs.writeFileSync(path.join(d, 'a.JPG'), 'x');
    fs.writeFileSync(path.join(d, 'notes.txt'), 'x');
    fs.symlinkSync(path.join(d, 'folder'), path.join(d, 'link'));
    const paths = ['folder', 'a.JPG', 'notes.txt', 'link', 'missing', 'a.JPG/x'].map((p) => path.join(d, p));
    const res = await unary(host, 'CheckPaths', 'zem.library.CheckPathsRequest', 'zem.library.CheckPathsResponse', { paths }, LIB);
    assert.strictEqual(res.status, 0, res.message);
    assert.deepStrictEqual(
      res.response.checks.map((c) => [path.basename(c.path), c.kind]),
      [
        ['folder', 'FOLDER'],
        ['a.JPG', 'IMAGE_FILE'],
        ['notes.txt', 'OTHER_FILE'],
        ['link', 'LINK'],
        ['missing', 'MISSING'],
        ['x', 'MISSING'],
      ],
    );
    assert.match(res.response.checks[4].error, /no such file or directory/);
  });

  await t.test('unknown services and methods answer status 12', async () => {
    const cases = [
      ['Nope', LIB, 'unknown method Nope for service zem.library.Library'],
      ['List', 'zem.library.Nope', 'unknown service zem.library.Nope'],
      ['List', 'Service', 'unknown method List for service Service'],
    ];
    for (const [name, service, message] of cases) {
      const res = await unary(host, name, 'zem.library.ListRequest', 'zem.library.ListResponse', {}, service);
      assert.strictEqual(res.status, 12);
      assert.strictEqual(res.message, message);
    }
  });

  await t.test('CompressProgress answers its headers once subscribed, before any event', async () => {
    const res = await new Promise((resolve, reject) => {
      const req = http.request({
        host: '127.0.0.1',
        port,
        method: 'POST',
        path: '/Service/CompressProgress',
        agent: false,
        headers: { 'Content-Type': 'application/grpc-web+proto' },
      });
      const timer = setTimeout(() => reject(new Error('no headers within 3 s')), 3000);
      req.on('response', (r) => {
        clearTimeout(timer);
        resolve(r);
        req.destroy();
      });
      req.on('error', () => {});
      req.end(Buffer.from([0, 0, 0, 0, 0]));
    });
    assert.strictEqual(res.statusCode, 200);
    assert.strictEqual(res.headers['content-type'], 'application/grpc-web+proto');
  });
});
