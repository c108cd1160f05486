// The gRPC status codes this project gives or reads, with their numbers on
// the wire and their canonical names.
#pragma once

#include <string_view>

namespace zem::grpcweb {

// Unscoped so a code passes where the wire's int is wanted (Error::WithStatus,
// grpc-status); the names are what every code here uses instead of numbers.
enum Code : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kDeadlineExceeded = 4,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kUnauthenticated = 16,
};

// The canonical name ("OK", "DEADLINE_EXCEEDED", ...) of any of the 17 codes,
// "" for a number outside them.
constexpr std::string_view CodeName(int code) {
  constexpr std::string_view kNames[] = {
      "OK",        "CANCELLED",       "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
      "NOT_FOUND", "ALREADY_EXISTS",  "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED",   "OUT_OF_RANGE",    "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
      "DATA_LOSS", "UNAUTHENTICATED",
  };
  return code >= 0 && code < 17 ? kNames[code] : std::string_view();
}

}  // namespace zem::grpcweb
