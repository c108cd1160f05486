// Starting the real service binary on a free port, and plain HTTP against
// it, for the Node tests (wire, browser). Needs no npm package.
'use strict';

const path = require('node:path');
const net = require('node:net');
const http = require('node:http');
const fs = require('node:fs');
const os = require('node:os');
const { spawn } = require('node:child_process');

const repo = path.join(__dirname, '..', '..');
const binary = path.resolve(process.env.ZEM_BINARY || path.join(repo, 'build', 'release', 'src', 'zem'));
const toolDir = process.env.ZEM_TOOLBIN || path.join(path.dirname(path.dirname(binary)), 'toolbin');
const corpus = process.env.ZEM_CORPUS || path.join(repo, 'build', 'corpus');

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A GET with optional headers; resolves to {status, headers, body (Buffer)}.
function get(port, p, headers = {}) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: p, agent: false, headers }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
    }).on('error', reject);
  });
}

// Starts the service (on `port`, or a free one) and waits until /info answers.
async function startService(args = [], { port } = {}) {
  port = port || (await freePort());
  // Without -cacheDir the service keeps its cache in its working folder:
  // one of its own, gone with the process, not the folder the tests run in.
  const cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'zem-node-'));
  const child = spawn(binary, ['-port', String(port), ...args], { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  child.once('exit', () => fs.rmSync(cwd, { recursive: true, force: true }));
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (out += d));
  const deadline = Date.now() + 15000;
  while (Date.now() < deadline) {
    try {
      const r = await get(port, '/info');
      if (r.status === 200) return { port, child, host: `http://127.0.0.1:${port}`, output: () => out };
    } catch (_) {}
    await new Promise((r) => setTimeout(r, 50));
  }
  child.kill('SIGKILL');
  throw new Error('service did not start: ' + out);
}

// Kills the service and waits until its process has ended.
function stopService(svc) {
  return new Promise((resolve) => {
    if (svc.child.exitCode !== null || svc.child.signalCode !== null) return resolve();
    svc.child.once('exit', () => resolve());
    svc.child.kill('SIGKILL');
  });
}

async function waitFor(pred, ms, step = 25) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await pred()) return true;
    await new Promise((r) => setTimeout(r, step));
  }
  return pred();
}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

module.exports = { repo, binary, toolDir, corpus, freePort, get, startService, stopService, waitFor, tempDir };
