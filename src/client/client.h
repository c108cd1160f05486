// A small gRPC-Web client in the binary form over HTTP/1.1, for zem-cli and
// the tests: unary calls and plain GETs share one kept-alive connection, and
// each server stream has a connection of its own that is read incrementally,
// one message at a time. Every wait is bounded by a deadline, and a
// caller-supplied check can cut a wait short (an interrupt from the terminal,
// a child process that died).
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/error.h"
#include "client/conn.h"
#include "client/response_reader.h"
#include "grpcweb/codec.h"

namespace zem::client {

// The largest response message the client takes: the final message of an
// inclusion lists every new image, so it can be far larger than a request.
inline constexpr uint32_t kMaxResponseMessage = 256u << 20;

// The outcome of a call: a gRPC status code and its message.
struct Status {
  int code = grpcweb::kOk;
  std::string message;
  bool ok() const { return code == grpcweb::kOk; }
};

// Turns the body of a gRPC-Web answer into messages and a final status.
// Pure: feed it the body bytes as they come.
class AnswerReader {
 public:
  explicit AnswerReader(uint32_t max_message = kMaxResponseMessage) : frames_(max_message) {}
  // Consumes body bytes. False once the body is malformed (see status()).
  bool Feed(std::string_view body);
  // The next whole message payload, if one is ready.
  bool NextMessage(std::string* payload);
  // True once the trailers frame has been read.
  bool HasTrailers() const { return trailers_; }
  // The status from the trailers, or the problem met.
  const Status& status() const { return status_; }
  // The body ended (or the connection did): the status a caller reports.
  // `headers_status` is the status from the HTTP headers of a trailers-only
  // answer, when there was one.
  Status Finish(const Status* headers_status) const;

 private:
  grpcweb::FrameReader frames_;
  std::vector<std::string> ready_;
  size_t next_ = 0;
  bool trailers_ = false;
  bool bad_ = false;
  Status status_;
};

// The grpc-status and grpc-message of a trailers payload or of response
// headers; null `out` fields mean absent. Returns false when grpc-status is
// absent or not a number.
bool StatusFromPairs(const std::vector<std::pair<std::string, std::string>>& pairs, Status* out);

// The request head and body of a binary gRPC-Web call.
std::string CallRequest(std::string_view host, std::string_view method_path, std::string_view message);

// A plain HTTP answer.
struct HttpAnswer {
  int status = 0;
  std::string content_type;
  std::string body;
};

class Client;

// One server stream on its own connection.
class ServerStream {
 public:
  enum class Next { Message, End, Timeout };

  // Waits until the deadline for the next message. Message: `msg` holds it.
  // End: the stream is over and status() says how (also after a transport
  // failure, or a message that did not parse). Timeout: nothing yet, because
  // the deadline passed or the cancel check asked to stop waiting; the stream
  // stays open, so the caller may read on.
  Next Read(google::protobuf::Message* msg, Clock::time_point deadline);
  const Status& status() const { return status_; }
  // Waits until the deadline for the answer's head: a server that sends it
  // only once the call is in place (a progress subscription) has it in
  // place then. False when the stream ended (status() says how) or the
  // deadline passed first.
  bool WaitOpen(Clock::time_point deadline);
  // Closes the connection; the server sees the client go away.
  void Cancel();

 private:
  friend class Client;
  ServerStream(std::unique_ptr<Conn> conn, CancelCheck cancel) : conn_(std::move(conn)), cancel_(std::move(cancel)) {}
  Next End(Status s);
  // One receive from the connection, fed to the readers: Message when it
  // brought bytes (a message may be whole now), else Timeout or End.
  Next receive(Clock::time_point deadline);

  std::unique_ptr<Conn> conn_;
  CancelCheck cancel_;
  ResponseReader http_;
  AnswerReader answer_;
  bool headChecked_ = false;
  bool ended_ = false;
  Status status_;
};

class Client {
 public:
  // `host` is a name or a numeric address; the service listens on 127.0.0.1.
  Client(std::string host, int port) : host_(std::move(host)), port_(port) {}
  // A check called between slices of every wait; true stops the wait with
  // status 1 (Cancelled).
  void SetCancel(CancelCheck cancel) { cancel_ = std::move(cancel); }

  // A unary call on the kept-alive connection, bounded by `timeout`.
  Status Unary(std::string_view method_path, const google::protobuf::Message& request,
               google::protobuf::Message* response, std::chrono::milliseconds timeout);
  // GET of a plain route on the kept-alive connection; `extra_headers` are
  // whole "Name: value\r\n" lines.
  Result<HttpAnswer> Get(std::string_view path, std::chrono::milliseconds timeout, std::string_view extra_headers = {});
  // Opens a server stream: the request has been sent when this returns.
  // On failure the stream is null and `status` says why.
  std::unique_ptr<ServerStream> Stream(std::string_view method_path, const google::protobuf::Message& request,
                                       std::chrono::milliseconds send_timeout, Status* status);

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // Connections opened so far, streams included: kept-alive reuse shows here.
  int connections_opened() const { return opened_; }

 private:
  // Sends `request` on the kept-alive connection (a new one when there is
  // none, or once more on a new one when a reused connection turns out to be
  // closed before any answer) and reads the whole response.
  Error RoundTrip(const std::string& request, Clock::time_point deadline, ResponseReader* http, std::string* body);
  std::string HostHeader() const;
  std::string host_;
  int port_;
  CancelCheck cancel_;
  std::unique_ptr<Conn> idle_;
  int opened_ = 0;
};

// Parses "http://HOST:PORT" (an optional trailing "/"); false when it is not
// of that form.
bool ParseHttpUrl(std::string_view url, std::string* host, int* port);

}  // namespace zem::client
