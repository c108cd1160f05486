#include "client/conn.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/printf.h"
#include "util/files.h"

namespace zem::client {
namespace {

constexpr size_t kReadChunk = 64 << 10;

}  // namespace

const Error& Conn::Timeout() {
  static const Error e = Error::New("timed out");
  return e;
}
const Error& Conn::Cancelled() {
  static const Error e = Error::New("cancelled");
  return e;
}

void Conn::Close() { fd_.reset(); }

Error Conn::Wait(short events, Clock::time_point deadline, const CancelCheck& cancel) {
  for (;;) {
    if (cancel && cancel()) return Cancelled();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Timeout();
    pollfd p{fd_.get(), events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min(left, slice_).count()));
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
    fd_.reset(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd_.valid()) {
      last = Error::New(Format("dial tcp %s:%d: socket: %s", host, port, util::ErrnoText(errno)));
      continue;
    }
    int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = ::connect(fd_.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      Error w = Wait(POLLOUT, deadline, cancel);
      if (w) {
        Close();
        ::freeaddrinfo(res);
        return w.Is(Cancelled()) ? w : Error::New(Format("dial tcp %s:%d: connection timed out", host, port));
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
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
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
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
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::New("read: " + util::ErrnoText(errno));
    if (Error e = Wait(POLLIN, deadline, cancel)) return e;
  }
}

}  // namespace zem::client
