// advdef: recompresses every deflate stream of a PNG file in place and keeps
// every chunk. The PNG pipeline runs it as "advdef -z -3 FILE" when the
// source picture has a colour profile, which must survive.
#include "pngdeflate/cli.h"

int main(int argc, char** argv) {
  return zem::pngdeflate::RunTool("advdef", zem::pngdeflate::ChunkPolicy::kEvery, argc, argv);
}
