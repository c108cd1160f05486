// The output paths that hold, or are about to hold, the result of a record
// of this process. A compression claims its output path before it touches
// any file, and a path that another record holds is not written: one image's
// result never silently replaces another's. A claim lasts while its result is
// retained; a restore, the record's removal or its end gives it up. Results
// of earlier processes are not claimed.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zem::task {

class OutputClaims {
 public:
  // Claims `out` (an absolute, cleaned path) for the record `id` at `path`.
  // Returns the path of the other record when another one holds it; a
  // record's own claim is no obstacle.
  std::optional<std::string> Claim(const std::string& out, uint64_t id, const std::string& path);
  // Gives up `out` if the record `id` holds it.
  void Release(const std::string& out, uint64_t id);
  size_t Size() const;

 private:
  struct Owner {
    uint64_t id;
    std::string path;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Owner> owners_;
};

// The claims of the process.
OutputClaims& outputClaims();

}  // namespace zem::task
