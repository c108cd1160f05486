// Starts the real service binary on a free port, talks to it over a socket,
// and reads what it printed. For integration tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/conn.h"
#include "client/response_reader.h"
#include "support/env.h"

extern char** environ;

namespace zem::testing {

inline std::string ServiceBinary() { return BuildDir() + "/src/zem"; }

// A TCP socket bound to a free port of 127.0.0.1 (not yet listening); the
// port goes to *port.
inline int BoundLoopbackSocket(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

inline int FreePort() {
  int port = 0;
  ::close(BoundLoopbackSocket(&port));
  return port;
}

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Copies corpus files (named relative to the corpus) into `dir`, created when
// missing: each copy's path and its bytes.
inline std::map<std::string, std::string> CopyCorpusFiles(const std::string& dir,
                                                          std::initializer_list<const char*> rels) {
  std::filesystem::create_directories(dir);
  std::map<std::string, std::string> copies;
  for (const char* rel : rels) {
    const std::string p = dir + "/" + std::filesystem::path(rel).filename().string();
    std::filesystem::copy_file(CorpusDir() + "/" + rel, p, std::filesystem::copy_options::overwrite_existing);
    copies[p] = ReadFileText(p);
  }
  return copies;
}

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;                                          // de-chunked, unless a sink took it
  bool complete = false;

  std::string Header(const std::string& lower_name) const {
    for (const auto& [k, v] : headers)
      if (k == lower_name) return v;
    return "";
  }
  bool HasHeader(const std::string& lower_name) const {
    for (const auto& h : headers)
      if (h.first == lower_name) return true;
    return false;
  }
};

// One kept-alive client connection that sends whatever bytes a test makes,
// hostile ones included, and reads the raw answer: the HTTP status and every
// header, which client::Client turns into a gRPC status on purpose. It rides
// on the client's own connection and response reader.
class HttpConn {
 public:
  using BodySink = std::function<bool(const std::string&)>;
  using GoOn = std::function<bool()>;

  // `slice` is the longest wait between two looks at a read's go-on check.
  explicit HttpConn(int port, std::chrono::milliseconds slice = client::Conn::kDefaultSlice) : conn_(slice) {
    if (conn_.Connect("127.0.0.1", port, client::Clock::now() + std::chrono::seconds(10), nullptr)) conn_.Close();
  }

  // Open, and not closed by the peer.
  bool ok() const { return conn_.open() && !eof_; }
  void Close() { conn_.Close(); }
  // A server that neither reads nor closes fails the send after two minutes.
  bool Send(std::string_view bytes) {
    return conn_.open() && !conn_.SendAll(bytes, client::Clock::now() + std::chrono::minutes(2), nullptr);
  }

  // Reads one response until its end, the close of the connection, the
  // deadline, or a false from `on_body` or `go_on`. `on_body`, when given,
  // takes the body as it arrives in place of the response; `go_on` is asked
  // between slices of every wait. A response read only in part leaves the
  // connection useless.
  HttpResponse Read(client::Clock::time_point deadline, const BodySink& on_body = nullptr,
                    const GoOn& go_on = nullptr) {
    HttpResponse r;
    client::ResponseReader reader;
    const client::CancelCheck stop = [&] { return go_on && !go_on(); };
    std::string piece;
    auto phase = reader.Feed(std::exchange(carry_, {}), &piece);
    for (;;) {
      if (phase != client::ResponseReader::Phase::Head) {
        r.status = reader.status();
        r.headers = reader.Headers();
      }
      if (!piece.empty()) {
        if (on_body && !on_body(piece)) return r;
        if (!on_body) r.body += piece;
        piece.clear();
      }
      if (phase == client::ResponseReader::Phase::Done) {
        r.complete = true;
        carry_ = reader.Leftover();
        return r;
      }
      if (phase == client::ResponseReader::Phase::Bad || !ok()) return r;
      Result<std::string> got = conn_.Receive(deadline, stop);
      if (got.err) return r;
      if (got.value.empty()) {
        eof_ = true;
        phase = reader.FeedEof();
      } else {
        phase = reader.Feed(got.value, &piece);
      }
    }
  }
  HttpResponse Read(std::chrono::milliseconds timeout = std::chrono::seconds(10), const BodySink& on_body = nullptr) {
    return Read(client::Clock::now() + timeout, on_body);
  }

 private:
  client::Conn conn_;
  bool eof_ = false;
  std::string carry_;  // bytes past the end of the last response
};

inline HttpResponse HttpDo(int port, const std::string& raw,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  HttpConn c(port);
  if (!c.ok() || !c.Send(raw)) return {};
  return c.Read(timeout);
}

inline std::string GetRequest(const std::string& path, const std::string& extra_headers = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
}

// The service binary as a child process with its output captured in files.
class ServiceProcess {
 public:
  struct Options {
    std::vector<std::string> args;  // after the program name; -port is added unless given
    std::vector<std::string> env;   // extra NAME=VALUE entries, in place of inherited ones of their names
    bool add_port = true;
    bool wait_ready = true;
    std::string cwd;  // the working folder; "" for a folder of its own
    // RLIMIT_NOFILE of the child (soft and hard); the parent's when unset.
    std::optional<rlimit> open_files;
  };

  explicit ServiceProcess(Options o) {
    dir_ = std::filesystem::temp_directory_path() /
           ("zem-it-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    std::vector<std::string> argv{std::filesystem::absolute(ServiceBinary()).string()};
    if (o.add_port) {
      port_ = FreePort();
      argv.push_back("-port");
      argv.push_back(std::to_string(port_));
    }
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    std::vector<std::string> envs;
    // An entry the options give replaces the inherited one of its name.
    auto given = [&](std::string_view entry) {
      const std::string_view name = entry.substr(0, entry.find('=') + 1);
      for (const std::string& g : o.env) {
        if (g.starts_with(name)) return true;
      }
      return false;
    };
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "zem_debug=", 10) == 0 || given(*e)) continue;
      envs.emplace_back(*e);
    }
    envs.insert(envs.end(), o.env.begin(), o.env.end());

    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    const std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string(),
                      cwd = o.cwd.empty() ? dir_.string() : o.cwd;
    if (o.open_files) {
      // posix_spawn cannot set a limit in the child: fork, set it, exec,
      // with nothing but async-signal-safe calls in between.
      const rlimit limit = *o.open_files;
      pid_ = ::fork();
      if (pid_ == 0) {
        const int o1 = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int o2 = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (o1 < 0 || o2 < 0 || ::dup2(o1, 1) < 0 || ::dup2(o2, 2) < 0 || ::chdir(cwd.c_str()) != 0 ||
            ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
          ::_exit(127);
        }
        ::execve(av[0], av.data(), ev.data());
        ::_exit(127);
      }
      if (pid_ < 0) spawnError_ = errno;
    } else {
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Without -cacheDir the service keeps its cache in its working folder:
      // by default this one goes with the process, not the build folder.
      posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
      spawnError_ = posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), ev.data());
      posix_spawn_file_actions_destroy(&fa);
    }
    if (spawnError_ != 0) pid_ = -1;
    if (o.wait_ready && pid_ > 0) ready_ = WaitReady(std::chrono::seconds(15));
  }

  ~ServiceProcess() {
    Kill(SIGKILL);
    // Reaped before the next one starts: the lock of its cache folder goes
    // with the process, and a killed process always ends.
    if (Wait(std::chrono::seconds(5)) < 0 && pid_ > 0) ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool ready() const { return ready_; }
  // Why the process could not be started or did not become ready.
  std::string Why() const {
    std::string why = "binary " + ServiceBinary();
    if (spawnError_ != 0) why += ": spawn failed: " + std::string(std::strerror(spawnError_));
    return why + "\nstdout:\n" + Stdout() + "\nstderr:\n" + Stderr();
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string Stdout() const { return ReadFileText((dir_ / "stdout").string()); }
  std::string Stderr() const { return ReadFileText((dir_ / "stderr").string()); }

  void Kill(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }
  // The exit status, or -1 when it has not ended within the timeout.
  int Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    if (exited_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Waits until the output holds `text` (or the timeout passes).
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Stdout().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  static int& counter() {
    static int c = 0;
    return c;
  }
  bool WaitReady(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Wait(std::chrono::milliseconds(0)) >= 0) return false;
      HttpResponse r = HttpDo(port_, GetRequest("/info"), std::chrono::milliseconds(500));
      if (r.status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
  int spawnError_ = 0;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace zem::testing
