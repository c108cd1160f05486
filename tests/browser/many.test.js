// Ten thousand tiny images: the gallery keeps only the tiles near the view in
// the document while it is scrolled to the end, asks only for the thumbnails
// of tiles that were shown, and none while a fling goes by.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const fs = require('node:fs');
const b = require('./lib');

const COUNT = 10000;
const MAX_TILES = 300;

// The ids of the tiles whose box meets the grid's visible box, and how many
// tiles the document holds, once the gallery has drawn the grid where it is
// scrolled to (a loaded machine may not have yet).
async function look(page) {
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  return page.$$eval('[role=option]', (ts) => {
    const g = document.getElementById('grid').getBoundingClientRect();
    const shown = ts
      .filter((t) => {
        const r = t.getBoundingClientRect();
        return r.bottom > g.top && r.top < g.bottom && r.right > g.left && r.left < g.right;
      })
      .map((t) => Number(t.dataset.id));
    return { shown, tiles: ts.length };
  });
}

test('10,000 images', { skip: b.skip }, async (t) => {
  const t0 = Date.now();
  const { work, svc, chrome } = await b.setUp(t, 'many');
  const dir = path.join(work, 'many');
  fs.mkdirSync(dir);
  const tiny = fs.readFileSync(path.join(b.corpus, 'png', 'sk-foo3x5x4indexed.png'));
  for (let i = 0; i < COUNT; i++) fs.writeFileSync(path.join(dir, `img${String(i).padStart(5, '0')}.png`), tiny);
  t.diagnostic(`service, browser and files ready ${Date.now() - t0} ms`);
  const { page, problems, requests } = await b.openPage(chrome.browser, svc.host);

  t.diagnostic(`page open ${Date.now() - t0} ms`);
  const msgs = await b.addPath(page, dir);
  t.diagnostic(`added ${Date.now() - t0} ms`);
  assert.deepStrictEqual(msgs, [{ kind: 'ok', text: `${dir}: 10,000 images added.` }]);
  assert.strictEqual(await b.text(page, '#count'), '10,000 images');
  await b.waitVisibleThumbnails(page);
  t.diagnostic(`first thumbnails ${Date.now() - t0} ms`);

  const shown = new Set();
  let most = 0;
  const note = async () => {
    const now = await look(page);
    for (const id of now.shown) shown.add(id);
    most = Math.max(most, now.tiles);
  };
  await note();
  // Scroll by screens, then fling to the end, then come back a little.
  const scrollTo = async (top, pause) => {
    await page.$eval('#grid', (g, y) => (g.scrollTop = y === 'end' ? g.scrollHeight : y), top);
    await new Promise((r) => setTimeout(r, pause));
    await note();
  };
  const height = await page.$eval('#grid', (g) => g.clientHeight);
  for (let i = 1; i <= 6; i++) await scrollTo(i * height * 0.8, 250);
  for (let i = 1; i <= 10; i++) await scrollTo(i * height * 50, 15); // fast: many rows pass in a moment
  await scrollTo('end', 400);
  const atEnd = await page.$$eval('[role=option] img', (is) => is.map((i) => i.alt));
  assert.ok(atEnd.includes('img09999.png'), 'the last image is reached');
  const end = await page.$eval('#grid', (g) => g.scrollTop);
  for (let i = 1; i <= 3; i++) await scrollTo(end - i * height * 0.5, 250);
  await b.waitVisibleThumbnails(page);
  await note();
  await b.screenshot(page, 'gallery-10000.png');

  // A fling at 400 px a frame asks for no thumbnail while it lasts (the
  // tiles passing by are only sketched), and the tiles in view fill once it
  // stops. Resource timing tells when each request started.
  const fling = await page.evaluate(
    () =>
      new Promise((resolve) => {
        performance.setResourceTimingBufferSize(100000);
        performance.clearResourceTimings();
        const g = document.getElementById('grid');
        g.scrollTop = 0;
        setTimeout(() => {
          const t0 = performance.now();
          const times = [];
          let frames = 0;
          let sketched = 0;
          const tick = () => {
            times.push(performance.now());
            g.scrollTop += 400;
            sketched = Math.max(sketched, document.querySelectorAll('.tile.passing').length);
            if (++frames < 90) requestAnimationFrame(tick);
            else resolve({ t0, t1: performance.now(), sketched, times });
          };
          requestAnimationFrame(tick);
        }, 400);
      }),
  );
  await b.waitVisibleThumbnails(page);
  const starts = await page.evaluate(() =>
    performance
      .getEntriesByType('resource')
      .filter((e) => e.name.includes('/thumbnail'))
      .map((e) => e.startTime),
  );
  // The first frame of the fling may still see the grid at rest, and so may
  // a loaded machine that draws no frame for a tenth of a second.
  const stalled = (x) => x - Math.max(...fling.times.filter((f) => f <= x)) > 100;
  const during = starts.filter((x) => x > fling.t0 + 50 && x < fling.t1 && !stalled(x));
  assert.deepStrictEqual(during, [], `${during.length} thumbnails asked during the fling`);
  assert.ok(starts.some((x) => x >= fling.t1), 'the tiles in view were not filled after the fling');
  assert.ok(fling.sketched > 0, 'no tile was sketched during the fling');
  await note();

  assert.ok(most < MAX_TILES, `${most} tiles were in the document at once`);
  const asked = new Set(
    requests.map((u) => /\/image\/(\d+)\/thumbnail/.exec(u)).filter(Boolean).map((m) => Number(m[1])),
  );
  const unseen = [...asked].filter((id) => !shown.has(id));
  assert.deepStrictEqual(unseen, [], 'thumbnails were asked for tiles never shown');
  assert.ok(asked.size > 0 && asked.size < 1000, `${asked.size} thumbnails asked for`);
  t.diagnostic(`at most ${most} tiles in the document; ${asked.size} thumbnails asked for, ${shown.size} tiles shown`);
  assert.deepStrictEqual(problems, []);
});
