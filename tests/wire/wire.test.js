// Real gRPC-Web clients from npm against the real service binary:
// @improbable-eng/grpc-web over Node's http (binary form) and the official
// grpc-web client over an XMLHttpRequest polyfill (text form).
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const fs = require('node:fs');
const protobuf = require('protobufjs');
const { grpc } = require('@improbable-eng/grpc-web');
const { NodeHttpTransport } = require('@improbable-eng/grpc-web-node-http-transport');
const { T, get, startService, unary, waitFor, method, request } = require('./lib');

// The official client speaks through XMLHttpRequest. xhr2 gives binary
// bodies but only whole responses; xmlhttprequest delivers text as it comes,
// which the text form's streams need.
const Xhr2 = require('xhr2');
const XhrText = require('xmlhttprequest').XMLHttpRequest;
global.XMLHttpRequest = Xhr2;
const grpcWeb = require('grpc-web');
function useXhr(format) {
  global.XMLHttpRequest = format === 'text' ? XhrText : Xhr2;
}

function threads(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/Threads:\s+(\d+)/.exec(status)[1]);
}

// --- grpc-web (official): MethodDescriptor with protobufjs encoders.
function officialMethod(name, kind, reqType, respType) {
  return new grpcWeb.MethodDescriptor(
    `/Service/${name}`,
    kind,
    Object,
    Object,
    (req) => T(reqType).encode(T(reqType).fromObject(req)).finish(),
    (bytes) => T(respType).toObject(T(respType).decode(bytes), { longs: Number, defaults: true }),
  );
}

test('gRPC-Web clients against the service', async (t) => {
  const svc = await startService();
  const host = `http://127.0.0.1:${svc.port}`;
  t.after(() => svc.child.kill('SIGKILL'));

  await t.test('binary: SubscribeTick gives 3 ticks in 3.5 s and ends when the client cancels', async () => {
    const before = threads(svc.child.pid);
    const ticks = [];
    let ended = false;
    const call = grpc.invoke(method('SubscribeTick', 'Tick', true), {
      request: request('EmptyRequest', {}),
      host,
      transport: NodeHttpTransport(),
      onMessage: (m) => ticks.push(m.timestamp),
      onEnd: () => (ended = true),
    });
    await new Promise((r) => setTimeout(r, 3500));
    call.close();
    assert.strictEqual(ticks.length, 3);
    for (const ts of ticks) assert.ok(Math.abs(ts - Date.now() / 1000) < 5, `timestamp ${ts}`);
    assert.ok(ticks[1] >= ticks[0] && ticks[2] >= ticks[1]);
    assert.strictEqual(ended, false);
    // The call's thread ends once the service sees the client go.
    assert.ok(await waitFor(() => threads(svc.child.pid) <= before, 3000),
      `threads ${threads(svc.child.pid)} > ${before}`);
  });

  await t.test('binary: an unknown method answers status 12', async () => {
    const res = await unary(host, 'Nope', 'IdsRequest', 'SuccessResponse', { ids: [1] });
    assert.strictEqual(res.status, 12);
    assert.strictEqual(res.message, 'unknown method Nope for service Service');
    assert.strictEqual(res.response, null);
  });

  await t.test('binary: a message flagged as compressed is refused, never decoded as it stands', async () => {
    // The client's own transport, with the compressed bit set in the frame it sends.
    const flagged = (options) => {
      const inner = NodeHttpTransport()(options);
      return {
        start: (metadata) => inner.start(metadata),
        sendMessage: (bytes) => {
          const b = Uint8Array.from(bytes);
          b[0] |= 1;
          inner.sendMessage(b);
        },
        finishSend: () => inner.finishSend(),
        cancel: () => inner.cancel(),
      };
    };
    const call = (metadata) => new Promise((resolve) => {
      grpc.unary(method('Restore', 'SuccessResponse', false), {
        request: request('IdsRequest', { ids: [3] }),
        host,
        metadata,
        transport: flagged,
        onEnd: (res) => resolve({ status: res.status, message: res.statusMessage, response: res.message }),
      });
    });
    for (const metadata of [{}, { 'grpc-encoding': 'identity' }]) {
      const res = await call(metadata);
      assert.strictEqual(res.status, 13, JSON.stringify(metadata));
      assert.strictEqual(res.message, 'grpc: compressed flag set with identity or empty encoding');
      assert.strictEqual(res.response, null);
    }
    const gzip = await call({ 'grpc-encoding': 'gzip' });
    assert.strictEqual(gzip.status, 12);
    assert.strictEqual(gzip.message, 'grpc: Decompressor is not installed for grpc-encoding "gzip"');
  });

  await t.test('text: SubscribeTick through the official client', async () => {
    useXhr('text');
    const client = new grpcWeb.GrpcWebClientBase({ format: 'text' });
    const ticks = [];
    const stream = client.serverStreaming(`${host}/Service/SubscribeTick`, {}, {},
      officialMethod('SubscribeTick', grpcWeb.MethodType.SERVER_STREAMING, 'EmptyRequest', 'Tick'));
    stream.on('data', (m) => ticks.push(m.timestamp));
    let error = null;
    stream.on('error', (e) => (error = e));
    await new Promise((r) => setTimeout(r, 2500));
    stream.cancel();
    assert.strictEqual(error, null);
    assert.strictEqual(ticks.length, 2);
  });

  await t.test('text and binary: unary calls through the official client', async () => {
    for (const format of ['text', 'binary']) {
      useXhr(format);
      const client = new grpcWeb.GrpcWebClientBase({ format });
      const ok = await new Promise((resolve) => {
        client.rpcCall(`${host}/Service/Restore`, { ids: [3] }, {},
          officialMethod('Restore', grpcWeb.MethodType.UNARY, 'IdsRequest', 'SuccessResponse'),
          (e, resp) => resolve({ e, resp }));
      });
      assert.strictEqual(ok.e, null, format);
      assert.strictEqual(ok.resp.success, true, format);
      const failed = await new Promise((resolve) => {
        client.rpcCall(`${host}/Service/CompressSync`, { path: '/nonexistent/x.bmp' }, {},
          officialMethod('CompressSync', grpcWeb.MethodType.UNARY, 'CompressSyncRequest', 'CompressSyncResponse'),
          (e) => resolve(e));
      });
      assert.ok(failed, format);
      assert.strictEqual(failed.code, 2, format);
      const unknown = await new Promise((resolve) => {
        client.rpcCall(`${host}/Service/Nope`, {}, {},
          officialMethod('Nope', grpcWeb.MethodType.UNARY, 'IdsRequest', 'SuccessResponse'), (e) => resolve(e));
      });
      assert.strictEqual(unknown.code, 12, format);
    }
  });

  await t.test('the service still answers', async () => {
    const r = await get(svc.port, '/info');
    assert.strictEqual(r.status, 200);
    assert.strictEqual(r.body.toString(), '{"ack":true}');
  });
});
