// The Protocol Buffers wire format for the few messages the page exchanges,
// driven by small field tables. Numbers are JavaScript numbers: ids and byte
// counts stay far below 2^53.

const VARINT = 0;
const I64 = 1;
const LEN = 2;
const I32 = 5;

const utf8In = new TextEncoder();
const utf8Out = new TextDecoder('utf-8');

class Writer {
  constructor() {
    this.parts = [];
    this.length = 0;
  }
  byte(b) {
    this.parts.push(Uint8Array.of(b));
    this.length += 1;
  }
  bytes(u8) {
    this.parts.push(u8);
    this.length += u8.length;
  }
  varint(n) {
    let v = Math.trunc(n);
    if (v < 0) throw new RangeError('negative varint');
    const out = [];
    while (v >= 128) {
      out.push((v % 128) | 128);
      v = Math.floor(v / 128);
    }
    out.push(v);
    this.bytes(Uint8Array.from(out));
  }
  tag(field, type) {
    this.varint(field * 8 + type);
  }
  finish() {
    const out = new Uint8Array(this.length);
    let at = 0;
    for (const p of this.parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }
}

class Reader {
  constructor(u8) {
    this.buf = u8;
    this.pos = 0;
  }
  done() {
    return this.pos >= this.buf.length;
  }
  // A signed 64-bit number (int64): negative values fill ten bytes, beyond
  // what the float sum of varint() keeps exact.
  int64() {
    let v = 0n;
    let shift = 0n;
    for (let i = 0; i < 10; i++) {
      if (this.pos >= this.buf.length) throw new RangeError('truncated varint');
      const b = this.buf[this.pos++];
      v |= BigInt(b & 0x7f) << shift;
      if (b < 0x80) return Number(BigInt.asIntN(64, v));
      shift += 7n;
    }
    throw new RangeError('varint too long');
  }
  varint() {
    let result = 0;
    let mult = 1;
    for (let i = 0; i < 10; i++) {
      if (this.pos >= this.buf.length) throw new RangeError('truncated varint');
      const b = this.buf[this.pos++];
      result += (b & 0x7f) * mult;
      if (b < 0x80) return result;
      mult *= 128;
    }
    throw new RangeError('varint too long');
  }
  take(n) {
    if (this.pos + n > this.buf.length) throw new RangeError('truncated field');
    const out = this.buf.subarray(this.pos, this.pos + n);
    this.pos += n;
    return out;
  }
  skip(type) {
    if (type === VARINT) this.varint();
    else if (type === I64) this.take(8);
    else if (type === LEN) this.take(this.varint());
    else if (type === I32) this.take(4);
    else throw new RangeError(`wire type ${type}`);
  }
}

// A field table maps a field number to [name, kind, repeated, nested table].
// Kinds: 'uint', 'int' (int64, read only), 'bool', 'string', 'double',
// 'message'.
function zero(kind) {
  if (kind === 'bool') return false;
  if (kind === 'string') return '';
  if (kind === 'message') return null;
  return 0;
}

function writeValue(w, field, kind, value, table) {
  if (kind === 'uint') {
    w.tag(field, VARINT);
    w.varint(value);
  } else if (kind === 'bool') {
    w.tag(field, VARINT);
    w.varint(value ? 1 : 0);
  } else if (kind === 'double') {
    const b = new Uint8Array(8);
    new DataView(b.buffer).setFloat64(0, value, true);
    w.tag(field, I64);
    w.bytes(b);
  } else if (kind === 'string') {
    const b = utf8In.encode(value);
    w.tag(field, LEN);
    w.varint(b.length);
    w.bytes(b);
  } else if (kind === 'message') {
    const b = encode(table, value);
    w.tag(field, LEN);
    w.varint(b.length);
    w.bytes(b);
  }
}

// Zero values are not written, as proto3 does; repeated numbers are packed.
export function encode(table, obj) {
  const w = new Writer();
  const fields = Object.keys(table).map(Number).sort((a, b) => a - b);
  for (const field of fields) {
    const [name, kind, repeated, nested] = table[field];
    const value = obj[name];
    if (value === undefined || value === null) continue;
    if (repeated) {
      if (value.length === 0) continue;
      if (kind === 'uint' || kind === 'bool') {
        const inner = new Writer();
        for (const v of value) inner.varint(kind === 'bool' ? (v ? 1 : 0) : v);
        const b = inner.finish();
        w.tag(field, LEN);
        w.varint(b.length);
        w.bytes(b);
      } else {
        for (const v of value) writeValue(w, field, kind, v, nested);
      }
    } else if (kind === 'message' || value !== zero(kind)) {
      writeValue(w, field, kind, value, nested);
    }
  }
  return w.finish();
}

function readValue(r, type, kind, nested) {
  if (kind === 'uint') return r.varint();
  if (kind === 'int') return r.int64();
  if (kind === 'bool') return r.varint() !== 0;
  if (kind === 'double') {
    const b = r.take(8);
    return new DataView(b.buffer, b.byteOffset, 8).getFloat64(0, true);
  }
  const b = r.take(r.varint());
  if (kind === 'string') return utf8Out.decode(b);
  return decode(nested, b);
}

// Every field of the table is present in the result, at its zero value when
// it was not on the wire; unknown fields are skipped.
export function decode(table, u8) {
  const obj = {};
  for (const [name, kind, repeated] of Object.values(table)) obj[name] = repeated ? [] : zero(kind);
  const r = new Reader(u8);
  while (!r.done()) {
    const tag = r.varint();
    const field = Math.floor(tag / 8);
    const type = tag % 8;
    const entry = table[field];
    if (!entry) {
      r.skip(type);
      continue;
    }
    const [name, kind, repeated, nested] = entry;
    const expected = kind === 'uint' || kind === 'int' || kind === 'bool' ? VARINT : kind === 'double' ? I64 : LEN;
    if (repeated && type === LEN && expected === VARINT) {
      // Packed numbers.
      const inner = new Reader(r.take(r.varint()));
      while (!inner.done()) obj[name].push(kind === 'bool' ? inner.varint() !== 0 : inner.varint());
      continue;
    }
    if (type !== expected) {
      r.skip(type);
      continue;
    }
    const v = readValue(r, type, kind, nested);
    if (repeated) obj[name].push(v);
    else obj[name] = v;
  }
  return obj;
}

// The messages of the service's contract that the page uses.
const CompressOptions = {
  1: ['outputDir', 'string'],
  2: ['format', 'string'],
  3: ['targetSize', 'uint'],
  4: ['targetWidth', 'uint'],
  5: ['targetHeight', 'uint'],
};
const TaskImageInfo = {
  1: ['id', 'uint'],
  2: ['path', 'string'],
  3: ['originalSize', 'uint'],
  4: ['compressedSize', 'uint'],
};

export const Msg = {
  Empty: {},
  IncludeRequest: { 1: ['paths', 'string', true] },
  IncludeProgressResponse: {
    1: ['included', 'uint'],
    2: ['sampleName', 'string'],
    3: ['done', 'bool'],
    4: ['images', 'message', true, TaskImageInfo],
  },
  CompressRequest: { 1: ['ids', 'uint', true], 2: ['options', 'message', false, CompressOptions] },
  IdsRequest: { 1: ['ids', 'uint', true] },
  SuccessResponse: { 1: ['success', 'bool'] },
  CompressProgressResponse: {
    1: ['id', 'uint'],
    2: ['status', 'uint'], // EventStatus
    3: ['compressedSize', 'uint'],
    4: ['error', 'string'],
  },
  Tick: { 1: ['timestamp', 'uint'] },

  // The service's own listing (zem.library).
  ListRequest: { 1: ['afterId', 'uint'], 2: ['batchSize', 'uint'] },
  ListResponse: {
    1: [
      'images',
      'message',
      true,
      {
        1: ['id', 'uint'],
        2: ['path', 'string'],
        3: ['originalSize', 'uint'],
        4: ['compressedSize', 'uint'],
        5: ['compressed', 'bool'],
        6: ['state', 'uint'], // RecordState
        7: ['backedUp', 'bool'],
        8: ['resultPath', 'string'],
        9: ['look', 'double'],
      },
    ],
  },
  CompressToLookRequest: {
    1: ['ids', 'uint', true],
    2: ['options', 'message', false, CompressOptions],
    3: ['look', 'message', false, { 1: ['named', 'uint'], 2: ['distance', 'double'] }], // named: LookNamed
  },
  CompressToLookResponse: { 1: ['distance', 'double'], 2: ['error', 'string'] },
  CheckPathsRequest: { 1: ['paths', 'string', true] },
  RestoreRequest: { 1: ['ids', 'uint', true] },
  RestoreResponse: {
    1: ['outcomes', 'message', true, { 1: ['id', 'uint'], 2: ['kind', 'uint'], 3: ['error', 'string'] }], // kind: RestoreKind
  },
  DescribeRequest: { 1: ['ids', 'uint', true] },
  DescribeResponse: {
    1: [
      'details',
      'message',
      true,
      {
        1: ['id', 'uint'],
        2: ['found', 'bool'],
        3: ['width', 'uint'],
        4: ['height', 'uint'],
        5: ['orientation', 'uint'],
        6: ['resultWidth', 'uint'],
        7: ['resultHeight', 'uint'],
        8: ['error', 'string'],
      },
    ],
  },
  CheckPathsResponse: {
    1: ['checks', 'message', true, { 1: ['path', 'string'], 2: ['kind', 'uint'], 3: ['error', 'string'] }], // kind: PathKind
  },
  StopRequest: { 1: ['ids', 'uint', true] },
  StopResponse: { 1: ['stoppedIds', 'uint', true] },
  MakeFoldersRequest: { 1: ['paths', 'string', true] },
  MakeFoldersResponse: { 1: ['folders', 'message', true, { 1: ['path', 'string'], 2: ['error', 'string'] }] },
  ListFoldersRequest: { 1: ['path', 'string'] },
  ListFoldersResponse: {
    1: ['path', 'string'],
    2: ['parent', 'string'],
    3: ['home', 'string'],
    4: [
      'folders',
      'message',
      true,
      {
        1: ['name', 'string'],
        2: ['path', 'string'],
        3: ['imageCount', 'int'],
        4: ['hasSubfolders', 'bool'],
        5: ['partial', 'bool'],
      },
    ],
    5: ['imageCount', 'int'],
    6: ['error', 'string'],
  },
};

// The enums those messages carry, by their names in the .proto files: the
// page compares with these, never with bare numbers.
// CompressProgressResponse.Status (rpc.proto)
export const EventStatus = { START: 0, SUCCESS: 1, FAILED: 2 };
// zem.library.ImageRecord.State
export const RecordState = { IDLE: 0, QUEUED: 1, IN_WORK: 2 };
// zem.library.PathCheck.Kind
export const PathKind = { MISSING: 0, FOLDER: 1, IMAGE_FILE: 2, OTHER_FILE: 3, LINK: 4, UNREADABLE: 5 };
// zem.library.Look.Named
export const LookNamed = { STANDARD: 0, HIGH: 1, BALANCED: 2, SMALL: 3 };
// zem.library.RestoreOutcome.Kind
export const RestoreKind = {
  NOT_FOUND: 0,
  RESTORED: 1,
  NOT_COMPRESSED: 2,
  FILE_CHANGED: 3,
  BACKUP_GONE: 4,
  BACKUP_DAMAGED: 5,
  FAILED: 6,
};
