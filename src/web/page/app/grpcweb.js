// gRPC-Web over fetch, binary form: a request is one length-prefixed frame;
// an answer is data frames followed by a trailers frame with grpc-status.
// Server streams are read as they arrive.

export const UNAVAILABLE = 14;
export const CANCELLED = 1;

export class RpcError extends Error {
  constructor(code, message) {
    super(message);
    this.name = 'RpcError';
    this.code = code;
  }
}

export function frame(payload, flag = 0) {
  const out = new Uint8Array(5 + payload.length);
  out[0] = flag;
  new DataView(out.buffer).setUint32(1, payload.length);
  out.set(payload, 5);
  return out;
}

// Splits a byte stream into frames, across chunk boundaries.
export class FrameReader {
  constructor() {
    this.buf = new Uint8Array(0);
  }
  push(chunk) {
    if (this.buf.length === 0) {
      this.buf = chunk;
    } else {
      const joined = new Uint8Array(this.buf.length + chunk.length);
      joined.set(this.buf);
      joined.set(chunk, this.buf.length);
      this.buf = joined;
    }
    const frames = [];
    let at = 0;
    while (this.buf.length - at >= 5) {
      const len = new DataView(this.buf.buffer, this.buf.byteOffset + at + 1, 4).getUint32(0);
      if (this.buf.length - at - 5 < len) break;
      frames.push({ flag: this.buf[at], payload: this.buf.slice(at + 5, at + 5 + len) });
      at += 5 + len;
    }
    this.buf = this.buf.slice(at);
    return frames;
  }
  partial() {
    return this.buf.length > 0;
  }
}

function percentDecode(s) {
  try {
    return decodeURIComponent(s);
  } catch (_) {
    return s;
  }
}

// "grpc-status:0\r\ngrpc-message:...\r\n" -> {code, message}
export function parseTrailers(payload) {
  const text = new TextDecoder().decode(payload);
  const out = { code: null, message: '' };
  for (const line of text.split('\r\n')) {
    const colon = line.indexOf(':');
    if (colon < 0) continue;
    const key = line.slice(0, colon).trim().toLowerCase();
    const value = line.slice(colon + 1).trim();
    if (key === 'grpc-status') out.code = Number(value);
    if (key === 'grpc-message') out.message = percentDecode(value);
  }
  return out;
}

// Calls `path` with the encoded request. `onOpen` runs once the answer's
// headers are in (the call has reached its handler), `onMessage` with each
// message's bytes. Resolves when the call ends with status 0; rejects with an
// RpcError otherwise (UNAVAILABLE when the service cannot be reached).
export async function call(path, request, { onOpen, onMessage, signal } = {}) {
  let resp;
  try {
    resp = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/grpc-web+proto', 'X-Grpc-Web': '1' },
      body: frame(request),
      cache: 'no-store',
      signal,
    });
  } catch (e) {
    if (signal && signal.aborted) throw new RpcError(CANCELLED, 'cancelled');
    throw new RpcError(UNAVAILABLE, 'the service cannot be reached');
  }
  if (resp.status !== 200) throw new RpcError(UNAVAILABLE, `the service answered HTTP ${resp.status}`);
  const headerStatus = resp.headers.get('grpc-status');
  if (headerStatus !== null && headerStatus !== '0') {
    throw new RpcError(Number(headerStatus), percentDecode(resp.headers.get('grpc-message') || ''));
  }
  if (onOpen) onOpen();
  const reader = resp.body.getReader();
  const frames = new FrameReader();
  let trailers = null;
  for (;;) {
    let chunk;
    try {
      chunk = await reader.read();
    } catch (e) {
      if (signal && signal.aborted) throw new RpcError(CANCELLED, 'cancelled');
      throw new RpcError(UNAVAILABLE, 'the connection to the service broke');
    }
    if (chunk.done) break;
    for (const f of frames.push(chunk.value)) {
      if (f.flag & 0x80) trailers = parseTrailers(f.payload);
      else if (onMessage) onMessage(f.payload);
    }
  }
  if (trailers === null) {
    if (headerStatus === '0') return;
    throw new RpcError(UNAVAILABLE, 'the answer ended without a status');
  }
  if (trailers.code !== 0) throw new RpcError(trailers.code ?? 2, trailers.message);
}

// A unary call: resolves to the one answer message's bytes.
export async function unary(path, request, opts = {}) {
  let answer = null;
  await call(path, request, { ...opts, onMessage: (m) => (answer = m) });
  if (answer === null) throw new RpcError(13, 'no answer message');
  return answer;
}
