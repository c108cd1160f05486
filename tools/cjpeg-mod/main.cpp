// cjpeg-mod: re-encodes a JPEG file with small, baseline-compatible output and
// writes the result to standard output. It is the JPEG encoder of the tool
// folder: the service hands it a file and takes the bytes from its standard
// output, and judges it by its exit status and standard error.
//
// The picture is decoded in the colour space it is stored in (YCbCr, grey,
// CMYK, YCCK) and encoded again in that space, so no colour conversion is
// added and a grey or CMYK picture stays what it is. APP1..APP15 and COM
// segments are carried over in their order, so EXIF, XMP and ICC profiles
// survive; the source's Adobe APP14 segment is the exception, because the
// encoder writes its own, describing the new stream.
//
// Warnings of the decoder (for example "Corrupt JPEG data: ...") go to
// standard error, one line per kind, and the exit status stays 0. Fatal
// errors go to standard error with exit status 1.
//
// By default the plain libjpeg baseline encoder writes the stream, as the
// service has always had it. With -dense the coefficients come from the
// dense encoder (dense.h): adaptive and trellis quantisation, a coarser
// chroma table, both tables scaled per picture by an estimate of the look,
// progressive scans split where they cost least. It is not the
// default yet: at some qualities a picture can look a little worse than with
// the baseline encoder, and no picture may. Each technique has a switch that
// turns it off.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dense.h"

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

namespace {

constexpr const char* kUsage =
    "usage: cjpeg-mod [switches] inputfile.jpg > outputfile.jpg\n"
    "Re-encodes a JPEG file and writes the new JPEG to standard output.\n"
    "The input keeps its colour space (greyscale, YCbCr, CMYK, YCCK); its APP1 to\n"
    "APP15 and COM segments are copied into the output in their order.\n"
    "Switches:\n"
    "  -quality N        Compression quality, 0 (worst) to 100 (best); default 75\n"
    "  -optimize         Optimize the Huffman tables (smaller file, one more pass)\n"
    "  -quant-baseline   Keep quantization table entries within 8 bits, so the\n"
    "                    output is baseline JPEG at any quality\n"
    "  -quant-table N    Quantization table set, scaled by -quality:\n"
    "                      0  the standard tables of the JPEG specification (Annex K)\n"
    "                      3  N. Robidoux's tables (one table for luma and chroma)\n"
    "                    default 0\n"
    "  -sample HxV[,...] Sampling factors per component, 1 to 4 each; components\n"
    "                    not listed get 1x1. -sample 1x1 gives 4:4:4 chroma,\n"
    "                    -sample 2x2 gives 4:2:0. Default 2x2 for YCbCr output.\n"
    "  -no-trellis       Round every coefficient instead of choosing the values that\n"
    "                    cost least for their error (trellis quantisation)\n"
    "  -no-aq            The same quantisation decisions for busy and flat blocks\n"
    "                    (no adaptive quantisation by visual masking)\n"
    "  -sequential       One sequential scan instead of progressive scans split\n"
    "                    where they cost least\n"
    "  -one-table        The -quant-table set's tables at their plain scale (set 3:\n"
    "                    one table for every component) instead of a finer luma\n"
    "                    table and a coarser chroma table\n"
    "  -fixed-scale      The same table scales for every picture at a quality,\n"
    "                    instead of coarser ones where an estimate of the look says\n"
    "                    the picture has room to spare against the baseline encoder\n"
    "  -dense            The dense encoder, with the techniques above (without\n"
    "                    it, or with -classic: libjpeg's baseline encoder with a\n"
    "                    floating-point DCT). Pictures under 65,536 pixels always\n"
    "                    get the baseline encoder\n"
    "  -classic          The baseline encoder (the default)\n"
    "  -threads N        Threads for the transform and quantisation, 1 to 64; the\n"
    "                    output is the same for any number. Default: the idle\n"
    "                    processors, at most 4, at least 1\n"
    "The input file is always the last argument, even when its name begins with '-'.\n"
    "Exit status: 0 on success (warnings about corrupt data may be printed on\n"
    "standard error), 1 on a usage or fatal error.\n";

// Standard tables of the JPEG specification, Annex K, in natural order.
constexpr unsigned int kAnnexKLuma[DCTSIZE2] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                                14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                                18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                                49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr unsigned int kAnnexKChroma[DCTSIZE2] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                                  24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// N. Robidoux's table, published for ImageMagick's quantization-table.xml and
// widely used since for both luma and chroma. Natural order.
constexpr unsigned int kRobidoux[DCTSIZE2] = {
    16, 16,  16,  18,  25, 37, 56, 85,  16,  17,  20,  27,  34, 40, 53,  75,  16,  20,  24,  31, 43, 62,
    91, 135, 18,  27,  31, 40, 53, 74,  106, 156, 25,  34,  43, 53, 69,  94,  131, 189, 37,  40, 62, 74,
    94, 124, 169, 238, 56, 53, 91, 106, 131, 169, 226, 311, 85, 75, 135, 156, 189, 238, 311, 418};

constexpr int kMaxSampled = MAX_COMPONENTS;

struct Options {
  int quality = 75;
  bool optimize = false;
  bool force_baseline = false;
  int table_set = 0;
  int sample_count = 0;  // 0: the library's defaults
  int h_samp[kMaxSampled] = {};
  int v_samp[kMaxSampled] = {};
  bool trellis = true;
  bool adaptive = true;
  bool progressive = true;
  bool chroma_table = true;
  bool per_picture = true;
  bool classic = true;  // until -dense
  int threads = 0;      // 0: from the idle processors
  const char* input = nullptr;
};

bool ParseInt(std::string_view text, int lo, int hi, int* out) {
  if (text.empty() || text.size() > 6) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// "HxV[,HxV...]" with factors 1..4.
bool ParseSample(std::string_view text, Options* o) {
  int n = 0;
  while (!text.empty()) {
    if (n == kMaxSampled) return false;
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    size_t x = item.find_first_of("xX");
    if (x == std::string_view::npos) return false;
    if (!ParseInt(item.substr(0, x), 1, 4, &o->h_samp[n]) || !ParseInt(item.substr(x + 1), 1, 4, &o->v_samp[n])) {
      return false;
    }
    ++n;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    if (text.empty()) return false;  // trailing comma
  }
  if (n == 0) return false;
  o->sample_count = n;
  return true;
}

// Returns an empty text on success, else what is wrong.
std::string ParseArgs(int argc, char** argv, Options* o) {
  if (argc < 2) return "no input file";
  // The last argument is always the input, so a file named like a switch is
  // still read as a file.
  o->input = argv[argc - 1];
  for (int i = 1; i < argc - 1; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view* v) {
      if (i + 1 >= argc - 1) return false;
      *v = argv[++i];
      return true;
    };
    std::string_view v;
    if (a == "-optimize") {
      o->optimize = true;
    } else if (a == "-quant-baseline") {
      o->force_baseline = true;
    } else if (a == "-quality") {
      if (!value(&v)) return "-quality needs a value";
      if (!ParseInt(v, 0, 100, &o->quality)) return "bad -quality value: " + std::string(v);
    } else if (a == "-quant-table") {
      if (!value(&v)) return "-quant-table needs a value";
      if (!ParseInt(v, 0, 8, &o->table_set) || (o->table_set != 0 && o->table_set != 3)) {
        return "unsupported -quant-table value: " + std::string(v);
      }
    } else if (a == "-no-trellis") {
      o->trellis = false;
    } else if (a == "-no-aq") {
      o->adaptive = false;
    } else if (a == "-sequential") {
      o->progressive = false;
    } else if (a == "-one-table") {
      o->chroma_table = false;
    } else if (a == "-fixed-scale") {
      o->per_picture = false;
    } else if (a == "-classic") {
      o->classic = true;
    } else if (a == "-dense") {
      o->classic = false;
    } else if (a == "-threads") {
      if (!value(&v)) return "-threads needs a value";
      if (!ParseInt(v, 1, 64, &o->threads)) return "bad -threads value: " + std::string(v);
    } else if (a == "-sample") {
      if (!value(&v)) return "-sample needs a value";
      if (!ParseSample(v, o)) return "bad -sample value: " + std::string(v);
    } else {
      return "unknown switch: " + std::string(a);
    }
  }
  return "";
}

// libjpeg's error manager with a jump target for fatal errors and a record of
// which warnings were already printed.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  bool warned[JMSG_LASTMSGCODE + 1];
};

void PrintMessage(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  std::fprintf(stderr, "%s\n", text);
}

[[noreturn]] void OnFatal(j_common_ptr cinfo) {
  PrintMessage(cinfo);
  std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// Every kind of warning is printed once: a damaged stream can raise the same
// one for each block, and one line says all there is to say.
void OnMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  int code = err->pub.msg_code;
  err->pub.num_warnings++;
  if (code >= 0 && code <= JMSG_LASTMSGCODE) {
    if (err->warned[code]) return;
    err->warned[code] = true;
  }
  PrintMessage(cinfo);
}

bool IsAdobeSegment(const jpeg_saved_marker_ptr m) {
  return m->marker == JPEG_APP0 + 14 && m->data_length >= 5 && std::memcmp(m->data, "Adobe", 5) == 0;
}

// Table scales of the dense encoder, against the -quality scaling of the
// table set: the chroma of a 4:4:4 picture takes much coarser steps than its
// luma at the same look, and the bytes saved there buy a finer luma table,
// which also makes up for what trellis and adaptive quantisation take away.
constexpr double kLumaScale = 0.9;
// The chroma scale by quality, linear between these points and flat beyond
// the ends; above 90 it falls to 1 at 100. Measured on twelve corpus photos
// at 45 to 90 in steps of about 5: each point is the coarsest of the tried
// scales at which every one of them kept butteraugli and SSIMULACRA within
// 1.02 x the one-table encoder's with some margin. The bound is met picture
// by picture, and it is the few pictures nearest to it (smooth gradients,
// small pictures with fine texture) that set each point, so the curve is not
// smooth.
struct ChromaPoint {
  int quality;
  double scale;
};
constexpr ChromaPoint kChromaScales[] = {{45, 1.45}, {50, 1.33}, {55, 1.2}, {60, 1.6}, {70, 1.6},
                                         {75, 1.2},  {80, 1.4},  {85, 1.4}, {90, 1.2}};
// Subsampled chroma already lost its finest detail; its steps stay nearer
// the luma's.
constexpr double kSubsampledChromaScale = 1.3;
// The luma table's shape: its higher frequencies finer than the base table's
// (SSIMULACRA, which the table set's plain scaling does not serve well,
// weighs them), and its DC step finer still, against banding and block edges
// in smooth areas; both measured against the one-table encoder's look.
constexpr double kLumaTilt = 0.7;
constexpr double kLumaDc = 0.8;
// How far a step may move to meet a multiple of the input's step.
constexpr double kSnapTolerance = 0.25;
// How far below the input's step a step may be and still become the input's,
// by quality: kSnapFloorLow up to kSnapFloorFrom, kSnapFloorHigh from
// kSnapFloorTo, linear between. Much finer steps follow the decoded picture
// more closely than the input's own values do (the decoder's rounding and
// clamping moved them), and the baseline encoder, which takes such steps at
// the highest qualities, does: keeping the input's steps under a quarter of
// ours made butteraugli 1.9 times the baseline's at quality 97 on an input of
// about 90. Lower down the input's steps did better: with half as the floor
// at quality 90 EveningGlow's butteraugli was 1.12 times the baseline's, with
// a quarter 0.85.
constexpr double kSnapFloorLow = 0.25;
constexpr double kSnapFloorHigh = 0.5;
constexpr int kSnapFloorFrom = 90;
constexpr int kSnapFloorTo = 95;
constexpr int kMaxAutoThreads = 4;
// The per-picture scale's target over the baseline encoder's look estimate
// and its range. The estimate follows butteraugli's ratio closely (median
// difference 0.03, correlation of the logarithms 0.93, on thirteen corpus
// pictures at 25 to 85 and four scales) but SSIMULACRA's less (0.87) and up
// to twice as fast with the scale; the margin keeps that within the bound.
// Four bisection steps resolve the scale to 1.6 %.
constexpr double kLookMargin = 0.88;
// Below this quality SSIMULACRA moves by up to a fifth between neighbouring
// scales of one picture, more than the estimate can foresee, so the fixed
// scales stay.
constexpr int kPictureScaleMinQuality = 40;
constexpr double kMaxPictureScale = 1.25;
constexpr int kPictureScaleSteps = 4;
// Below this size the dense encoder's fixed costs (a second table, the
// headers of several scans) outweigh what it saves: the 40x80 and 50x70
// pictures of the corpus came out 11 to 14 % larger, so small pictures get
// the classic encoder.
constexpr uint64_t kDenseMinPixels = 65536;

double RawChromaScale(int quality) {
  const auto& p = kChromaScales;
  if (quality <= p[0].quality) return p[0].scale;
  for (size_t i = 1; i < std::size(p); ++i) {
    if (quality <= p[i].quality) {
      double t = double(quality - p[i - 1].quality) / double(p[i].quality - p[i - 1].quality);
      return p[i - 1].scale + t * (p[i].scale - p[i - 1].scale);
    }
  }
  const ChromaPoint& last = p[std::size(p) - 1];
  return last.scale + (1.0 - last.scale) * double(quality - last.quality) / double(100 - last.quality);
}

// The chroma scale at `quality`, held so that the chroma steps never grow
// with the quality: the target-size search needs every quality step to move
// the size the same way.
double ChromaScale(int quality) {
  int scale = jpeg_quality_scaling(quality);
  if (scale <= 0) return 1.0;
  double step = double(scale) * RawChromaScale(quality);
  for (int q = 1; q < quality; ++q) step = std::min(step, double(jpeg_quality_scaling(q)) * RawChromaScale(q));
  return step / double(scale);
}

// `tilt` > 1 makes the steps grow faster with frequency than the base
// table's: factor * tilt^(r - 1/4), r = (u + v) / 14.
//
// `source`, when given, is the input's table for the same block grid: a step
// at or a little below the input's own becomes the input's (a finer one
// would spend bits on its rounding noise, and the input's step keeps its
// values), and one a little above a multiple of it becomes that multiple,
// so that the requantisation rounds once instead of twice. (Never a coarser
// one: that would add error where the table meant to spend bits.)
double SnapFloor(int quality) {
  if (quality <= kSnapFloorFrom) return kSnapFloorLow;
  if (quality >= kSnapFloorTo) return kSnapFloorHigh;
  return kSnapFloorLow +
         (kSnapFloorHigh - kSnapFloorLow) * double(quality - kSnapFloorFrom) / double(kSnapFloorTo - kSnapFloorFrom);
}

void ScaledTable(const unsigned int* base, int scale, double factor, double tilt, double dc_factor,
                 const JQUANT_TBL* source, bool baseline, double snap_floor, unsigned int out[DCTSIZE2]) {
  for (int k = 0; k < DCTSIZE2; ++k) {
    double r = double(k % 8 + k / 8) / 14.0;
    double dc = k == 0 ? dc_factor : 1.0;
    double t = double(base[k]) * scale * factor * dc * std::pow(tilt, r - 0.25) / 100.0;
    if (source != nullptr && source->quantval[k] > 0) {
      double s = source->quantval[k];
      double m = std::max(1.0, std::floor(t / s));
      if (t <= s ? t >= snap_floor * s : t - m * s <= kSnapTolerance * t) t = m * s;
    }
    long v = std::lround(t);
    out[k] = unsigned(std::clamp<long>(v, 1, baseline ? 255 : 32767));
  }
}

// Threads when none are asked for: the processors no other process is
// running on, less one for the service itself, so that a busy machine (every
// worker slot of the service taken) gets one.
int AutoThreads() {
  int cpus = int(std::thread::hardware_concurrency());
  if (cpus <= 1) return 1;
  std::ifstream stat("/proc/stat");
  int running = 0;
  for (std::string line; std::getline(stat, line);) {
    if (line.rfind("procs_running ", 0) == 0) running = std::atoi(line.c_str() + 14);
  }
  int others = std::max(0, running - 1);
  return std::clamp(cpus - others - 1, 1, kMaxAutoThreads);
}

// What the dense path keeps across the libjpeg calls of Transcode. The C++
// objects live in the caller's frame, not in the one setjmp returns to, so a
// fatal error's longjmp skips no destructor.
struct Work {
  std::vector<uint8_t> pixels;
  std::vector<cjpeg::ComponentLayout> components;
  std::vector<std::vector<uint16_t>> tables;
  std::vector<cjpeg::Coefficients> coefficients;
  std::vector<jpeg_scan_info> script;
};

// The samples of an RGB-stored picture as YCbCr (T.871's conversion), the
// colour space it is written in.
void RgbToYcc(std::vector<uint8_t>* px) {
  for (size_t i = 0; i + 2 < px->size(); i += 3) {
    double r = (*px)[i], g = (*px)[i + 1], b = (*px)[i + 2];
    auto clamp = [](double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); };
    (*px)[i] = clamp(0.299 * r + 0.587 * g + 0.114 * b);
    (*px)[i + 1] = clamp(-0.168736 * r - 0.331264 * g + 0.5 * b + 128);
    (*px)[i + 2] = clamp(0.5 * r - 0.418688 * g - 0.081312 * b + 128);
  }
}

// The per-picture scale of our luma table, at or above 1: the coarsest at
// which the look estimate of what the dense encoder makes stays within
// kLookMargin of the baseline encoder's (its table set at the plain -quality
// scale, every coefficient rounded). The fixed scales keep the measured
// pictures within the look bound; the estimate finds the pictures that have
// room to spare (those whose input steps the tables keep, smooth ones) and
// spends it. The chroma table keeps its scale: the estimate weighs chroma
// less than butteraugli does on smooth gradients (EveningGlow at 80 went over
// the bound when both moved). The estimate grows with the scale but can jump
// where a step leaves a multiple of the input's, so the scale is bisected
// rather than extrapolated.
template <typename Tables>
double PictureScale(const Options& o, const cjpeg::Picture& picture, const cjpeg::Settings& st, Tables ours,
                    int count) {
  const int scale = jpeg_quality_scaling(o.quality);
  std::vector<std::vector<uint16_t>> plain(size_t(count), std::vector<uint16_t>(DCTSIZE2));
  for (int n = 0; n < count; ++n) {
    const unsigned int* base = o.table_set == 3 ? kRobidoux : n == 0 ? kAnnexKLuma : kAnnexKChroma;
    for (int k = 0; k < DCTSIZE2; ++k) {
      long v = (long(base[k]) * scale + 50) / 100;
      plain[size_t(n)][size_t(k)] = uint16_t(std::clamp<long>(v, 1, o.force_baseline ? 255 : 32767));
    }
  }
  const double target = cjpeg::LookError(picture, plain, st, false) * kLookMargin;
  auto within = [&](double g) { return cjpeg::LookError(picture, ours(g), st, true) <= target; };
  if (!(target > 0) || !within(1.0)) return 1.0;
  if (within(kMaxPictureScale)) return kMaxPictureScale;
  double lo = 1.0, hi = kMaxPictureScale;
  for (int i = 0; i < kPictureScaleSteps; ++i) {
    double mid = 0.5 * (lo + hi);
    (within(mid) ? lo : hi) = mid;
  }
  return lo;
}

// The coefficients, tables and scan script of the dense encoder, set into
// `cinfo` (defaults, colour space and sampling already set).
void PrepareDense(const Options& o, jpeg_compress_struct* cinfo, J_COLOR_SPACE space, const JQUANT_TBL* const source[2],
                  Work* w) {
  const int nc = cinfo->num_components;
  int scale = jpeg_quality_scaling(o.quality);
  boolean baseline = o.force_baseline ? TRUE : FALSE;
  bool has_chroma = space == JCS_YCbCr || space == JCS_YCCK;
  bool subsampled = false;
  for (int c = 1; c < nc; ++c) {
    if (cinfo->comp_info[c].h_samp_factor != cinfo->comp_info[0].h_samp_factor ||
        cinfo->comp_info[c].v_samp_factor != cinfo->comp_info[0].v_samp_factor) {
      subsampled = true;
    }
  }
  double luma = o.chroma_table ? kLumaScale : 1.0;
  double chroma = o.chroma_table ? (subsampled ? kSubsampledChromaScale : ChromaScale(o.quality)) : 1.0;
  double tilt = o.chroma_table ? kLumaTilt : 1.0, dcf = o.chroma_table ? kLumaDc : 1.0;
  const unsigned int* luma_base = o.table_set == 3 ? kRobidoux : kAnnexKLuma;
  const unsigned int* chroma_base = o.table_set == 3 ? kRobidoux : kAnnexKChroma;
  // One table for every component when the set has one and chroma gets no
  // table of its own.
  bool two = has_chroma && (o.table_set == 0 || o.chroma_table);
  int count = two ? 2 : 1;
  // Our tables with the luma scale times `g`, as the stream will hold them.
  auto ours = [&](double g) {
    unsigned int t[2][DCTSIZE2];
    ScaledTable(luma_base, scale, luma * g, tilt, dcf, o.chroma_table ? source[0] : nullptr, o.force_baseline,
                SnapFloor(o.quality), t[0]);
    ScaledTable(chroma_base, scale, chroma, 1.0, 1.0, o.chroma_table ? source[1] : nullptr, o.force_baseline,
                SnapFloor(o.quality), t[1]);
    std::vector<std::vector<uint16_t>> tables(size_t(count), std::vector<uint16_t>(DCTSIZE2));
    for (int n = 0; n < count; ++n) {
      for (int k = 0; k < DCTSIZE2; ++k) tables[size_t(n)][size_t(k)] = uint16_t(t[n][k]);
    }
    return tables;
  };
  w->components.assign(size_t(nc), {});
  for (int c = 0; c < nc; ++c) {
    bool is_chroma = has_chroma && (c == 1 || c == 2);
    cinfo->comp_info[c].quant_tbl_no = is_chroma && two ? 1 : 0;
    auto& layout = w->components[size_t(c)];
    layout.h = cinfo->comp_info[c].h_samp_factor;
    layout.v = cinfo->comp_info[c].v_samp_factor;
    layout.table = cinfo->comp_info[c].quant_tbl_no;
    layout.mask_source = is_chroma ? 0 : c;
    layout.chroma = is_chroma;
  }
  cjpeg::Settings st;
  st.trellis = o.trellis;
  st.adaptive = o.adaptive;
  st.threads = o.threads > 0 ? o.threads : AutoThreads();
  cjpeg::Picture picture =
      cjpeg::Analyse(w->pixels.data(), int(cinfo->image_width), int(cinfo->image_height), w->components, st);
  w->pixels = {};
  double g = 1.0;
  // Only where the input's chroma lies on our block grid: on a subsampled
  // input's upsampled chroma the estimate saw room that butteraugli did not
  // (EveningGlow at 70 and 80 went over the bound).
  const bool chroma_on_grid = !has_chroma || source[1] != nullptr;
  if (o.chroma_table && o.per_picture && o.quality >= kPictureScaleMinQuality && chroma_on_grid) {
    g = PictureScale(o, picture, st, ours, count);
  }
  w->tables = ours(g);
  for (int n = 0; n < count; ++n) {
    unsigned int t[DCTSIZE2];
    for (int k = 0; k < DCTSIZE2; ++k) t[k] = w->tables[size_t(n)][size_t(k)];
    jpeg_add_quant_table(cinfo, n, t, 100, baseline);
  }
  w->coefficients = cjpeg::Quantise(picture, w->tables, st);
  w->pixels = {};
  w->script.clear();
  if (o.progressive) {
    for (const cjpeg::Scan& s : cjpeg::ChooseScans(w->coefficients, w->components, st.threads)) {
      jpeg_scan_info i{};
      i.comps_in_scan = s.count;
      for (int c = 0; c < s.count; ++c) i.component_index[c] = s.component[c];
      i.Ss = s.ss;
      i.Se = s.se;
      i.Ah = s.ah;
      i.Al = s.al;
      w->script.push_back(i);
    }
  }
}

// Whether every sampling factor divides the largest, the only kind the dense
// encoder's box filter makes; libjpeg refuses the others, as it did before.
bool IntegralSampling(const jpeg_compress_struct& cinfo) {
  int mh = 1, mv = 1;
  for (int c = 0; c < cinfo.num_components; ++c) {
    mh = std::max(mh, cinfo.comp_info[c].h_samp_factor);
    mv = std::max(mv, cinfo.comp_info[c].v_samp_factor);
  }
  for (int c = 0; c < cinfo.num_components; ++c) {
    if (mh % cinfo.comp_info[c].h_samp_factor || mv % cinfo.comp_info[c].v_samp_factor) return false;
  }
  return true;
}

// The decode-and-encode island. Only plain C structures live here, because a
// fatal error leaves through longjmp and would skip C++ destructors.
int Transcode(const Options& o, std::FILE* in, std::FILE* out, Work* w) {
  jpeg_decompress_struct dinfo;
  jpeg_compress_struct cinfo;
  ErrorManager err;
  std::memset(err.warned, 0, sizeof err.warned);
  dinfo.err = jpeg_std_error(&err.pub);
  cinfo.err = &err.pub;
  err.pub.error_exit = OnFatal;
  err.pub.emit_message = OnMessage;
  jpeg_create_decompress(&dinfo);
  jpeg_create_compress(&cinfo);
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    jpeg_destroy_decompress(&dinfo);
    return 1;
  }

  jpeg_stdio_src(&dinfo, in);
  jpeg_save_markers(&dinfo, JPEG_COM, 0xFFFF);
  for (int m = 1; m <= 15; ++m) jpeg_save_markers(&dinfo, JPEG_APP0 + m, 0xFFFF);
  jpeg_read_header(&dinfo, TRUE);

  // Decode into the stored colour space so that no conversion is added; an
  // RGB-stored picture is the exception and is encoded as YCbCr, the usual
  // and smaller form of the same colours.
  J_COLOR_SPACE stored = dinfo.jpeg_color_space;
  dinfo.out_color_space = stored;
  jpeg_start_decompress(&dinfo);

  cinfo.image_width = dinfo.output_width;
  cinfo.image_height = dinfo.output_height;
  cinfo.input_components = dinfo.output_components;
  cinfo.in_color_space = stored;
  jpeg_set_defaults(&cinfo);
  if (stored == JCS_UNKNOWN) jpeg_set_colorspace(&cinfo, JCS_UNKNOWN);
  if (dinfo.saw_JFIF_marker && cinfo.write_JFIF_header) {
    cinfo.density_unit = dinfo.density_unit;
    cinfo.X_density = dinfo.X_density;
    cinfo.Y_density = dinfo.Y_density;
  }
  if (o.sample_count > 0) {
    for (int c = 0; c < cinfo.num_components; ++c) {
      cinfo.comp_info[c].h_samp_factor = c < o.sample_count ? o.h_samp[c] : 1;
      cinfo.comp_info[c].v_samp_factor = c < o.sample_count ? o.v_samp[c] : 1;
    }
  }
  cinfo.optimize_coding = o.optimize ? TRUE : FALSE;
  // The floating-point forward DCT is the most exact of libjpeg's three; it
  // adds less rounding noise, which the entropy coder would otherwise have to
  // spend bits on (about 0.7 % smaller output on photographs at quality 67,
  // at about a tenth more encoding time).
  cinfo.dct_method = JDCT_FLOAT;

  JDIMENSION row_stride = dinfo.output_width * static_cast<JDIMENSION>(dinfo.output_components);
  JDIMENSION rows_per_call = dinfo.rec_outbuf_height > 0 ? static_cast<JDIMENSION>(dinfo.rec_outbuf_height) : 1;
  const bool dense =
      !o.classic && IntegralSampling(cinfo) && uint64_t(cinfo.image_width) * cinfo.image_height >= kDenseMinPixels;
  if (dense) {
    // The whole picture first: the dense encoder looks at all of it.
    w->pixels.resize(size_t(row_stride) * dinfo.output_height);
    while (dinfo.output_scanline < dinfo.output_height) {
      JSAMPROW rows[16];
      for (JDIMENSION r = 0; r < rows_per_call && r < 16; ++r) {
        JDIMENSION y = std::min(dinfo.output_scanline + r, dinfo.output_height - 1);
        rows[r] = &w->pixels[size_t(y) * row_stride];
      }
      jpeg_read_scanlines(&dinfo, rows, std::min<JDIMENSION>(rows_per_call, 16));
    }
    if (stored == JCS_RGB) RgbToYcc(&w->pixels);
    // The input's tables for our luma and chroma tables, where its blocks
    // lie on the same grid as ours.
    const JQUANT_TBL* source[2] = {nullptr, nullptr};
    if (stored != JCS_RGB && dinfo.num_components == cinfo.num_components) {
      int mh = 1, mv = 1;
      for (int c = 0; c < cinfo.num_components; ++c) {
        mh = std::max(mh, cinfo.comp_info[c].h_samp_factor);
        mv = std::max(mv, cinfo.comp_info[c].v_samp_factor);
      }
      for (int n = 0; n < 2 && n < cinfo.num_components; ++n) {
        const jpeg_component_info& d = dinfo.comp_info[n];
        const jpeg_component_info& e = cinfo.comp_info[n];
        bool same_grid = d.h_samp_factor * mh == e.h_samp_factor * dinfo.max_h_samp_factor &&
                         d.v_samp_factor * mv == e.v_samp_factor * dinfo.max_v_samp_factor;
        if (same_grid && d.quant_tbl_no >= 0 && d.quant_tbl_no < NUM_QUANT_TBLS) {
          source[n] = dinfo.quant_tbl_ptrs[d.quant_tbl_no];
        }
      }
    }
    PrepareDense(o, &cinfo, cinfo.jpeg_color_space, source, w);
    jvirt_barray_ptr arrays[MAX_COMPONENTS];
    for (int c = 0; c < cinfo.num_components; ++c) {
      jpeg_component_info& ci = cinfo.comp_info[c];
      const cjpeg::Coefficients& co = w->coefficients[size_t(c)];
      arrays[c] = (*cinfo.mem->request_virt_barray)(
          reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, TRUE,
          JDIMENSION((co.width_in_blocks + ci.h_samp_factor - 1) / ci.h_samp_factor * ci.h_samp_factor),
          JDIMENSION((co.height_in_blocks + ci.v_samp_factor - 1) / ci.v_samp_factor * ci.v_samp_factor),
          JDIMENSION(ci.v_samp_factor));
    }
    (*cinfo.mem->realize_virt_arrays)(reinterpret_cast<j_common_ptr>(&cinfo));
    for (int c = 0; c < cinfo.num_components; ++c) {
      const cjpeg::Coefficients& co = w->coefficients[size_t(c)];
      for (int by = 0; by < co.height_in_blocks; ++by) {
        JBLOCKARRAY row = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), arrays[c],
                                                           JDIMENSION(by), 1, TRUE);
        const int16_t* src = &co.blocks[size_t(by) * size_t(co.width_in_blocks) * DCTSIZE2];
        for (int bx = 0; bx < co.width_in_blocks; ++bx) {
          for (int k = 0; k < DCTSIZE2; ++k) row[0][bx][k] = src[size_t(bx) * DCTSIZE2 + size_t(k)];
        }
      }
    }
    w->coefficients = {};
    if (!w->script.empty()) {
      cinfo.scan_info = w->script.data();
      cinfo.num_scans = int(w->script.size());
    }
    jpeg_stdio_dest(&cinfo, out);
    jpeg_write_coefficients(&cinfo, arrays);
  } else {
    int scale = jpeg_quality_scaling(o.quality);
    boolean baseline = o.force_baseline ? TRUE : FALSE;
    if (o.table_set == 3) {
      // One table serves every component, so only one is written.
      jpeg_add_quant_table(&cinfo, 0, kRobidoux, scale, baseline);
      for (int c = 0; c < cinfo.num_components; ++c) cinfo.comp_info[c].quant_tbl_no = 0;
    } else {
      jpeg_add_quant_table(&cinfo, 0, kAnnexKLuma, scale, baseline);
      jpeg_add_quant_table(&cinfo, 1, kAnnexKChroma, scale, baseline);
    }
    jpeg_stdio_dest(&cinfo, out);
    jpeg_start_compress(&cinfo, TRUE);
  }
  for (jpeg_saved_marker_ptr m = dinfo.marker_list; m != nullptr; m = m->next) {
    if (IsAdobeSegment(m)) continue;
    jpeg_write_marker(&cinfo, m->marker, m->data, m->data_length);
  }

  if (!dense) {
    JSAMPARRAY rows =
        (*dinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&dinfo), JPOOL_IMAGE, row_stride, rows_per_call);
    while (dinfo.output_scanline < dinfo.output_height) {
      JDIMENSION got = jpeg_read_scanlines(&dinfo, rows, rows_per_call);
      jpeg_write_scanlines(&cinfo, rows, got);
    }
  }
  jpeg_finish_compress(&cinfo);
  jpeg_finish_decompress(&dinfo);
  jpeg_destroy_compress(&cinfo);
  jpeg_destroy_decompress(&dinfo);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string problem = ParseArgs(argc, argv, &o);
  if (!problem.empty()) {
    std::fprintf(stderr, "cjpeg-mod: %s\n%s", problem.c_str(), kUsage);
    return 1;
  }
  std::FILE* in = std::fopen(o.input, "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "cjpeg-mod: can't open %s: %s\n", o.input, std::strerror(errno));
    return 1;
  }
  static char out_buffer[1 << 16];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  Work work;
  int status = Transcode(o, in, stdout, &work);
  std::fclose(in);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    if (status == 0) std::fprintf(stderr, "cjpeg-mod: output write error: %s\n", std::strerror(errno));
    status = 1;
  }
  return status;
}
