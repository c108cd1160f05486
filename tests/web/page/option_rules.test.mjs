// The page's side of the compress options' rules, from the table of cases
// zem-cli's test reads too (tests/support/option_rules.json).
import test from 'node:test';
import assert from 'node:assert';
import { readFileSync } from 'node:fs';
import { checkOptions } from '../../../src/web/page/app/options.js';

const table = JSON.parse(readFileSync(new URL('../../support/option_rules.json', import.meta.url), 'utf8'));

test('the shared cases', () => {
  assert.ok(table.cases.length > 0);
  for (const c of table.cases) {
    const form = {
      outputDir: '',
      format: c.format ?? '',
      target: c.target ?? '',
      unit: c.unit ?? 'KB',
      width: c.width ?? '',
      height: c.height ?? '',
    };
    const r = checkOptions(form);
    assert.strictEqual(r.errors.length, c.page.errors, `${c.what}: ${r.errors}`);
    if (c.page.sends) assert.deepStrictEqual(r.options, { outputDir: '', ...c.page.sends }, c.what);
  }
});
