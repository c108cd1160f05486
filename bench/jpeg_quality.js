// The perceptual quality bench: images x quality ladder x encoders. For every
// encode it records the bytes, butteraugli's 3-norm, SSIMULACRA (Debian's
// libjxl-devtools: butteraugli_main, ssimulacra_main; lower is better for
// both) and the encode time (the whole process, median of the rounds). Then,
// for each rung of the subject encoder, the bytes every anchor needs for the
// same mean metric, interpolated on the anchor's own curve, and per image the
// subject's metrics over the reference encoder's at the same quality (the
// look bound).
//
//   bench/jpeg_quality.sh [--images LIST] [--ladder Q,Q,...] [--anchor-ladder Q,...]
//                         [--encoders NAME,...] [--subject NAME] [--reference NAME]
//                         [--rounds N] [--jobs N] [--per-image] [--keep DIR]
// LIST: "photos" (the four 2560x1600 photos of the issue figures; default),
// "large" (every large JPEG), "corpus" (jpeg/ and the large JPEGs), or paths
// separated by commas. Encoders are defined in ENCODERS below; another
// pipeline (a PNG quantiser, say) adds its entries there and picks them with
// --encoders/--subject/--reference. Sources that are JPEG are decoded with
// djpeg for the reference picture; every other source is the reference as it
// is, and outputs are decoded the same way.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');

const root = path.resolve(__dirname, '..');
const build = process.env.ZEM_BUILD || path.join(root, 'build', 'release');
const toolbin = path.join(build, 'toolbin');
const corpus = process.env.ZEM_CORPUS || path.join(root, 'build', 'corpus');
const nodeModules = path.join(root, 'build', 'bench-node', 'node_modules');

// The service's arguments with the quality in the middle.
const serviceArgs = (q) => ['-optimize', '-quant-baseline', '-quality', String(q), '-sample', '1x1', '-quant-table', '3'];
// The dense encoder, which -dense turns on (the service's arguments alone give
// the classic one), with the extra switches after it.
const cjpegMod = (extra) => (q, input) => [path.join(toolbin, 'cjpeg-mod'), ...serviceArgs(q), '-dense', ...extra, input];

// name -> how to run it; each writes the encoded picture to standard output.
const ENCODERS = {
  // One thread, like the anchors; ours-mt takes the threads it would in the
  // service (only its time differs: the bytes are the same).
  ours: { argv: cjpegMod(['-threads', '1']) },
  'ours-mt': { argv: cjpegMod([]), optional: true },
  // cjpeg-mod with every technique switched off: the encoder before them.
  classic: { argv: cjpegMod(['-classic']) },
  'no-trellis': { argv: cjpegMod(['-no-trellis', '-threads', '1']) },
  'no-aq': { argv: cjpegMod(['-no-aq', '-threads', '1']) },
  sequential: { argv: cjpegMod(['-sequential', '-threads', '1']) },
  'one-table': { argv: cjpegMod(['-one-table', '-threads', '1']) },
  'fixed-scale': { argv: cjpegMod(['-fixed-scale', '-threads', '1']) },
  mozjpeg: {
    argv: (q, input) => ['node', path.join(__dirname, 'sharp-jpeg.js'), String(q), input],
    env: { NODE_PATH: nodeModules },
    available: () => fs.existsSync(path.join(nodeModules, 'sharp')),
    startup: ['node', path.join(__dirname, 'sharp-jpeg.js')],
  },
};

function parseArgs(argv) {
  const o = {
    images: 'photos',
    ladder: [45, 55, 67, 80, 90],
    anchorLadder: [35, 40, 45, 50, 55, 60, 67, 75, 80, 85, 90, 95],
    encoders: Object.keys(ENCODERS).filter((e) => !ENCODERS[e].optional),
    subject: 'ours',
    reference: 'classic',
    rounds: 3,
    jobs: 4,
    perImage: false,
    keep: '',
  };
  const list = (s) => s.split(',').filter(Boolean);
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const v = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--images') o.images = v();
    else if (a === '--ladder') o.ladder = list(v()).map(Number);
    else if (a === '--anchor-ladder') o.anchorLadder = list(v()).map(Number);
    else if (a === '--encoders') o.encoders = list(v());
    else if (a === '--subject') o.subject = v();
    else if (a === '--reference') o.reference = v();
    else if (a === '--rounds') o.rounds = Math.max(1, Number(v()));
    else if (a === '--jobs') o.jobs = Math.max(1, Number(v()));
    else if (a === '--per-image') o.perImage = true;
    else if (a === '--keep') o.keep = v();
    else throw new Error(`unknown argument ${a}`);
  }
  for (const e of [...o.encoders, o.subject]) if (!ENCODERS[e]) throw new Error(`unknown encoder ${e}`);
  if (!o.encoders.includes(o.subject)) o.encoders.unshift(o.subject);
  return o;
}

function images(which) {
  const jpgs = (dir) =>
    fs.readdirSync(path.join(corpus, dir)).filter((f) => /\.jpe?g$/i.test(f)).sort().map((f) => path.join(corpus, dir, f));
  if (which === 'photos') {
    return ['wp-Path', 'wp-EveningGlow', 'wp-ColdRipple', 'wp-OneStandsOut'].map((n) =>
      path.join(corpus, 'large', `${n}-2560x1600.jpg`));
  }
  if (which === 'large') return jpgs('large');
  if (which === 'corpus') return [...jpgs('jpeg'), ...jpgs('large')];
  return which.split(',');
}

// Runs a command; resolves to {code, stdout, stderr, wall, cpu}. The time is
// the whole process's, taken by /usr/bin/time so that processor time counts
// children too (node, a shell).
function run(argv, env, stdoutFile) {
  return new Promise((resolve) => {
    const timeFile = path.join(os.tmpdir(), `zem-jq-${process.pid}-${Math.random().toString(36).slice(2)}`);
    const child = spawn('/usr/bin/time', ['-f', '%e %U %S', '-o', timeFile, ...argv], {
      env: { ...process.env, ...(env || {}) },
      stdio: ['ignore', stdoutFile ? fs.openSync(stdoutFile, 'w') : 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    if (child.stdout) child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('close', (code) => {
      let wall = NaN;
      let cpu = NaN;
      try {
        const t = fs.readFileSync(timeFile, 'utf8').trim().split('\n').pop().split(' ').map(Number);
        wall = t[0];
        cpu = t[1] + t[2];
        fs.unlinkSync(timeFile);
      } catch (e) { /* the command did not start */ }
      resolve({ code, stdout: out, stderr: err, wall, cpu });
    });
  });
}

// A pool of `n` workers over a list of async tasks.
async function pool(tasks, n) {
  const results = new Array(tasks.length);
  let next = 0;
  async function worker() {
    while (next < tasks.length) {
      const i = next++;
      results[i] = await tasks[i]();
    }
  }
  await Promise.all(Array.from({ length: Math.min(n, tasks.length) }, worker));
  return results;
}

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const mean = (v) => v.reduce((a, b) => a + b, 0) / v.length;
const isJpeg = (f) => /\.jpe?g$/i.test(f) || fs.readFileSync(f).subarray(0, 2).equals(Buffer.from([0xff, 0xd8]));

async function decodeFor(file, work, name) {
  if (!isJpeg(file)) return file;
  const out = path.join(work, `${name}.ppm`);
  const r = await run(['djpeg', '-outfile', out, file]);
  if (r.code !== 0) throw new Error(`djpeg failed on ${file}: ${r.stderr}`);
  return out;
}

async function metrics(ref, dist) {
  const b = await run(['butteraugli_main', ref, dist, '--pnorm', '3']);
  const s = await run(['ssimulacra_main', ref, dist]);
  const m3 = /3-norm:\s*([0-9.eE+-]+)/.exec(b.stdout);
  const ss = /([0-9.eE+-]+)\s*$/.exec(s.stdout.trim());
  if (b.code !== 0 || !m3 || s.code !== 0 || !ss) throw new Error(`metrics failed on ${dist}: ${b.stderr}${s.stderr}`);
  return { butteraugli: Number(m3[1]), ssimulacra: Number(ss[1]) };
}

// Bytes an anchor needs for metric value m: log-bytes interpolated linearly
// in the metric between the two rungs of its curve that bracket m; null when
// m lies outside the curve.
function bytesAt(curve, key, m) {
  const pts = curve.map((p) => [p[key], p.bytes]).sort((a, b) => a[0] - b[0]);
  for (let i = 0; i + 1 < pts.length; i++) {
    const [m0, b0] = pts[i];
    const [m1, b1] = pts[i + 1];
    if (m >= m0 && m <= m1) {
      if (m1 === m0) return Math.min(b0, b1);
      const t = (m - m0) / (m1 - m0);
      return Math.exp(Math.log(b0) + t * (Math.log(b1) - Math.log(b0)));
    }
  }
  return null;
}

async function main() {
  const o = parseArgs(process.argv.slice(2));
  const files = images(o.images);
  for (const f of files) if (!fs.existsSync(f)) throw new Error(`no such image: ${f}`);
  const encoders = o.encoders.filter((e) => {
    const ok = !ENCODERS[e].available || ENCODERS[e].available();
    if (!ok) console.log(`(${e} unavailable: bench/setup-sharp.sh installs it)`);
    return ok;
  });
  const work = o.keep || fs.mkdtempSync(path.join(os.tmpdir(), 'zem-jpeg-quality-'));
  fs.mkdirSync(work, { recursive: true });

  const refs = await pool(files.map((f, i) => () => decodeFor(f, work, `ref${i}`)), o.jobs);
  const ladderOf = (e) => (e === o.subject || e === o.reference ? o.ladder : [...new Set([...o.anchorLadder, ...o.ladder])].sort((a, b) => a - b));

  const tasks = [];
  for (const e of encoders) {
    for (const q of ladderOf(e)) {
      files.forEach((f, i) => {
        tasks.push(async () => {
          const out = path.join(work, `${e}-q${q}-${i}.out`);
          const walls = [];
          const cpus = [];
          for (let r = 0; r < o.rounds; r++) {
            const res = await run(ENCODERS[e].argv(q, f), ENCODERS[e].env, out);
            if (res.code !== 0) throw new Error(`${e} q${q} failed on ${f}: ${res.stderr}`);
            walls.push(res.wall);
            cpus.push(res.cpu);
          }
          const bytes = fs.statSync(out).size;
          const dist = await decodeFor(out, work, `${e}-q${q}-${i}`);
          const m = await metrics(refs[i], dist);
          if (!o.keep) for (const x of new Set([out, dist])) fs.rmSync(x, { force: true });
          return { e, q, i, bytes, wall: median(walls), cpu: median(cpus), ...m };
        });
      });
    }
  }
  const t0 = Date.now();
  const rows = await pool(tasks, o.jobs);
  const byKey = new Map(rows.map((r) => [`${r.e}|${r.q}|${r.i}`, r]));

  // One curve point per encoder and rung: total bytes, mean metrics, summed
  // per-image median times.
  const curves = {};
  for (const e of encoders) {
    curves[e] = ladderOf(e).map((q) => {
      const rs = files.map((_, i) => byKey.get(`${e}|${q}|${i}`));
      return {
        q,
        bytes: rs.reduce((a, r) => a + r.bytes, 0),
        butteraugli: mean(rs.map((r) => r.butteraugli)),
        ssimulacra: mean(rs.map((r) => r.ssimulacra)),
        wall: rs.reduce((a, r) => a + r.wall, 0),
        cpu: rs.reduce((a, r) => a + r.cpu, 0),
      };
    });
  }

  console.log(`${files.length} images, ${o.rounds} rounds per encode (median kept), ${o.jobs} at once, ` +
              `${((Date.now() - t0) / 1000).toFixed(0)} s`);
  for (const f of files) console.log(`  ${path.basename(f)}`);
  console.log('\nencoder       q        bytes  butteraugli  ssimulacra   wall s    cpu s');
  for (const e of encoders) {
    for (const p of curves[e]) {
      console.log(`${e.padEnd(12)} ${String(p.q).padStart(3)} ${String(p.bytes).padStart(12)} ${p.butteraugli.toFixed(4).padStart(12)} ` +
                  `${p.ssimulacra.toFixed(5).padStart(11)} ${p.wall.toFixed(2).padStart(8)} ${p.cpu.toFixed(2).padStart(8)}`);
    }
  }
  if (ENCODERS.mozjpeg && encoders.includes('mozjpeg')) {
    const s = await run(ENCODERS.mozjpeg.startup, ENCODERS.mozjpeg.env);
    console.log(`(mozjpeg's times include node and sharp start-up: ${s.wall.toFixed(2)} s wall, ${s.cpu.toFixed(2)} s cpu per process)`);
  }

  console.log(`\n${o.subject}'s bytes / each encoder's bytes at the same mean metric (interpolated on its curve; - outside it)`);
  const anchors = encoders.filter((e) => e !== o.subject);
  console.log(`${'q'.padStart(3)}  ${anchors.map((a) => `${a} B3`.padStart(16) + `${a} SS`.padStart(16)).join('')}`);
  for (const p of curves[o.subject]) {
    let line = `${String(p.q).padStart(3)}  `;
    for (const a of anchors) {
      for (const key of ['butteraugli', 'ssimulacra']) {
        const b = bytesAt(curves[a], key, p[key]);
        line += (b === null ? '-' : (p.bytes / b).toFixed(3)).padStart(16);
      }
    }
    console.log(line);
  }

  const anchorTime = (a) => {
    const qs = new Set(curves[o.subject].map((p) => p.q));
    const pts = curves[a].filter((p) => qs.has(p.q));
    return pts.length === qs.size ? [pts.reduce((s, p) => s + p.wall, 0), pts.reduce((s, p) => s + p.cpu, 0)] : null;
  };
  const [sw, sc] = anchorTime(o.subject);
  console.log(`\nencode time over the subject's ladder, ${o.subject} / anchor (wall, cpu)`);
  for (const a of anchors) {
    const t = anchorTime(a);
    if (t) console.log(`  ${a.padEnd(12)} ${(sw / t[0]).toFixed(3)} ${(sc / t[1]).toFixed(3)}`);
  }

  if (encoders.includes(o.reference) && o.reference !== o.subject) {
    console.log(`\nlook bound: per image, ${o.subject}'s metric / ${o.reference}'s at the same quality (bound 1.02)`);
    console.log(`${'q'.padStart(3)}  ${'bytes'.padStart(8)} ${'worst B3'.padStart(9)} ${'worst SS'.padStart(9)}  worst image`);
    let broken = 0;
    for (const q of o.ladder) {
      let wb = 0;
      let ws = 0;
      let who = '';
      let sb = 0;
      let rb = 0;
      files.forEach((f, i) => {
        const s = byKey.get(`${o.subject}|${q}|${i}`);
        const r = byKey.get(`${o.reference}|${q}|${i}`);
        sb += s.bytes;
        rb += r.bytes;
        const b = s.butteraugli / r.butteraugli;
        const ss = s.ssimulacra / r.ssimulacra;
        if (b > 1.02 || ss > 1.02) ++broken;
        if (Math.max(b, ss) > Math.max(wb, ws)) who = path.basename(f);
        wb = Math.max(wb, b);
        ws = Math.max(ws, ss);
        if (o.perImage) {
          console.log(`     ${path.basename(f).padEnd(36)} q${q} bytes ${(s.bytes / r.bytes).toFixed(3)} B3 ${b.toFixed(3)} SS ${ss.toFixed(3)}`);
        }
      });
      console.log(`${String(q).padStart(3)}  ${(sb / rb).toFixed(3).padStart(8)} ${wb.toFixed(3).padStart(9)} ${ws.toFixed(3).padStart(9)}  ${who}`);
    }
    console.log(broken ? `${broken} image-rungs over the bound` : 'every image within the bound');
  }
  if (!o.keep) fs.rmSync(work, { recursive: true, force: true });
}

main().catch((err) => {
  console.error(String(err && err.message ? err.message : err));
  process.exit(1);
});
