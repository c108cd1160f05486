// Where results go under an output folder: the folder each image was added
// from, its path relative to it kept under the output folder, and one group
// per output subfolder.
import test from 'node:test';
import assert from 'node:assert';
import { outputDirOf, outputGroups, parentDir, rootOf, someNames } from '../../../src/web/page/app/plan.js';

test('the folder an image was added from', () => {
  const roots = ['/a', '/a/b/', '/c'];
  const cases = [
    ['/a/x.jpg', '/a'],
    ['/a/b/x.jpg', '/a/b'], // the closest of two
    ['/a/bb/x.jpg', '/a'], // a prefix of a name is no folder
    ['/c/d/e/x.jpg', '/c'],
    ['/z/x.jpg', '/z'], // none: its own folder
    ['/x.jpg', '/'],
  ];
  for (const [path, want] of cases) assert.strictEqual(rootOf(path, roots), want, path);
  assert.strictEqual(rootOf('/a/x.jpg', ['/']), '/');
  assert.strictEqual(parentDir('/x.jpg'), '/');
});

test('the output folder of each image, with and without the folder structure', () => {
  const cases = [
    ['/a/x.jpg', '/a', '/o', true, '/o'],
    ['/a/b/c/x.jpg', '/a', '/o', true, '/o/b/c'],
    ['/a/b/c/x.jpg', '/a', '/o/', true, '/o/b/c'],
    ['/a/b/c/x.jpg', '/a', '/o', false, '/o'],
    ['/a/b/x.jpg', '/', '/o', true, '/o/a/b'],
    ['/q/x.jpg', '/a', '/o', true, '/o'], // not under its root: flat
  ];
  for (const [path, root, out, keep, want] of cases) assert.strictEqual(outputDirOf(path, root, out, keep), want, `${path} ${keep}`);
});

test('same-named files from different folders go to different output folders', () => {
  const recs = ['/p/x.jpg', '/p/2023/x.jpg', '/p/2024/x.jpg', '/p/2024/y.jpg', '/q/x.jpg'].map((path) => ({ path }));
  const roots = { '/q/x.jpg': '/q' };
  const groups = outputGroups(recs, '/o', true, (r) => roots[r.path] || '/p');
  assert.deepStrictEqual(
    groups.map((g) => [g.dir, g.recs.map((r) => r.path)]),
    [
      ['/o', ['/p/x.jpg', '/q/x.jpg']], // two roots with the same name at the top still meet
      ['/o/2023', ['/p/2023/x.jpg']],
      ['/o/2024', ['/p/2024/x.jpg', '/p/2024/y.jpg']],
    ],
  );
  assert.deepStrictEqual(
    outputGroups(recs, '/o', false, () => '/p').map((g) => g.dir),
    ['/o'],
  );
  assert.strictEqual(someNames(['a', 'b', 'c', 'd', 'e']), 'a, b, c and 2 more');
  assert.strictEqual(someNames(['a']), 'a');
});
