#include "pngquant-mod/parallel.h"

#include <cstdlib>

namespace zem::pngquant {

unsigned Threads() {
  if (const char* s = std::getenv("OMP_NUM_THREADS")) {
    const int n = std::atoi(s);
    if (n > 0) return unsigned(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace zem::pngquant
