// How many threads pngquant-mod's search takes; the loop itself is
// util::ParallelFor, whose result never depends on that number.
#pragma once

#include "util/parallel.h"

namespace zem::pngquant {

// The threads the search may use: OMP_NUM_THREADS when set (libimagequant
// follows it too), else one per processor.
unsigned Threads();

using util::ParallelFor;

}  // namespace zem::pngquant
