// The page's protobuf codec against known wire bytes: packed and unpacked
// repeated numbers, multi-byte varints, UTF-8 text, nested messages, zero
// values left out, unknown fields skipped, truncation refused.
import test from 'node:test';
import assert from 'node:assert';
import { Msg, decode, encode } from '../../../src/web/page/app/proto.js';

const hex = (u8) => Buffer.from(u8).toString('hex');
const bytes = (h) => new Uint8Array(Buffer.from(h.replace(/ /g, ''), 'hex'));

test('encodes to the bytes any protobuf library writes', () => {
  const cases = [
    [Msg.IdsRequest, { ids: [1, 300] }, '0a 03 01 ac02'],
    [Msg.IdsRequest, { ids: [] }, ''],
    [Msg.IdsRequest, { ids: [2 ** 40] }, '0a 06 8080808080 20'],
    [Msg.IncludeRequest, { paths: ['/a', 'é'] }, '0a 02 2f61 0a 02 c3a9'],
    [
      Msg.CompressRequest,
      { ids: [7], options: { outputDir: '/o', format: 'webp_lossy', targetSize: 0, targetWidth: 0, targetHeight: 0 } },
      '0a 01 07 12 10 0a 02 2f6f 12 0a 776562705f6c6f737379',
    ],
    // Options are sent even when all empty: the service reads them as all-zero.
    [Msg.CompressRequest, { ids: [1], options: { targetSize: 1024, targetWidth: 10, targetHeight: 20 } }, '0a 01 01 12 07 18 8008 20 0a 28 14'],
    [Msg.ListRequest, { afterId: 0, batchSize: 0 }, ''],
    [Msg.ListRequest, { afterId: 150 }, '08 9601'],
    [Msg.StopRequest, { ids: [] }, ''],
    [Msg.MakeFoldersRequest, { paths: ['/o', '/o/a'] }, '0a 02 2f6f 0a 04 2f6f2f61'],
    [Msg.ListFoldersRequest, { path: '' }, ''],
    // A look's distance is a double: fixed 64 bits, little-endian.
    [Msg.CompressToLookRequest, { ids: [2], options: {}, look: { named: 0, distance: 0.92 } }, '0a 01 02 12 00 1a 09 11 713d0ad7a370ed3f'],
    [Msg.CompressToLookRequest, { ids: [], options: {}, look: { named: 2, distance: 0 } }, '12 00 1a 02 08 02'],
  ];
  for (const [table, obj, want] of cases) assert.strictEqual(hex(encode(table, obj)), want.replace(/ /g, ''), JSON.stringify(obj));
});

test('decodes what the service sends', () => {
  // A final Include message: included 1, done, one image.
  const final = decode(
    Msg.IncludeProgressResponse,
    bytes('08 01 12 05 612e6a7067 18 01 22 0b 08 05 12 04 2f612e6a 18 e807'),
  );
  assert.deepStrictEqual(final, {
    included: 1,
    sampleName: 'a.jpg',
    done: true,
    images: [{ id: 5, path: '/a.j', originalSize: 1000, compressedSize: 0 }],
  });
  // A START event carries only the id.
  assert.deepStrictEqual(decode(Msg.CompressProgressResponse, bytes('08 2a')), { id: 42, status: 0, compressedSize: 0, error: '' });
  assert.deepStrictEqual(decode(Msg.CompressProgressResponse, bytes('08 2a 10 02 22 03 426164')), {
    id: 42,
    status: 2,
    compressedSize: 0,
    error: 'Bad',
  });
  // Repeated numbers unpacked, one tag each, read like packed ones.
  assert.deepStrictEqual(decode(Msg.IdsRequest, bytes('08 01 08 ac02')), { ids: [1, 300] });
  // Unknown fields of every wire type are skipped.
  assert.deepStrictEqual(decode(Msg.SuccessResponse, bytes('10 05 19 0102030405060708 22 02 abcd 2d 01020304 08 01')), {
    success: true,
  });
  const listing = decode(
    Msg.ListResponse,
    bytes('0a 19 08 03 12 02 2f78 18 64 20 32 28 01 30 02 38 01 49 713d0ad7a370ed3f 0a 0a 08 04 12 02 2f79 42 02 2f7a'),
  );
  assert.deepStrictEqual(listing.images, [
    { id: 3, path: '/x', originalSize: 100, compressedSize: 50, compressed: true, state: 2, backedUp: true, resultPath: '', look: 0.92 },
    { id: 4, path: '/y', originalSize: 0, compressedSize: 0, compressed: false, state: 0, backedUp: false, resultPath: '/z', look: 0 },
  ]);
  // A folder that cannot be read counts -1 pictures: an int64 in ten bytes.
  const folders = decode(
    Msg.ListFoldersResponse,
    bytes('0a 02 2f61 12 01 2f 1a 02 2f61 22 14 0a 01 62 12 04 2f612f62 18 ffffffffffffffffff01 28 07 32 01 45'),
  );
  assert.deepStrictEqual(folders, {
    path: '/a',
    parent: '/',
    home: '/a',
    folders: [{ name: 'b', path: '/a/b', imageCount: -1, hasSubfolders: false, partial: false }],
    imageCount: 7,
    error: 'E',
  });
  assert.deepStrictEqual(decode(Msg.StopResponse, bytes('0a 02 05 06')), { stoppedIds: [5, 6] });
  assert.deepStrictEqual(decode(Msg.MakeFoldersResponse, bytes('0a 03 0a 01 61 0a 06 0a 01 62 12 01 78')).folders, [
    { path: 'a', error: '' },
    { path: 'b', error: 'x' },
  ]);
  // Describe: a 2560 x 1600 JPEG turned by orientation 6, its result 931 x
  // 582; then an id the service does not hold.
  const details = decode(Msg.DescribeResponse, bytes('0a 12 08 03 10 01 18 8014 20 c00c 28 06 30 a307 38 c604 0a 02 08 09'));
  assert.deepStrictEqual(details.details, [
    { id: 3, found: true, width: 2560, height: 1600, orientation: 6, resultWidth: 931, resultHeight: 582, error: '' },
    { id: 9, found: false, width: 0, height: 0, orientation: 0, resultWidth: 0, resultHeight: 0, error: '' },
  ]);
});

test('round trips and refuses truncated input', () => {
  const obj = { ids: [0, 1, 127, 128, 16383, 16384, 2 ** 53 - 1] };
  assert.deepStrictEqual(decode(Msg.IdsRequest, encode(Msg.IdsRequest, obj)), obj);
  const full = encode(Msg.IncludeRequest, { paths: ['/some/path'] });
  for (let cut = 1; cut < full.length; cut++) {
    assert.throws(() => decode(Msg.IncludeRequest, full.subarray(0, cut)), RangeError, `cut at ${cut}`);
  }
});
