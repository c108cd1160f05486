// Giving the allocator's free memory back to the system after bulk work.
//
// An inclusion or removal of a whole library frees tens of megabytes in
// small pieces spread over the heap. glibc returns memory to the system only
// from the top of each arena, so those pages stay resident, and the next
// bulk call in another arena, or with another layout, adds to them: under a
// long mixed load the resident memory climbed in steps while the memory in
// use stayed level. malloc_trim gives back every whole free page.
#pragma once

#include <cstddef>

namespace zem::util {

// Work on at least this many images is worth a trim afterwards.
constexpr size_t kTrimAfterImages = 4096;

// Returns the free pages of every arena to the system on a thread of its
// own, so the caller's answer does not wait; a request while one runs is
// folded into it.
void ReleaseFreeMemory();

}  // namespace zem::util
