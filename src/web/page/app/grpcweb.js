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

// Splits a byte stream into frames, across chunk boundaries. The chunks are
// held as they came and each byte is copied once, into its frame: an answer
// of one large frame (an Include of 100,000 images) costs its size, not the
// square of its chunk count.
export class FrameReader {
  constructor() {
    this.chunks = [];
    this.first = 0; // bytes of chunks[0] already taken
    this.pending = 0; // bytes held and not taken
    this.header = null; // {flag, length} of the frame being gathered
  }
  push(chunk) {
    if (chunk.length > 0) {
      this.chunks.push(chunk);
      this.pending += chunk.length;
    }
    const frames = [];
    for (;;) {
      if (this.header === null) {
        if (this.pending < 5) break;
        const h = this.take(5);
        this.header = { flag: h[0], length: new DataView(h.buffer, h.byteOffset, 5).getUint32(1) };
      }
      if (this.pending < this.header.length) break;
      frames.push({ flag: this.header.flag, payload: this.take(this.header.length) });
      this.header = null;
    }
    return frames;
  }
  // The next n held bytes (n <= pending): a view when one chunk holds them,
  // else one copy.
  take(n) {
    const head = this.chunks[0];
    if (n === 0) return new Uint8Array(0);
    if (head.length - this.first >= n) {
      const out = head.subarray(this.first, this.first + n);
      this.first += n;
      this.pending -= n;
      if (this.first === head.length) {
        this.chunks.shift();
        this.first = 0;
      }
      return out;
    }
    const out = new Uint8Array(n);
    let at = 0;
    while (at < n) {
      const c = this.chunks[0];
      const part = Math.min(c.length - this.first, n - at);
      out.set(c.subarray(this.first, this.first + part), at);
      at += part;
      this.first += part;
      if (this.first === c.length) {
        this.chunks.shift();
        this.first = 0;
      }
    }
    this.pending -= n;
    return out;
  }
  partial() {
    return this.pending > 0 || this.header !== null;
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
