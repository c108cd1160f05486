// The recompression of one PNG stream in memory, shared by advpng and advdef:
// the image data is inflated, unfiltered, filtered again by a few strategies
// and deflated (by libdeflate, or for small pictures by our own encoder), the
// candidates on several threads at once, and the smallest stream wins. The two programs differ only in the chunks
// they keep (ChunkPolicy). The result never decodes to other pixels and is
// never larger than the input: when nothing smaller is found the caller is
// told to leave the file as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "pngdeflate/filters.h"
#include "pngdeflate/png_stream.h"
#include "pngdeflate/squeeze.h"

namespace zem::pngdeflate {

enum class ChunkPolicy {
  // advpng: the image alone. IHDR, PLTE, tRNS, IDAT and IEND are kept, and
  // every other chunk is dropped, as advancecomp's advpng does whenever it
  // rewrites a file (seen over the corpus and on a file with every standard
  // chunk: tEXt, iTXt, zTXt, pHYs, gAMA, sRGB, iCCP, cHRM, sBIT, bKGD, hIST,
  // sPLT, oFFs, tIME, eXIf, vpAg and private chunks go). One exception: an animated PNG keeps its acTL, fcTL and
  // fdAT chunks as they are, where advancecomp's would keep the first frame
  // alone and lose the animation.
  kImage,
  // advdef: every chunk in its order; the deflate streams of IDAT, iCCP,
  // zTXt and iTXt are recompressed.
  kEvery,
};

// Whether advpng keeps a chunk of this type.
bool KeptForImage(std::string_view type);

// The search effort of the tools' -1 .. -4. The strategies are ranked by a
// quick deflate at `probeLevel`; the best one (and the next when it comes
// close) is then compressed for real: with our own encoder (squeeze.h) when
// the image data is at most `squeezeMax` bytes, else with libdeflate at
// `level`. The candidates run on up to the given number of threads.
struct Effort {
  int level = 12;
  int probeLevel = 0;                // 0: no ranking, the first strategy alone
  std::vector<Strategy> strategies;  // in order of preference; ties go to the first
  size_t finalists = 1;
  size_t squeezeMax = 0;
  SqueezeOptions squeeze;
};
Effort EffortFor(int effort, const Header& h);

struct Options {
  ChunkPolicy chunks = ChunkPolicy::kEvery;
  int effort = 3;        // 1 .. 4
  unsigned threads = 0;  // candidates compressed at once; 0: one per processor
};

struct Outcome {
  bool changed = false;      // false: the input is to stay as it is
  std::vector<uint8_t> png;  // the new stream when changed
};

// The optimised stream, or changed == false when it would not be smaller or
// the stream has a critical chunk this program does not know (its meaning,
// and so what may be done around it, is unknown). Every new image stream is
// inflated and unfiltered again and compared with the pixels before it is
// used. Errors: the png_stream.h and zlib_codec.h errors for a damaged or
// unsupported stream.
Result<Outcome> Optimize(std::span<const uint8_t> png, const Options& opt);

}  // namespace zem::pngdeflate
