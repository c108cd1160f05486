// What a tile tells, in Chromium against the real service: thumbnails
// turned upright by the JPEG's EXIF orientation, the new pixels of a result
// that a target size shrank, names that fit their tiles, the listbox's roles
// and names, Select all and Select none, the filter on folders, commands that
// act only on what is shown, the compare split after an image without a
// result, and the narrow window.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const fs = require('node:fs');
const b = require('./lib');

const ORIENTED = [1, 2, 3, 4, 5, 6, 7, 8].map((n) => `imaging-orientation_${n}.jpg`);
const UPRIGHT = 'imaging-orientation_0.jpg'; // stored as it is seen, no EXIF orientation
const LONG = 'WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW_holiday_0412.png';

// The pixels of the rectangle `r` (CSS pixels) as the screen shows it, read
// back through a page of its own (the zem page's policy refuses data: URLs):
// {w, h, gray: [w * h values]}.
async function pixels(page, reader, r) {
  const data = await page.screenshot({ clip: r, encoding: 'base64' });
  return reader.evaluate(async (d) => {
    const img = new Image();
    img.src = `data:image/png;base64,${d}`;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const ctx = c.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const px = ctx.getImageData(0, 0, c.width, c.height).data;
    const gray = [];
    for (let i = 0; i < px.length; i += 4) gray.push((px[i] + px[i + 1] + px[i + 2]) / 3);
    return { w: c.width, h: c.height, gray };
  }, data);
}

// Mean difference of two pictures of one size, 0 to 255.
function difference(a, b2) {
  assert.deepStrictEqual([a.w, a.h], [b2.w, b2.h], 'pictures of different sizes');
  let sum = 0;
  for (let i = 0; i < a.gray.length; i++) sum += Math.abs(a.gray[i] - b2.gray[i]);
  return sum / a.gray.length;
}

function mirrored(p) {
  const gray = [];
  for (let y = 0; y < p.h; y++) for (let x = 0; x < p.w; x++) gray.push(p.gray[y * p.w + (p.w - 1 - x)]);
  return { ...p, gray };
}

// The box the tile's picture covers on the screen, turned as it is drawn.
function pictureBox(page, name) {
  return page.$eval(`[role=option][aria-label^="${name},"] img`, (img) => {
    const r = img.getBoundingClientRect();
    return { x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height) };
  });
}

// The width and height in a JPEG's frame header.
function jpegSize(file) {
  const d = fs.readFileSync(file);
  for (let at = 2; at + 9 < d.length; ) {
    if (d[at] !== 0xff) throw new Error(`${file}: no marker at ${at}`);
    const marker = d[at + 1];
    const len = d.readUInt16BE(at + 2);
    if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
      return [d.readUInt16BE(at + 7), d.readUInt16BE(at + 5)];
    }
    at += 2 + len;
  }
  throw new Error(`${file}: no frame header`);
}

async function setField(page, id, value) {
  await page.evaluate(
    (i, v) => {
      const el = document.getElementById(i);
      el.value = v;
      el.dispatchEvent(new Event('input'));
    },
    id,
    value,
  );
}

// The grid in the accessibility tree: {role, multiselectable, options:
// [{name, selected}]} of the tiles in the document.
async function grid(page) {
  const root = await page.$('#grid');
  const tree = await page.accessibility.snapshot({ root, interestingOnly: false });
  const options = [];
  const walk = (n) => {
    if (n.role === 'option') options.push({ name: n.name, selected: n.selected === true });
    for (const c of n.children || []) walk(c);
  };
  walk(tree);
  return { role: tree.role, multiselectable: tree.multiselectable === true, options };
}

const settle = () => new Promise((r) => setTimeout(r, 150));

test('tiles', { skip: b.skip }, async (t) => {
  const { work, svc, chrome } = await b.setUp(t, 'tiles');
  const turned = path.join(work, 'turned');
  b.copyCorpus(turned, [UPRIGHT, ...ORIENTED].map((n) => ['jpeg', n]));
  // Made first: the page opened last is the one in front, whose animation
  // frames run.
  const reader = await chrome.browser.newPage();
  const { page, problems } = await b.openPage(chrome.browser, svc.host, { width: 1366, height: 800 });

  await t.test('every EXIF orientation shows upright, as the picture stored upright does', async () => {
    await b.addPath(page, turned);
    await b.waitThumbnails(page, 9);
    await page.waitForFunction(() => !document.querySelector('.tile.await-turn'), { timeout: 20000 });
    const upright = await pixels(page, reader, await pictureBox(page, UPRIGHT));
    assert.deepStrictEqual([upright.w, upright.h], [50, 70]);
    // What a picture on its side or in a mirror would differ by.
    const wrong = difference(upright, mirrored(upright));
    assert.ok(wrong > 30, `the test picture tells a mirror from upright by only ${wrong}`);
    for (const name of ORIENTED) {
      const box = await pictureBox(page, name);
      assert.deepStrictEqual([box.width, box.height], [50, 70], `${name} is drawn ${box.width} × ${box.height}`);
      const seen = await pixels(page, reader, box);
      const d = difference(upright, seen);
      assert.ok(d < wrong / 4, `${name} differs from the upright picture by ${d.toFixed(1)} (a mirror by ${wrong.toFixed(1)})`);
    }
    const six = await page.$eval(`[role=option][aria-label^="imaging-orientation_6.jpg,"] img`, (img) => getComputedStyle(img).transform);
    assert.notStrictEqual(six, 'none');
    await b.screenshot(page, 'tiles-orientation.png');
  });

  const sized = path.join(work, 'sized');
  b.copyCorpus(sized, [['jpeg', 'sk-rocket.jpg']]);
  fs.copyFileSync(path.join(b.corpus, 'png', 'sk-coffee.png'), path.join(sized, LONG));

  await t.test('a target size with a width and height: the tile shows the pixels before and after', async () => {
    await b.addPath(page, sized);
    await setField(page, 'filter', `${sized}/sk-rocket`);
    await settle();
    await setField(page, 'target', '40');
    await setField(page, 'width', '320');
    await setField(page, 'height', '214');
    await page.click('#compress');
    await b.waitRun(page, 1);
    await page.waitForFunction(
      () => document.querySelector('[role=option][aria-label^="sk-rocket.jpg,"] .dims')?.textContent !== '',
      { timeout: 20000 },
    );
    const [w, h] = jpegSize(path.join(sized, 'sk-rocket.jpg'));
    assert.notDeepStrictEqual([w, h], [640, 427], 'the result kept the original pixels');
    const dims = await page.$eval('[role=option][aria-label^="sk-rocket.jpg,"] .dims', (el) => el.textContent);
    assert.strictEqual(dims, `640×427 → ${w}×${h}`);
    const label = await page.$eval('[role=option][aria-label^="sk-rocket.jpg,"]', (el) => el.getAttribute('aria-label'));
    assert.ok(label.endsWith(`, 640×427 → ${w}×${h}`), label);
    await b.screenshot(page, 'tiles-resized.png');
    for (const id of ['target', 'width', 'height']) await setField(page, id, '');
  });

  await t.test('names fit their tiles, cut in the middle so the extension stays', async () => {
    await setField(page, 'filter', '');
    await settle();
    const names = await page.$$eval('[role=option] .name', (els) =>
      els.map((el) => ({ text: el.textContent, fits: el.scrollWidth <= el.clientWidth, path: el.title })),
    );
    for (const n of names) assert.ok(n.fits, `${n.text} overflows its tile`);
    const long = names.find((n) => n.path.endsWith(LONG));
    assert.ok(long.text.includes('…') && long.text.endsWith('0412.png'), long.text);
  });

  const folders = path.join(work, 'albums');
  b.copyCorpus(path.join(folders, 'summer'), [['png', 'sk-chelsea.png'], ['gif', 'sk-no_time_for_that_tiny.gif']]);
  b.copyCorpus(path.join(folders, 'winter'), [['png', 'sk-palette_gray.png']]);
  const winterSha = b.sha(path.join(folders, 'winter', 'sk-palette_gray.png'));

  await t.test('the filter matches folders, and what it hides leaves the selection', async () => {
    await setField(page, 'filter', '');
    await b.addPath(page, folders);
    await setField(page, 'filter', 'SUMMER/');
    await settle();
    assert.deepStrictEqual((await b.tiles(page)).map((x) => x.name).sort(), ['sk-chelsea.png', 'sk-no_time_for_that_tiny.gif']);
    assert.strictEqual(await b.text(page, '#count'), '2 of 14 images shown');

    // All fourteen selected, then a filter: only the shown stay selected,
    // and Compress sends only them.
    await setField(page, 'filter', '');
    await settle();
    await b.selectAll(page);
    await setField(page, 'filter', '/albums/summer');
    await settle();
    assert.match(await b.text(page, '#scope'), /the 2 selected images/);
    await setField(page, 'filter', '/albums/');
    await settle();
    const shown = await b.tiles(page);
    assert.deepStrictEqual(
      shown.map((x) => [x.name, x.selected]).sort(),
      [
        ['sk-chelsea.png', true],
        ['sk-no_time_for_that_tiny.gif', true],
        ['sk-palette_gray.png', false],
      ],
    );
    await setField(page, 'out', path.join(work, 'out'));
    fs.mkdirSync(path.join(work, 'out'));
    await page.click('#compress');
    await b.waitRun(page, 2);
    assert.strictEqual(b.sha(path.join(folders, 'winter', 'sk-palette_gray.png')), winterSha);
    await page.waitForFunction(() => ![...document.querySelectorAll('[role=option]')].some((x) => ['waiting', 'working'].includes(x.dataset.state)));
    const states = Object.fromEntries((await b.tiles(page)).map((x) => [x.name, x.state]));
    assert.strictEqual(states['sk-palette_gray.png'], 'idle');
    assert.ok(['done', 'larger'].includes(states['sk-chelsea.png']), states['sk-chelsea.png']);
    assert.ok(!fs.readdirSync(path.join(work, 'out')).some((f) => f.startsWith('sk-palette_gray')));
    await setField(page, 'out', '');
  });

  await t.test('a listbox of options, each named and selected in the accessibility tree; Select all becomes Select none', async () => {
    await setField(page, 'filter', '/albums/');
    await settle();
    // Nothing selected: everything shown, then none (a click into the grid
    // may meet a tile, depending on the layout).
    await b.selectAll(page);
    await page.click('#select-all');
    await settle();
    let g = await grid(page);
    assert.strictEqual(g.role, 'listbox');
    assert.strictEqual(g.multiselectable, true);
    assert.strictEqual(g.options.length, 3);
    const names = g.options.map((o) => o.name.split(', ')[0]).sort();
    assert.deepStrictEqual(names, ['sk-chelsea.png', 'sk-no_time_for_that_tiny.gif', 'sk-palette_gray.png']);
    assert.ok(g.options.every((o) => !o.selected));
    const chelsea = g.options.find((o) => o.name.startsWith('sk-chelsea.png'));
    assert.match(chelsea.name, /^sk-chelsea\.png, 234\.9 KB, /);

    const button = async () => (await page.accessibility.snapshot({ root: await page.$('#select-all') })).name;
    assert.strictEqual(await button(), 'Select all');
    await page.click('#select-all');
    await settle();
    g = await grid(page);
    assert.ok(g.options.every((o) => o.selected), JSON.stringify(g.options));
    assert.strictEqual(await button(), 'Select none');
    await page.click('#select-all');
    await settle();
    g = await grid(page);
    assert.ok(g.options.every((o) => !o.selected));
    assert.strictEqual(await button(), 'Select all');
    // Ctrl+click of the last unselected one makes it everything shown.
    await page.click('#select-all');
    await settle();
    await page.keyboard.down('Control');
    await page.click('[role=option][aria-label^="sk-palette_gray.png,"]');
    await page.keyboard.up('Control');
    await settle();
    assert.strictEqual(await button(), 'Select all');
    await page.keyboard.down('Control');
    await page.click('[role=option][aria-label^="sk-palette_gray.png,"]');
    await page.keyboard.up('Control');
    await settle();
    assert.strictEqual(await button(), 'Select none');
  });

  await t.test('the compare split keeps its place across an image without a result', async () => {
    await setField(page, 'filter', '/albums/');
    await settle();
    await page.click('#sort-dir'); // palette_gray (no result), then no_time, then chelsea
    await settle();
    await page.click('[role=option][aria-label^="sk-chelsea.png,"]', { count: 2 });
    await page.waitForSelector('#compare[open]');
    await page.waitForFunction(() => document.getElementById('cmp-a').naturalWidth > 0);
    const split = () =>
      page.evaluate(() => ({
        value: document.getElementById('cmp-split').value,
        disabled: document.getElementById('cmp-split').disabled,
        clip: document.getElementById('cmp-side-b').style.clipPath,
        width: document.getElementById('cmp-stage').clientWidth,
        name: document.getElementById('cmp-name').textContent,
      }));
    const chelseaHasResult = (await split()).disabled === false;
    assert.ok(chelseaHasResult, 'sk-chelsea.png has no result to compare');
    await page.focus('#cmp-split');
    for (let i = 0; i < 20; i++) await page.keyboard.press('ArrowLeft');
    assert.strictEqual((await split()).value, '30');
    await page.focus('#cmp-next');
    let at = await split();
    for (let i = 0; i < 3 && at.name !== 'sk-palette_gray.png'; i++) {
      await page.click('#cmp-prev');
      at = await split();
    }
    assert.strictEqual(at.name, 'sk-palette_gray.png');
    assert.deepStrictEqual([at.value, at.disabled], ['100', true]);
    for (let i = 0; i < 3 && at.name !== 'sk-chelsea.png'; i++) {
      await page.click('#cmp-next');
      at = await split();
    }
    assert.strictEqual(at.name, 'sk-chelsea.png');
    assert.deepStrictEqual([at.value, at.disabled], ['30', false]);
    assert.strictEqual(at.clip, `inset(0px 0px 0px ${at.width * 0.3}px)`);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('compare').open);
    await page.click('#sort-dir');
  });

  await t.test('at 400 px only the grid and the options scroll, Compress is in view, and the compare figures stay whole', async (st) => {
    const narrow = await b.openPage(chrome.browser, svc.host, { width: 400, height: 800 });
    st.after(() => page.bringToFront());
    await b.waitVisibleThumbnails(narrow.page);
    const box = await narrow.page.evaluate(() => {
      const r = (s) => document.querySelector(s).getBoundingClientRect();
      return {
        scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
        grid: r('#grid').height,
        compress: [r('#compress').top, r('#compress').bottom, r('#compress').right],
      };
    });
    assert.ok(box.scroll[0] <= 400 && box.scroll[1] <= 800, `the page scrolls: ${box.scroll}`);
    assert.ok(box.grid >= 200, `the grid is ${box.grid} px high`);
    assert.ok(box.compress[0] >= 0 && box.compress[1] <= 800 && box.compress[2] <= 400, `Compress at ${box.compress}`);
    await b.screenshot(narrow.page, 'tiles-400.png');

    await setField(narrow.page, 'filter', 'summer/sk-chelsea');
    await settle();
    await narrow.page.click('[role=option]', { count: 2 });
    await narrow.page.waitForSelector('#compare[open]');
    await narrow.page.waitForFunction(() => ['cmp-a', 'cmp-b'].every((id) => document.getElementById(id).naturalWidth > 0), { timeout: 20000 });
    // One line box per figure: a range over its text has one rectangle a line.
    const facts = await narrow.page.$$eval('.facts dd', (dds) =>
      dds.map((dd) => {
        const range = document.createRange();
        range.selectNodeContents(dd);
        const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
        return { text: dd.textContent, lines: tops.size };
      }),
    );
    for (const f of facts) assert.ok(f.lines <= 1, `"${f.text}" wraps`);
    assert.match(facts[0].text, /451 × 300/);
    await b.screenshot(narrow.page, 'tiles-400-compare.png');
    assert.deepStrictEqual(narrow.problems, []);
    await narrow.page.close();
  });

  await t.test('removing every image leaves no figures of the last run', async () => {
    await setField(page, 'filter', '');
    await settle();
    assert.notStrictEqual(await b.text(page, '#progress-text'), '');
    await b.selectAll(page);
    await page.click('#remove');
    await page.waitForSelector('#confirm[open]');
    await page.click('#confirm-remove');
    await page.waitForFunction(() => document.querySelectorAll('[role=option]').length === 0, { timeout: 30000 });
    await settle();
    assert.strictEqual(await b.text(page, '#progress-text'), '');
  });

  await reader.close();
  assert.deepStrictEqual(problems, []);
});
