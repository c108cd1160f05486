#include "web/router.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>

#include "app/log.h"
#include "app/printf.h"
#include "web/request_head.h"

namespace zem::web {
namespace {

constexpr const char* kTag = "[ZEM]";

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  size_t pos = 1;
  if (path.empty() || path[0] != '/') return {"\x01"};  // never matches
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    out.push_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

std::string LocalTimeText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y/%m/%d - %H:%M:%S", &tm);
  return b;
}

const char* StatusColour(int s) {
  if (s >= 200 && s < 300) return "\x1b[97;42m";
  if (s >= 300 && s < 400) return "\x1b[90;47m";
  if (s >= 400 && s < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

const char* MethodColour(const std::string& m) {
  if (m == "GET") return "\x1b[97;44m";
  if (m == "POST") return "\x1b[97;46m";
  if (m == "PUT") return "\x1b[90;43m";
  if (m == "DELETE") return "\x1b[97;41m";
  if (m == "PATCH") return "\x1b[97;42m";
  if (m == "HEAD") return "\x1b[97;45m";
  if (m == "OPTIONS") return "\x1b[90;47m";
  return "\x1b[0m";
}

// Go's fmtFrac/fmtInt for Duration.String.
std::string Frac(uint64_t v, int prec, uint64_t* rest) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t d = v % 10;
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  *rest = v;
  return print ? "." + digits : "";
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Below a second: ns, µs or ms with a fraction.
    int prec;
    const char* unit;
    if (u < 1000) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    uint64_t rest;
    std::string frac = Frac(u, prec, &rest);
    out = std::to_string(rest) + frac + unit;
  } else {
    uint64_t rest;
    std::string frac = Frac(u, 9, &rest);
    uint64_t secs = rest % 60;
    uint64_t mins = rest / 60;
    out = std::to_string(secs) + frac + "s";
    if (mins > 0) {
      uint64_t hours = mins / 60;
      out = std::to_string(mins % 60) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return (neg ? "-" : "") + out;
}

std::string FormatAccessLine(const AccessEntry& e, bool colour) {
  auto latency = e.latency;
  if (latency > std::chrono::minutes(1)) latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  std::string sc = colour ? StatusColour(e.status) : "";
  std::string mc = colour ? MethodColour(e.method) : "";
  std::string reset = colour ? "\x1b[0m" : "";
  std::string out = Format("%s %s |%s %3d %s| %13s | %15s |%s %-7s %s %s\n", kTag, e.time_text, sc, e.status, reset,
                           DurationText(latency), e.client, mc, e.method, reset, e.path);
  for (size_t i = 0; i < e.errors.size(); ++i) out += Format("Error #%02d: %s\n", i + 1, e.errors[i]);
  return out;
}

std::string ClientIP(const Request& req) {
  std::string xff = req.headers.Get("X-Forwarded-For");
  if (!xff.empty()) {
    std::string first = xff.substr(0, xff.find(','));
    size_t b = first.find_first_not_of(" \t");
    size_t e = first.find_last_not_of(" \t");
    if (b != std::string::npos) return first.substr(b, e - b + 1);
  }
  std::string real = req.headers.Get("X-Real-Ip");
  if (!real.empty()) return real;
  const std::string& a = req.remote_addr;
  size_t colon = a.rfind(':');
  std::string host = colon == std::string::npos ? a : a.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

void NotFound(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain");
  w.Header().Set("Content-Length", "18");
  w.WriteHeader(404);
  w.Write("404 page not found");
}

Router::Router(bool quiet) : quiet_(quiet), colour_(::isatty(STDOUT_FILENO) == 1) {
  if (!quiet_) {
    std::fprintf(stderr, "%s-debug] [WARNING] Creating a router with the access log and recovery already attached.\n\n",
                 "[ZEM");
  }
}

void Router::Add(const std::string& method, const std::string& pattern, RouteHandler h) {
  routes_.push_back(Route{method, Split(pattern), std::move(h)});
  if (!quiet_) std::fprintf(stderr, "[ZEM-debug] %-6s %-25s\n", method.c_str(), pattern.c_str());
}

const Router::Route* Router::Match(const std::string& method, const std::string& path,
                                   std::map<std::string, std::string>* params) const {
  std::vector<std::string> segs = Split(path);
  for (const Route& r : routes_) {
    if (r.method != method || r.segments.size() != segs.size()) continue;
    std::map<std::string, std::string> p;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& want = r.segments[i];
      if (!want.empty() && want[0] == ':') {
        if (segs[i].empty())
          ok = false;
        else
          p[want.substr(1)] = segs[i];
      } else if (want != segs[i]) {
        ok = false;
      }
    }
    if (ok) {
      if (params) *params = std::move(p);
      return &r;
    }
  }
  return nullptr;
}

void Router::Serve(Request& req, ResponseWriter& w) {
  auto start = std::chrono::steady_clock::now();
  RouteContext ctx{req, w, {}, {}};
  try {
    const Route* r = Match(req.method, req.path, &ctx.params);
    if (r) {
      r->handler(ctx);
    } else if (req.path.size() > 1 && req.path.back() == '/' &&
               Match(req.method, req.path.substr(0, req.path.size() - 1), nullptr)) {
      // Escaped again: the decoded path may hold bytes a header cannot.
      std::string to = EscapePath(std::string_view(req.path).substr(0, req.path.size() - 1));
      if (!req.query.empty()) to += "?" + req.query;
      w.Header().Set("Location", to);
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(req.method == "GET" ? 301 : 307);
    } else {
      NotFound(w);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Recovery] panic recovered:\n%s\n", e.what());
    if (!w.HeaderWritten()) {
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(500);
    } else {
      w.CloseAfter();
    }
  }
  AccessEntry e{LocalTimeText(),
                w.HeaderWritten() ? w.Status() : 200,
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start),
                ClientIP(req),
                req.method,
                req.path,
                std::move(ctx.errors)};
  log::Plain(FormatAccessLine(e, colour_));
}

}  // namespace zem::web
