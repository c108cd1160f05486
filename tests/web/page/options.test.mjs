// The options' rules as the page's form applies them: target sizes read as
// zem-cli reads them, and what applies with what.
import test from 'node:test';
import assert from 'node:assert';
import { checkOptions, parseTargetSize } from '../../../src/web/page/app/options.js';
import { LookNamed } from '../../../src/web/page/app/proto.js';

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

test('a look applies to pictures kept in their format without a target size', () => {
  const base = { outputDir: '', format: '', quality: '', target: '', unit: 'KB', width: '', height: '' };
  const cases = [
    ['standard', {}, LookNamed.STANDARD, true],
    ['high', { quality: 'high' }, LookNamed.HIGH, true],
    ['balanced', { quality: 'balanced' }, LookNamed.BALANCED, true],
    ['small, into a folder', { quality: 'small', outputDir: '/out' }, LookNamed.SMALL, true],
    ['a target size decides the quality', { quality: 'balanced', target: '100' }, LookNamed.STANDARD, false],
    ['a lossy WebP is searched too', { quality: 'high', format: 'webp_lossy' }, LookNamed.HIGH, true],
    ['a lossless WebP has no quality', { quality: 'high', format: 'webp_lossless' }, LookNamed.STANDARD, false],
    ['an unknown choice is the standard', { quality: 'constructor' }, LookNamed.STANDARD, true],
  ];
  for (const [what, form, look, applies] of cases) {
    const r = checkOptions({ ...base, ...form });
    assert.deepStrictEqual([r.look, r.lookApplies, r.errors], [look, applies, []], what);
    assert.ok(!('look' in r.options), `${what}: the look is not one of the contract's options`);
    assert.match(r.notes.look, applies ? (look ? /fewest bytes/ : /standard settings/) : /does not apply/, what);
  }
});
