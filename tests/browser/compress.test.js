// The page in Chromium doing the work: compressing to an output folder and
// in place with live progress and per-tile states, comparing original and
// result, restoring (and a restore refused for a picture the user saved
// over), removing with the count of originals at stake, and a reload that
// shows what the service holds through its listing.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const os = require('node:os');
const fs = require('node:fs');
const b = require('./lib');

const FILES = [
  ['jpeg', 'sk-rocket.jpg'],
  ['jpeg', 'goexif-sample1.jpg'],
  ['png', 'sk-coffee.png'],
  ['png', 'sk-palette_gray.png'],
  ['gif', 'sk-no_time_for_that_tiny.gif'],
];
const source = (name) => {
  const f = FILES.find(([, n]) => name.endsWith(n));
  return path.join(b.corpus, f[0], f[1]);
};

const { setOptions, filterTo, clickTile, waitSettled } = b;

test('compress, compare, restore, remove', { skip: b.skip }, async (t) => {
  const { work, svc, chrome } = await b.setUp(t, 'compress');
  const { page, problems } = await b.openPage(chrome.browser, svc.host);
  const fmt = await b.pageText();

  const a = path.join(work, 'a');
  b.copyCorpus(a, FILES);
  const out = path.join(work, 'out');
  fs.mkdirSync(out);

  await t.test('to an output folder as WebP lossy: the bar reaches the total and the tiles show what is on disk', async () => {
    await b.addPath(page, a);
    await setOptions(page, { out, format: 'webp_lossy' });
    assert.strictEqual(await page.$eval('#width', (el) => el.disabled), true, 'width applies only with a target size');
    await page.click('#compress');
    await b.waitRun(page, FILES.length);
    await waitSettled(page);
    let before = 0;
    let after = 0;
    let done = 0;
    for (const x of await b.tiles(page)) {
      const result = path.join(out, `${x.name}.webp`);
      assert.ok(['done', 'larger'].includes(x.state), `${x.name}: ${x.state} ${x.stateTitle}`);
      if (x.state === 'larger') {
        assert.strictEqual(x.stateText, 'kept original');
        continue;
      }
      const orig = fs.statSync(path.join(a, x.name)).size;
      const disk = fs.statSync(result).size;
      assert.strictEqual(x.stateText, `${fmt.formatPercent(fmt.savingPercent(orig, disk))} · ${fmt.formatSize(disk)}`, x.name);
      assert.strictEqual(x.stateTitle, `${disk.toLocaleString('en')} bytes`, x.name);
      before += orig;
      after += disk;
      done++;
    }
    assert.ok(done >= 3, `only ${done} results`);
    assert.strictEqual(
      await b.text(page, '#totals'),
      `${done} images compressed: ${fmt.formatSize(before)} → ${fmt.formatSize(after)} (${fmt.formatPercent(fmt.savingPercent(before, after), 1)})`,
    );
    assert.strictEqual(await b.text(page, '#progress-text'), `${FILES.length} / ${FILES.length}`);
    assert.match(await b.text(page, '#status'), new RegExp(`^Finished ${FILES.length} images: ${done} smaller`));
    for (const [, name] of FILES) assert.strictEqual(b.sha(path.join(a, name)), b.sha(source(name)), `${name} was touched`);
    await b.waitThumbnails(page, FILES.length);
    await b.screenshot(page, 'gallery.png');
  });

  const inPlace = path.join(work, 'b');
  b.copyCorpus(inPlace, FILES.slice(0, 3).map(([sub, name]) => [sub, name]));
  for (const [, name] of FILES.slice(0, 3)) fs.renameSync(path.join(inPlace, name), path.join(inPlace, `b-${name}`));
  const bNames = FILES.slice(0, 3).map(([, name]) => `b-${name}`);

  await t.test('in place, then compare: both pictures load and the sizes match the disk; restore brings the originals back', async () => {
    await b.addPath(page, inPlace);
    await filterTo(page, 'b-');
    await setOptions(page, {});
    assert.match(await b.text(page, '#out-note'), /in place.*backed up.*replaced/);
    await page.click('#compress');
    await b.waitRun(page, 3);
    await waitSettled(page);
    const ts = await b.tiles(page);
    assert.deepStrictEqual(ts.map((x) => x.name).sort(), [...bNames].sort());
    for (const x of ts) {
      assert.strictEqual(x.state, 'done', `${x.name}: ${x.stateTitle}`);
      assert.strictEqual(x.stateTitle, `${fs.statSync(path.join(inPlace, x.name)).size.toLocaleString('en')} bytes`);
    }

    const name = 'b-sk-rocket.jpg';
    const tile = await page.$(`[role=option]:has(img[alt="${name}"])`);
    await tile.click({ count: 2 });
    await page.waitForSelector('#compare[open]');
    await page.waitForFunction(
      () => ['cmp-a', 'cmp-b'].every((id) => document.getElementById(id).complete && document.getElementById(id).naturalWidth > 0),
      { timeout: 30000 },
    );
    const view = await page.evaluate(() => {
      const g = (id) => document.getElementById(id);
      return {
        name: g('cmp-name').textContent,
        orig: g('cmp-orig').textContent,
        origTitle: g('cmp-orig').title,
        result: g('cmp-result').textContent,
        resultTitle: g('cmp-result').title,
        a: [g('cmp-a').naturalWidth, g('cmp-a').naturalHeight],
        b: [g('cmp-b').naturalWidth, g('cmp-b').naturalHeight],
      };
    });
    const origSize = fs.statSync(source(name)).size;
    const nowSize = fs.statSync(path.join(inPlace, name)).size;
    assert.strictEqual(view.name, name);
    assert.strictEqual(view.origTitle, `${origSize.toLocaleString('en')} bytes`);
    assert.strictEqual(view.resultTitle, `${nowSize.toLocaleString('en')} bytes`);
    assert.strictEqual(view.orig, `${fmt.formatSize(origSize)} · ${view.a[0]} × ${view.a[1]}`);
    assert.strictEqual(view.result, `${fmt.formatSize(nowSize)} · ${view.b[0]} × ${view.b[1]}`);
    assert.deepStrictEqual(view.a, view.b);
    await b.screenshot(page, 'compare.png');

    // 1:1, then panning moves both sides together, and the slider moves the split.
    await page.click('#cmp-one');
    assert.strictEqual(await b.text(page, '#cmp-zoom'), '1:1');
    const transforms = () => page.evaluate(() => [document.getElementById('cmp-a').style.transform, document.getElementById('cmp-b').style.transform]);
    const [t0] = await transforms();
    const stage = await page.$eval('#cmp-stage', (el) => {
      const r = el.getBoundingClientRect();
      return { x: r.left + r.width / 4, y: r.top + r.height / 2 };
    });
    await page.mouse.move(stage.x, stage.y);
    await page.mouse.down();
    await page.mouse.move(stage.x + 60, stage.y + 30, { steps: 4 });
    await page.mouse.up();
    const [t1, t1b] = await transforms();
    assert.notStrictEqual(t1, t0);
    assert.strictEqual(t1, t1b);
    await page.focus('#cmp-split');
    for (let i = 0; i < 10; i++) await page.keyboard.press('ArrowLeft');
    const split = await page.evaluate(() => [document.getElementById('cmp-split').value, document.getElementById('cmp-side-b').style.clipPath, document.getElementById('cmp-stage').clientWidth]);
    assert.strictEqual(split[0], '40');
    assert.strictEqual(split[1], `inset(0px 0px 0px ${split[2] * 0.4}px)`);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('compare').open);

    await b.selectAll(page);
    await page.click('#restore');
    await page.waitForFunction(() => /^Restored 3 originals\.$/.test(document.getElementById('status').textContent), { timeout: 60000 });
    for (const n of bNames) assert.strictEqual(b.sha(path.join(inPlace, n)), b.sha(source(n)), `${n} is not the original`);
    assert.deepStrictEqual((await b.tiles(page)).map((x) => x.state), ['restored', 'restored', 'restored']);
  });

  await t.test('remove counts the originals that only the backup holds and can restore them first', async () => {
    // Two of the three compressed in place again: click one, ctrl-click another.
    await page.keyboard.press('Escape');
    await clickTile(page, bNames[0]);
    await clickTile(page, bNames[1], 'Control');
    assert.strictEqual((await b.tiles(page)).filter((x) => x.selected).length, 2);
    await page.click('#compress');
    await b.waitRun(page, 2);
    await waitSettled(page);

    await b.selectAll(page);
    await page.click('#remove');
    await page.waitForSelector('#confirm[open]');
    assert.strictEqual(await b.text(page, '#confirm-text'), 'Remove 3 images from the list? The image files stay where they are.');
    assert.match(await b.text(page, '#confirm-risk'), /^2 of them were compressed in place: .* 2 originals would be lost\./);
    assert.ok(await b.visible(page, '#confirm-risk'));
    await page.click('#confirm-restore');
    await page.waitForFunction(() => /^Removed 3 images/.test(document.getElementById('status').textContent), { timeout: 60000 });
    assert.strictEqual(await b.text(page, '#status'), 'Removed 3 images from the list. 2 originals restored first.');
    for (const n of bNames) assert.strictEqual(b.sha(path.join(inPlace, n)), b.sha(source(n)), `${n} is not the original`);
    assert.deepStrictEqual(await b.tiles(page), []);
    const held = (await b.listing(svc.host)).map((r) => r.path);
    assert.ok(!held.some((p) => p.startsWith(inPlace)), held.join(' '));

    // Results in an output folder are not the only copy: no warning, and the files stay.
    await filterTo(page, '');
    await b.selectAll(page);
    await page.click('#remove');
    await page.waitForSelector('#confirm[open]');
    assert.strictEqual(await page.$eval('#confirm-risk', (el) => el.hidden), true);
    assert.strictEqual(await page.$('#confirm-restore'), null, 'no Restore first without an original at stake');
    await page.click('#confirm-remove');
    await page.waitForFunction(() => /^Removed 5 images/.test(document.getElementById('status').textContent), { timeout: 60000 });
    assert.deepStrictEqual(await b.tiles(page), []);
    for (const [, name] of FILES) assert.ok(fs.existsSync(path.join(a, name)));
    assert.ok(fs.readdirSync(out).length >= 3);
  });

  await t.test('a restore refused for a picture saved over its result keeps its tile compressed and says why', async () => {
    const c = path.join(work, 'c');
    b.copyCorpus(c, FILES.slice(0, 2));
    const [kept, edited] = FILES.slice(0, 2).map(([, name]) => name);
    await b.addPath(page, c);
    await setOptions(page, {});
    await b.selectAll(page);
    await page.click('#compress');
    // Both done: the bar of an earlier run of two may still show its end
    // before this one has begun, and the picture must not be saved over
    // before its compression read it.
    await page.waitForFunction(
      (names) =>
        names.every((n) =>
          [...document.querySelectorAll('[role=option]')].some(
            (t) => t.querySelector('.name').title.endsWith('/c/' + n) && t.dataset.state === 'done',
          ),
        ),
      { timeout: 60000 },
      [kept, edited],
    );
    const saved = Buffer.from('the picture the user saved afterwards');
    fs.writeFileSync(path.join(c, edited), saved);
    await b.selectAll(page);
    await page.click('#restore');
    await page.waitForFunction(() => /^Restored /.test(document.getElementById('status').textContent), { timeout: 60000 });
    assert.strictEqual(
      await b.text(page, '#status'),
      `Restored 1 original; 1 image not restored. The file has changed since it was compressed: ${edited}.`,
    );
    const states = Object.fromEntries((await b.tiles(page)).map((x) => [x.name, x.state]));
    assert.deepStrictEqual(states, { [kept]: 'restored', [edited]: 'done' });
    assert.strictEqual(b.sha(path.join(c, kept)), b.sha(source(kept)));
    assert.ok(fs.readFileSync(path.join(c, edited)).equals(saved), 'the saved picture changed');
    await b.screenshot(page, 'restore-refused.png');
  });

  assert.deepStrictEqual(problems, []);
});

test('a reload shows what the service holds, with the right states', { skip: b.skip }, async (t) => {
  let tools;
  const { work, svc, chrome } = await b.setUp(t, 'reload', {
    toolDir: (w) => (tools = b.gatedToolDir(path.join(w, 'tools'))).dir,
  });
  const c = path.join(work, 'c');
  b.copyCorpus(c, [
    ['png', 'sk-palette_gray.png'],
    ['jpeg', 'sk-rocket.jpg'],
    ['jpeg', 'goexif-sample1.jpg'],
    ['jpeg', 'goexif-has-lens-info.jpg'],
  ]);
  const { page, problems } = await b.openPage(chrome.browser, svc.host);
  await b.addPath(page, c);
  await setOptions(page, {});
  await clickTile(page, 'sk-palette_gray.png');
  await page.click('#compress');
  await b.waitRun(page, 1);
  const pngBefore = (await b.tiles(page)).find((x) => x.name === 'sk-palette_gray.png');
  assert.strictEqual(pngBefore.state, 'done');

  // Three JPEGs queued; the encoder waits at its gate, so as many stay in
  // work as the service has workers (one less than the processors), the
  // rest waiting.
  const inWork = Math.min(3, Math.max(1, os.cpus().length - 1));
  await clickTile(page, 'goexif-has-lens-info.jpg');
  await clickTile(page, 'goexif-sample1.jpg', 'Shift');
  await clickTile(page, 'sk-rocket.jpg', 'Control');
  await page.click('#compress');
  await page.waitForFunction(() => document.querySelector('[role=option][data-state=working]'), { timeout: 30000 });
  // Another client adds a folder meanwhile.
  const d = path.join(work, 'd');
  b.copyCorpus(d, [['gif', 'sk-no_time_for_that_tiny.gif']]);
  await b.includeElsewhere(svc.host, [d]);

  await page.reload({ waitUntil: 'load' });
  await b.waitUp(page);
  await page.waitForFunction(
    (n) =>
      document.querySelectorAll('[role=option]').length === 5 &&
      document.querySelectorAll('[role=option][data-state=working]').length === n,
    { timeout: 30000 },
    inWork,
  );
  const states = Object.fromEntries((await b.tiles(page)).map((x) => [x.name, [x.state, x.stateText]]));
  const jpegs = ['goexif-has-lens-info.jpg', 'goexif-sample1.jpg', 'sk-rocket.jpg'];
  assert.deepStrictEqual(states['sk-palette_gray.png'], ['done', pngBefore.stateText]);
  assert.deepStrictEqual(states['sk-no_time_for_that_tiny.gif'], ['idle', '']);
  // The queue's order: the first selected is taken first.
  assert.deepStrictEqual(states['goexif-has-lens-info.jpg'], ['working', 'working']);
  const working = jpegs.filter((n) => states[n][0] === 'working');
  assert.strictEqual(working.length, inWork, JSON.stringify(states));
  for (const n of jpegs) {
    if (!working.includes(n)) assert.deepStrictEqual(states[n], ['waiting', 'waiting'], n);
  }

  // The reloaded page holds the progress stream: the work shows as it ends.
  tools.open();
  await waitSettled(page);
  for (const x of await b.tiles(page)) {
    if (x.name.endsWith('.jpg')) assert.strictEqual(x.state, 'done', x.name);
  }

  // A second window takes the stream; the first says so and can take it back.
  const second = await b.openPage(chrome.browser, svc.host);
  await page.waitForSelector('#take-over:not([hidden])');
  assert.match(await b.text(page, '#status'), /Another window of this page took the progress stream/);
  await page.bringToFront();
  await page.click('#take-over');
  await page.waitForSelector('#take-over[hidden]', { hidden: true });
  assert.deepStrictEqual(second.problems, []);
  await second.page.close();
  assert.deepStrictEqual(problems, []);
});
