// The send side of a server-streaming call, typed by its message.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "app/error.h"
#include "web/call_context.h"
#include "web/grpcweb/bridge.h"

namespace zem::rpc {

template <class T>
class ServerStream {
 public:
  explicit ServerStream(std::shared_ptr<grpcweb::MessageSink> sink) : sink_(std::move(sink)) {}
  // One message per send; returns once it is handed to the connection.
  Error Send(const T& msg) { return sink_->Send(msg); }
  // Sends the answer's headers now, before any message, so that the client
  // learns the call is in place.
  void Open() { sink_->Open(); }
  // One data frame written a piece at a time (see MessageSink).
  Error SendFramePieces(size_t payloadSize, const std::function<bool(std::string*)>& fill) {
    return sink_->SendFramePieces(payloadSize, fill);
  }
  web::CallContext& Context() { return sink_->Context(); }

 private:
  std::shared_ptr<grpcweb::MessageSink> sink_;
};

template <class T>
using StreamPtr = std::shared_ptr<ServerStream<T>>;

}  // namespace zem::rpc
