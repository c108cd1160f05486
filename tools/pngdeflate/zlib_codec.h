// zlib streams through libdeflate: whole-buffer compression at a level, and
// inflation either to an exactly known size (image data) or up to a bound
// (text and profile chunks, whose size nothing declares).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "app/error.h"

struct libdeflate_compressor;

namespace zem::pngdeflate {

// The stream is not valid zlib data, or does not inflate to the size asked.
inline const Error ErrBadZlib = Error::New("invalid zlib stream");
// The stream inflates to more than the bound given.
inline const Error ErrInflateLimit = Error::New("zlib stream inflates beyond the limit");
inline const Error ErrNoMemory = Error::New("out of memory");

// One libdeflate compressor at one level (1 fastest .. 12 smallest). Not for
// use by two threads at once; each thread makes its own.
class Deflater {
 public:
  explicit Deflater(int level);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // `in` as a zlib stream; ErrNoMemory when the compressor could not be made.
  Result<std::vector<uint8_t>> Zlib(std::span<const uint8_t> in);
  // `in` as a raw DEFLATE stream.
  Result<std::vector<uint8_t>> Raw(std::span<const uint8_t> in);

 private:
  libdeflate_compressor* c_;
};

// `in` as one zlib stream made of `parts` pieces deflated by libdeflate at
// `level` on as many threads: each piece's stream but the last has its final
// flag cleared and is closed by an empty stored block, so the next follows
// on a byte boundary. A piece cannot refer back into the one before, which
// costs a few hundred bytes a cut.
Result<std::vector<uint8_t>> SplitZlib(std::span<const uint8_t> in, int level, unsigned parts);

// Inflates a zlib stream that must give exactly `size` bytes; ErrBadZlib
// otherwise (also for data left over after the stream's end).
Result<std::vector<uint8_t>> InflateExact(std::span<const uint8_t> in, size_t size);
// Inflates a zlib stream of unknown size, giving up with ErrInflateLimit
// beyond `limit` bytes.
Result<std::vector<uint8_t>> InflateBounded(std::span<const uint8_t> in, size_t limit);

}  // namespace zem::pngdeflate
