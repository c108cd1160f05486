// The levelled logger. Every message is one line on standard output:
//   ESC[<colour>m<LEVEL right-aligned in 6>ESC[0m[<seconds since start, %04d>] <message padded to 25>
//   then " ESC[<colour>m<field>ESC[0m=<value>" per field, sorted by name.
// Lines are written whole under one lock, so threads never mix them. A fatal
// message ends the process with exit status 1 once it is written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/printf.h"

namespace zem::log {

enum class Level { Debug = 0, Info, Warn, Error, Fatal };

struct Field {
  std::string name;
  Arg value;
};

// The line for one message, without reading clocks or settings.
std::string FormatLine(Level level, int64_t seconds, std::string_view message, std::vector<Field> fields);

// Messages below the threshold are dropped (info by default).
void SetThreshold(Level level);
Level Threshold();

// Where whole lines go; standard output by default. Tests capture lines here.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);

// Writes one message at the level (fatal also exits 1).
void Write(Level level, std::string_view message, std::vector<Field> fields = {});

template <class... A>
void Debugf(std::string_view f, const A&... a) {
  if (Threshold() <= Level::Debug) Write(Level::Debug, Format(f, a...));
}
template <class... A>
void Infof(std::string_view f, const A&... a) {
  if (Threshold() <= Level::Info) Write(Level::Info, Format(f, a...));
}
template <class... A>
void Warnf(std::string_view f, const A&... a) {
  Write(Level::Warn, Format(f, a...));
}
template <class... A>
void Errorf(std::string_view f, const A&... a) {
  Write(Level::Error, Format(f, a...));
}
template <class... A>
[[noreturn]] void Fatalf(std::string_view f, const A&... a) {
  Write(Level::Fatal, Format(f, a...));
  __builtin_unreachable();
}

// A message with attached fields: log::WithFields({{"std", out}, {"err", e}}).Errorf(...).
class Entry {
 public:
  explicit Entry(std::vector<Field> fields) : fields_(std::move(fields)) {}
  template <class... A>
  void Debugf(std::string_view f, const A&... a) const {
    if (Threshold() <= Level::Debug) Write(Level::Debug, Format(f, a...), fields_);
  }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const {
    if (Threshold() <= Level::Info) Write(Level::Info, Format(f, a...), fields_);
  }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) const {
    Write(Level::Warn, Format(f, a...), fields_);
  }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) const {
    Write(Level::Error, Format(f, a...), fields_);
  }

 private:
  std::vector<Field> fields_;
};

inline Entry WithFields(std::vector<Field> fields) { return Entry(std::move(fields)); }

// Writes a plain line (no level, no time) to standard output in one write.
// Echo and progress lines of the service use this. `text` is written as is.
void Plain(std::string_view text);

}  // namespace zem::log
