#include "client/client.h"

#include <charconv>

#include "app/printf.h"
#include "util/text.h"

namespace zem::client {

using grpcweb::kCancelled;
using grpcweb::kDeadlineExceeded;
using grpcweb::kInternal;
using grpcweb::kPermissionDenied;
using grpcweb::kResourceExhausted;
using grpcweb::kUnauthenticated;
using grpcweb::kUnavailable;
using grpcweb::kUnimplemented;
using grpcweb::kUnknown;

namespace {

// gRPC's reading of an HTTP status that is not 200.
int CodeForHttpStatus(int http) {
  switch (http) {
    case 400:
      return kInternal;
    case 401:
      return kUnauthenticated;
    case 403:
      return kPermissionDenied;
    case 404:
      return kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return kUnavailable;
    default:
      return kUnknown;
  }
}

}  // namespace

// ---- AnswerReader ---------------------------------------------------------

bool StatusFromPairs(const std::vector<std::pair<std::string, std::string>>& pairs, Status* out) {
  bool have = false;
  Status s;
  for (const auto& [k, v] : pairs) {
    std::string key = util::AsciiLower(k);
    if (key == "grpc-status") {
      int code = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), code);
      if (v.empty() || ec != std::errc() || p != v.data() + v.size() || code < 0) return false;
      s.code = code;
      have = true;
    } else if (key == "grpc-message") {
      s.message = grpcweb::PercentDecode(v);
    }
  }
  if (have) *out = std::move(s);
  return have;
}

bool AnswerReader::Feed(std::string_view body) {
  if (bad_) return false;
  if (frames_.Feed(body) == grpcweb::FrameReader::State::TooLarge) {
    bad_ = true;
    status_ = {kResourceExhausted, Format("grpc: received message larger than max (%d vs. %d)",
                                          frames_.oversized_length(), kMaxResponseMessage)};
    return false;
  }
  while (auto f = frames_.Next()) {
    if (trailers_) {
      bad_ = true;
      status_ = {kInternal, "grpc: data after the trailers"};
      return false;
    }
    if (f->is_trailers()) {
      trailers_ = true;
      if (!StatusFromPairs(grpcweb::ParseTrailers(f->payload), &status_)) {
        bad_ = true;
        status_ = {kInternal, "grpc: trailers without a valid grpc-status"};
        return false;
      }
    } else {
      ready_.push_back(std::move(f->payload));
    }
  }
  return true;
}

bool AnswerReader::NextMessage(std::string* payload) {
  if (next_ >= ready_.size()) return false;
  *payload = std::move(ready_[next_++]);
  if (next_ == ready_.size()) {
    ready_.clear();
    next_ = 0;
  }
  return true;
}

Status AnswerReader::Finish(const Status* headers_status) const {
  if (bad_ || trailers_) return status_;
  if (frames_.Partial()) return {kInternal, "grpc: the answer ended inside a message"};
  if (headers_status) return *headers_status;
  return {kInternal, "grpc: the answer ended without a status"};
}

std::string CallRequest(std::string_view host, std::string_view method_path, std::string_view message) {
  std::string frame = grpcweb::EncodeFrame(grpcweb::kDataFlag, message);
  std::string head = Format(
      "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/grpc-web+proto\r\n"
      "Accept: application/grpc-web+proto\r\nX-Grpc-Web: 1\r\nContent-Length: %d\r\n\r\n",
      method_path, host, frame.size());
  return head + frame;
}

bool ParseHttpUrl(std::string_view url, std::string* host, int* port) {
  if (url.substr(0, 7) == "http://") url.remove_prefix(7);
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  size_t colon = url.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || url.find('/') != std::string_view::npos) return false;
  std::string_view h = url.substr(0, colon), p = url.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  int n = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || n < 1 || n > 65535 || h.empty()) return false;
  *host = std::string(h);
  *port = n;
  return true;
}

// ---- ServerStream ---------------------------------------------------------

ServerStream::Next ServerStream::End(Status s) {
  if (!ended_) {
    ended_ = true;
    status_ = std::move(s);
    conn_->Close();
  }
  return Next::End;
}

void ServerStream::Cancel() { End({kCancelled, "cancelled by the client"}); }

ServerStream::Next ServerStream::Read(google::protobuf::Message* msg, Clock::time_point deadline) {
  if (ended_) return Next::End;
  for (;;) {
    std::string payload;
    if (answer_.NextMessage(&payload)) {
      if (!msg->ParseFromString(payload)) return End({kInternal, "grpc: failed to unmarshal the response"});
      return Next::Message;
    }
    if (answer_.HasTrailers()) return End(answer_.status());
    if (http_.phase() == ResponseReader::Phase::Done) {
      Status hs;
      bool have = StatusFromPairs(
          {{"grpc-status", http_.Header("grpc-status")}, {"grpc-message", http_.Header("grpc-message")}}, &hs);
      return End(answer_.Finish(have ? &hs : nullptr));
    }
    if (Next n = receive(deadline); n != Next::Message) return n;
  }
}

ServerStream::Next ServerStream::receive(Clock::time_point deadline) {
  Result<std::string> got = conn_->Receive(deadline, cancel_);
  // A cancelled wait leaves the stream open: the caller decides whether
  // to go on reading it.
  if (got.err.Is(Conn::Timeout()) || got.err.Is(Conn::Cancelled())) return Next::Timeout;
  if (got.err) return End({kUnavailable, got.err.text()});
  std::string body;
  ResponseReader::Phase phase = got.value.empty() ? http_.FeedEof() : http_.Feed(got.value, &body);
  if (phase == ResponseReader::Phase::Bad) {
    return End({kUnavailable, "the connection to the service broke: " + http_.problem()});
  }
  if (phase == ResponseReader::Phase::Head) return Next::Message;
  if (!headChecked_) {
    headChecked_ = true;
    if (http_.status() != 200) {
      return End({CodeForHttpStatus(http_.status()), Format("unexpected HTTP status %d", http_.status())});
    }
    if (http_.Header("content-type").rfind("application/grpc-web", 0) != 0) {
      return End({kUnknown, Format("unexpected content type %q", http_.Header("content-type"))});
    }
  }
  if (!answer_.Feed(body)) return End(answer_.status());
  return Next::Message;
}

bool ServerStream::WaitOpen(Clock::time_point deadline) {
  while (!headChecked_ && !ended_) {
    if (receive(deadline) != Next::Message) break;
  }
  return headChecked_ && !ended_;
}

// ---- Client ---------------------------------------------------------------

std::string Client::HostHeader() const {
  return host_.find(':') != std::string::npos ? Format("[%s]:%d", host_, port_) : Format("%s:%d", host_, port_);
}

Error Client::RoundTrip(const std::string& request, Clock::time_point deadline, ResponseReader* http,
                        std::string* body) {
  for (int attempt = 0;; ++attempt) {
    bool reused = idle_ != nullptr;
    if (!idle_) {
      ++opened_;
      idle_ = std::make_unique<Conn>();
      if (Error e = idle_->Connect(host_, port_, deadline, cancel_)) {
        idle_.reset();
        return e;
      }
    }
    // A kept-alive connection that the server has closed meanwhile fails
    // before any answer comes back; the request is then made once more on a
    // new connection.
    bool retry = reused && attempt == 0;
    if (Error e = idle_->SendAll(request, deadline, cancel_)) {
      idle_.reset();
      if (retry && !e.Is(Conn::Timeout()) && !e.Is(Conn::Cancelled())) continue;
      return e;
    }
    *http = ResponseReader();
    body->clear();
    bool got_any = false;
    for (;;) {
      Result<std::string> got = idle_->Receive(deadline, cancel_);
      if (got.err) {
        idle_.reset();
        if (retry && !got_any && !got.err.Is(Conn::Timeout()) && !got.err.Is(Conn::Cancelled())) break;
        return got.err;
      }
      if (got.value.empty()) {
        if (retry && !got_any) {
          idle_.reset();
          break;
        }
        if (http->FeedEof() != ResponseReader::Phase::Done) {
          idle_.reset();
          return Error::New("the service closed the connection: " + http->problem());
        }
      } else {
        got_any = true;
        http->Feed(got.value, body);
      }
      if (http->phase() == ResponseReader::Phase::Bad) {
        idle_.reset();
        return Error::New("malformed answer from the service: " + http->problem());
      }
      if (http->phase() == ResponseReader::Phase::Done) {
        if (!http->KeepAlive() || !http->Leftover().empty()) idle_.reset();
        return {};
      }
    }
  }
}

Status Client::Unary(std::string_view method_path, const google::protobuf::Message& request,
                     google::protobuf::Message* response, std::chrono::milliseconds timeout) {
  std::string payload;
  if (!request.SerializeToString(&payload)) return {kInternal, "grpc: error while marshaling"};
  ResponseReader http;
  std::string body;
  if (Error e = RoundTrip(CallRequest(HostHeader(), method_path, payload), Clock::now() + timeout, &http, &body)) {
    if (e.Is(Conn::Timeout())) return {kDeadlineExceeded, "context deadline exceeded"};
    if (e.Is(Conn::Cancelled())) return {kCancelled, "cancelled"};
    return {kUnavailable, e.text()};
  }
  if (http.status() != 200) {
    return {CodeForHttpStatus(http.status()), Format("unexpected HTTP status %d", http.status())};
  }
  if (http.Header("content-type").rfind("application/grpc-web", 0) != 0) {
    return {kUnknown, Format("unexpected content type %q", http.Header("content-type"))};
  }
  AnswerReader answer;
  answer.Feed(body);
  std::string message;
  bool have_message = answer.NextMessage(&message);
  Status hs;
  bool have_hs = StatusFromPairs(
      {{"grpc-status", http.Header("grpc-status")}, {"grpc-message", http.Header("grpc-message")}}, &hs);
  Status st = answer.Finish(have_hs ? &hs : nullptr);
  if (!st.ok()) return st;
  if (!have_message) return {kInternal, "grpc: the answer holds no message"};
  if (!response->ParseFromString(message)) return {kInternal, "grpc: failed to unmarshal the response"};
  return st;
}

Result<HttpAnswer> Client::Get(std::string_view path, std::chrono::milliseconds timeout,
                               std::string_view extra_headers) {
  std::string request = Format("GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n", path, HostHeader(), extra_headers);
  ResponseReader http;
  std::string body;
  if (Error e = RoundTrip(request, Clock::now() + timeout, &http, &body)) return e;
  HttpAnswer a;
  a.status = http.status();
  a.content_type = http.Header("content-type");
  a.body = std::move(body);
  return a;
}

std::unique_ptr<ServerStream> Client::Stream(std::string_view method_path, const google::protobuf::Message& request,
                                             std::chrono::milliseconds send_timeout, Status* status) {
  std::string payload;
  if (!request.SerializeToString(&payload)) {
    *status = {kInternal, "grpc: error while marshaling"};
    return nullptr;
  }
  ++opened_;
  auto conn = std::make_unique<Conn>();
  auto deadline = Clock::now() + send_timeout;
  Error e = conn->Connect(host_, port_, deadline, cancel_);
  if (!e) e = conn->SendAll(CallRequest(HostHeader(), method_path, payload), deadline, cancel_);
  if (e) {
    if (e.Is(Conn::Timeout()))
      *status = {kDeadlineExceeded, "context deadline exceeded"};
    else if (e.Is(Conn::Cancelled()))
      *status = {kCancelled, "cancelled"};
    else
      *status = {kUnavailable, e.text()};
    return nullptr;
  }
  *status = {};
  return std::unique_ptr<ServerStream>(new ServerStream(std::move(conn), cancel_));
}

}  // namespace zem::client
