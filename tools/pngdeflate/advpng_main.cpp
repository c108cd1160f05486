// advpng: recompresses a PNG file in place, keeping the image alone (the
// chunks a viewer needs to draw it). The PNG pipeline runs it as
// "advpng -z -3 FILE" on quantised pictures without a colour profile.
#include "pngdeflate/cli.h"

int main(int argc, char** argv) {
  return zem::pngdeflate::RunTool("advpng", zem::pngdeflate::ChunkPolicy::kImage, argc, argv);
}
