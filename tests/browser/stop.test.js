// Stop during a run of 200 images, in Chromium against the real service
// with its real tools (each made to wait a moment, so that the run lasts):
// nothing starts after Stop but what was already in work, the rest stay
// uncompressed and are compressed later, Compress during the run queues
// nothing twice, and the counts add up to what was sent.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const fs = require('node:fs');
const b = require('./lib');

const COUNT = 200;
const STOP_WITHIN_MS = 2000;

// "Finished 200 images: 40 smaller, 160 stopped before they started. …"
// -> {smaller: 40, stopped: 160}
function counts(status) {
  const m = /^Finished ([\d,]+) images?: ([^.]*)\./.exec(status);
  assert.ok(m, status);
  const out = { total: Number(m[1].replace(/,/g, '')) };
  for (const part of m[2].split(', ')) {
    const [, n, what] = /^([\d,]+) (\S+)/.exec(part);
    out[what] = Number(n.replace(/,/g, ''));
  }
  return out;
}

test('Stop during a run of 200 images', { skip: b.skip }, async (t) => {
  const { work, svc, chrome } = await b.setUp(t, 'stop', { toolDir: (w) => b.slowToolDir(path.join(w, 'tools'), 0.5) });
  const dir = path.join(work, 'many');
  fs.mkdirSync(dir);
  const jpeg = fs.readFileSync(path.join(b.corpus, 'jpeg', 'goexif-f1-exif.jpg'));
  for (let i = 0; i < COUNT; i++) fs.writeFileSync(path.join(dir, `img${String(i).padStart(3, '0')}.jpg`), jpeg);
  const out = path.join(work, 'out');
  const { page, problems } = await b.openPage(chrome.browser, svc.host);
  await b.addPath(page, dir);
  await b.setOptions(page, { out });
  await page.click('#compress');
  await page.waitForFunction(() => Number(document.getElementById('progress').getAttribute('aria-valuenow')) >= 20, { timeout: 120000 });

  // Compress again during the run: nothing is queued twice.
  await page.click('#compress');
  await b.waitStatus(page, /^Nothing was queued: 200 images already in this run were not queued again\.$/);
  assert.strictEqual(await page.$eval('#progress', (el) => el.getAttribute('aria-valuemax')), String(COUNT));

  // The key stops, as the button (shown while a run goes) does.
  assert.strictEqual(await b.visible(page, '#stop'), true);
  const t0 = Date.now();
  await page.keyboard.down('Control');
  await page.keyboard.press('Period');
  await page.keyboard.up('Control');
  await b.waitStatus(page, /^(Stopped|Finished)/, STOP_WITHIN_MS);
  assert.ok(Date.now() - t0 < STOP_WITHIN_MS);
  // Once Stop has its answer, only what had started can end compressed.
  const atStop = await b.listing(svc.host);
  const started = new Set(atStop.filter((r) => r.compressed || r.state === 2).map((r) => r.id));
  assert.ok(started.size < COUNT, 'the run ended before Stop');

  const said = await b.waitStatus(page, /^Finished 200 images/, 60000);
  const c = counts(said);
  assert.ok(c.stopped > 0, said);
  assert.strictEqual(Object.entries(c).filter(([k]) => k !== 'total').reduce((n, [, v]) => n + v, 0), COUNT, said);
  assert.match(said, /The stopped ones stay uncompressed; Compress compresses them later\./);
  const after = await b.listing(svc.host);
  const compressed = after.filter((r) => r.compressed);
  for (const r of compressed) assert.ok(started.has(r.id), `${r.path} started after Stop`);
  assert.strictEqual(compressed.length, c.smaller, said);
  assert.strictEqual(after.filter((r) => r.state !== 0).length, 0);
  assert.strictEqual(fs.readdirSync(out).length, c.smaller);
  assert.strictEqual(await page.$eval('#stop', (el) => el.hidden), true, 'Stop is shown with nothing to stop');
  const shown = await b.tiles(page);
  for (const x of shown) assert.ok(x.state === 'done' || (x.state === 'idle' && x.stateText === 'stopped'), JSON.stringify(x));

  // Later, the rest compress; those done say so and are not done again.
  await page.click('#compress');
  const later = counts(await b.waitStatus(page, /^Finished 200 images: (?!.*stopped)/, 120000));
  assert.deepStrictEqual(later, { total: COUNT, smaller: c.stopped, already: c.smaller });
  assert.strictEqual(fs.readdirSync(out).length, COUNT);
  assert.deepStrictEqual(problems, []);
});
