// What a tile's lines say: names cut in the middle to the width they get,
// the new pixels of a result, and the look it was compressed to.
import test from 'node:test';
import assert from 'node:assert';
import { cutMiddle, fitMiddle, lookText, resizedText } from '../../../src/web/page/app/text.js';

test('names are cut to the width they get, wide letters counted as wide', () => {
  // A W is three times as wide as any other character.
  const measure = (t) => Array.from(t).reduce((n, c) => n + (c === 'W' ? 3 : 1), 0);
  const cases = [
    ['short.jpg', 20, 'short.jpg'],
    ['IMG_20240101_120000_0412.jpg', 15, 'IMG_20…0412.jpg'],
    ['WWWWWWWWWWWW.jpg', 15, 'W…WW.jpg'],
  ];
  for (const [name, width, want] of cases) {
    const got = fitMiddle(name, width, measure);
    assert.strictEqual(got, want, `${name} in ${width}`);
  }
  // The longest cut that fits: one character more does not.
  for (let width = 6; width < 40; width++) {
    const name = 'WaWaWaWaWaWaWaWaWa_0412.png';
    const got = fitMiddle(name, width, measure);
    assert.ok(measure(got) <= width, `${got} in ${width}`);
    const n = Array.from(got).length;
    if (got !== name) assert.ok(measure(cutMiddle(name, n + 1)) > width, `${got} in ${width}: a longer cut fits`);
  }
});

test('new dimensions are shown only when a result changed them', () => {
  const cases = [
    [[2560, 1600, 931, 582], '2560×1600 → 931×582'],
    [[2560, 1600, 2560, 1600], ''],
    [[2560, 1600, 0, 0], ''],
    [[0, 0, 931, 582], ''],
  ];
  for (const [args, want] of cases) assert.strictEqual(resizedText(...args), want, args.join(' '));
});

test('a look shows its distance with two decimals, and a result at the fixed settings none', () => {
  const cases = [
    [0.92, 'look 0.92'],
    [1.4, 'look 1.40'],
    [1.3964, 'look 1.40'],
    [0.004, 'look 0.00'],
    [0, ''],
  ];
  for (const [distance, want] of cases) assert.strictEqual(lookText(distance), want, String(distance));
});
