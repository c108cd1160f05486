// The service's calls in the page's terms: the contract's methods on
// "/Service/..." and the listing on "/zem.library.Library/...".
import { call, unary } from './grpcweb.js';
import { Msg, decode, encode } from './proto.js';

const SERVICE = '/Service/';
const LIBRARY = '/zem.library.Library/';

// Walks `paths`; onProgress({included, sampleName}) while it walks. Resolves
// to the final message: {included, images: [{id, path, originalSize, ...}]}.
export async function include(paths, onProgress) {
  let final = null;
  await call(SERVICE + 'Include', encode(Msg.IncludeRequest, { paths }), {
    onMessage: (bytes) => {
      const m = decode(Msg.IncludeProgressResponse, bytes);
      if (m.done) final = m;
      else if (onProgress) onProgress(m);
    },
  });
  return final || { included: 0, sampleName: '', done: true, images: [] };
}

async function idsCommand(method, ids) {
  const bytes = await unary(SERVICE + method, encode(Msg.IdsRequest, { ids }));
  return decode(Msg.SuccessResponse, bytes).success;
}

export async function compress(ids, options) {
  const bytes = await unary(SERVICE + 'Compress', encode(Msg.CompressRequest, { ids, options }));
  return decode(Msg.SuccessResponse, bytes).success;
}

// Queues `ids` as compress does, each to the named look (LookNamed);
// resolves to {distance, error}, the error empty when queued.
export async function compressToLook(ids, options, named) {
  const bytes = await unary(LIBRARY + 'Compress', encode(Msg.CompressToLookRequest, { ids, options, look: { named } }));
  return decode(Msg.CompressToLookResponse, bytes);
}

export const remove = (ids) => idsCommand('Remove', ids);

// Restores `ids`; resolves to what came of each, in order: [{id, kind, error}].
export async function restore(ids) {
  const bytes = await unary(LIBRARY + 'Restore', encode(Msg.RestoreRequest, { ids }));
  return decode(Msg.RestoreResponse, bytes).outcomes;
}

// The compression events: onEvent({id, status, compressedSize, error}).
// `opened` resolves once the service holds the subscription; `ended`
// settles when the stream ends.
export function subscribeProgress(onEvent, signal) {
  let open;
  const opened = new Promise((resolve) => (open = resolve));
  const ended = call(SERVICE + 'CompressProgress', encode(Msg.Empty, {}), {
    signal,
    onOpen: () => open(true),
    onMessage: (bytes) => onEvent(decode(Msg.CompressProgressResponse, bytes)),
  });
  // A stream that ends before it opened never will.
  ended.then(
    () => open(false),
    () => open(false),
  );
  return { opened, ended };
}

// The heartbeat: onTick() about once a second while the service lives.
export function subscribeTick(onTick, signal) {
  return call(SERVICE + 'SubscribeTick', encode(Msg.Empty, {}), { signal, onMessage: () => onTick() });
}

// Every record the service holds, in id order; onBatch(records) per batch.
export async function list(onBatch, afterId = 0) {
  await call(LIBRARY + 'List', encode(Msg.ListRequest, { afterId }), {
    onMessage: (bytes) => onBatch(decode(Msg.ListResponse, bytes).images),
  });
}

// What the tiles show beyond the listing, read from the files: one
// {id, found, width, height, orientation, resultWidth, resultHeight, error}
// per id, in order.
export async function describe(ids) {
  const bytes = await unary(LIBRARY + 'Describe', encode(Msg.DescribeRequest, { ids }));
  return decode(Msg.DescribeResponse, bytes).details;
}

export async function checkPaths(paths) {
  const bytes = await unary(LIBRARY + 'CheckPaths', encode(Msg.CheckPathsRequest, { paths }));
  return decode(Msg.CheckPathsResponse, bytes).checks;
}

// Takes `ids` off the queue where they have not started; resolves to the ids
// taken off.
export async function stop(ids) {
  const bytes = await unary(LIBRARY + 'Stop', encode(Msg.StopRequest, { ids }));
  return decode(Msg.StopResponse, bytes).stoppedIds;
}

// Makes the folders (with their parents); resolves to [{path, error}] in
// order, the error empty where the folder exists now.
export async function makeFolders(paths) {
  const bytes = await unary(LIBRARY + 'MakeFolders', encode(Msg.MakeFoldersRequest, { paths }));
  return decode(Msg.MakeFoldersResponse, bytes).folders;
}

// A folder's subfolders with their picture counts; '' lists the home folder.
export async function listFolders(path) {
  const bytes = await unary(LIBRARY + 'ListFolders', encode(Msg.ListFoldersRequest, { path }));
  return decode(Msg.ListFoldersResponse, bytes);
}
