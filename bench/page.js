// Figures of the browser page, each beside its anchor from the same run:
//  - page load (HTML, scripts, styles, icon): its weight against the 200 KB
//    budget, and the time to load it in Chromium and to fetch its files over
//    HTTP, from the service and from nginx serving the same bytes as static
//    files;
//  - Add of a folder of 100,000 images to the first screen of thumbnails,
//    against zem-cli's include of the same folder (to its "included" line),
//    both in each round: the ratio, at most 2;
//  - fast scrolling (400 px a frame) through the gallery of 100,000 tiles,
//    with the DevTools performance timeline (Chromium's trace): the main
//    thread's work per frame, p50 and p95, against the 16 ms frame budget of
//    a 60 Hz display. Chromium and the service run on two processors (as on
//    a small laptop, whatever this machine has): once quiet, and once while
//    another process keeps both of them busy, where the goal is 33 ms.
// Usage: node bench/page.js [build-dir] [rounds] [load,add,scroll]
//   (needs tests/browser/node_modules, Debian's chromium, nginx, taskset and
//   the corpus; ZEM_BENCH_CPUS="a,b" picks the two processors, by default the
//   last two)
'use strict';

const path = require('node:path');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const { spawn, execFileSync } = require('node:child_process');
const build = path.resolve(process.argv[2] || path.join(__dirname, '..', 'build', 'release'));
process.env.ZEM_BINARY = process.env.ZEM_BINARY || path.join(build, 'src', 'zem');
const b = require('../tests/browser/lib');

const rounds = Number(process.argv[3] || 5);
const parts = new Set((process.argv[4] || 'load,add,scroll').split(','));
const COUNT = 100000;
const FRAME_BUDGET_MS = 16;
const LOADED_BUDGET_MS = 33;
const ADD_GOAL_RATIO = 2;
const FAST_PX = 400;
const cpus = process.env.ZEM_BENCH_CPUS || `${os.cpus().length - 2},${os.cpus().length - 1}`;

const median = (v) => pct(v, 0.5);
function pct(values, p) {
  const v = [...values].sort((x, y) => x - y);
  return v[Math.min(v.length - 1, Math.floor(v.length * p))];
}
const ms = (x) => `${x.toFixed(1)} ms`;
const sleep = (t) => new Promise((r) => setTimeout(r, t));

// The page's files as the service answers them: "/" and every /app/ file
// that index.html and the modules name.
async function pageFiles(port) {
  const files = new Map();
  const queue = ['/'];
  while (queue.length) {
    const p = queue.shift();
    if (files.has(p)) continue;
    const r = await b.get(port, p);
    if (r.status !== 200) throw new Error(`${p}: ${r.status}`);
    files.set(p, r.body);
    const text = r.body.toString();
    for (const m of text.matchAll(/\/app\/[A-Za-z0-9_.-]+/g)) queue.push(m[0]);
    for (const m of text.matchAll(/from '\.\/([A-Za-z0-9_.-]+)'/g)) queue.push(`/app/${m[1]}`);
  }
  return files;
}

async function startNginx(root) {
  const port = await b.freePort();
  const conf = path.join(root, '..', 'nginx.conf');
  const work = path.dirname(conf);
  // nginx's workers run as an unprivileged user: the files must be theirs to read.
  fs.chmodSync(work, 0o755);
  fs.mkdirSync(path.join(work, 'logs'), { recursive: true });
  fs.writeFileSync(
    conf,
    `worker_processes 1;
daemon off;
pid ${work}/nginx.pid;
error_log ${work}/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path ${work}/body;
  proxy_temp_path ${work}/proxy;
  fastcgi_temp_path ${work}/fcgi;
  uwsgi_temp_path ${work}/uwsgi;
  scgi_temp_path ${work}/scgi;
  types { text/html html; text/javascript js; text/css css; image/svg+xml svg; }
  server {
    listen 127.0.0.1:${port};
    root ${root};
    index index.html;
  }
}
`,
  );
  const child = spawn('nginx', ['-c', conf, '-p', work], { stdio: ['ignore', 'ignore', 'inherit'] });
  child.on('error', (e) => console.error('nginx:', e.message));
  for (let i = 0; i < 100; i++) {
    try {
      if ((await b.get(port, '/')).status === 200) return { port, child, host: `http://127.0.0.1:${port}` };
    } catch (_) {}
    await sleep(50);
  }
  child.kill('SIGKILL');
  throw new Error('nginx did not start');
}

// Fetches every file once over one keep-alive connection; resolves to ms.
function fetchAll(port, paths) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const t0 = process.hrtime.bigint();
  return paths
    .reduce(
      (p, file) =>
        p.then(
          () =>
            new Promise((resolve, reject) => {
              http
                .get({ host: '127.0.0.1', port, path: file, agent }, (res) => {
                  res.resume();
                  res.on('end', resolve);
                })
                .on('error', reject);
            }),
        ),
      Promise.resolve(),
    )
    .then(() => {
      agent.destroy();
      return Number(process.hrtime.bigint() - t0) / 1e6;
    });
}

// Chromium's load of the page with its cache off: navigation start to the
// end of the load event, from the Navigation Timing entry.
async function loadInChromium(browser, url) {
  const page = await browser.newPage();
  await page.setCacheEnabled(false);
  await page.goto(url, { waitUntil: 'load' });
  const t = await page.evaluate(() => {
    const n = performance.getEntriesByType('navigation')[0];
    return n.loadEventEnd - n.startTime;
  });
  await page.close();
  return t;
}

async function pageLoad(browser, work) {
  const svc = await b.startService([]);
  try {
    const files = await pageFiles(svc.port);
    const root = path.join(work, 'www');
    for (const [p, body] of files) {
      const file = path.join(root, p === '/' ? 'index.html' : p);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, body);
    }
    const bytes = [...files.values()].reduce((n, x) => n + x.length, 0);
    const nginx = await startNginx(root);
    try {
      const paths = [...files.keys()];
      const z = { http: [], chromium: [] };
      const n = { http: [], chromium: [] };
      for (let i = 0; i < 3; i++) {
        await fetchAll(svc.port, paths);
        await fetchAll(nginx.port, paths);
      }
      for (let i = 0; i < rounds * 20; i++) {
        z.http.push(await fetchAll(svc.port, paths));
        n.http.push(await fetchAll(nginx.port, paths));
      }
      for (let i = 0; i < rounds; i++) {
        z.chromium.push(await loadInChromium(browser, svc.host + '/'));
        n.chromium.push(await loadInChromium(browser, nginx.host + '/'));
      }
      console.log(`page load: ${files.size} files, ${bytes} bytes = ${(bytes / 1024).toFixed(1)} KB (budget 200 KB)`);
      console.log(`  all files over one connection: service ${ms(median(z.http))}, nginx ${ms(median(n.http))} (median of ${z.http.length}; ratio ${(median(z.http) / median(n.http)).toFixed(2)})`);
      console.log(`  Chromium load, cache off:      service ${ms(median(z.chromium))}, nginx ${ms(median(n.chromium))} (median of ${rounds}; ratio ${(median(z.chromium) / median(n.chromium)).toFixed(2)})`);
    } finally {
      nginx.child.kill('SIGKILL');
    }
  } finally {
    await b.stopService(svc);
  }
}

function manyImages(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const tiny = fs.readFileSync(path.join(b.corpus, 'png', 'sk-foo3x5x4indexed.png'));
  for (let i = 0; i < COUNT; i++) fs.writeFileSync(path.join(dir, `img${String(i).padStart(6, '0')}.png`), tiny);
}

// zem-cli against a fresh service: from its start to its "included" line.
async function cliInclude(dir, work) {
  const svc = await b.startService(['-binDir', b.toolDir, '-cacheDir', path.join(work, `cache-cli-${Date.now()}`)]);
  try {
    const cli = path.join(build, 'src', 'zem-cli');
    const t0 = process.hrtime.bigint();
    const child = spawn(cli, ['--url', svc.host, '--json', 'compress', dir, '--out', path.join(work, 'cli-out')], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    const elapsed = await new Promise((resolve, reject) => {
      let buf = '';
      child.stdout.on('data', (d) => {
        buf += d;
        if (buf.includes('"event":"included"')) resolve(Number(process.hrtime.bigint() - t0) / 1e6);
      });
      child.on('exit', () => reject(new Error('zem-cli ended before its included line')));
    });
    child.kill('SIGKILL');
    return elapsed;
  } finally {
    await b.stopService(svc);
  }
}

// Opens the page of `svc` at 1280 x 720 and types `dir` into the path box;
// resolves to the page once Add (Enter) has been pressed, with the time of
// that press.
async function openAndAdd(browser, svc, dir) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 720 });
  await page.goto(svc.host + '/', { waitUntil: 'load' });
  await b.waitUp(page);
  await page.$eval('#path', (el, d) => (el.value = d), dir);
  await page.focus('#path');
  const t0 = process.hrtime.bigint();
  await page.keyboard.press('Enter');
  return { page, t0 };
}

// The page against a fresh service: from pressing Add to every tile in view
// showing its thumbnail.
async function pageAdd(browser, dir, work) {
  const svc = await b.startService(['-binDir', b.toolDir, '-cacheDir', path.join(work, `cache-page-${Date.now()}`)]);
  try {
    const { page, t0 } = await openAndAdd(browser, svc, dir);
    await b.waitVisibleThumbnails(page, 120000);
    const elapsed = Number(process.hrtime.bigint() - t0) / 1e6;
    await page.close();
    return elapsed;
  } finally {
    await b.stopService(svc);
  }
}

// Scrolls the gallery by `step` px a frame for `frames` frames while the
// trace records; returns the main thread's frames (wall and thread time)
// and the intervals between presented frames.
async function scrollTrace(page, step, frames) {
  await page.tracing.start({ categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline.frame', 'cc'] });
  await page.evaluate(
    (s, n) =>
      new Promise((resolve) => {
        const g = document.getElementById('grid');
        let i = 0;
        const tick = () => {
          g.scrollTop += s;
          if (++i < n) requestAnimationFrame(tick);
          else setTimeout(resolve, 200);
        };
        requestAnimationFrame(tick);
      }),
    step,
    frames,
  );
  const trace = JSON.parse(Buffer.from(await page.tracing.stop()).toString());
  const events = trace.traceEvents || trace;
  const main = events.filter((e) => e.name === 'ProxyMain::BeginMainFrame' && e.ph === 'X');
  const draws = events
    .filter((e) => e.name === 'DrawFrame' && e.ph === 'I')
    .map((e) => e.ts)
    .sort((x, y) => x - y);
  const intervals = draws.slice(1).map((t, i) => (t - draws[i]) / 1000);
  return {
    wall: main.map((e) => e.dur / 1000),
    cpu: main.map((e) => (e.tdur || 0) / 1000),
    intervals,
  };
}

// Another process that keeps the processors `cpus` busy: one spinning
// thread for each.
function busy(cpuList) {
  const n = cpuList.split(',').length;
  const code = `const { Worker } = require('node:worker_threads');
for (let i = 1; i < ${n}; i++) new Worker('for (;;) {}', { eval: true });
for (;;) {}`;
  return spawn('taskset', ['-c', cpuList, process.execPath, '-e', code], { stdio: 'ignore' });
}

// Fast scrolling: rounds of 240 frames at 400 px a frame, each from its own
// place along the 100,000 tiles, so that together they pass through the
// whole list; the first screen of thumbnails fills before each round.
async function scrollRounds(page) {
  const all = { wall: [], cpu: [], intervals: [] };
  const height = await page.$eval('#grid', (g) => g.scrollHeight - g.clientHeight);
  for (let r = 0; r < rounds; r++) {
    const top = Math.floor((height - FAST_PX * 240) * (r / Math.max(1, rounds - 1)));
    await page.$eval('#grid', (g, y) => (g.scrollTop = y), Math.max(0, top));
    await b.waitVisibleThumbnails(page, 60000);
    await sleep(300);
    const got = await scrollTrace(page, FAST_PX, 240);
    for (const k of Object.keys(all)) all[k].push(...got[k]);
  }
  return all;
}

function report(what, all, budget) {
  console.log(`  ${what}: ${all.wall.length} main-thread frames`);
  console.log(`    frame time (BeginMainFrame, wall): p50 ${ms(median(all.wall))}, p95 ${ms(pct(all.wall, 0.95))}, max ${ms(Math.max(...all.wall))}; budget ${budget} ms (p95/budget ${(pct(all.wall, 0.95) / budget).toFixed(2)})`);
  console.log(`    frame time (main thread's CPU):    p50 ${ms(median(all.cpu))}, p95 ${ms(pct(all.cpu, 0.95))}`);
  console.log(`    presented frames: interval p50 ${ms(median(all.intervals))}, p95 ${ms(pct(all.intervals, 0.95))}, max ${ms(Math.max(...all.intervals))} (16.7 ms at 60 Hz)`);
}

async function scrolling(dir, work) {
  const chrome = await b.launch({ cpus });
  const svc = await b.startService(['-binDir', b.toolDir, '-cacheDir', path.join(work, 'cache-scroll')]);
  // The service's threads, those it has and those it will make, on the same two.
  execFileSync('taskset', ['-a', '-p', '-c', cpus, String(svc.child.pid)], { stdio: 'ignore' });
  const { page } = await openAndAdd(chrome.browser, svc, dir);
  let load = null;
  try {
    await b.waitVisibleThumbnails(page, 120000);
    await page.mouse.move(5, 5); // the pointer off the grid, as while dragging the scroll bar
    const tiles = await page.$$eval('[role=option]', (t) => t.length);
    console.log(`fast scrolling through ${COUNT.toLocaleString('en')} tiles, ${FAST_PX} px a frame, Chromium and the service on processors ${cpus} (${tiles} tiles in the document):`);
    report('quiet', await scrollRounds(page), FRAME_BUDGET_MS);
    load = busy(cpus);
    await sleep(500);
    report('while another process keeps both processors busy', await scrollRounds(page), LOADED_BUDGET_MS);
  } finally {
    if (load) load.kill('SIGKILL');
    await page.close();
    await b.stopService(svc);
    await chrome.close();
  }
}

// Add of the folder, the page and zem-cli in turn, each against a fresh
// service.
async function adding(browser, dir, work) {
  const cli = [];
  const page = [];
  for (let i = 0; i < rounds; i++) {
    cli.push(await cliInclude(dir, work));
    page.push(await pageAdd(browser, dir, work));
  }
  const ratio = median(page) / median(cli);
  console.log(`Add of ${COUNT.toLocaleString('en')} images to the first screen of thumbnails: page ${ms(median(page))} (median of ${rounds})`);
  console.log(`  zem-cli include of the same folder to its "included" line: ${ms(median(cli))}; ratio ${ratio.toFixed(2)} (goal at most ${ADD_GOAL_RATIO})`);
}

async function main() {
  if (b.skip) throw new Error(b.skip);
  const work = b.tempDir('zem-bench-page-');
  const chrome = await b.launch();
  try {
    if (parts.has('load')) await pageLoad(chrome.browser, work);

    const dir = path.join(work, 'many');
    manyImages(dir);
    if (parts.has('add')) await adding(chrome.browser, dir, work);
    await chrome.close();
    if (parts.has('scroll')) await scrolling(dir, work);
  } finally {
    await chrome.close().catch(() => {});
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
