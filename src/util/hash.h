// The content hash of the backups' index: BLAKE2b with a 256-bit digest
// (RFC 7693). It tells whether a file still holds exactly the bytes of a
// result or an original the service recorded, so that nothing is replaced
// or pruned on the word of a size and a time alone (a touch, a copy that
// keeps times, an editor that saves in place). Not keyed: it guards against
// accidents, not against an adversary who can write the user's files anyway.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/error.h"

namespace zem::util {

class ContentHash {
 public:
  static constexpr size_t kDigestBytes = 32;

  ContentHash();
  void Update(const void* data, size_t size);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  // The digest as 64 lower-case hexadecimal digits. Once only.
  std::string HexDigest();

 private:
  void compress(const uint8_t* block, bool last);

  std::array<uint64_t, 8> h_;
  std::array<uint8_t, 128> buf_{};
  size_t used_ = 0;      // bytes in buf_
  uint64_t count_[2]{};  // bytes hashed so far, as a 128-bit number
};

// The hash of everything `fd` reads from offset 0 to its end (pread, so the
// descriptor's own offset is left alone). Errors read "read <what>: …".
Result<std::string> HashFd(int fd, std::string_view what);
// The hash of the regular file at `p`, opened by the rule for pictures
// (util::OpenRegular: no link followed, no FIFO waited for).
Result<std::string> HashFile(const std::string& p);

}  // namespace zem::util
