// Starts the real service binary on a free port, talks to it over a socket,
// and reads what it printed. For integration tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/env.h"

extern char** environ;

namespace zem::testing {

inline std::string ServiceBinary() { return BuildDir() + "/src/zem"; }

inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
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
  std::string body;                                          // de-chunked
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

// One kept-alive client connection.
class HttpConn {
 public:
  explicit HttpConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HttpConn() { Close(); }
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one response; stops at its end, at close, or after the timeout.
  // `on_chunk` sees each body chunk as it arrives.
  HttpResponse Read(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                    const std::function<bool(const std::string&)>& on_chunk = nullptr) {
    HttpResponse r;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return r;
    }
    std::string head = buf_.substr(0, head_end);
    buf_.erase(0, head_end + 4);
    std::istringstream hs(head);
    std::string line;
    std::getline(hs, line);
    if (line.size() >= 12) r.status = std::atoi(line.substr(9, 3).c_str());
    while (std::getline(hs, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t c = line.find(':');
      if (c == std::string::npos) continue;
      std::string k = line.substr(0, c);
      for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string v = line.substr(c + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(k, v);
    }
    if (r.status == 304 || r.status == 204 || (r.status >= 100 && r.status < 200)) {
      r.complete = true;
      return r;
    }
    if (r.Header("transfer-encoding") == "chunked") {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos)
          if (!Fill(deadline)) return r;
        size_t n = std::strtoul(buf_.substr(0, eol).c_str(), nullptr, 16);
        while (buf_.size() < eol + 2 + n + 2)
          if (!Fill(deadline)) return r;
        std::string chunk = buf_.substr(eol + 2, n);
        buf_.erase(0, eol + 2 + n + 2);
        if (n == 0) {
          r.complete = true;
          return r;
        }
        r.body += chunk;
        if (on_chunk && !on_chunk(chunk)) return r;
      }
    }
    if (r.HasHeader("content-length")) {
      size_t n = std::strtoul(r.Header("content-length").c_str(), nullptr, 10);
      while (buf_.size() < n)
        if (!Fill(deadline)) return r;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      r.complete = true;
      return r;
    }
    while (Fill(deadline)) {
    }
    r.body = buf_;
    buf_.clear();
    r.complete = true;
    return r;
  }

  // True when the server closed the connection within the timeout.
  bool ClosedByPeer(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Fill(deadline)) {
    }
    return eof_;
  }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool eof_ = false;
  std::string buf_;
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
    std::vector<std::string> env;   // extra NAME=VALUE entries
    bool add_port = true;
    bool wait_ready = true;
  };

  explicit ServiceProcess(Options o) {
    dir_ = std::filesystem::temp_directory_path() /
           ("zem-it-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    std::vector<std::string> argv{ServiceBinary()};
    if (o.add_port) {
      port_ = FreePort();
      argv.push_back("-port");
      argv.push_back(std::to_string(port_));
    }
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "zem_debug=", 10) == 0) continue;
      envs.emplace_back(*e);
    }
    envs.insert(envs.end(), o.env.begin(), o.env.end());

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    spawn_error_ = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, av.data(), ev.data());
    if (spawn_error_ != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (o.wait_ready && pid_ > 0) ready_ = WaitReady(std::chrono::seconds(15));
  }

  ~ServiceProcess() {
    Kill(SIGKILL);
    Wait(std::chrono::seconds(5));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool ready() const { return ready_; }
  // Why the process could not be started or did not become ready.
  std::string Why() const {
    std::string why = "binary " + ServiceBinary();
    if (spawn_error_ != 0) why += ": spawn failed: " + std::string(std::strerror(spawn_error_));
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
  int spawn_error_ = 0;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace zem::testing
