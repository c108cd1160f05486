// The command line shared by advpng and advdef: "-z -N FILE...", each file
// rewritten in place when a smaller stream is found. Nothing is printed on
// success; each failure is one line on standard error, and the exit status
// is 1 when any file failed (its content is then as it was).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "pngdeflate/optimize.h"

namespace zem::pngdeflate {

// A file whose permission bits allow nobody to write it is left alone, even
// by a process that could override them.
inline const Error ErrReadOnly = Error::New("file is read-only");

struct Invocation {
  int effort = 3;
  std::vector<std::string> files;
  bool help = false;
};

// The arguments after the program name. Errors carry the usage problem.
Result<Invocation> ParseArguments(std::span<const std::string_view> args);

// Reads, optimises and (when smaller) replaces one file.
Error ProcessFile(const std::string& path, const Options& opt);

// The whole program: `name` is used in messages, `policy` picks the chunks.
int RunTool(std::string_view name, ChunkPolicy policy, int argc, char** argv);

}  // namespace zem::pngdeflate
