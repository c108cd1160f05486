/*
 * Parses the shared advpng/advdef command line, then passes each named file through Optimize and
 * writes it back only when Optimize reports a change. RunTool drives the flow: ParseArguments
 * yields an Invocation, whose effort is combined with the tool's chunk policy into Options, and
 * ProcessFile checks, reads, optimises and replaces one file at a time. A failing file is reported
 * and the loop moves on to the next one.
 */
#include "pngdeflate/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/files.h"

namespace zem::pngdeflate {

namespace {

// The second %s receives kImagePolicyText or kEveryPolicyText, chosen from the tool's chunk
// policy.
constexpr const char* kUsageFormat =
    "usage: %s -z [-1|-2|-3|-4] [-q] FILE...\n"
    "Recompresses the image data of PNG files in place with libdeflate, choosing\n"
    "the row filters again; the decoded pixels stay the same.\n"
    "  -z, --recompress   recompress (required)\n"
    "  -1 .. -4           effort: -1 fast, -2 normal, -3 extra (default), -4 most\n"
    "  -q, --quiet        accepted; nothing is printed on success anyway\n"
    "%s"
    "A file is rewritten only when the result is smaller; otherwise it stays byte\n"
    "for byte as it was. The new content goes to a temporary file in the same\n"
    "folder, which then replaces the file. Errors go to standard error, one line\n"
    "per file, and the exit status is 1 when any file failed (it is left as it was).\n";

constexpr const char* kImagePolicyText =
    "Only the image is kept: IHDR, PLTE, tRNS, IDAT and IEND (and the acTL, fcTL\n"
    "and fdAT chunks of an animated PNG); other chunks are dropped.\n";
constexpr const char* kEveryPolicyText =
    "Every chunk is kept in its order; the compressed data of IDAT, iCCP, zTXt and\n"
    "iTXt chunks is recompressed.\n";

}  // namespace

Result<Invocation> ParseArguments(std::span<const std::string_view> args) {
  Invocation inv;
  // After "--", options becomes false, so later arguments such as "-z" are taken as file names; a
  // lone "-" is also a file, since it fails the size check.
  bool recompress = false, options = true;
  for (std::string_view a : args) {
    if (options && a == "--") {
      options = false;
    } else if (options && a.size() > 1 && a[0] == '-') {
      if (a == "-z" || a == "--recompress") {
        recompress = true;
      } else if (a.size() == 2 && a[1] >= '1' && a[1] <= '4') {
        inv.effort = a[1] - '0';
      } else if (a == "-q" || a == "--quiet") {
      } else if (a == "-h" || a == "--help") {
        inv.help = true;
      } else {
        return Error::New("unknown option " + std::string(a));
      }
    } else {
      inv.files.emplace_back(a);
    }
  }
  // Help returns before the -z and file checks, so "-h" alone succeeds.
  if (inv.help) return inv;
  if (!recompress) return Error::New("-z is required");
  if (inv.files.empty()) return Error::New("no file given");
  return inv;
}

Error ProcessFile(const std::string& path, const Options& opt) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return util::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New(path + ": not a regular file");
  // The permission-bit test rejects files nobody may write even when access() would succeed for a
  // privileged process; access() then checks the current user.
  if ((st.st_mode & 0222) == 0) return Error::New(path + ": " + ErrReadOnly.text());
  if (::access(path.c_str(), W_OK) != 0) return util::PathError("open", path, errno);
  Result<std::vector<uint8_t>> bytes = util::ReadFile(path);
  if (bytes.err) return bytes.err;
  Result<Outcome> o = Optimize(bytes.value, opt);
  if (o.err) return Error::New(path + ": " + o.err.text());
  // An unchanged result leaves the file untouched, with no write at all.
  if (!o.value.changed) return {};
  return util::ReplaceFile(path, o.value.png);
}

int RunTool(std::string_view name, ChunkPolicy policy, int argc, char** argv) {
  const std::string prog(name);
  // argv[0] is skipped when present; with argc 0 the span is empty.
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Result<Invocation> inv = ParseArguments(args);
  if (inv.err) {
    std::fprintf(stderr, "%s: %s\n", prog.c_str(), inv.err.text().c_str());
    std::fprintf(stderr, kUsageFormat, prog.c_str(),
                 policy == ChunkPolicy::kImage ? kImagePolicyText : kEveryPolicyText);
    return 1;
  }
  if (inv.value.help) {
    std::printf(kUsageFormat, prog.c_str(), policy == ChunkPolicy::kImage ? kImagePolicyText : kEveryPolicyText);
    return 0;
  }
  Options opt;
  opt.chunks = policy;
  opt.effort = inv.value.effort;
  int status = 0;
  for (const std::string& f : inv.value.files) {
    // Files are independent, and status stays 1 once any file has failed.
    if (Error err = ProcessFile(f, opt)) {
      std::fprintf(stderr, "%s: %s\n", prog.c_str(), err.text().c_str());
      status = 1;
    }
  }
  return status;
}

}  // namespace zem::pngdeflate
