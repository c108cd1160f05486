// What the page says with numbers and names: sizes in KB/MB with
// 1 KB = 1024 bytes, savings as negative percentages, names cut in the middle.
import test from 'node:test';
import assert from 'node:assert';
import { baseName, cutMiddle, formatCount, formatPercent, formatSize, savingPercent } from '../../../src/web/page/app/text.js';

test('sizes, counts and percentages', () => {
  const sizes = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1024.0 KB'],
    [1024 * 1024, '1.0 MB'],
    [190000000, '181.2 MB'],
    [5 * 1024 ** 3, '5.0 GB'],
  ];
  for (const [n, want] of sizes) assert.strictEqual(formatSize(n), want, String(n));
  assert.strictEqual(formatCount(1234567), '1,234,567');
  assert.strictEqual(formatCount(999), '999');
  assert.strictEqual(formatPercent(savingPercent(1000, 460)), '-54 %');
  assert.strictEqual(formatPercent(savingPercent(182.4, 71.9), 1), '-60.6 %');
  assert.strictEqual(formatPercent(savingPercent(1000, 999.9)), '0 %'); // no "-0"
  assert.strictEqual(formatPercent(savingPercent(0, 10)), '0 %');
});

test('names', () => {
  assert.strictEqual(baseName('/a/b/IMG_1.jpg'), 'IMG_1.jpg');
  assert.strictEqual(baseName('/a/b/'), 'b');
  const cases = [
    ['short.jpg', 18, 'short.jpg'],
    ['IMG_20240101_120000_0412.jpg', 15, 'IMG_20…0412.jpg'],
    ['a_very_long_name_without_extension', 10, 'a_ve…nsion'],
  ];
  for (const [name, max, want] of cases) {
    const got = cutMiddle(name, max);
    assert.strictEqual(got, want, name);
    assert.ok(Array.from(got).length <= max);
  }
  // The extension always survives the cut.
  for (let max = 8; max < 30; max++) assert.ok(cutMiddle('IMG_20240101_120000_0412.jpeg', max).endsWith('.jpeg'), String(max));
});
