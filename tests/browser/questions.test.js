// The page's questions in Chromium: the Remove question answered every way
// but Yes removes nothing and keeps every backup; Restore asks before it
// deletes results in an output folder, and touches no original; the folder
// picker reaches a folder and adds it; the controls keep their names.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const fs = require('node:fs');
const b = require('./lib');

const FILES = [
  ['jpeg', 'sk-rocket.jpg'],
  ['png', 'sk-coffee.png'],
  ['jpeg', 'goexif-sample1.jpg'],
];

const tileCount = async (page) => (await b.tiles(page)).length;
const focused = (page) => page.evaluate(() => document.activeElement.id);

async function waitClosed(page, id) {
  await page.waitForFunction((d) => !document.getElementById(d).open, { timeout: 10000 }, id);
}

// Every way to leave a question without its Yes.
const NOT_YES = [
  ['Escape', (page) => page.keyboard.press('Escape')],
  ['a click outside', (page) => page.mouse.click(4, 4)],
  ['Enter on the default button', (page) => page.keyboard.press('Enter')],
  ['the Cancel button', (page) => page.click('#confirm-cancel')],
];

test('questions', { skip: b.skip }, async (t) => {
  const { work, svc, chrome } = await b.setUp(t, 'questions');
  const { page, problems } = await b.openPage(chrome.browser, svc.host);
  const backups = path.join(work, 'cache', 'backup');

  const d = path.join(work, 'd');
  b.copyCorpus(d, FILES);
  const before = b.tree(d);

  await t.test('Remove: only the button that says so removes; every other answer keeps the images and their backups', async () => {
    await b.addPath(page, d);
    await b.setOptions(page, {});
    await b.clickTile(page, 'sk-rocket.jpg');
    await page.click('#compress');
    await b.waitRun(page, 1);
    await b.waitSettled(page);
    const kept = b.tree(backups);
    assert.strictEqual(Object.keys(kept).length, 1, 'one backup for the image compressed in place');
    const onDisk = b.tree(d);

    await page.click('#select-all');
    for (const [way, answer] of NOT_YES) {
      // The key and the button open the same question.
      if (way === 'Escape') {
        await page.focus('#grid .tile[tabindex="0"]');
        await page.keyboard.press('Delete');
      }
      else await page.click('#remove');
      await page.waitForSelector('#confirm[open]');
      assert.strictEqual(await focused(page), 'confirm-cancel', way);
      assert.match(await b.text(page, '#confirm-risk'), /1 original would be lost/, way);
      await answer(page);
      await waitClosed(page, 'confirm');
      assert.strictEqual(await b.waitStatus(page, /^Nothing was removed\.$/), 'Nothing was removed.', way);
      assert.strictEqual(await tileCount(page), FILES.length, way);
      assert.strictEqual((await b.listing(svc.host)).length, FILES.length, way);
      assert.deepStrictEqual(b.tree(backups), kept, `${way}: a backup changed`);
      assert.deepStrictEqual(b.tree(d), onDisk, way);
    }

    await page.click('#remove');
    await page.waitForSelector('#confirm[open]');
    assert.strictEqual(await b.text(page, '#confirm-remove'), 'Remove and lose 1 original');
    await page.click('#confirm-remove');
    await b.waitStatus(page, /^Removed 3 images from the list\.$/);
    assert.strictEqual(await tileCount(page), 0);
    assert.deepStrictEqual(await b.listing(svc.host), []);
    assert.deepStrictEqual(b.tree(backups), {}, 'the backup goes with its image');
  });

  await t.test('Remove without an original at stake asks the same way', async () => {
    fs.rmSync(d, { recursive: true });
    b.copyCorpus(d, FILES);
    await b.addPath(page, d);
    await page.click('#select-all');
    await page.click('#remove');
    await page.waitForSelector('#confirm[open]');
    assert.strictEqual(await focused(page), 'confirm-cancel');
    assert.strictEqual(await page.$eval('#confirm-risk', (el) => el.hidden), true);
    await page.keyboard.press('Escape');
    await waitClosed(page, 'confirm');
    assert.strictEqual(await tileCount(page), FILES.length);
    await page.click('#remove');
    await page.waitForSelector('#confirm[open]');
    await page.click('#confirm-remove');
    await b.waitStatus(page, /^Removed 3 images from the list\.$/);
    assert.deepStrictEqual(b.tree(d), before);
  });

  await t.test('Restore of results in an output folder asks first, deletes only those results and touches no original', async () => {
    // The output folder does not exist yet: the page makes it.
    const out = path.join(work, 'made', 'out');
    await b.addPath(page, d);
    await b.setOptions(page, { out });
    await page.click('#compress');
    await b.waitRun(page, FILES.length);
    await b.waitSettled(page);
    const results = b.tree(out);
    assert.deepStrictEqual(Object.keys(results), FILES.map(([, n]) => n).sort());

    await page.click('#select-all');
    for (const [way, answer] of NOT_YES) {
      await page.click('#restore');
      await page.waitForSelector('#confirm[open]');
      assert.strictEqual(await focused(page), 'confirm-cancel', way);
      assert.match(
        await b.text(page, '#confirm-text'),
        new RegExp(`^The results of 3 images are in ${out}\\. Restore deletes those 3 results; their originals were never touched and stay as they are\\.$`),
      );
      await answer(page);
      await waitClosed(page, 'confirm');
      // The page says so once its look at the listing is back.
      assert.strictEqual(await b.waitStatus(page, /^Nothing was restored\.$/), 'Nothing was restored.', way);
      assert.deepStrictEqual(b.tree(out), results, way);
    }
    await page.click('#restore');
    await page.waitForSelector('#confirm[open]');
    assert.strictEqual(await b.text(page, '#confirm-restore'), 'Delete 3 results');
    await page.click('#confirm-restore');
    const said = await b.waitStatus(page, /^Deleted 3 results/);
    assert.strictEqual(said, `Deleted 3 results in ${out}, whose originals were never touched.`);
    assert.deepStrictEqual(b.tree(out), {});
    assert.deepStrictEqual(b.tree(d), before, 'an original changed');
    assert.deepStrictEqual(
      (await b.listing(svc.host)).map((r) => r.compressed),
      FILES.map(() => false),
    );
  });

  await t.test('the controls keep their accessible names, and Select all becomes Select none', async () => {
    const names = async () => {
      const snap = await page.accessibility.snapshot({ interestingOnly: false });
      const out = [];
      const walk = (n) => {
        if (n.name) out.push(`${n.role}: ${n.name}`);
        for (const c of n.children || []) walk(c);
      };
      walk(snap);
      return out;
    };
    const want = [
      'textbox: Folder or file path',
      'button: Add',
      'textbox: Output folder',
      'combobox: Format',
      'textbox: Target size',
      'textbox: Width',
      'textbox: Height',
      'button: Compress',
      'button: Restore',
      'button: Remove',
      'button: Select all',
    ];
    // Nothing selected: the restore before left everything selected.
    await b.tiles(page); // the page draws on the next frame
    if ((await b.text(page, '#select-all')) === 'Select none') await page.click('#select-all');
    await page.waitForFunction(() => document.getElementById('select-all').textContent === 'Select all');
    const have = await names();
    for (const n of want) assert.ok(have.includes(n), `${n} is missing; the page has ${have.join(' | ')}`);
    await page.click('#select-all');
    await page.waitForFunction(() => document.getElementById('select-all').textContent === 'Select none');
    assert.ok((await names()).includes('button: Select none'));
    await page.click('#select-all');
    await page.waitForFunction(() => document.getElementById('select-all').textContent === 'Select all');
    assert.strictEqual((await b.tiles(page)).filter((x) => x.selected).length, 0);
  });

  assert.deepStrictEqual(problems, []);
});

test('the folder picker browses from the home folder, reaches a folder and adds it', { skip: b.skip }, async (t) => {
  // The service lists from its home folder: one of the test's own.
  const home = b.tempDir('zem-home-');
  const saved = process.env.HOME;
  process.env.HOME = home;
  t.after(() => {
    process.env.HOME = saved;
    fs.rmSync(home, { recursive: true, force: true });
  });
  const { svc, chrome } = await b.setUp(t, 'picker');
  process.env.HOME = saved;
  const year = path.join(home, 'Pictures', '2024');
  b.copyCorpus(year, FILES.slice(0, 2));
  fs.mkdirSync(path.join(home, '.hidden'));
  fs.mkdirSync(path.join(home, 'Documents'));
  const { page, problems } = await b.openPage(chrome.browser, svc.host);

  const listed = () =>
    page.$$eval('#picker-list button', (bs) => bs.map((x) => x.getAttribute('aria-label')));
  const waitAt = (p) => page.waitForFunction((want) => document.getElementById('picker-path').value === want, { timeout: 10000 }, p);

  await page.click('#browse-add');
  await page.waitForSelector('#picker[open]');
  await waitAt(home);
  assert.deepStrictEqual(await listed(), ['Documents, 0 pictures', 'Pictures, 0 pictures, has folders']);
  await page.click('#picker-list button[data-path$="/Pictures"]');
  await waitAt(path.join(home, 'Pictures'));
  assert.deepStrictEqual(await listed(), ['2024, 2 pictures']);
  // Up and back in by keyboard.
  await page.click('#picker-up');
  await waitAt(home);
  await page.$eval('#picker-path', (el) => (el.value = ''));
  await page.type('#picker-path', year);
  await page.keyboard.press('Enter');
  await waitAt(year);
  assert.match(await b.text(page, '#picker-count'), /2 pictures here/);
  const adds = await page.$eval('body', (x) => Number(x.dataset.adds || 0));
  await page.click('#picker-choose');
  await page.waitForFunction((n) => Number(document.body.dataset.adds || 0) > n, { timeout: 30000 }, adds);
  assert.deepStrictEqual(await page.$$eval('#add-status .msg', (ms) => ms.map((m) => m.textContent)), [`${year}: 2 images added.`]);
  assert.strictEqual((await b.tiles(page)).length, 2);
  assert.deepStrictEqual(
    (await b.listing(svc.host)).map((r) => path.dirname(r.path)),
    [year, year],
  );

  // The output folder's picker fills the box, and Escape leaves it as it was.
  await page.click('#browse-out');
  await page.waitForSelector('#picker[open]');
  await waitAt(home);
  await page.click('#picker-list button[data-path$="/Documents"]');
  await waitAt(path.join(home, 'Documents'));
  await page.click('#picker-choose');
  await page.waitForFunction((want) => document.getElementById('out').value === want, { timeout: 5000 }, path.join(home, 'Documents'));
  await page.click('#browse-out');
  await page.waitForSelector('#picker[open]');
  await waitAt(path.join(home, 'Documents'));
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('picker').open);
  assert.strictEqual(await page.$eval('#out', (el) => el.value), path.join(home, 'Documents'));
  assert.deepStrictEqual(problems, []);
});
