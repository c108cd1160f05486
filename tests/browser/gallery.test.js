// The page in Chromium: adding folders (progress, errors in words, recent
// folders), the gallery's tiles and thumbnails, sorting and filtering,
// keyboard use, and a phone-sized window.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const fs = require('node:fs');
const b = require('./lib');

const FILES = [
  ['jpeg', 'sk-rocket.jpg'],
  ['jpeg', 'goexif-has-lens-info.jpg'], // an embedded EXIF thumbnail of 160 x 120
  ['jpeg', 'goexif-geodegrees_as_string.jpg'], // an embedded one of 512 x 256
  ['png', 'sk-coffee.png'],
  ['png', 'sk-foo3x5x4indexed.png'],
  ['gif', 'sk-no_time_for_that_tiny.gif'],
];
const FALLBACK = [205, 205];

test('gallery', { skip: b.skip }, async (t) => {
  const { work, svc, chrome } = await b.setUp(t, 'gallery');
  const pics = path.join(work, 'pics');
  b.copyCorpus(pics, FILES);
  // Undecodable: the service answers its fallback picture.
  fs.writeFileSync(path.join(pics, 'broken.jpg'), Buffer.from('not a picture'));
  const { page, problems } = await b.openPage(chrome.browser, svc.host);
  const fmt = await b.pageText();
  const n = FILES.length + 1;

  await t.test('a folder that does not exist, a relative path and a file of another kind are said in words', async () => {
    fs.writeFileSync(path.join(work, 'notes.txt'), 'x');
    const missing = path.join(work, 'no-such-folder');
    const msgs = await b.addPath(page, `${missing}\nrelative/pics\n${path.join(work, 'notes.txt')}`);
    assert.deepStrictEqual(
      msgs.map((m) => [m.kind, m.text]),
      [
        ['error', 'relative/pics is not a full path: it must start with /.'],
        ['error', `${missing} does not exist.`],
        ['error', `${path.join(work, 'notes.txt')} is not an image the service takes (.png, .jpg, .jpeg or .gif).`],
      ],
    );
    assert.ok(await b.visible(page, '#add-status'));
    // The lines that failed stay in the box to be corrected.
    assert.strictEqual(await page.$eval('#path', (el) => el.value.split('\n').length), 3);
    assert.deepStrictEqual(await b.tiles(page), []);
  });

  await t.test('adding a folder shows every image with its loaded thumbnail', async () => {
    const msgs = await b.addPath(page, pics);
    assert.deepStrictEqual(msgs, [{ kind: 'ok', text: `${pics}: ${n} images added.` }]);
    await b.waitThumbnails(page, n);
    const ts = await b.tiles(page);
    assert.deepStrictEqual(ts.map((x) => x.alt).sort(), [...FILES.map(([, f]) => f), 'broken.jpg'].sort());
    for (const x of ts) {
      assert.strictEqual(x.alt, x.name);
      assert.ok(x.src.startsWith(`/image/${x.id}/thumbnail?`), x.src);
      assert.strictEqual(x.size, fmt.formatSize(fs.statSync(path.join(pics, x.name)).size));
      if (x.name === 'broken.jpg') {
        assert.deepStrictEqual(x.natural, FALLBACK, 'the fallback for an undecodable file');
      } else {
        assert.notDeepStrictEqual(x.natural, FALLBACK, `${x.name} got the fallback picture`);
      }
      // Fitted into the 120 px box, never stretched or cropped; a quarter
      // turn (EXIF orientations 5 to 8) swaps the sides.
      assert.ok(x.shown[0] <= 120.5 && x.shown[1] <= 120.5, `${x.name} shown at ${x.shown}`);
      const [nw, nh] = x.orientation >= 5 ? [x.natural[1], x.natural[0]] : x.natural;
      const ratio = (x.shown[0] / x.shown[1]) / (nw / nh);
      assert.ok(Math.abs(ratio - 1) < 0.03, `${x.name} distorted: ${x.shown} from ${x.natural}`);
    }
    // Stored 160 x 120 with orientation 6: shown upright, 90 x 120.
    const lens = ts.find((x) => x.name === 'goexif-has-lens-info.jpg');
    assert.deepStrictEqual(lens.natural, [160, 120]);
    assert.strictEqual(lens.orientation, 6);
    assert.deepStrictEqual(lens.shown, [90, 120]);
    const small = ts.find((x) => x.name === 'sk-foo3x5x4indexed.png');
    assert.ok(small.shown[0] <= small.natural[0], 'a small picture is not blown up');
    assert.strictEqual(await page.$eval('[role=listbox]', (el) => el.querySelectorAll(':scope > [role=option]').length), n);
  });

  await t.test('adding the folder again says nothing is new', async () => {
    const msgs = await b.addPath(page, pics);
    assert.deepStrictEqual(msgs, [{ kind: '', text: `${pics}: no new images; the ones there are already in the list.` }]);
    assert.strictEqual((await b.tiles(page)).length, n);
  });

  await t.test('sorting and the name filter', async () => {
    await page.select('#sort', 'size');
    await page.waitForFunction(() => true);
    await new Promise((r) => setTimeout(r, 100));
    const bySize = (await b.tiles(page)).sort((x, y) => x.key - y.key);
    const order = await page.$$eval('[role=option]', (ts) =>
      ts.sort((a, c) => Number(a.getAttribute('aria-posinset')) - Number(c.getAttribute('aria-posinset'))).map((t) => t.querySelector('img').alt),
    );
    const sizes = order.map((name) => fs.statSync(path.join(pics, name)).size);
    assert.deepStrictEqual(sizes, [...sizes].sort((x, y) => x - y), order.join(' '));
    assert.strictEqual(bySize.length, n);
    await page.click('#sort-dir');
    await new Promise((r) => setTimeout(r, 100));
    const down = await page.$$eval('[role=option]', (ts) =>
      ts.sort((a, c) => Number(a.getAttribute('aria-posinset')) - Number(c.getAttribute('aria-posinset'))).map((t) => t.querySelector('img').alt),
    );
    assert.deepStrictEqual(down, [...order].reverse());
    await page.click('#sort-dir');
    await page.select('#sort', 'name');

    await page.type('#filter', 'SK-');
    await new Promise((r) => setTimeout(r, 100));
    const filtered = (await b.tiles(page)).map((x) => x.name).sort();
    assert.deepStrictEqual(filtered, FILES.map(([, f]) => f).filter((f) => f.startsWith('sk-')).sort());
    assert.strictEqual(await b.text(page, '#count'), `${filtered.length} of ${n} images shown`);
    await page.$eval('#filter', (el) => {
      el.value = '';
      el.dispatchEvent(new Event('input'));
    });
    await new Promise((r) => setTimeout(r, 100));
    assert.strictEqual((await b.tiles(page)).length, n);
  });

  await t.test('recent folders are kept and offered again after a reload', async () => {
    await page.reload({ waitUntil: 'load' });
    await b.waitUp(page);
    assert.deepStrictEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('zem.recent'))), [pics]);
    const options = await page.$$eval('#recent option', (os) => os.map((o) => o.value));
    assert.deepStrictEqual(options, ['', pics]);
    await page.select('#recent', pics);
    assert.strictEqual(await page.$eval('#path', (el) => el.value), pics);
    // The reload shows what the service holds.
    await b.waitThumbnails(page, n);
  });

  await t.test('keyboard use: tab order, moving, selecting, comparing and removing', async () => {
    await page.$eval('#path', (el) => el.focus());
    const order = [];
    for (let i = 0; i < 10; i++) {
      await page.keyboard.press('Tab');
      order.push(await page.evaluate(() => document.activeElement.id || document.activeElement.getAttribute('role')));
    }
    assert.deepStrictEqual(order, ['add', 'browse-add', 'recent', 'select-all', 'open-compare', 'sort', 'sort-dir', 'filter', 'option', 'out']);
    // Back to the grid: arrows move the cursor, Shift+arrows select.
    await page.keyboard.down('Shift');
    await page.keyboard.press('Tab');
    await page.keyboard.up('Shift');
    const first = await page.evaluate(() => document.activeElement.getAttribute('aria-posinset'));
    assert.strictEqual(first, '1');
    await page.keyboard.press('ArrowRight');
    assert.strictEqual(await page.evaluate(() => document.activeElement.getAttribute('aria-posinset')), '2');
    await page.keyboard.down('Shift');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.up('Shift');
    await new Promise((r) => setTimeout(r, 50));
    assert.deepStrictEqual(
      (await b.tiles(page)).filter((x) => x.selected).length,
      2,
      'Shift+ArrowRight selects from the cursor',
    );
    await page.keyboard.down('Control');
    await page.keyboard.press('KeyA');
    await page.keyboard.up('Control');
    await new Promise((r) => setTimeout(r, 50));
    assert.strictEqual((await b.tiles(page)).filter((x) => x.selected).length, n);
    await page.keyboard.press('Escape');
    await new Promise((r) => setTimeout(r, 50));
    assert.strictEqual((await b.tiles(page)).filter((x) => x.selected).length, 0);
    await page.keyboard.down('Control');
    await page.keyboard.press('Space');
    await page.keyboard.up('Control');
    await new Promise((r) => setTimeout(r, 50));
    assert.strictEqual((await b.tiles(page)).filter((x) => x.selected).length, 1);

    // Space opens the compare view; Escape closes it and the cursor tile has the focus again.
    await page.keyboard.press('Space');
    await page.waitForSelector('#compare[open]');
    await page.waitForFunction(() => document.getElementById('cmp-a').naturalWidth > 0);
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => document.getElementById('cmp-name').textContent !== '');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('compare').open);
    assert.strictEqual(await page.evaluate(() => document.activeElement.getAttribute('role')), 'option');

    // Delete asks first; Cancel removes nothing.
    await page.keyboard.press('Delete');
    await page.waitForSelector('#confirm[open]');
    assert.match(await b.text(page, '#confirm-text'), /^Remove 1 image from the list\?/);
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'confirm-cancel');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.getElementById('confirm').open);
    assert.strictEqual((await b.tiles(page)).length, n);
    assert.strictEqual(await b.waitStatus(page, /^Nothing was removed\.$/), 'Nothing was removed.');
  });

  await t.test('a phone-sized window folds the options under the grid', async () => {
    const phone = await b.openPage(chrome.browser, svc.host, { width: 390, height: 844, mobile: true });
    await b.waitVisibleThumbnails(phone.page);
    const box = await phone.page.evaluate(() => {
      const r = (s) => {
        const x = document.querySelector(s).getBoundingClientRect();
        return { top: x.top, bottom: x.bottom, right: x.right, width: x.width };
      };
      const tiles = [...document.querySelectorAll('[role=option]')].map((t) => t.getBoundingClientRect().right);
      return {
        scrollWidth: document.documentElement.scrollWidth,
        grid: r('#grid'),
        options: r('.options'),
        widest: Math.max(...tiles),
        compress: r('#compress'),
      };
    });
    assert.ok(box.scrollWidth <= 390, `the page is ${box.scrollWidth} px wide`);
    assert.ok(box.options.top >= box.grid.bottom - 1, `options under the grid: ${JSON.stringify(box)}`);
    assert.ok(box.widest <= box.grid.right + 0.5, 'tiles inside the grid');
    assert.ok(box.compress.width > 0 && box.compress.right <= 390);
    await b.screenshot(phone.page, 'gallery-phone.png');
    assert.deepStrictEqual(phone.problems, []);
    await phone.page.close();
  });

  assert.deepStrictEqual(problems, []);
});
