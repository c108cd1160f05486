// Shared by the wire tests: starting the real service, and calling it with
// the @improbable-eng/grpc-web client (binary form) on protobufjs messages.
'use strict';

const path = require('node:path');
const protobuf = require('protobufjs');
const { grpc } = require('@improbable-eng/grpc-web');
const { NodeHttpTransport } = require('@improbable-eng/grpc-web-node-http-transport');
const support = require('../support/service');

// The contract and the service's own listing (types under zem.library).
const root = protobuf.loadSync([path.join(support.repo, 'proto', 'rpc.proto'), path.join(support.repo, 'proto', 'library.proto')]);
const T = (name) => root.lookupType(name);

function method(name, respType, stream, serviceName = 'Service') {
  return {
    methodName: name,
    service: { serviceName },
    requestStream: false,
    responseStream: stream,
    requestType: { serializeBinary: () => new Uint8Array() },
    responseType: {
      deserializeBinary: (bytes) => {
        const m = T(respType).decode(bytes);
        const o = T(respType).toObject(m, { longs: Number, enums: String, defaults: true, arrays: true });
        o.wireBytes = bytes.length;
        o.toObject = () => o;
        return o;
      },
    },
  };
}

function request(type, fields) {
  const bytes = T(type).encode(T(type).fromObject(fields)).finish();
  return { serializeBinary: () => bytes, toObject: () => fields };
}

// Resolves to {status, message, response}.
function unary(host, name, reqType, respType, fields, serviceName = 'Service') {
  return new Promise((resolve) => {
    grpc.unary(method(name, respType, false, serviceName), {
      request: request(reqType, fields),
      host,
      transport: NodeHttpTransport(),
      onEnd: (res) => resolve({ status: res.status, message: res.statusMessage, response: res.message }),
    });
  });
}

// A server stream: .messages fills as they come, .ended resolves to
// {status, message}, .close() cancels.
function stream(host, name, reqType, respType, fields, serviceName = 'Service') {
  const messages = [];
  let resolveEnd;
  const ended = new Promise((r) => (resolveEnd = r));
  const call = grpc.invoke(method(name, respType, true, serviceName), {
    request: request(reqType, fields),
    host,
    transport: NodeHttpTransport(),
    onMessage: (m) => messages.push(m),
    onEnd: (status, message) => resolveEnd({ status, message }),
  });
  return { messages, ended, close: () => call.close() };
}

module.exports = { ...support, T, method, request, unary, stream };
