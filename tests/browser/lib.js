// Shared by the browser tests: Debian's Chromium through puppeteer-core,
// the real service, copies of corpus images, and the page's own ways of
// saying what it shows.
'use strict';

const path = require('node:path');
const fs = require('node:fs');
const crypto = require('node:crypto');
const puppeteer = require('puppeteer-core');
const support = require('../support/service');

const chromium =
  process.env.ZEM_CHROMIUM || ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => fs.existsSync(p)) || '/usr/bin/chromium';
const shotDir = process.env.ZEM_SHOTS || path.join(support.repo, 'build', 'release', 'screenshots');
const haveCorpus = fs.existsSync(path.join(support.corpus, 'MANIFEST.tsv'));
const haveBrowser = fs.existsSync(chromium);
const skip = (!haveCorpus && 'corpus missing (scripts/make-corpus.sh build/corpus)') || (!haveBrowser && `no browser at ${chromium}`);

// A headless Chromium with a fresh profile; the machine's network is closed,
// so nothing that would reach out is left on. With `cpus` ("2,3") the
// browser and every process it starts run on those processors only.
async function launch({ cpus } = {}) {
  const profile = support.tempDir('zem-chromium-');
  let executablePath = chromium;
  if (cpus) {
    executablePath = path.join(profile, 'chromium-on-cpus');
    fs.writeFileSync(executablePath, `#!/bin/sh\nexec taskset -c '${cpus}' '${chromium}' "$@"\n`, { mode: 0o755 });
  }
  const args = [
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    `--user-data-dir=${profile}`,
  ];
  if (process.getuid && process.getuid() === 0) args.unshift('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath, headless: true, args });
  return {
    browser,
    async close() {
      await browser.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A folder of its own, the real service on it, and a Chromium, all gone
// when the test `t` ends. `toolDir(work)` gives another tool folder than the
// build's. Returns {work, args, svc, chrome}; a test may replace svc.
async function setUp(t, prefix, { toolDir } = {}) {
  const work = support.tempDir(`zem-${prefix}-`);
  const s = { work };
  s.args = ['-binDir', toolDir ? toolDir(work) : support.toolDir, '-cacheDir', path.join(work, 'cache')];
  s.svc = await support.startService(s.args);
  s.chrome = await launch();
  t.after(async () => {
    await s.chrome.close();
    await support.stopService(s.svc);
    fs.rmSync(work, { recursive: true, force: true });
  });
  return s;
}

// Opens the page of `host` and waits until it is in step with the service.
// `problems` collects uncaught errors and console errors other than the
// browser's own notes on failed requests; `requests` every URL asked for.
async function openPage(browser, host, { width = 1280, height = 720, mobile = false } = {}) {
  const page = await browser.newPage();
  await page.setViewport({ width, height, isMobile: mobile, hasTouch: mobile });
  const problems = [];
  const requests = [];
  page.on('pageerror', (e) => problems.push(`uncaught: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/^Failed to load resource/.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  page.on('request', (r) => requests.push(r.url()));
  if (process.env.ZEM_BROWSER_DEBUG) {
    page.on('console', (m) => console.error(`[page] ${m.type()} ${m.text()}`));
    page.on('requestfailed', (r) => console.error(`[page] failed ${r.url()} ${r.failure().errorText}`));
  }
  await page.goto(host + '/', { waitUntil: 'load' });
  await waitUp(page);
  return { page, problems, requests };
}

function waitUp(page, timeout = 20000) {
  return page.waitForFunction(() => document.body.dataset.service === 'up', { timeout });
}

// Types `text` into the path box and presses Enter; resolves once that
// addition has finished, to the messages it left.
async function addPath(page, text) {
  const before = await page.$eval('body', (b) => Number(b.dataset.adds || 0));
  await page.$eval('#path', (el) => (el.value = ''));
  await page.click('#path');
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    await page.keyboard.type(lines[i]);
    if (i + 1 < lines.length) {
      await page.keyboard.down('Shift');
      await page.keyboard.press('Enter');
      await page.keyboard.up('Shift');
    }
  }
  await page.keyboard.press('Enter');
  await page.waitForFunction((n) => Number(document.body.dataset.adds || 0) > n, { timeout: 120000 }, before);
  return page.$$eval('#add-status .msg', (ms) => ms.map((m) => ({ text: m.textContent, kind: m.className.replace('msg', '').trim() })));
}

// What every tile in the document shows, once the page has drawn what it
// holds: the gallery redraws on the next animation frame, so a status text
// can be set a frame before the tiles follow it.
async function tiles(page) {
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  return page.$$eval('[role=listbox] [role=option]', (ts) =>
    ts.map((t) => {
      const img = t.querySelector('img');
      const r = img.getBoundingClientRect();
      return {
        key: Number(t.dataset.key),
        id: Number(t.dataset.id),
        name: t.querySelector('.name').title.split('/').pop(),
        alt: img.alt,
        src: img.getAttribute('src'),
        loaded: img.complete && img.naturalWidth > 0,
        natural: [img.naturalWidth, img.naturalHeight],
        shown: [r.width, r.height],
        // The EXIF orientation the picture is turned by (1: as stored).
        orientation: Number(img.dataset.orientation || 1),
        state: t.dataset.state,
        stateText: t.querySelector('.state').textContent,
        stateTitle: t.querySelector('.state').title,
        // The line under the state: new pixels, the look reached.
        dims: t.querySelector('.dims').textContent,
        size: t.querySelector('.size').textContent,
        sizeTitle: t.querySelector('.size').title,
        selected: t.classList.contains('selected'),
      };
    }),
  );
}

// Resolves once `n` tiles are in the document and each shows its thumbnail
// (loaded, and turned: a JPEG's waits for its orientation).
async function waitThumbnails(page, n, timeout = 60000) {
  await page.waitForFunction(
    (count) => {
      const ts = [...document.querySelectorAll('[role=option]')];
      return ts.length === count && ts.every((t) => {
        const i = t.querySelector('img');
        return i.complete && i.naturalWidth > 0 && !t.classList.contains('await-turn');
      });
    },
    { timeout },
    n,
  );
}

// Resolves once every tile in view shows its thumbnail (and one is in view).
async function waitVisibleThumbnails(page, timeout = 60000) {
  await page.waitForFunction(
    () => {
      const g = document.getElementById('grid').getBoundingClientRect();
      const inView = [...document.querySelectorAll('[role=option]')].filter((t) => {
        const r = t.getBoundingClientRect();
        return r.bottom > g.top && r.top < g.bottom;
      });
      return inView.length > 0 && inView.every((t) => {
        const i = t.querySelector('img');
        return i.complete && i.naturalWidth > 0 && !t.classList.contains('await-turn');
      });
    },
    { timeout },
  );
}

// Selects every image shown: the toolbar's button, unless it already says
// Select none.
async function selectAll(page) {
  if ((await text(page, '#select-all')) === 'Select all') await page.click('#select-all');
  await page.waitForFunction(() => document.getElementById('select-all').textContent === 'Select none');
}

function text(page, selector) {
  return page.$eval(selector, (el) => el.textContent);
}

async function visible(page, selector) {
  return page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    const s = getComputedStyle(el);
    return r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && s.display !== 'none' && el.textContent.trim() !== '';
  });
}

// Waits until the progress bar is full for a run of `total` images.
async function waitRun(page, total, timeout = 180000) {
  await page.waitForFunction(
    (n) => {
      const bar = document.getElementById('progress');
      return bar.getAttribute('aria-valuemax') === String(n) && bar.getAttribute('aria-valuenow') === String(n);
    },
    { timeout },
    total,
  );
}

// Copies corpus files ([folder, name] pairs) into `dir`.
function copyCorpus(dir, files) {
  fs.mkdirSync(dir, { recursive: true });
  for (const [sub, name] of files) fs.copyFileSync(path.join(support.corpus, sub, name), path.join(dir, name));
}

function sha(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

async function screenshot(page, name) {
  fs.mkdirSync(shotDir, { recursive: true });
  const file = path.join(shotDir, name);
  await page.screenshot({ path: file });
  return file;
}

// The page's own modules (number formats, protobuf codec, framing), so
// that what a test expects reads as the page writes it.
function pageModule(name) {
  return import(path.join(support.repo, 'src', 'web', 'page', 'app', name));
}
const pageText = () => pageModule('text.js');

// An Include from another client (not the page): resolves to the final
// message's images.
async function includeElsewhere(host, paths) {
  const { Msg, encode, decode } = await pageModule('proto.js');
  const { frame, FrameReader } = await pageModule('grpcweb.js');
  const r = await fetch(`${host}/Service/Include`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/grpc-web+proto' },
    body: frame(encode(Msg.IncludeRequest, { paths })),
  });
  const frames = new FrameReader().push(new Uint8Array(await r.arrayBuffer()));
  const last = frames.filter((f) => f.flag === 0).pop();
  return decode(Msg.IncludeProgressResponse, last.payload).images;
}

// The records the service holds, through its listing.
async function listing(host) {
  const { Msg, encode, decode } = await pageModule('proto.js');
  const { frame, FrameReader } = await pageModule('grpcweb.js');
  const r = await fetch(`${host}/zem.library.Library/List`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/grpc-web+proto' },
    body: frame(encode(Msg.ListRequest, {})),
  });
  const frames = new FrameReader().push(new Uint8Array(await r.arrayBuffer()));
  return frames.filter((f) => f.flag === 0).flatMap((f) => decode(Msg.ListResponse, f.payload).images);
}

// A tool folder like the real one, whose JPEG encoder waits for a gate file
// before it runs: compressions of JPEGs stay in work until the gate opens.
function gatedToolDir(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const gate = path.join(dir, 'gate');
  for (const name of fs.readdirSync(support.toolDir)) {
    const real = path.join(support.toolDir, name);
    if (name === 'cjpeg-mod') {
      fs.writeFileSync(path.join(dir, name), `#!/bin/sh\nwhile [ ! -e '${gate}' ]; do sleep 0.05; done\nexec '${real}' "$@"\n`, { mode: 0o755 });
    } else {
      fs.symlinkSync(real, path.join(dir, name));
    }
  }
  return { dir, open: () => fs.writeFileSync(gate, '') };
}

// Sets the option fields (ids of the form: out, format, quality, target,
// unit, width, height; keepTree for the checkbox) as a person would, each
// firing its input event; fields not given are cleared.
async function setOptions(page, values) {
  const { keepTree, ...rest } = values;
  const all = { out: '', format: '', quality: '', target: '', unit: 'KB', width: '', height: '', ...rest };
  await page.evaluate(
    (v, keep) => {
      for (const [id, value] of Object.entries(v)) {
        const el = document.getElementById(id);
        el.value = value;
        el.dispatchEvent(new Event('input'));
      }
      if (keep !== undefined) {
        const box = document.getElementById('keep-tree');
        box.checked = keep;
        box.dispatchEvent(new Event('change'));
      }
    },
    all,
    keepTree,
  );
}

async function filterTo(page, text) {
  await page.evaluate((t) => {
    const el = document.getElementById('filter');
    el.value = t;
    el.dispatchEvent(new Event('input'));
  }, text);
  await new Promise((r) => setTimeout(r, 100));
}

async function clickTile(page, name, modifier) {
  const tile = await page.$(`#grid .tile:has(img[alt="${name}"])`);
  if (!tile) throw new Error(`no tile for ${name}`);
  if (modifier) await page.keyboard.down(modifier);
  await tile.click();
  if (modifier) await page.keyboard.up(modifier);
}

// Waits until no tile in the document is waiting or working.
async function waitSettled(page, timeout = 180000) {
  await page.waitForFunction(
    () => [...document.querySelectorAll('#grid .tile')].every((t) => !['waiting', 'working'].includes(t.dataset.state)),
    { timeout },
  );
}

// Waits until the status bar's text matches `re`; resolves to the text.
async function waitStatus(page, re, timeout = 60000) {
  try {
    await page.waitForFunction((src, flags) => new RegExp(src, flags).test(document.getElementById('status').textContent), { timeout }, re.source, re.flags);
  } catch (e) {
    throw new Error(`${e.message}: the status says "${await text(page, '#status')}", not ${re}`);
  }
  return text(page, '#status');
}

// Every file under `dir` (relative paths, sorted), with its content hash.
function tree(dir) {
  const out = {};
  const walk = (d, rel) => {
    if (!fs.existsSync(d)) return;
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const r = rel ? `${rel}/${e.name}` : e.name;
      if (e.isDirectory()) walk(path.join(d, e.name), r);
      else out[r] = sha(path.join(d, e.name));
    }
  };
  walk(dir, '');
  return Object.fromEntries(Object.entries(out).sort(([x], [y]) => (x < y ? -1 : 1)));
}

// A tool folder like the real one whose every tool waits `seconds` before
// it runs: a run of many small pictures lasts long enough to stop it.
function slowToolDir(dir, seconds) {
  fs.mkdirSync(dir, { recursive: true });
  for (const name of fs.readdirSync(support.toolDir)) {
    const real = path.join(support.toolDir, name);
    fs.writeFileSync(path.join(dir, name), `#!/bin/sh\nsleep ${seconds}\nexec '${real}' "$@"\n`, { mode: 0o755 });
  }
  return dir;
}

module.exports = {
  ...support,
  skip,
  launch,
  setUp,
  openPage,
  waitUp,
  addPath,
  tiles,
  waitThumbnails,
  waitVisibleThumbnails,
  waitRun,
  selectAll,
  text,
  visible,
  copyCorpus,
  sha,
  screenshot,
  pageText,
  includeElsewhere,
  listing,
  gatedToolDir,
  slowToolDir,
  setOptions,
  filterTo,
  clickTile,
  waitSettled,
  waitStatus,
  tree,
};
