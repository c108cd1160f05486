// printf-style formatting with the verbs the service's messages use:
// %v (a value's default text), %d (decimal), %s (text), %q (quoted text),
// %x, %f/%.Nf, %02d-style width and zero padding, and %%. A value's default
// text is true/false for booleans, decimal for integers, the shortest text
// that reads back for floats (exponent form from 1e+21 and below 1e-04), and
// the text itself for texts and errors.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "app/error.h"

namespace zem {

class Arg {
 public:
  Arg(bool v) : v_(v) {}  // NOLINT
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Arg(T v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Arg(T v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  Arg(float v) : v_(v) {}                                                      // NOLINT
  Arg(double v) : v_(v) {}                                                     // NOLINT
  Arg(const char* v) : v_(std::string(v ? v : "")) {}                          // NOLINT
  Arg(std::string v) : v_(std::move(v)) {}                                     // NOLINT
  Arg(std::string_view v) : v_(std::string(v)) {}                              // NOLINT
  Arg(const Error& e) : v_(e ? e.text() : std::string("<nil>")) {}             // NOLINT

  // The %v text.
  std::string Default() const;

  using Value = std::variant<bool, int64_t, uint64_t, float, double, std::string>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};

// Formats like Go's fmt.Sprintf for the verbs listed above. A verb without an
// argument prints "%!v(MISSING)"; unused arguments are appended as
// "%!(EXTRA ...)".
std::string Sprintf(std::string_view format, std::initializer_list<Arg> args);

template <class... A>
std::string Format(std::string_view format, const A&... a) {
  return Sprintf(format, {Arg(a)...});
}

// Go's shortest float texts for %v: FormatFloat(f, 'g', -1, 64/32).
std::string FloatText(double v);
std::string FloatText(float v);

}  // namespace zem
