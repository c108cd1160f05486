// What the page says with numbers and names, and the options' rules: sizes
// in KB/MB with 1 KB = 1024 bytes, savings as negative percentages, names
// cut in the middle, target sizes read as zem-cli reads them.
import test from 'node:test';
import assert from 'node:assert';
import { baseName, checkOptions, cutMiddle, errorWords, formatCount, formatPercent, formatSize, parseTargetSize, savingPercent } from '../../../src/web/page/app/format.js';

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

test('failure texts in words', () => {
  const cases = [
    ['FORMAT_NOT_SUPPORTED', 'not a PNG, JPEG or GIF picture'],
    ['not a regular file', 'not a regular file'],
    ['a symbolic link, which is not followed', 'a symbolic link, which is not followed'],
    ['cjpeg-mod was stopped after 120 s', 'cjpeg-mod was stopped after 120 s'],
    ['constructor', 'constructor'], // a code only in the object's prototype is no code
  ];
  for (const [text, want] of cases) assert.strictEqual(errorWords(text), want, text);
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

test('target sizes as zem-cli reads them', () => {
  const cases = [
    ['', 'KB', { bytes: 0 }],
    ['200', 'KB', { bytes: 204800 }],
    ['1.5', 'MB', { bytes: 1572864 }],
    ['0.3', 'KB', { bytes: 307 }], // the fraction is cut to whole bytes
    ['.5', 'KB', { bytes: 512 }],
    [' 2 ', 'MB', { bytes: 2097152 }],
  ];
  for (const [text, unit, want] of cases) assert.deepStrictEqual(parseTargetSize(text, unit), want, text);
  for (const bad of ['abc', '1e3', '-5', '1,5', '.', '0', '0.0001']) {
    assert.ok(parseTargetSize(bad, 'KB').error, bad);
  }
});

test('option rules', () => {
  const base = { outputDir: '', format: '', target: '', unit: 'KB', width: '', height: '' };
  const cases = [
    {
      what: 'all empty: in place, keep the format',
      form: {},
      options: { outputDir: '', format: '', targetSize: 0, targetWidth: 0, targetHeight: 0 },
      errors: 0,
      formatApplies: true,
      sizeApplies: false,
    },
    {
      what: 'width and height without a target size are not sent',
      form: { format: 'webp_lossy', width: '100', height: 'x' },
      options: { outputDir: '', format: 'webp_lossy', targetSize: 0, targetWidth: 0, targetHeight: 0 },
      errors: 0,
      formatApplies: true,
      sizeApplies: false,
    },
    {
      what: 'a target size keeps the format',
      form: { format: 'webp_lossless', target: '100', width: '640', height: '480' },
      options: { outputDir: '', format: '', targetSize: 102400, targetWidth: 640, targetHeight: 480 },
      errors: 0,
      formatApplies: false,
      sizeApplies: true,
    },
    { what: 'width alone', form: { target: '100', width: '640' }, errors: 1 },
    { what: 'bad width', form: { target: '100', width: '0', height: '10' }, errors: 1 },
    { what: 'relative output folder', form: { outputDir: 'out' }, errors: 1 },
    { what: 'bad target', form: { target: 'lots' }, errors: 1 },
  ];
  for (const c of cases) {
    const r = checkOptions({ ...base, ...c.form });
    assert.strictEqual(r.errors.length, c.errors, `${c.what}: ${r.errors}`);
    if (c.options) assert.deepStrictEqual(r.options, c.options, c.what);
    if (c.formatApplies !== undefined) assert.strictEqual(r.formatApplies, c.formatApplies, c.what);
    if (c.sizeApplies !== undefined) assert.strictEqual(r.sizeApplies, c.sizeApplies, c.what);
  }
  assert.match(checkOptions(base).notes.outputDir, /in place.*backed up.*replaced/);
});
