// The page compressing to a look: Quality set to Balanced sends the listing
// service's Compress, the tiles and the compare view show the distance each
// result reached (the one the service's listing holds, within the look), and
// the choice is remembered across a reload.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const fs = require('node:fs');
const b = require('./lib');

const FILES = [
  ['large', 'wp-Path-2560x1600.jpg'],
  ['large', 'wp-ColdRipple-2560x1600.jpg'],
];
// Balanced, as the service names it.
const BALANCED = 1.4;

test('compress to the Balanced look', { skip: b.skip }, async (t) => {
  const { work, svc, chrome } = await b.setUp(t, 'look');
  const { page, problems, requests } = await b.openPage(chrome.browser, svc.host);
  const a = path.join(work, 'a');
  b.copyCorpus(a, FILES);
  await b.addPath(page, a);
  await b.setOptions(page, {});
  await page.select('#quality', 'balanced');
  assert.match(await b.text(page, '#quality-note'), /fewest bytes/);
  const asked = requests.length;
  await page.click('#compress');
  await b.waitRun(page, FILES.length, 600000);
  await b.waitSettled(page);
  const sent = requests.slice(asked).filter((u) => /\/(Service|zem\.library\.Library)\/Compress$/.test(u));
  assert.deepStrictEqual(sent.map((u) => new URL(u).pathname), ['/zem.library.Library/Compress']);

  // The distance comes with the listing that follows the results.
  await page.waitForFunction(
    (n) => [...document.querySelectorAll('#grid .tile .dims')].filter((d) => /^look \d+\.\d\d$/.test(d.textContent)).length === n,
    { timeout: 30000 },
    FILES.length,
  );
  const held = new Map((await b.listing(svc.host)).map((r) => [r.path.split('/').pop(), r]));
  for (const x of await b.tiles(page)) {
    const r = held.get(x.name);
    assert.strictEqual(x.state, 'done', `${x.name}: ${x.stateTitle}`);
    assert.ok(r.look > 0 && r.look <= BALANCED, `${x.name}: the listing says ${r.look}`);
    assert.strictEqual(x.dims, `look ${r.look.toFixed(2)}`, x.name);
    assert.strictEqual(r.compressedSize, fs.statSync(path.join(a, x.name)).size, x.name);
  }

  await b.waitThumbnails(page, FILES.length);
  await b.screenshot(page, 'gallery-look.png');

  const name = FILES[0][1];
  const tile = await page.$(`[role=option]:has(img[alt="${name}"])`);
  await tile.click({ count: 2 });
  await page.waitForSelector('#compare[open]');
  await page.waitForFunction(() => document.getElementById('cmp-b').complete && document.getElementById('cmp-b').naturalWidth > 0, {
    timeout: 30000,
  });
  await page.waitForFunction(() => /×/.test(document.getElementById('cmp-result').textContent));
  // Beside the result's bytes and pixels.
  assert.match(await b.text(page, '#cmp-result'), new RegExp(`^[0-9.]+ KB · 2560 × 1600 · look ${held.get(name).look.toFixed(2).replace('.', '\\.')}$`));
  assert.match(await page.$eval('#cmp-result', (el) => el.title), /^[0-9,]+ bytes\nlook [0-9.]+: How far/);
  await b.screenshot(page, 'compare-look.png');

  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('compare').open);

  await page.reload({ waitUntil: 'load' });
  await b.waitUp(page);
  assert.strictEqual(await page.$eval('#quality', (el) => el.value), 'balanced', 'the Quality chosen is remembered');
  await page.waitForFunction((n) => document.querySelectorAll('#grid .tile').length === n, { timeout: 30000 }, FILES.length);
  for (const x of await b.tiles(page)) assert.strictEqual(x.dims, `look ${held.get(x.name).look.toFixed(2)}`, `${x.name} after the reload`);
  // A result made at the fixed settings shows no look.
  await b.selectAll(page);
  await page.click('#restore');
  await b.waitStatus(page, /^Restored 2 originals\.$/);
  await b.setOptions(page, {});
  assert.strictEqual(await page.$eval('#quality', (el) => el.value), '');
  await page.click('#compress');
  await b.waitRun(page, FILES.length, 600000);
  await b.waitSettled(page);
  for (const x of await b.tiles(page)) assert.deepStrictEqual([x.state, x.dims], ['done', ''], x.name);
  assert.deepStrictEqual(problems, []);
});
