// One connection served by ServeConnection on arbitrary bytes, heads far over
// every limit and with thousands of fields among them: it must return (never
// throw, never crash), and what it sent back must read as whole responses,
// each 200 (served), 400 or 431, the refusals last.
//
// The input is the bytes sent, but for one escape, so that huge and numerous
// headers are a few bytes of input away: 0xff, a 16-bit count N, a length L,
// then L bytes, sends those L bytes N times.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "app/log.h"
#include "client/response_reader.h"
#include "web/server.h"

namespace {

using zem::client::ResponseReader;

// Far over every limit of a head, and over what a connection drains of a
// body it leaves unread.
constexpr size_t kMaxSent = 1 << 20;

std::string Expand(const uint8_t* data, size_t size) {
  std::string out;
  size_t i = 0;
  while (i < size && out.size() < kMaxSent) {
    if (data[i] == 0xff && i + 4 <= size) {
      const size_t n = size_t(data[i + 1]) << 8 | data[i + 2];
      const size_t len = std::min<size_t>(data[i + 3], size - (i + 4));
      const std::string_view piece(reinterpret_cast<const char*>(data + i + 4), len);
      // By doubling what is there: a byte at a time, megabytes are slow.
      const size_t start = out.size(), total = std::min(n * len, kMaxSent - start);
      out.append(piece.substr(0, total));
      while (out.size() - start < total)
        out.append(out, start, std::min(out.size() - start, start + total - out.size()));
      i += 4 + len;
    } else {
      out.push_back(static_cast<char>(data[i++]));
    }
  }
  return out;
}

// Reads the body whole (up to a point), then answers with its size; a
// request that asks for it throws instead, before any answer.
void Handle(zem::web::Request& req, zem::web::ResponseWriter& w) {
  if (req.headers.Has("X-Throw")) throw std::runtime_error("the handler failed");
  std::string body;
  bool failed = false;
  while (body.size() < (1 << 20) && req.body->Read(&body, 16 << 10, &failed) > 0) {
  }
  const std::string text = std::to_string(body.size());
  w.Header().Set("Content-Length", std::to_string(text.size()));
  w.WriteHeader(200);
  w.Write(text);
}

// The client's end: sends the bytes, then its end of sending, and reads
// what comes back until the server closes; on one thread for every input,
// since a thread made per input costs more than the input.
class Peer {
 public:
  Peer() : thread_([this] { Run(); }) {}

  std::string Exchange(int fd, const std::string& bytes, const std::function<void()>& serve) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      fd_ = fd;
      bytes_ = &bytes;
      done_ = false;
    }
    cv_.notify_all();
    serve();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    fd_ = -1;
    return std::move(got_);
  }

 private:
  void Run() {
    for (;;) {
      int fd;
      const std::string* bytes;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return fd_ >= 0 && !done_; });
        fd = fd_;
        bytes = bytes_;
      }
      std::string got = Talk(fd, *bytes);
      {
        std::lock_guard<std::mutex> lock(mu_);
        got_ = std::move(got);
        done_ = true;
      }
      cv_.notify_all();
    }
  }

  static std::string Talk(int fd, const std::string& bytes) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string got;
    size_t at = 0;
    bool sending = true;
    char buf[16 << 10];
    for (;;) {
      if (sending && at == bytes.size()) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
      }
      pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) std::abort();
      const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r > 0) got.append(buf, static_cast<size_t>(r));
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
        // The server ended the connection: so does this end, as a client
        // does, or the server would wait out its linger for it.
        ::shutdown(fd, SHUT_WR);
        return got;
      }
      if (sending && (p.revents & POLLOUT)) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n > 0) at += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) at = bytes.size();  // the server closed first
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int fd_ = -1;
  const std::string* bytes_ = nullptr;
  bool done_ = false;
  std::string got_;
  std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zem::log::SetSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never destroyed: its thread lives as long as the process.
  static Peer* const peer = new Peer;
  const std::string sent = Expand(data, size);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  const std::string answered = peer->Exchange(fds[0], sent, [&] {
    // Limits short enough that no input waits long; the peer's end of
    // sending comes first anyway.
    zem::web::ServeConnection(fds[1], Handle,
                              {.header_timeout = std::chrono::milliseconds(200),
                               .idle_timeout = std::chrono::milliseconds(200),
                               .body_stall_timeout = std::chrono::milliseconds(200)});
  });
  ::close(fds[0]);

  // Response after response, each fed in small pieces from where the last
  // ended: a megabyte of pipelined requests is thousands of answers.
  const std::string_view out = answered;
  size_t at = 0;
  while (at < out.size()) {
    ResponseReader r;
    std::string body;
    ResponseReader::Phase phase;
    size_t fed = 0;
    do {
      const size_t n = std::min<size_t>(256, out.size() - (at + fed));
      phase = r.Feed(out.substr(at + fed, n), &body);
      fed += n;
    } while ((phase == ResponseReader::Phase::Head || phase == ResponseReader::Phase::Body) && at + fed < out.size());
    // A refusal's body runs to the close, which came.
    if (phase == ResponseReader::Phase::Body) phase = r.FeedEof();
    if (phase != ResponseReader::Phase::Done) std::abort();
    const int status = r.status();
    if (status != 200 && status != 400 && status != 431) std::abort();
    at += fed - r.Leftover().size();
    if (status != 200 && at != out.size()) std::abort();  // a refusal ends the connection
  }
  return 0;
}
