#include "pngquant-mod/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "pngquant-mod/choose.h"
#include "util/files.h"

namespace zem::pngquant {

namespace {

constexpr const char* kUsage =
    "usage: pngquant-mod IN --output=OUT [--quality=MIN-MAX] [-f] [--dither=none|partial|full|0..1]\n"
    "                    [--speed=1..10] [--colors=2..256] [--verbose]\n"
    "Quantises the PNG IN to a palette of at most 256 colours with libimagequant and\n"
    "writes it to OUT, its palette ordered for the smallest file. Several candidates\n"
    "(dithering level, quantiser speed, fewer colours) are tried, and the smallest\n"
    "whose look, by butteraugli, a multi-scale SSIM in Lab and a banding check, is no\n"
    "worse than the reference's (full dithering at speed 4, 256 colours) is kept.\n"
    "--dither, --speed and --colors pin a setting of the candidates; all three pin\n"
    "one candidate.\n"
    "  --quality=MIN-MAX  the palette aims at MAX; below MIN nothing is written and\n"
    "                     the exit status is 99 (default 0-100)\n"
    "  -f, --force        overwrite OUT\n"
    "  --verbose          print the candidates and their measures\n";

Error ErrUsage(std::string text) { return Error::New(std::move(text)); }

bool ParseInt(std::string_view s, int lo, int hi, int* out) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return false;
  *out = v;
  return true;
}

std::optional<float> ParseDither(std::string_view s) {
  if (s == "none") return 0.0f;
  if (s == "partial") return 0.5f;
  if (s == "full") return 1.0f;
  float v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !(v >= 0 && v <= 1)) return std::nullopt;
  return v;
}

}  // namespace

Result<Invocation> ParseArguments(std::span<const std::string_view> args) {
  Invocation inv;
  bool haveOutput = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
      if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') return a.substr(name.size() + 1);
      return std::nullopt;
    };
    if (a == "-h" || a == "--help") {
      inv.help = true;
    } else if (a == "-f" || a == "--force") {
      inv.force = true;
    } else if (a == "--verbose") {
      inv.verbose = true;
    } else if (a == "-o" || a == "--output") {
      if (i + 1 == args.size()) return ErrUsage("missing file after " + std::string(a));
      inv.output = std::string(args[++i]);
      haveOutput = true;
    } else if (auto v = value("--output")) {
      inv.output = std::string(*v);
      haveOutput = true;
    } else if (auto q = value("--quality")) {
      const size_t dash = q->find('-');
      Quality range;
      bool good = dash == std::string_view::npos ? ParseInt(*q, 0, 100, &range.max)
                                                 : ParseInt(q->substr(0, dash), 0, 100, &range.min) &&
                                                       ParseInt(q->substr(dash + 1), 0, 100, &range.max);
      if (!good || range.min > range.max) return ErrUsage("bad quality range: " + std::string(*q));
      inv.quality = range;
    } else if (auto d = value("--dither")) {
      inv.dither = ParseDither(*d);
      if (!inv.dither) return ErrUsage("bad dithering level: " + std::string(*d));
    } else if (auto s = value("--speed")) {
      int v = 0;
      if (!ParseInt(*s, 1, 10, &v)) return ErrUsage("bad speed: " + std::string(*s));
      inv.speed = v;
    } else if (auto c = value("--colors")) {
      int v = 0;
      if (!ParseInt(*c, 2, 256, &v)) return ErrUsage("bad colour limit: " + std::string(*c));
      inv.colors = v;
    } else if (a.size() > 1 && a[0] == '-') {
      return ErrUsage("unknown option: " + std::string(a));
    } else if (inv.input.empty()) {
      inv.input = std::string(a);
    } else {
      return ErrUsage("more than one input file");
    }
  }
  if (inv.help) return inv;
  if (inv.input.empty()) return ErrUsage("no input file");
  if (!haveOutput || inv.output.empty()) return ErrUsage("no --output file");
  return inv;
}

int Run(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Result<Invocation> inv = ParseArguments(args);
  if (inv.err) {
    std::fprintf(stderr, "pngquant-mod: %s\n%s", inv.err.text().c_str(), kUsage);
    return 2;
  }
  if (inv.value.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const Invocation& v = inv.value;
  auto fail = [](const std::string& what, const Error& err) {
    std::fprintf(stderr, "pngquant-mod: %s: %s\n", what.c_str(), err.text().c_str());
    return 1;
  };
  if (!v.force && access(v.output.c_str(), F_OK) == 0) {
    return fail(v.output, Error::New("the output file exists (-f overwrites it)"));
  }
  Result<std::vector<uint8_t>> source = util::ReadFile(v.input);
  if (source.err) return fail(v.input, source.err);
  Result<Image> img = Decode(source.value);
  if (img.err) return fail(v.input, img.err);
  source.value = {};

  Request req;
  req.quality = v.quality;
  req.dither = v.dither;
  req.speed = v.speed;
  req.colors = v.colors;
  Result<Choice> choice = Choose(img.value, req);
  if (choice.err.Is(ErrQualityTooLow)) {
    std::fprintf(stderr, "pngquant-mod: %s: %s (%d)\n", v.input.c_str(), ErrQualityTooLow.text().c_str(),
                 v.quality.min);
    return kExitQualityTooLow;
  }
  if (choice.err) return fail(v.input, choice.err);
  if (v.verbose) PrintCandidates(choice.value, stdout);
  if (Error err = util::WriteFile(v.output, choice.value.png)) {
    // A partial file is removed, unless it is the input itself.
    struct stat in {
    }, out{};
    const bool same = stat(v.input.c_str(), &in) == 0 && stat(v.output.c_str(), &out) == 0 && in.st_dev == out.st_dev &&
                      in.st_ino == out.st_ino;
    if (!same) unlink(v.output.c_str());
    return fail(v.output, err);
  }
  return 0;
}

}  // namespace zem::pngquant
