// Every outcome in words, in Chromium against the real service: a second
// Compress says "already compressed", Compress again puts the originals
// back and compresses with the new options (and Restore then gives the
// originals back byte for byte); a folder tree with same-named files keeps
// its structure under the output folder, replaces no file, names the images
// that kept their original, and lists each failure with its reason.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const fs = require('node:fs');
const b = require('./lib');

const corpusFile = (sub, name) => path.join(b.corpus, sub, name);

function place(dir, files) {
  for (const [rel, sub, name] of files) {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    fs.copyFileSync(corpusFile(sub, name), path.join(dir, rel));
  }
}

test('outcomes', { skip: b.skip }, async (t) => {
  const { work, svc, chrome } = await b.setUp(t, 'outcomes');
  const { page, problems } = await b.openPage(chrome.browser, svc.host);

  await t.test('compress twice says "already compressed"; Compress again uses the new options; Restore gives the originals back', async () => {
    const d = path.join(work, 'twice');
    const FILES = [
      ['sk-rocket.jpg', 'jpeg', 'sk-rocket.jpg'],
      ['goexif-sample1.jpg', 'jpeg', 'goexif-sample1.jpg'],
      ['sk-coffee.png', 'png', 'sk-coffee.png'],
    ];
    place(d, FILES);
    const originals = b.tree(d);
    await b.addPath(page, d);
    await b.setOptions(page, {});
    await page.click('#compress');
    await b.waitStatus(page, /^Finished 3 images: 3 smaller\.$/, 120000);
    const first = b.tree(d);

    await page.click('#compress');
    const again = await b.waitStatus(page, /^Finished 3 images: 0 smaller, 3 already compressed\./);
    assert.match(again, /Restore them first to compress them again with other options, or use Compress again\./);
    assert.deepStrictEqual(b.tree(d), first, 'a second Compress changed a file');
    assert.deepStrictEqual(
      (await b.tiles(page)).map((x) => x.state),
      ['done', 'done', 'done'],
    );

    await b.setOptions(page, { format: 'webp_lossy' });
    await page.click('#compress-again');
    await page.waitForSelector('#confirm[open]');
    assert.strictEqual(await b.text(page, '#confirm-text'), 'Compress 3 images again with the options now set (format WebP lossy, in place)?');
    assert.match(await b.text(page, '#confirm-risk'), /^The originals of 3 images compressed in place are put back first/);
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'confirm-cancel');
    await page.keyboard.press('Escape');
    await b.waitStatus(page, /^Nothing was compressed again\.$/);
    assert.deepStrictEqual(b.tree(d), first);

    await page.click('#compress-again');
    await page.waitForSelector('#confirm[open]');
    await page.click('#confirm-again');
    const done = await b.waitStatus(page, /^Finished 3 images/, 120000);
    // In place as WebP: the result beside the original's name, the original
    // itself in the backup; an image that kept its original is as it was.
    const now = b.tree(d);
    let converted = 0;
    for (const [name] of FILES) {
      if (now[`${name}.webp`]) {
        converted++;
        assert.strictEqual(now[name], undefined, name);
      } else {
        assert.strictEqual(now[name], originals[name], `${name}: ${done}`);
      }
    }
    assert.ok(converted >= 2, done);
    assert.match(done, new RegExp(`^Finished 3 images: ${converted} smaller`));

    await page.click('#select-all');
    await page.click('#restore');
    await b.waitStatus(page, new RegExp(`^Restored ${converted} originals\\.$`));
    assert.deepStrictEqual(b.tree(d), originals, 'not the originals byte for byte');
    await page.click('#select-all'); // Select none
    await page.click('#select-all');
    await page.click('#remove');
    await page.waitForSelector('#confirm[open]');
    await page.click('#confirm-remove');
    await b.waitStatus(page, /^Removed 3 images/);
  });

  await t.test('a folder tree with same-named files keeps its structure; nothing is replaced; every outcome is said', async () => {
    // A picture the tools cannot make smaller: one they made before.
    const scratch = path.join(work, 'scratch');
    place(scratch, [['tk-tcllogo.gif', 'gif', 'tk-tcllogo.gif']]);
    const scratchOut = path.join(work, 'scratch-out');
    await b.addPath(page, scratch);
    await b.setOptions(page, { out: scratchOut });
    await page.click('#compress');
    await b.waitStatus(page, /^Finished 1 image: 1 smaller\.$/, 60000);
    await page.click('#select-all');
    await page.click('#remove');
    await page.waitForSelector('#confirm[open]');
    await page.click('#confirm-remove');
    await b.waitStatus(page, /^Removed 1 image/);

    const r = path.join(work, 'tree');
    place(r, [
      ['x.jpg', 'jpeg', 'sk-rocket.jpg'],
      ['a/x.jpg', 'jpeg', 'goexif-sample1.jpg'],
      ['b/x.jpg', 'jpeg', 'imaging-out_example.jpg'],
      ['a/taken.png', 'png', 'sk-coffee.png'],
      ['b/c/broken.png', 'bad', 'derived-text-named.png'],
    ]);
    fs.copyFileSync(path.join(scratchOut, 'tk-tcllogo.gif'), path.join(r, 'b', 'c', 'logo.gif'));
    const out = path.join(work, 'tree-out');
    // The user's own file where one result would go.
    fs.mkdirSync(path.join(out, 'a'), { recursive: true });
    fs.writeFileSync(path.join(out, 'a', 'taken.png'), 'mine');
    const sources = b.tree(r);

    await b.addPath(page, r);
    await b.setOptions(page, { out, keepTree: true });
    await page.click('#compress');
    const said = await b.waitStatus(page, /^Finished 6 images/, 120000);
    assert.match(said, /^Finished 6 images: 3 smaller, 1 kept the original \(not smaller\), 2 failed\./);
    assert.match(said, /No file in the output folder for the one that kept its original: logo\.gif\./);
    assert.match(said, /Failed \(2\) lists why\./);
    const results = b.tree(out);
    assert.deepStrictEqual(Object.keys(results), ['a/taken.png', 'a/x.jpg', 'b/x.jpg', 'x.jpg']);
    assert.ok(fs.readFileSync(path.join(out, 'a', 'taken.png')).equals(Buffer.from('mine')), 'the user\'s file was replaced');
    for (const rel of ['x.jpg', 'a/x.jpg', 'b/x.jpg']) {
      assert.ok(fs.statSync(path.join(out, rel)).size < fs.statSync(path.join(r, rel)).size, rel);
    }
    assert.deepStrictEqual(b.tree(r), sources, 'an original changed');

    // The reason is on the tile, in words, for eyes and for the keyboard.
    const taken = (await b.tiles(page)).find((x) => x.name === 'taken.png');
    assert.strictEqual(taken.state, 'failed');
    assert.strictEqual(taken.stateText, 'failed: name taken');
    assert.match(taken.stateTitle, /never replaces a file/);

    assert.strictEqual(await b.text(page, '#failed-view'), 'Failed (2)');
    await page.click('#failed-view');
    await page.waitForSelector('#failures[open]');
    const listed = await page.$$eval('#failures-list li', (lis) =>
      lis.map((li) => ({
        name: li.querySelector('.name').textContent,
        why: li.querySelector('p').textContent,
        raw: li.querySelector('code').textContent,
      })),
    );
    assert.deepStrictEqual(listed.map((x) => x.name), ['taken.png', 'broken.png']);
    assert.match(listed[0].why, /already holds a file with this name/);
    assert.strictEqual(listed[0].raw, `OUTPUT_TAKEN: ${path.join(out, 'a', 'taken.png')} already exists`);
    assert.ok(listed[1].why.length > 40 && !/^[A-Z_]+$/.test(listed[1].why), listed[1].why);
    const report = await page.$eval('#failures-raw', (el) => el.value);
    assert.ok(report.includes(`${path.join(r, 'a', 'taken.png')}\tOUTPUT_TAKEN:`), report);
    assert.ok(report.includes(path.join(r, 'b', 'c', 'broken.png')), report);
    await page.click('#failures-copy');
    await page.waitForFunction(() => document.getElementById('failures-note').textContent !== '');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('failures').open);
    await b.screenshot(page, 'outcomes.png');
  });

  assert.deepStrictEqual(problems, []);
});
