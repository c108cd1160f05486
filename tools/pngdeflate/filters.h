// PNG row filters: undoing them, and choosing them again by one of several
// strategies. The image data is a sequence of passes (png_stream.h), each a
// run of rows that begin with their filter-type byte. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "app/error.h"
#include "pngdeflate/png_stream.h"

namespace zem::pngdeflate {

enum class FilterType : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// How the rows' filters are chosen.
enum class Strategy {
  kNone,  // every row unfiltered
  kSub,   // one filter type for every row
  kUp,
  kAverage,
  kPaeth,
  kMinSum,   // per row, the filter with the smallest sum of absolute signed bytes
  kEntropy,  // per row, the filter whose bytes have the smallest Shannon entropy
};

// Undoes every row's filter in place; each filter-type byte becomes 0.
// ErrBadImageData for a filter-type byte above 4. `data` must hold exactly
// FilteredSize(passes) bytes; `distance` is Header::FilterDistance().
Error Unfilter(std::span<uint8_t> data, std::span<const Pass> passes, size_t distance);

// The unfiltered rows `raw` (filter-type bytes 0) filtered by `strategy`.
std::vector<uint8_t> Filter(std::span<const uint8_t> raw, std::span<const Pass> passes, size_t distance,
                            Strategy strategy);

}  // namespace zem::pngdeflate
