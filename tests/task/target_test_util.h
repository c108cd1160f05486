// Helpers for the target-size search tests: a tool folder of scripted fake
// encoders whose output sizes are fixed in advance, synthetic pictures of a
// chosen size, and the capture of the plain progress lines.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/log.h"
#include "app/settings.h"
#include "img/decode.h"
#include "img/picture.h"
#include "img/png_encode.h"
#include "jpegscale/jpeg_fixtures.h"

namespace zem::testing {

inline std::string ReadText(const std::string& path) {
  std::vector<uint8_t> b = ReadBytes(path);
  return std::string(b.begin(), b.end());
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

inline int64_t SizeOf(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

// Names of the files in a folder, sorted.
inline std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A tool folder whose cjpeg-mod, pngquant-mod, advpng, advdef and gifsicle
// are shell scripts. Every run of cjpeg-mod, pngquant-mod and gifsicle is
// numbered from 1 in one counter; it appends "<tool> <args>" to the call log
// and keeps a copy of its input picture as probe-<n>. Its output size is,
// first match wins: SizeAtQuality (cjpeg-mod), SizeAtCall, DefaultSize.
// FailAtCall makes that run print a text on standard error and exit with a
// status instead. cjpeg-mod writes a bare start-of-image marker followed by
// zero bytes (enough for the segment reader); the others write zero bytes.
class FakeTools {
 public:
  FakeTools() {
    const std::string head =
        "d=$(dirname \"$0\")\n"
        "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 ))\n"
        "echo $n > \"$d/count\"\n"
        "echo \"$(basename \"$0\") $*\" >> \"$d/calls\"\n";
    const std::string outcome =
        "if [ -f \"$d/exit-$n\" ]; then\n"
        "  [ -f \"$d/stderr-$n\" ] && cat \"$d/stderr-$n\" >&2\n"
        "  exit $(cat \"$d/exit-$n\")\n"
        "fi\n";
    const std::string size = "size=$(cat \"$d/size-$n\" 2>/dev/null || cat \"$d/size-default\")\n";
    Script("cjpeg-mod", head +
                            "for a; do last=$a; done\n"
                            "cp \"$last\" \"$d/probe-$n\"\n" +
                            outcome +
                            "size=$(cat \"$d/size-q$4\" 2>/dev/null || cat \"$d/size-$n\" 2>/dev/null || "
                            "cat \"$d/size-default\")\n"
                            "printf '\\377\\330'; head -c $((size - 2)) /dev/zero\n");
    Script("pngquant-mod", head + "cp \"$1\" \"$d/probe-$n\"\n" + outcome + size +
                               "out=${2#--output=}\n"
                               "head -c \"$size\" /dev/zero > \"$out\"\n");
    Script("gifsicle", head +
                           "out=; prev=\n"
                           "for a; do [ \"$prev\" = \"-o\" ] && out=$a; prev=$a; last=$a; done\n"
                           "cp \"$last\" \"$d/probe-$n\"\n" +
                           outcome + size +
                           "if [ -n \"$out\" ]; then head -c \"$size\" /dev/zero > \"$out\"; "
                           "else head -c \"$size\" /dev/zero; fi\n");
    // The optimisers rewrite in place; here they leave the file as it is and
    // take no number.
    for (const char* name : {"advpng", "advdef"}) {
      Script(name, "d=$(dirname \"$0\")\necho \"$(basename \"$0\") $*\" >> \"$d/calls\"\n");
    }
    DefaultSize(1000);
    saved_ = app::GetSettings().BinDir;
    app::MutableSettings().BinDir = dir_.path();
  }
  ~FakeTools() { app::MutableSettings().BinDir = saved_; }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  void DefaultSize(int64_t n) { Put("size-default", n); }
  void SizeAtCall(int call, int64_t n) { Put("size-" + std::to_string(call), n); }
  void SizeAtQuality(int quality, int64_t n) { Put("size-q" + std::to_string(quality), n); }
  void FailAtCall(int call, int status, const std::string& stderrText) {
    Put("exit-" + std::to_string(call), status);
    std::ofstream(dir_.File("stderr-" + std::to_string(call))) << stderrText;
  }

  // "<tool> <args>" per run, in order (optimisers included).
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadText(dir_.File("calls")));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The numbered runs only.
  std::vector<std::string> Runs() const {
    std::vector<std::string> out;
    for (const std::string& l : Calls()) {
      if (l.rfind("advpng ", 0) != 0 && l.rfind("advdef ", 0) != 0) out.push_back(l);
    }
    return out;
  }
  // The argument after "-quality" of each cjpeg-mod run.
  std::vector<int> Qualities() const {
    std::vector<int> q;
    for (const std::string& l : Calls()) {
      std::istringstream in(l);
      std::string word;
      while (in >> word) {
        if (word == "-quality" && in >> word) q.push_back(std::stoi(word));
      }
    }
    return q;
  }
  // The copy of run n's input picture.
  std::string Probe(int n) const { return dir_.File("probe-" + std::to_string(n)); }
  // Width x height of run n's input, read from its header.
  std::pair<int, int> ProbeSize(int n) const {
    Result<img::DecodeConfig> c = img::readDecodeConfig(Probe(n));
    return {c.value.width, c.value.height};
  }
  const std::string& path() const { return dir_.path(); }

 private:
  void Script(const std::string& name, const std::string& body) {
    const std::string p = dir_.File(name);
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
  }
  void Put(const std::string& name, int64_t n) { std::ofstream(dir_.File(name)) << n << "\n"; }

  TempDir dir_;
  std::string saved_;
};

// The plain progress lines ("n: ...") written while alive.
class ProgressCapture {
 public:
  ProgressCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      if (line.rfind("n: ", 0) == 0) lines_.emplace_back(line);
    });
  }
  ~ProgressCapture() { log::SetSink(nullptr); }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A minimal EXIF payload: "Exif\0\0", a little-endian TIFF header and an empty
// IFD0, followed by a marker text so the payload can be recognised.
inline std::vector<uint8_t> ExifPayload() {
  std::vector<uint8_t> p = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (char c : std::string_view("zem-target-test")) p.push_back(static_cast<uint8_t>(c));
  return p;
}

// A w x h greyscale JPEG with a gradient, optionally carrying ExifPayload().
inline std::vector<uint8_t> GreyJpeg(int w, int h, bool exif) {
  Raster r;
  r.width = w;
  r.height = h;
  r.components = 1;
  r.px.resize(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) r.px[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>((x + y) & 0xFF);
  }
  EncodeOptions o;
  o.quality = 50;
  o.in = JCS_GRAYSCALE;
  if (exif) o.markers = {{JPEG_APP0 + 1, ExifPayload()}};
  return EncodeJpeg(r, o);
}

// A w x h greyscale PNG of one flat colour.
inline std::vector<uint8_t> FlatPng(int w, int h) {
  img::Picture p;
  p.width = w;
  p.height = h;
  p.model = img::ColorModel::Gray;
  p.pixels.assign(static_cast<size_t>(w) * h, 128);
  return img::PNGImageToBytes(p).value;
}

// A GIF whose logical screen is w x h with a single 1 x 1 frame: a decoder
// draws it on the whole screen, so it reads as a w x h picture from a few
// dozen bytes.
inline std::vector<uint8_t> ScreenGif(int w, int h) {
  std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a'};
  for (int v : {w, h}) {
    g.push_back(static_cast<uint8_t>(v & 0xFF));
    g.push_back(static_cast<uint8_t>(v >> 8));
  }
  const uint8_t rest[] = {0x80, 0, 0,                                   // global table of 2 colours
                          0,    0, 0,    0xFF, 0xFF, 0xFF,              // black, white
                          0x2C, 0, 0,    0,    0,    1,    0, 1, 0, 0,  // a 1 x 1 frame at 0,0
                          2,    2, 0x44, 0x01, 0,                       // its LZW data
                          0x3B};
  g.insert(g.end(), std::begin(rest), std::end(rest));
  return g;
}

}  // namespace zem::testing
