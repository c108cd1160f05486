#include "web/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

// GCC reports a false maybe-uninitialized inside Beast's parser when it is
// inlined with sanitizer instrumentation.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/log.h"
#include "app/printf.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/text.h"
#include "web/request_head.h"

namespace zem::web {
namespace http = boost::beast::http;

namespace {

using Clock = std::chrono::steady_clock;

// A blocking socket as Beast's SyncReadStream whose reads wait with poll(2)
// up to a deadline, rather than with SO_RCVTIMEO: a timeout per read would
// let a head come a byte at a time for ever, where one deadline holds for the
// whole head; and the limit changes from phase to phase (idle, head, body)
// without a system call to set it. A read past its deadline fails with
// timed_out.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  // Reads wait until `deadline`; once bytes come, until their arrival plus
  // `then` (when not zero) instead.
  void Until(Clock::time_point deadline, Clock::duration then = Clock::duration::zero()) {
    until_ = deadline;
    then_ = then;
    each_ = Clock::duration::zero();
  }
  // Each read waits up to `each` anew.
  void Each(Clock::duration each) {
    each_ = each;
    then_ = Clock::duration::zero();
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      return Receive(b.data(), b.size(), ec);
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  size_t Receive(void* data, size_t size, boost::system::error_code& ec) {
    if (each_ != Clock::duration::zero()) until_ = Clock::now() + each_;
    for (;;) {
      const ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
      if (n > 0) {
        if (then_ != Clock::duration::zero()) {
          until_ = Clock::now() + then_;
          then_ = Clock::duration::zero();
        }
        return static_cast<size_t>(n);
      }
      if (n == 0) {
        ec = http::error::end_of_stream;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until_ - Clock::now()).count();
      if (left <= 0) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX))) < 0 && errno != EINTR) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
    }
  }

  int fd_;
  Clock::time_point until_ = Clock::time_point::max();
  Clock::duration then_{0};
  Clock::duration each_{0};
};

// Sends up to kMaxPieces buffers whole; more is refused as a failed send
// rather than copied past the end of the local copy.
constexpr int kMaxPieces = 4;

bool SendAll(int fd, const iovec* iov_in, int count) {
  iovec iov[kMaxPieces];
  if (count < 0 || count > kMaxPieces) return false;
  for (int i = 0; i < count; ++i) iov[i] = iov_in[i];
  int first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<size_t>(count - first);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(n);
    while (first < count && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

bool SendAll(int fd, std::string_view s) {
  iovec v{const_cast<char*>(s.data()), s.size()};
  return SendAll(fd, &v, 1);
}

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Requested Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

class Writer final : public ResponseWriter {
 public:
  Writer(int fd, bool keep_alive, int version) : fd_(fd), keepAlive_(keep_alive), version_(version) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (headerWritten_) return;
    headerWritten_ = true;
    status_ = status;
    bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200);
    if (!bodyless && !headers_.Has("Content-Length")) {
      if (version_ >= 11) {
        chunked_ = true;
        headers_.Set("Transfer-Encoding", "chunked");
      } else {
        keepAlive_ = false;  // the body ends with the connection
      }
    }
    if (!keepAlive_) headers_.Set("Connection", "close");
    if (!headers_.Has("Date")) headers_.Set("Date", util::FormatHttpDate(std::time(nullptr)));
    std::string head = Format("HTTP/1.%d %d %s\r\n", version_ >= 11 ? 1 : 0, status, Reason(status));
    for (const auto& [k, v] : headers_.fields()) head += k + ": " + v + "\r\n";
    head += "\r\n";
    if (!SendAll(fd_, head)) failed_ = true;
  }

  bool Write(std::string_view data) override {
    if (!headerWritten_) WriteHeader(200);
    if (failed_) return false;
    if (data.empty()) return true;
    if (chunked_) {
      char size[24];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      iovec v[3] = {{size, static_cast<size_t>(n)},
                    {const_cast<char*>(data.data()), data.size()},
                    {const_cast<char*>("\r\n"), 2}};
      if (!SendAll(fd_, v, 3)) failed_ = true;
    } else if (!SendAll(fd_, data)) {
      failed_ = true;
    }
    return !failed_;
  }

  bool HeaderWritten() const override { return headerWritten_; }
  int Status() const override { return status_; }
  void CloseAfter() override { keepAlive_ = false; }

  // Ends the answer; false when the connection must close.
  bool Finish() {
    if (!headerWritten_) {
      if (!headers_.Has("Content-Length")) headers_.Set("Content-Length", "0");
      WriteHeader(200);
    }
    if (chunked_ && !failed_ && !SendAll(fd_, "0\r\n\r\n")) failed_ = true;
    return keepAlive_ && !failed_;
  }

 private:
  int fd_;
  bool keepAlive_;
  int version_;
  Headers headers_;
  bool headerWritten_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  int status_ = 200;
};

class Body final : public BodyReader {
 public:
  Body(SocketStream& s, boost::beast::flat_buffer& buf, http::request_parser<http::buffer_body>& p)
      : s_(s), buf_(buf), p_(p) {}

  size_t Read(std::string* out, size_t n, bool* failed) override {
    // Broken once, broken for good: another read would only wait again.
    *failed = broken_;
    if (broken_) return 0;
    while (!p_.is_done()) {
      size_t old = out->size();
      out->resize(old + n);
      p_.get().body().data = out->data() + old;
      p_.get().body().size = n;
      boost::system::error_code ec;
      http::read(s_, buf_, p_, ec);
      if (ec == http::error::need_buffer) ec = {};
      size_t got = n - p_.get().body().size;
      out->resize(old + got);
      if (ec) {
        *failed = true;
        broken_ = true;
        return got;
      }
      if (got > 0) return got;
    }
    return 0;
  }
  bool broken() const { return broken_; }

 private:
  SocketStream& s_;
  boost::beast::flat_buffer& buf_;
  http::request_parser<http::buffer_body>& p_;
  bool broken_ = false;
};

// Watches a connection for the peer going away while a call runs.
class CloseWatch {
 public:
  explicit CloseWatch(int fd) : fd_(fd), ctx_(std::make_shared<CallContext>()) {}
  ~CloseWatch() { Stop(); }

  std::shared_ptr<CallContext> Context() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
      started_ = true;
      // Without a descriptor to wake the watch by there is no watch: the
      // call then ends when a write to the peer fails.
      wake_ = ::eventfd(0, EFD_CLOEXEC);
      if (wake_ >= 0) thread_ = std::thread([this] { Run(); });
    }
    return ctx_;
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      thread_.join();
    }
    if (wake_ >= 0) ::close(std::exchange(wake_, -1));
    // The call is over either way; anyone still holding the context sees it ended.
    ctx_->Cancel();
  }

 private:
  void Run() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLRDHUP, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
        ctx_->Cancel();
        return;
      }
      if (p[1].revents) return;
    }
  }

  int fd_;
  int wake_ = -1;
  bool started_ = false;
  std::mutex mu_;
  std::thread thread_;
  std::shared_ptr<CallContext> ctx_;
};

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return Format("%s:%d", host, port);
  }
  if (ss.ss_family != AF_INET6) return "";
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  port = ntohs(a->sin6_port);
  return Format("[%s]:%d", host, port);
}

void WritePlainError(int fd, int status, const char* text) {
  SendAll(fd, Format("HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%s", status,
                     Reason(status), text));
}

// Beast keeps the head to its limit in bytes; the limits of its lines and
// fields are ours.
bool FieldsWithinLimits(const http::request_header<>& head) {
  size_t fields = 0;
  for (const auto& f : head) {
    if (++fields > kMaxHeaderFields || f.name_string().size() + f.value().size() > kMaxHeaderLineBytes) return false;
  }
  return true;
}

// The connections being served, for the cap. A connection is idle while it
// waits for a head (its first, or its next between kept-alive requests) and
// busy from its head's arrival until its answer is done; only idle ones are
// shut to make room, the longest-idle first.
class Connections {
 public:
  // Shut connections whose threads have yet to close them; their
  // descriptors come out of kReservedDescriptors meanwhile.
  static constexpr size_t kMaxClosing = 64;

  struct Entry {
    explicit Entry(int f) : fd(f) {}
    const int fd;
    bool counted = false;
    bool idle = false;
    bool shut = false;
    std::list<Entry*>::iterator at;  // its place in idle_, while idle
  };

  explicit Connections(size_t cap) : cap_(cap) {}

  // Counts a new connection, idle from now, once there is room: at the cap
  // the longest-idle connection is shut, and while every connection is busy
  // this waits for one to end or go idle. A shut connection closes on its
  // own thread; this does not wait for it unless kMaxClosing are still
  // going, so a burst of new connections costs no round trip each.
  void Admit(Entry* e) {
    std::unique_lock<std::mutex> lock(mu_);
    while (count_ - shutting_ >= cap_) {
      if (shutting_ < kMaxClosing && !idle_.empty()) {
        Shut(idle_.front());
      } else {
        cv_.wait(lock);
      }
    }
    ++count_;
    e->counted = true;
    SetIdle(e);
  }
  void Idle(Entry* e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!e->counted || e->shut || e->idle) return;
    SetIdle(e);
    cv_.notify_all();
  }
  // False when the connection was shut to make room before its head came:
  // it closes without an answer, as an idle connection the server closed.
  bool Busy(Entry* e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!e->counted) return true;
    if (e->shut) return false;
    if (e->idle) {
      idle_.erase(e->at);
      e->idle = false;
    }
    return true;
  }
  // Before the connection's descriptor is closed, so that a shutdown(2)
  // here never reaches a number another connection has been given since.
  void Remove(Entry* e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!e->counted) return;
    e->counted = false;
    if (e->idle) idle_.erase(e->at);
    e->idle = false;
    if (e->shut) --shutting_;
    --count_;
    cv_.notify_all();
  }

 private:
  void SetIdle(Entry* e) {
    e->at = idle_.insert(idle_.end(), e);
    e->idle = true;
  }
  // Its thread wakes from its read at the end of the stream and closes it.
  void Shut(Entry* e) {
    idle_.erase(e->at);
    e->idle = false;
    e->shut = true;
    ++shutting_;
    ::shutdown(e->fd, SHUT_RDWR);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  const size_t cap_;
  size_t count_ = 0;
  size_t shutting_ = 0;
  std::list<Entry*> idle_;  // the longest-idle first
};

// How long a connection the server ends reads on, discarding, for its peer
// to stop sending: closed with unread bytes, the socket would send a reset,
// which can destroy the answer (a 431 to a head still arriving) before the
// peer reads it.
constexpr std::chrono::seconds kLingerTimeout{2};

void Linger(int fd) {
  ::shutdown(fd, SHUT_WR);
  SocketStream s(fd);
  s.Until(Clock::now() + kLingerTimeout);
  char sink[16 << 10];
  boost::system::error_code ec;
  while (!ec) s.read_some(boost::asio::buffer(sink), ec);
}

enum class Ending { kPeer, kServer };

// The requests of one connection, until it ends; who ended it says whether
// the peer may still be sending.
Ending ServeRequests(int fd, const Handler& handler, const ServerLimits& limits, Connections* table,
                     Connections::Entry* entry) {
  SocketStream stream(fd);
  boost::beast::flat_buffer buf;
  std::string peer = PeerAddress(fd);
  for (bool first = true;; first = false) {
    // A new connection's head comes whole within the head's limit; a
    // kept-alive one waits longer for its next request to begin.
    const auto now = Clock::now();
    if (first || buf.size() > 0) {
      stream.Until(now + limits.header_timeout);
    } else {
      if (table) table->Idle(entry);
      stream.Until(now + limits.idle_timeout, limits.header_timeout);
    }
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    http::read_header(stream, buf, parser, ec);
    if (ec) {
      if (ec == http::error::header_limit) {
        WritePlainError(fd, 431, "431 Request Header Fields Too Large");
        return Ending::kServer;
      }
      if (ec == boost::asio::error::timed_out) return Ending::kServer;
      if (ec != http::error::end_of_stream && ec != boost::asio::error::connection_reset && buf.size() > 0) {
        WritePlainError(fd, 400, "400 Bad Request");
        return Ending::kServer;
      }
      return Ending::kPeer;
    }
    if (table && !table->Busy(entry)) return Ending::kPeer;
    auto& msg = parser.get();
    if (!FieldsWithinLimits(msg)) {
      WritePlainError(fd, 431, "431 Request Header Fields Too Large");
      return Ending::kServer;
    }
    Request req;
    if (!FillRequest(msg, &req)) {
      // A path that does not decode, as other servers answer it.
      WritePlainError(fd, 400, "400 Bad Request");
      return Ending::kServer;
    }
    req.remote_addr = peer;
    bool keep_alive = parser.keep_alive();

    stream.Each(limits.body_stall_timeout);
    if (EqualFold(req.headers.Get("Expect"), "100-continue") && !parser.is_done()) {
      if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return Ending::kPeer;
    }
    Body body(stream, buf, parser);
    req.body = &body;
    CloseWatch watch(fd);
    req.context = [&watch] { return watch.Context(); };
    Writer w(fd, keep_alive, req.version);
    handler(req, w);
    watch.Stop();
    bool keep = w.Finish();
    // Skip what the handler left of the body, within reason, to reuse the connection.
    size_t drained = 0;
    std::string sink;
    while (keep && !parser.is_done()) {
      bool failed = false;
      sink.clear();
      size_t n = body.Read(&sink, 64 << 10, &failed);
      drained += n;
      if (failed || (n == 0 && !parser.is_done()) || drained > kMaxDrainBytes) keep = false;
    }
    if (!keep) return Ending::kServer;
  }
}

// Even the warning may fail (no memory left): the connection still ends
// here, not the process.
void WarnFailure(int fd, const char* what) noexcept {
  try {
    log::Warnf("connection %s ended by a failure: %s", PeerAddress(fd), what);
  } catch (...) {
  }
}

void ServeCounted(int fd, const Handler& handler, const ServerLimits& limits, Connections* table,
                  Connections::Entry* entry) {
  Ending ending = Ending::kServer;
  try {
    ending = ServeRequests(fd, handler, limits, table, entry);
  } catch (const std::exception& e) {
    WarnFailure(fd, e.what());
  } catch (...) {
    WarnFailure(fd, "an exception of no known type");
  }
  if (ending == Ending::kServer) {
    // Idle while it lingers: a new connection may shut it at once.
    if (table) table->Idle(entry);
    Linger(fd);
  }
  if (table) table->Remove(entry);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

Server::~Server() {
  if (fd_ >= 0) ::close(fd_);
}

Error Server::Listen(const std::string& address) {
  size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  std::string port_text = colon == std::string::npos ? "" : address.substr(colon + 1);
  char* end = nullptr;
  long port = std::strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) {
    return Error::New(Format("listen tcp: address %s: invalid port", address));
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return Error::New(Format("listen tcp: lookup %s: no such host", host));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(Format("listen tcp %s: socket: %s", address, util::ErrnoText(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return Error::New(Format("listen tcp %s: bind: %s", address, util::ErrnoText(e)));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return Error::New(Format("listen tcp %s: listen: %s", address, util::ErrnoText(e)));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  fd_ = fd;
  return {};
}

Error Server::Serve(Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  const size_t cap = limits_.max_connections > 0 ? limits_.max_connections : ConnectionCap(util::OpenFileLimit());
  auto table = std::make_shared<Connections>(cap);
  const ServerLimits limits = limits_;
  int backoff_ms = 0;
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      int e = errno;
      if (e == EINTR || e == ECONNABORTED) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors for now: wait for connections to end, as a
        // temporary failure, rather than stop serving.
        backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
        continue;
      }
      return Error::New(Format("accept tcp 127.0.0.1:%d: %s", port_, util::ErrnoText(e)));
    }
    backoff_ms = 0;
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto entry = std::make_shared<Connections::Entry>(c);
    table->Admit(entry.get());
    try {
      std::thread([c, shared, table, entry, limits] {
        ServeCounted(c, *shared, limits, table.get(), entry.get());
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: drop this connection, keep serving.
      table->Remove(entry.get());
      ::close(c);
    }
  }
}

void ServeConnection(int fd, const Handler& handler, const ServerLimits& limits) {
  ServeCounted(fd, handler, limits, nullptr, nullptr);
}

Error ListenAndServe(const std::string& address, Handler handler) {
  Server s;
  if (Error e = s.Listen(address)) return e;
  return s.Serve(std::move(handler));
}

}  // namespace zem::web
