// The page's message tables and enums (src/web/page/app/proto.js) are
// written by hand from rpc.proto and library.proto. Each is checked here
// against the descriptors protobufjs reads from the .proto files, both ways,
// so that a field or an enum value added, removed, renumbered, renamed or
// retyped on either side fails.
import test from 'node:test';
import assert from 'node:assert';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

const require = createRequire(import.meta.url);
const protobuf = require('protobufjs');
const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '../..');
const page = await import(pathToFileURL(path.join(root, 'src/web/page/app/proto.js')).href);
const { Msg } = page;

// protobufjs names fields in camelCase, as the page does.
const descriptors = new protobuf.Root().loadSync(
  [path.join(root, 'proto/rpc.proto'), path.join(root, 'proto/library.proto')],
  { keepCase: false },
);

// The page's name of a message is the contract's, or the listing's
// (zem.library); its empty request is "Empty".
function typeOf(key) {
  const name = key === 'Empty' ? 'EmptyRequest' : key;
  return descriptors.lookup(name) ?? descriptors.lookup(`zem.library.${name}`);
}

// The page's kinds: 'int' decodes a signed 64-bit varint (a value that may be
// negative); 'uint' any varint the service sends non-negative, sizes in int64
// fields among them.
const kinds = {
  string: ['string'],
  bool: ['bool'],
  double: ['double'],
  int: ['int64', 'int32', 'sint64', 'sint32'],
  uint: ['uint64', 'uint32', 'int64', 'int32'],
};

// Differences between a page table and a message type, as texts.
function compare(where, table, type) {
  const out = [];
  for (const [number, [name, kind, repeated = false, nested]] of Object.entries(table)) {
    const f = type.fieldsById[number];
    if (!f) {
      out.push(`${where}: field ${number} (${name}) is not in ${type.fullName}`);
      continue;
    }
    f.resolve();
    if (f.name !== name) out.push(`${where}.${number}: named ${name}, ${f.name} in the .proto`);
    if (f.repeated !== repeated) out.push(`${where}.${name}: repeated ${repeated}, ${f.repeated} in the .proto`);
    if (kind === 'message') {
      if (!(f.resolvedType instanceof protobuf.Type)) out.push(`${where}.${name}: a message, ${f.type} in the .proto`);
      else out.push(...compare(`${where}.${name}`, nested, f.resolvedType));
    } else if (f.resolvedType instanceof protobuf.Enum) {
      if (kind !== 'uint') out.push(`${where}.${name}: ${kind}, the enum ${f.type} in the .proto`);
    } else if (!(kinds[kind] ?? []).includes(f.type)) {
      out.push(`${where}.${name}: ${kind}, ${f.type} in the .proto`);
    }
  }
  for (const f of type.fieldsArray) {
    if (!table[f.id]) out.push(`${where}: ${type.fullName} field ${f.id} (${f.name}) is missing from the page`);
  }
  return out;
}

test('every message table of the page is its message of the .proto files', () => {
  const problems = [];
  for (const [key, table] of Object.entries(Msg)) {
    const type = typeOf(key);
    if (!(type instanceof protobuf.Type)) {
      problems.push(`${key}: no such message in rpc.proto or library.proto`);
      continue;
    }
    problems.push(...compare(key, table, type));
  }
  assert.deepStrictEqual(problems, []);
});

test('a table that differs from its message is caught', () => {
  const type = typeOf('TaskImageInfo');
  const good = Msg.IncludeProgressResponse[4][3];
  assert.deepStrictEqual(compare('TaskImageInfo', good, type), []);
  const cases = [
    [{ ...good, 5: ['extra', 'uint'] }, 'field 5 (extra) is not in'],
    [{ ...good, 2: ['name', 'string'] }, 'named name, path'],
    [{ ...good, 2: ['path', 'uint'] }, 'uint, string'],
    [{ ...good, 1: ['id', 'uint', true] }, 'repeated true'],
    [Object.fromEntries(Object.entries(good).filter(([n]) => n !== '4')), 'field 4 (compressedSize) is missing'],
  ];
  for (const [table, want] of cases) {
    const got = compare('TaskImageInfo', table, type);
    assert.ok(got.length === 1 && got[0].includes(want), `${want}: ${JSON.stringify(got)}`);
  }
});

// The page's enums, by the enum of the .proto files each is written from.
const enums = {
  EventStatus: 'CompressProgressResponse.Status',
  RecordState: 'zem.library.ImageRecord.State',
  PathKind: 'zem.library.PathCheck.Kind',
  RestoreKind: 'zem.library.RestoreOutcome.Kind',
  LookNamed: 'zem.library.Look.Named',
};

// Differences between a page enum and an enum type, as texts.
function compareEnum(where, values, type) {
  const out = [];
  for (const [name, value] of Object.entries(values)) {
    if (!(name in type.values)) out.push(`${where}.${name} is not in ${type.fullName}`);
    else if (type.values[name] !== value) out.push(`${where}.${name}: ${value}, ${type.values[name]} in the .proto`);
  }
  for (const name of Object.keys(type.values)) {
    if (!(name in values)) out.push(`${where}: ${type.fullName}.${name} is missing from the page`);
  }
  return out;
}

test('every enum of the page is its enum of the .proto files', () => {
  const problems = [];
  for (const [key, full] of Object.entries(enums)) {
    if (!page[key]) problems.push(`${key}: not exported by proto.js`);
    else problems.push(...compareEnum(key, page[key], descriptors.lookupEnum(full)));
  }
  assert.deepStrictEqual(problems, []);
});

test('an enum that differs from its .proto enum is caught', () => {
  const type = descriptors.lookupEnum(enums.RecordState);
  const good = page.RecordState;
  const cases = [
    [{ ...good, QUEUED: 2, IN_WORK: 1 }, 'QUEUED: 2, 1 in the .proto'],
    [{ ...good, DONE: 3 }, 'DONE is not in'],
    [{ IDLE: 0, QUEUED: 1 }, 'IN_WORK is missing'],
  ];
  for (const [values, want] of cases) {
    const got = compareEnum('RecordState', values, type);
    assert.ok(got.some((t) => t.includes(want)), `${want}: ${JSON.stringify(got)}`);
  }
});
