// Errors are values. An Error is empty (no error) or points at a text that
// never changes. Fixed errors are created once and compared by identity, so a
// caller can tell "COMPRESS_LARGER" made by the engine from another error that
// merely has the same text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zem {

class Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text) { return Error(std::make_shared<const Rep>(Rep{std::move(text), -1})); }
  // An error that ends an RPC with the given gRPC status code.
  static Error WithStatus(int grpc_code, std::string text) {
    return Error(std::make_shared<const Rep>(Rep{std::move(text), grpc_code}));
  }

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The error's text; empty for no error.
  const std::string& text() const {
    static const std::string empty;
    return rep_ ? rep_->text : empty;
  }
  // The gRPC status the error carries, or -1 when it carries none.
  int grpc_code() const { return rep_ ? rep_->grpc_code : -1; }

  // Identity: true only for copies of the same created error (or both empty).
  bool Is(const Error& other) const { return rep_ == other.rep_; }
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    int grpc_code;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value or an error, as Go's (T, error) pair.
template <class T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}    // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT: implicit on purpose
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return err.ok(); }
};

}  // namespace zem
