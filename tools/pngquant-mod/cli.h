// pngquant-mod's command line, as the PNG pipeline runs it:
//   pngquant-mod IN --output=OUT --quality=MIN-MAX -f
// Exit 0 with nothing on standard error when OUT is written; 99 when no
// palette reaches MIN (nothing written); 1 for any other failure (bad or
// unreadable input, an output that cannot be written: one line on standard
// error, no output file); 2 for a bad command line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/error.h"
#include "pngquant-mod/quantise.h"

namespace zem::pngquant {

inline constexpr int kExitQualityTooLow = 99;

struct Invocation {
  std::string input;
  std::string output;
  Quality quality;
  bool force = false;
  bool help = false;
  bool verbose = false;  // the candidates and their measures on standard output
  // The candidates are tried and the smallest that looks no worse than the
  // reference is kept. Each switch pins one setting of the candidates; all
  // three pin one candidate (the bench and a later automatic quality ask for
  // one directly, the reference with --dither=full --speed=4 --colors=256).
  std::optional<float> dither;
  std::optional<int> speed;
  std::optional<int> colors;
};

// The arguments after the program name. Errors carry the usage problem.
Result<Invocation> ParseArguments(std::span<const std::string_view> args);

// The whole program.
int Run(int argc, char** argv);

}  // namespace zem::pngquant
