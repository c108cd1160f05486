#include "web/grpcweb/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "app/format.h"
#include "util/files.h"
#include "util/text.h"

namespace zem::grpcweb {
namespace {

// A response head larger than this is refused rather than buffered.
constexpr size_t kMaxHeadBytes = 64 << 10;
// The longest single wait between two looks at the cancel check.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);
constexpr size_t kReadChunk = 64 << 10;

bool ContainsToken(std::string_view list, std::string_view token) {
  std::string l = util::AsciiLower(list);
  size_t start = 0;
  while (start <= l.size()) {
    size_t comma = l.find(',', start);
    if (comma == std::string::npos) comma = l.size();
    if (util::TrimBlanks(std::string_view(l).substr(start, comma - start)) == token) return true;
    start = comma + 1;
  }
  return false;
}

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

// ---- ResponseReader -------------------------------------------------------

ResponseReader::Phase ResponseReader::Fail(std::string why) {
  phase_ = Phase::Bad;
  problem_ = std::move(why);
  return phase_;
}

bool ResponseReader::ParseHead(std::string_view head) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // "HTTP/1.x NNN reason"
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') return false;
  if (line[7] < '0' || line[7] > '9') return false;
  minor_version_ = line[7] - '0';
  int code = 0;
  auto [p, ec] = std::from_chars(line.data() + 9, line.data() + 12, code);
  if (ec != std::errc() || p != line.data() + 12 || code < 100) return false;
  if (line.size() > 12 && line[12] != ' ') return false;
  status_ = code;
  headers_.clear();
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view h = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    if (h.empty()) continue;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    headers_.emplace_back(util::AsciiLower(h.substr(0, colon)), std::string(util::TrimBlanks(h.substr(colon + 1))));
  }
  return true;
}

std::string ResponseReader::Header(std::string_view name) const {
  std::string n = util::AsciiLower(name);
  for (const auto& [k, v] : headers_)
    if (k == n) return v;
  return "";
}

bool ResponseReader::KeepAlive() const {
  if (phase_ != Phase::Done || kind_ == BodyKind::UntilClose) return false;
  std::string conn = Header("connection");
  if (ContainsToken(conn, "close")) return false;
  return minor_version_ >= 1 || ContainsToken(conn, "keep-alive");
}

bool ResponseReader::StepChunked(std::string* body) {
  for (;;) {
    switch (chunk_) {
      case ChunkState::Size: {
        size_t eol = buf_.find("\r\n");
        if (eol == std::string::npos) {
          if (buf_.size() > 1024) Fail("chunk size line too long");
          return false;
        }
        std::string_view line = std::string_view(buf_).substr(0, eol);
        line = line.substr(0, line.find(';'));  // chunk extensions are ignored
        line = util::TrimBlanks(line);
        uint64_t n = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), n, 16);
        if (line.empty() || ec != std::errc() || p != line.data() + line.size()) {
          Fail("malformed chunk size");
          return false;
        }
        buf_.erase(0, eol + 2);
        left_ = n;
        chunk_ = n == 0 ? ChunkState::Trailer : ChunkState::Data;
        break;
      }
      case ChunkState::Data: {
        if (buf_.empty()) return false;
        size_t take = static_cast<size_t>(std::min<uint64_t>(left_, buf_.size()));
        body->append(buf_, 0, take);
        buf_.erase(0, take);
        left_ -= take;
        if (left_ == 0) chunk_ = ChunkState::DataEnd;
        break;
      }
      case ChunkState::DataEnd: {
        if (buf_.size() < 2) return false;
        if (buf_.compare(0, 2, "\r\n") != 0) {
          Fail("chunk not followed by CRLF");
          return false;
        }
        buf_.erase(0, 2);
        chunk_ = ChunkState::Size;
        break;
      }
      case ChunkState::Trailer: {
        // Trailer fields, if any, end with an empty line.
        size_t eol = buf_.find("\r\n");
        if (eol == std::string::npos) {
          if (buf_.size() > kMaxHeadBytes) Fail("trailer section too long");
          return false;
        }
        buf_.erase(0, eol + 2);
        if (eol == 0) {
          phase_ = Phase::Done;
          return true;
        }
        break;
      }
    }
  }
}

ResponseReader::Phase ResponseReader::Feed(std::string_view bytes, std::string* body) {
  if (phase_ == Phase::Bad) return phase_;
  buf_.append(bytes);
  for (;;) {
    switch (phase_) {
      case Phase::Head: {
        size_t end = buf_.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (buf_.size() > kMaxHeadBytes) return Fail("response head too large");
          return phase_;
        }
        if (!ParseHead(std::string_view(buf_).substr(0, end))) return Fail("malformed response head");
        buf_.erase(0, end + 4);
        if (status_ < 200) continue;  // an interim answer (100 Continue): the real one follows
        std::string te = Header("transfer-encoding");
        std::string cl = Header("content-length");
        if (status_ == 204 || status_ == 304) {
          kind_ = BodyKind::None;
        } else if (!te.empty()) {
          if (!ContainsToken(te, "chunked")) return Fail("unsupported transfer encoding");
          kind_ = BodyKind::Chunked;
          chunk_ = ChunkState::Size;
        } else if (!cl.empty()) {
          auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), left_);
          if (ec != std::errc() || p != cl.data() + cl.size()) return Fail("malformed Content-Length");
          kind_ = BodyKind::Length;
        } else {
          kind_ = BodyKind::UntilClose;
        }
        phase_ = Phase::Body;
        if (kind_ == BodyKind::None || (kind_ == BodyKind::Length && left_ == 0)) phase_ = Phase::Done;
        continue;
      }
      case Phase::Body: {
        if (kind_ == BodyKind::Length) {
          size_t take = static_cast<size_t>(std::min<uint64_t>(left_, buf_.size()));
          body->append(buf_, 0, take);
          buf_.erase(0, take);
          left_ -= take;
          if (left_ == 0) phase_ = Phase::Done;
        } else if (kind_ == BodyKind::UntilClose) {
          body->append(buf_);
          buf_.clear();
        } else {
          StepChunked(body);
        }
        return phase_;
      }
      case Phase::Done:
      case Phase::Bad:
        return phase_;
    }
  }
}

ResponseReader::Phase ResponseReader::FeedEof() {
  if (phase_ == Phase::Body && kind_ == BodyKind::UntilClose) {
    phase_ = Phase::Done;
    return phase_;
  }
  if (phase_ == Phase::Head || phase_ == Phase::Body) {
    return Fail(phase_ == Phase::Head ? "connection closed before a response" : "connection closed inside the body");
  }
  return phase_;
}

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
      s.message = PercentDecode(v);
    }
  }
  if (have) *out = std::move(s);
  return have;
}

bool AnswerReader::Feed(std::string_view body) {
  if (bad_) return false;
  if (frames_.Feed(body) == FrameReader::State::TooLarge) {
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
      if (!StatusFromPairs(ParseTrailers(f->payload), &status_)) {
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
  std::string frame = EncodeFrame(kDataFlag, message);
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

// ---- Conn -----------------------------------------------------------------

const Error& Conn::Timeout() {
  static const Error e = Error::New("timed out");
  return e;
}
const Error& Conn::Cancelled() {
  static const Error e = Error::New("cancelled");
  return e;
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Error Conn::Wait(short events, Clock::time_point deadline, const CancelCheck& cancel) {
  for (;;) {
    if (cancel && cancel()) return Cancelled();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Timeout();
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min(left, std::chrono::milliseconds(kWaitSlice)).count()));
    if (n < 0 && errno != EINTR) return Error::New("poll: " + util::ErrnoText(errno));
    if (n > 0) return {};
  }
}

Error Conn::Connect(const std::string& host, int port, Clock::time_point deadline, const CancelCheck& cancel) {
  Close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Error::New(Format("dial tcp %s:%d: lookup: %s", host, port, ::gai_strerror(rc)));
  }
  Error last = Error::New(Format("dial tcp %s:%d: no address", host, port));
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd_ = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd_ < 0) {
      last = Error::New(Format("dial tcp %s:%d: socket: %s", host, port, util::ErrnoText(errno)));
      continue;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = ::connect(fd_, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      Error w = Wait(POLLOUT, deadline, cancel);
      if (w) {
        Close();
        ::freeaddrinfo(res);
        return w.Is(Cancelled()) ? w : Error::New(Format("dial tcp %s:%d: connection timed out", host, port));
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc == 0) {
      ::freeaddrinfo(res);
      return {};
    }
    last = Error::New(Format("dial tcp %s:%d: %s", host, port, util::ErrnoText(errno)));
    Close();
  }
  ::freeaddrinfo(res);
  return last;
}

Error Conn::SendAll(std::string_view bytes, Clock::time_point deadline, const CancelCheck& cancel) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Error e = Wait(POLLOUT, deadline, cancel)) return e;
      continue;
    }
    return Error::New("write: " + util::ErrnoText(errno));
  }
  return {};
}

Result<std::string> Conn::Receive(Clock::time_point deadline, const CancelCheck& cancel) {
  for (;;) {
    std::string buf(kReadChunk, '\0');
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::New("read: " + util::ErrnoText(errno));
    if (Error e = Wait(POLLIN, deadline, cancel)) return e;
  }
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
    if (phase == ResponseReader::Phase::Head) continue;
    if (!head_checked_) {
      head_checked_ = true;
      if (http_.status() != 200) {
        return End({CodeForHttpStatus(http_.status()), Format("unexpected HTTP status %d", http_.status())});
      }
      if (http_.Header("content-type").rfind("application/grpc-web", 0) != 0) {
        return End({kUnknown, Format("unexpected content type %q", http_.Header("content-type"))});
      }
    }
    if (!answer_.Feed(body)) return End(answer_.status());
  }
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

}  // namespace zem::grpcweb
