// The service stopped and started again under the page: the page says so,
// throws nothing, and afterwards shows the library again under the new
// process's ids and compresses with it.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const fs = require('node:fs');
const b = require('./lib');

const FILES = [
  ['jpeg', 'sk-rocket.jpg'],
  ['jpeg', 'goexif-sample1.jpg'],
  ['png', 'sk-palette_gray.png'],
];

test('a service restarted under the page', { skip: b.skip }, async (t) => {
  const s = await b.setUp(t, 'restart');
  const { work, chrome } = s;
  const port = s.svc.port;
  // Another client's image, included first: the page lists it too, and its
  // path sorts last, so that the new process gives every path another id.
  const other = path.join(work, 'z-other');
  b.copyCorpus(other, [['jpeg', 'goexif-has-lens-info.jpg']]);
  await b.includeElsewhere(s.svc.host, [other]);

  const pics = path.join(work, 'pics');
  b.copyCorpus(pics, FILES);
  const { page, problems } = await b.openPage(chrome.browser, s.svc.host);
  await b.addPath(page, pics);
  const names = [...FILES.map(([, f]) => f), 'goexif-has-lens-info.jpg'].sort();
  const paths = [...FILES.map(([, f]) => path.join(pics, f)), path.join(other, 'goexif-has-lens-info.jpg')].sort();
  const before = await b.tiles(page);
  assert.deepStrictEqual(before.map((x) => x.name).sort(), names);

  await t.test('a stopped service: the page says so in words and throws nothing', async () => {
    await b.stopService(s.svc);
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Service not reachable, retrying…', {
      timeout: 15000,
    });
    assert.ok(await b.visible(page, '#status'));
    // Commands meanwhile say so too, and send nothing.
    await page.click('#compress');
    assert.strictEqual(await b.text(page, '#status'), 'Service not reachable, retrying…');
    const msgs = await b.addPath(page, pics);
    assert.deepStrictEqual(msgs, [{ kind: 'error', text: 'Service not reachable, retrying…' }]);
    await new Promise((r) => setTimeout(r, 2500)); // a few retries
    assert.deepStrictEqual(problems, []);
  });

  await t.test('after the restart the page shows the library again and a compress works', async () => {
    // The new process knows nothing: ids start again at 1.
    s.svc = await b.startService(s.args, { port });
    await b.waitUp(page, 30000).catch(async (e) => {
      throw new Error(`${e.message}; the status says: ${await b.text(page, '#status')}`);
    });
    const after = await b.tiles(page);
    assert.deepStrictEqual(after.map((x) => x.name).sort(), names);
    assert.match(await b.text(page, '#status'), /^The service restarted; the page included its 4 images again\./);
    const held = await b.listing(s.svc.host);
    assert.deepStrictEqual(held.map((r) => r.path).sort(), paths);
    // Each tile now carries the new process's id for its path, and those differ.
    for (const x of after) {
      const now = held.find((r) => path.basename(r.path) === x.name).id;
      assert.strictEqual(x.id, now, x.name);
      assert.notStrictEqual(before.find((y) => y.name === x.name).id, now, x.name);
    }
    await b.waitVisibleThumbnails(page);

    const out = path.join(work, 'out');
    fs.mkdirSync(out);
    await page.evaluate((dir) => {
      document.getElementById('out').value = dir;
      document.getElementById('out').dispatchEvent(new Event('input'));
    }, out);
    await page.click('#compress');
    await b.waitRun(page, names.length);
    await page.waitForFunction(() => [...document.querySelectorAll('[role=option]')].every((t) => t.dataset.state === 'done'), {
      timeout: 120000,
    });
    assert.deepStrictEqual(fs.readdirSync(out).sort(), names);
    assert.deepStrictEqual(problems, []);
  });
});

test('results in place and in an output folder are known again after a restart, and Restore works for both', { skip: b.skip }, async (t) => {
  const s = await b.setUp(t, 'restart-results');
  const { work, chrome } = s;
  const port = s.svc.port;
  const pics = path.join(work, 'pics');
  b.copyCorpus(pics, FILES);
  const originals = b.tree(pics);
  const out = path.join(work, 'out');
  const { page, problems } = await b.openPage(chrome.browser, s.svc.host);
  await b.addPath(page, pics);
  await b.setOptions(page, {});
  await b.clickTile(page, 'sk-rocket.jpg');
  await page.click('#compress');
  await b.waitStatus(page, /^Finished 1 image: 1 smaller\.$/, 60000);
  await b.clickTile(page, 'goexif-sample1.jpg');
  await b.clickTile(page, 'sk-palette_gray.png', 'Control');
  await b.setOptions(page, { out });
  await page.click('#compress');
  await b.waitStatus(page, /^Finished 2 images: 2 smaller\.$/, 60000);
  const shown = Object.fromEntries((await b.tiles(page)).map((x) => [x.name, [x.state, x.stateText]]));
  const results = b.tree(out);
  assert.deepStrictEqual(Object.keys(results), ['goexif-sample1.jpg', 'sk-palette_gray.png']);

  await b.stopService(s.svc);
  await b.waitStatus(page, /^Service not reachable, retrying…$/, 15000);
  // A command meanwhile says so where it was given.
  assert.deepStrictEqual(await b.addPath(page, pics), [{ kind: 'error', text: 'Service not reachable, retrying…' }]);
  s.svc = await b.startService(s.args, { port });
  await b.waitUp(page, 30000);
  // The new process gives the same paths the same ids here, so the page
  // may not tell a restart from a reconnection; it never says a result is lost.
  assert.match(
    await b.text(page, '#status'),
    /^(Reconnected\.|The service restarted; the page included its 3 images again\. 3 compressed results known again; Restore works for them as before\.)$/,
  );
  assert.strictEqual(await b.text(page, '#add-status'), '', 'a stale message stayed');
  assert.deepStrictEqual(Object.fromEntries((await b.tiles(page)).map((x) => [x.name, [x.state, x.stateText]])), shown);
  assert.deepStrictEqual(
    (await b.listing(s.svc.host)).map((r) => [path.basename(r.path), r.compressed, r.backedUp]).sort(),
    [
      ['goexif-sample1.jpg', true, false],
      ['sk-palette_gray.png', true, false],
      ['sk-rocket.jpg', true, true],
    ],
  );

  await page.click('#select-all');
  await page.click('#restore');
  await page.waitForSelector('#confirm[open]');
  assert.match(await b.text(page, '#confirm-text'), new RegExp(`^The results of 2 images are in ${out}\\. Restore deletes those 2 results`));
  assert.match(await b.text(page, '#confirm-risk'), /^1 image compressed in place gets its original back/);
  await page.click('#confirm-restore');
  assert.strictEqual(
    await b.waitStatus(page, /^Restored /),
    `Restored 1 original; deleted 2 results in ${out}, whose originals were never touched.`,
  );
  assert.deepStrictEqual(b.tree(pics), originals);
  assert.deepStrictEqual(b.tree(out), {});
  assert.deepStrictEqual(
    (await b.tiles(page)).map((x) => x.state),
    ['restored', 'restored', 'restored'],
  );
  assert.deepStrictEqual(problems, []);
});
