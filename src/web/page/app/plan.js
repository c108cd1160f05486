// Where results go under an output folder. With the folder structure kept,
// an image's result lands at its path relative to the folder it was added
// from; the service writes each result into the output folder it is given,
// under the image's own name, so the page sends one Compress per output
// subfolder. Pure functions: no DOM, no network.

const trim = (p) => (p === '/' ? '' : p.replace(/\/+$/, ''));

// "/a/b/c.jpg" -> "/a/b"; "/c.jpg" -> "/".
export function parentDir(path) {
  const i = path.lastIndexOf('/');
  return i <= 0 ? '/' : path.slice(0, i);
}

// The folder `path` was added from: the longest of `roots` that holds it,
// or else its own folder.
export function rootOf(path, roots) {
  let best = null;
  for (const r of roots) {
    const t = trim(r);
    if (path.startsWith(`${t}/`) && (best === null || t.length > best.length)) best = t;
  }
  return best === null ? parentDir(path) : best || '/';
}

// The output folder of the image at `path`: `out` itself, or with `keep`
// the image's folder relative to `root` under it.
export function outputDirOf(path, root, out, keep) {
  const base = trim(out) || '/';
  if (!keep) return base;
  const dir = trim(parentDir(path));
  const r = trim(root);
  const rel = dir === r ? '' : dir.startsWith(`${r}/`) ? dir.slice(r.length + 1) : '';
  return rel ? `${trim(out)}/${rel}` : base;
}

// The records in groups by output folder: [{dir, recs}], in the order the
// folders are first met. `rootFor(rec)` gives a record's root.
export function outputGroups(recs, out, keep, rootFor) {
  const groups = new Map();
  for (const rec of recs) {
    const dir = outputDirOf(rec.path, rootFor(rec), out, keep);
    if (!groups.has(dir)) groups.set(dir, []);
    groups.get(dir).push(rec);
  }
  return [...groups].map(([dir, list]) => ({ dir, recs: list }));
}

// A few names and how many more: "a.jpg, b.png and 3 more".
export function someNames(names, max = 3) {
  const shown = names.slice(0, max).join(', ');
  return names.length > max ? `${shown} and ${names.length - max} more` : shown;
}
