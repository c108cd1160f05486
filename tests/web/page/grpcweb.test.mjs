// gRPC-Web framing as the page reads it: frames split at every byte
// position come out whole, and trailers give the status and the
// percent-decoded message.
import test from 'node:test';
import assert from 'node:assert';
import { FrameReader, frame, parseTrailers } from '../../../src/web/page/app/grpcweb.js';

const enc = new TextEncoder();

test('frames survive any split of the stream', () => {
  const stream = new Uint8Array([
    ...frame(new Uint8Array([1, 2, 3])),
    ...frame(new Uint8Array([])),
    ...frame(enc.encode('grpc-status:0\r\n'), 0x80),
  ]);
  for (let a = 0; a <= stream.length; a++) {
    for (let b = a; b <= stream.length; b++) {
      const r = new FrameReader();
      const got = [
        ...r.push(stream.slice(0, a)),
        ...r.push(stream.slice(a, b)),
        ...r.push(stream.slice(b)),
      ];
      assert.deepStrictEqual(
        got.map((f) => [f.flag, [...f.payload]]),
        [
          [0, [1, 2, 3]],
          [0, []],
          [0x80, [...enc.encode('grpc-status:0\r\n')]],
        ],
        `split at ${a}, ${b}`,
      );
      assert.strictEqual(r.partial(), false);
    }
  }
  const r = new FrameReader();
  r.push(stream.slice(0, 7));
  assert.strictEqual(r.partial(), true);
  // A header taken whole with its payload still to come is partial too.
  const h = new FrameReader();
  assert.deepStrictEqual(h.push(stream.slice(0, 5)), []);
  assert.strictEqual(h.partial(), true);
});

test('a frame gathered from many small chunks, then frames that share one chunk', () => {
  const big = Uint8Array.from({ length: 5000 }, (_, i) => (i * 7) & 255);
  const stream = new Uint8Array([...frame(big), ...frame(Uint8Array.of(9)), ...frame(Uint8Array.of(8, 7))]);
  const r = new FrameReader();
  const got = [];
  const cut = 5 + big.length + 3; // inside the second frame's header
  for (let at = 0; at < cut; at += 13) got.push(...r.push(stream.slice(at, Math.min(cut, at + 13))));
  got.push(...r.push(stream.slice(cut)));
  assert.deepStrictEqual(
    got.map((f) => [...f.payload]),
    [[...big], [9], [8, 7]],
  );
  assert.strictEqual(r.partial(), false);
});

test('trailers', () => {
  const cases = [
    ['grpc-status:0\r\ngrpc-message:\r\n', { code: 0, message: '' }],
    ['grpc-status: 12\r\ngrpc-message: unknown method Nope for service Service\r\n', { code: 12, message: 'unknown method Nope for service Service' }],
    ['Grpc-Message:caf%C3%A9 100%25\r\nGRPC-STATUS:2', { code: 2, message: 'café 100%' }],
    ['grpc-message:%ZZ\r\ngrpc-status:13\r\n', { code: 13, message: '%ZZ' }],
  ];
  for (const [text, want] of cases) assert.deepStrictEqual(parseTrailers(enc.encode(text)), want, text);
});
