// The gRPC-Web bridge: takes a POST whose body is a length-prefixed request
// message (binary, or base64 text), runs the method, and answers in the same
// form with the response messages as HTTP chunks, one per message, and a
// trailers frame carrying grpc-status and grpc-message.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/error.h"
#include "web/call_context.h"
#include "web/http.h"

namespace zem::grpcweb {

// The send side of one call. Shared, because a send may come from another
// thread (a compression worker) after the call has ended: such a send fails
// without touching the connection.
class MessageSink {
 public:
  MessageSink(web::ResponseWriter& w, bool text, std::shared_ptr<web::CallContext> ctx)
      : w_(&w), text_(text), ctx_(std::move(ctx)) {}

  // Sends one message whole and returns once it is handed to the connection.
  // Sends are serialised. Fails when the message does not encode (a text
  // field that is not UTF-8) or the call is over.
  Error Send(const google::protobuf::Message& msg);
  // Sends the answer's headers if nothing has been sent yet: a client that
  // waits for them knows the call has reached its handler.
  void Open();
  // Sends a whole data frame the caller has encoded itself: its payload must
  // be a message of the method's type with valid UTF-8 text. For messages
  // too large to be built as objects first.
  Error SendFrame(const std::string& frame);
  // Sends one data frame of `payloadSize` bytes whose payload `fill` writes
  // a piece at a time (it appends to its argument, and returns false once it
  // has written everything); each piece goes out before the next is written.
  // For messages too large to be held whole; the caller vouches for the
  // payload as for SendFrame.
  Error SendFramePieces(size_t payloadSize, const std::function<bool(std::string*)>& fill);
  web::CallContext& Context() { return *ctx_; }

  // Ends the call with a status; later sends fail.
  void Finish(int code, const std::string& message);

 private:
  bool WriteFrame(std::string_view bytes);  // mu_ held
  std::mutex mu_;
  web::ResponseWriter* w_;  // null once the call has ended
  bool text_;
  bool broken_ = false;
  std::shared_ptr<web::CallContext> ctx_;
};

struct MethodDesc {
  std::string name;
  bool server_streaming = false;
  // Decodes `request`, runs the method and sends its answers on the sink.
  // The returned error ends the call with its status (2 when it carries none).
  std::function<Error(const std::string& request, const std::shared_ptr<MessageSink>& sink)> invoke;
};

struct ServiceDesc {
  std::string name;
  std::vector<MethodDesc> methods;
};

// "proto: field \"X.y\" contains invalid UTF-8" for the first string field
// (nested messages included) that is not valid UTF-8, else no error.
Error CheckUtf8(const google::protobuf::Message& msg);

class Bridge {
 public:
  explicit Bridge(std::vector<ServiceDesc> services) : services_(std::move(services)) {}
  // True for a request the bridge serves: a POST whose Content-Type begins
  // with "application/grpc-web".
  static bool IsGrpcWeb(const web::Request& req);
  void Serve(web::Request& req, web::ResponseWriter& w) const;

 private:
  const MethodDesc* Find(const std::string& path, std::string* unknown_text) const;
  std::vector<ServiceDesc> services_;
};

// Errors the bridge raises on its own, with their status.
Error StatusError(int code, std::string text);

}  // namespace zem::grpcweb
