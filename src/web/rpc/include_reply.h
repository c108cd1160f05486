// The final message of an inclusion, encoded straight from the records, a
// piece at a time. A library's list runs to tens of megabytes; built as a
// message object, each path would be copied into the message, then into its
// encoding, then into the frame. Here each is copied once, into a piece of a
// few hundred kilobytes that goes out before the next is written. The bytes
// are those the message object would give.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "task/task_image.h"

namespace zem::rpc {

// The IncludeProgressResponse with `included`, `sampleName` (made valid
// UTF-8), `done` true, and one TaskImageInfo per record in the given order:
// its id, its path (made valid UTF-8), its original size, and its compressed
// size when it retains a result. The records are read once, when the
// encoder is made (a record that retains a result later is listed as it was).
class IncludeDoneEncoder {
 public:
  IncludeDoneEncoder(uint64_t included, std::string_view sampleName, std::span<const task::TaskImagePtr> images);

  size_t PayloadSize() const { return payloadSize_; }
  // Appends the next bytes of the payload to `piece`, about `max` of them
  // (one image is never split); false once everything has been written.
  bool Next(std::string* piece, size_t max);

 private:
  const uint64_t included_;
  std::string sample_;
  const std::span<const task::TaskImagePtr> images_;
  // The few images whose paths need repair, and those that retain a result,
  // by position; the rest are read from the records as they are.
  std::vector<std::pair<size_t, std::string>> repaired_;
  std::vector<std::pair<size_t, int64_t>> retained_;
  size_t payloadSize_ = 0;
  size_t next_ = 0;  // the next image to write
  size_t nextRepaired_ = 0, nextRetained_ = 0;
  bool headWritten_ = false;
};

// The whole data frame of that message (header and payload), in one piece.
std::string EncodeIncludeDoneFrame(uint64_t included, std::string_view sampleName,
                                   std::span<const task::TaskImagePtr> images);

}  // namespace zem::rpc
