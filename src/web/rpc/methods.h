// The bridge's method entries for a server class: decode the request, run
// the operation, send its answer. Unary operations take the call's context
// and the request and return a response or an error; streaming operations
// take the request and a stream to send on.
#pragma once

#include <memory>
#include <string>

#include "app/error.h"
#include "grpcweb/codec.h"
#include "web/grpcweb/bridge.h"
#include "web/rpc/stream.h"

namespace zem::rpc {

template <class Req>
Error DecodeRequest(const std::string& bytes, Req* req) {
  // The parser refuses text fields that are not UTF-8, so handlers only see valid text.
  if (!req->ParseFromString(bytes)) {
    return grpcweb::StatusError(grpcweb::kInternal,
                                "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data");
  }
  return {};
}

template <class Server, class Req, class Resp>
grpcweb::MethodDesc UnaryMethod(std::string name, std::shared_ptr<Server> impl,
                                Result<Resp> (Server::*op)(web::CallContext&, const Req&)) {
  return {std::move(name), false,
          [impl, op](const std::string& bytes, const std::shared_ptr<grpcweb::MessageSink>& sink) -> Error {
            Req req;
            if (Error e = DecodeRequest(bytes, &req)) return e;
            Result<Resp> r = ((*impl).*op)(sink->Context(), req);
            if (r.err) return r.err;
            return sink->Send(r.value);
          }};
}

template <class Server, class Req, class Msg>
grpcweb::MethodDesc StreamingMethod(std::string name, std::shared_ptr<Server> impl,
                                    Error (Server::*op)(const Req&, const StreamPtr<Msg>&)) {
  return {std::move(name), true,
          [impl, op](const std::string& bytes, const std::shared_ptr<grpcweb::MessageSink>& sink) -> Error {
            Req req;
            if (Error e = DecodeRequest(bytes, &req)) return e;
            auto stream = std::make_shared<ServerStream<Msg>>(sink);
            return ((*impl).*op)(req, stream);
          }};
}

}  // namespace zem::rpc
