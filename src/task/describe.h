// What a front end's tile shows beyond the listing, read from the image's
// files when it asks: the listing itself never opens a file, so that a
// library of a hundred thousand pictures lists as fast as a walk.
#pragma once

#include <cstdint>
#include <string>

#include "task/task_image.h"

namespace zem::task {

struct ImageDetails {
  // The original's pixels as stored (its header's); 0 when it does not read.
  uint32_t width = 0;
  uint32_t height = 0;
  // The JPEG's EXIF orientation, 1 to 8; 1 for every other picture and when
  // there is none or it does not read.
  uint16_t orientation = 1;
  // The retained result's pixels as stored; 0 without one.
  uint32_t resultWidth = 0;
  uint32_t resultHeight = 0;
  // The text of the last failed compression, until the next one starts.
  std::string error;
};

// Reads the headers of the record's original (its backup while a result
// in place is retained) and of its retained result, by the one rule for
// pictures (util::OpenRegular: no link followed, nothing but a regular
// file). Never waits for a compression of the record: its files are read as
// they stand.
ImageDetails DescribeImage(const TaskImage& ti);

}  // namespace zem::task
