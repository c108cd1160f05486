#include "app/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zem::log {
namespace {

const auto kStart = std::chrono::steady_clock::now();

std::atomic<Level> g_threshold{Level::Info};
std::mutex g_mu;  // one whole line at a time
Sink g_sink;      // guarded by g_mu

struct LevelInfo {
  const char* name;
  int colour;
};

LevelInfo Info(Level l) {
  switch (l) {
    case Level::Debug:
      return {"DEBUG", 37};
    case Level::Info:
      return {"INFO", 34};
    case Level::Warn:
      return {"WARN", 33};
    case Level::Error:
      return {"ERROR", 31};
    case Level::Fatal:
      return {"FATAL", 31};
  }
  return {"INFO", 34};
}

void Emit(std::string_view text) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_sink) {
    g_sink(text);
    return;
  }
  // One write per line; retry short writes so a line is never cut.
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string FormatLine(Level level, int64_t seconds, std::string_view message, std::vector<Field> fields) {
  LevelInfo li = Info(level);
  std::string out = Format("\x1b[%dm%6s\x1b[0m[%04d] %-25s", li.colour, li.name, seconds, message);
  std::stable_sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.name < b.name; });
  for (const Field& f : fields) {
    out += Format(" \x1b[%dm%s\x1b[0m=%s", li.colour, f.name, f.value.Default());
  }
  out += '\n';
  return out;
}

void SetThreshold(Level level) { g_threshold.store(level); }
Level Threshold() { return g_threshold.load(); }

void SetSink(Sink sink) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_sink = std::move(sink);
}

void Write(Level level, std::string_view message, std::vector<Field> fields) {
  if (level < Threshold()) return;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kStart).count();
  Emit(FormatLine(level, secs, message, std::move(fields)));
  if (level == Level::Fatal) std::exit(1);
}

void Plain(std::string_view text) { Emit(text); }

}  // namespace zem::log
