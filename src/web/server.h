// The HTTP/1.1 endpoint: a TCP listener and one thread per connection, so a
// long-lived stream keeps its own thread and never starves other clients.
// Requests are parsed with Boost.Beast; answers are written straight to the
// socket, so a write returns once the kernel has the bytes.
//
// Nothing a peer sends may stop the process or hold the endpoint: request
// heads have limits in bytes and fields, heads and idle connections have time
// limits, and the connections served at once have a cap under the process's
// descriptor limit, at which the longest-idle connection makes room for a new
// one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/error.h"
#include "web/http.h"

namespace zem::web {

// The largest request head the server reads (request line, fields and the
// blank line); larger gets 431. Beast keeps a field's name and value with
// 16-bit lengths and throws for a longer one, so a whole head stays well
// below that.
inline constexpr size_t kMaxHeaderBytes = 32 << 10;
static_assert(kMaxHeaderBytes < 65534, "a field of a head this long would not fit Beast's fields");
// The longest field line (its name and value) and the most fields a head may
// carry; more gets 431.
inline constexpr size_t kMaxHeaderLineBytes = 16 << 10;
inline constexpr size_t kMaxHeaderFields = 100;
// Unread request body the server skips to keep a connection; beyond this it
// closes the connection instead.
inline constexpr size_t kMaxDrainBytes = 256 << 10;

// A head must arrive whole within kHeaderTimeout: on a new connection from
// its start, on a kept-alive one from the first byte of its next request. A
// kept-alive connection waits kIdleTimeout for that byte. A request body may
// pause for up to kBodyStallTimeout between pieces. None of these runs while
// a handler writes its answer, so a stream lasts as long as its call.
inline constexpr std::chrono::seconds kHeaderTimeout{10};
inline constexpr std::chrono::seconds kIdleTimeout{60};
inline constexpr std::chrono::seconds kBodyStallTimeout{30};

// Descriptors kept out of the connections' share of RLIMIT_NOFILE: pictures
// being read and written, the tools' pipes, the journal, the backup index,
// the listener. A connection takes its socket, and an eventfd while its call
// watches for the peer leaving.
inline constexpr uint64_t kReservedDescriptors = 256;
inline constexpr uint64_t kDescriptorsPerConnection = 2;
// However many descriptors there are, a connection is also a thread.
inline constexpr size_t kMinConnections = 16;
inline constexpr size_t kMaxConnections = 16384;

// The connections served at once under a limit of `open_files` descriptors.
constexpr size_t ConnectionCap(uint64_t open_files) {
  const uint64_t share = open_files > kReservedDescriptors ? open_files - kReservedDescriptors : 0;
  const uint64_t cap = share / kDescriptorsPerConnection;
  return cap < kMinConnections ? kMinConnections : cap > kMaxConnections ? kMaxConnections : size_t(cap);
}

struct ServerLimits {
  std::chrono::milliseconds header_timeout = kHeaderTimeout;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::chrono::milliseconds body_stall_timeout = kBodyStallTimeout;
  // 0: ConnectionCap of the soft RLIMIT_NOFILE when Serve starts.
  size_t max_connections = 0;
};

class Server {
 public:
  explicit Server(ServerLimits limits = {}) : limits_(limits) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port"; port 0 picks a free one. The error text
  // reads as "listen tcp 127.0.0.1:8080: bind: address already in use".
  Error Listen(const std::string& address);
  int port() const { return port_; }
  // Accepts until the listener fails; each connection runs `handler` on a
  // thread of its own. At the cap of connections the longest-idle one (a
  // connection waiting for its next request, or still for its first head) is
  // closed to make room; one whose handler runs never is, and while every
  // connection is busy a new one waits for one to end or go idle. Returns the
  // failure.
  Error Serve(Handler handler);

 private:
  ServerLimits limits_;
  int fd_ = -1;
  int port_ = 0;
};

// Serves one accepted connection on the calling thread until it ends, then
// closes it. Never throws: a failure (a throwing handler included) ends this
// connection only, with a warning in the log.
void ServeConnection(int fd, const Handler& handler, const ServerLimits& limits = {});

// Listen, then Serve.
Error ListenAndServe(const std::string& address, Handler handler);

}  // namespace zem::web
