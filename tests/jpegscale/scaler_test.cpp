#include "jpegscale/scaler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "imgcore/decode_limit.h"
#include "jpegscale/jpeg_fixtures.h"
#include "support/env.h"

namespace zem::jpegscale {
namespace {

using testing::CorpusDir;
using testing::DecodeJpeg;
using testing::EncodeJpeg;
using testing::EncodeOptions;
using testing::GridDistance;
using testing::InspectJpeg;
using testing::JpegInfo;
using testing::Raster;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

#define NEED_CORPUS() \
  if (!testing::HaveCorpus()) GTEST_SKIP() << "no corpus at " << CorpusDir()

TEST(ReductionTest, NumeratorFollowsTheSmallerIntegerRatio) {
  struct Case {
    int sw, sh, ow, oh, m;
  };
  const Case cases[] = {
      {4000, 3000, 120, 90, 1},     // s = 33, clamped to 8
      {6000, 4000, 120, 80, 1},     //
      {960, 960, 120, 120, 1},      // s = 8 exactly
      {959, 959, 120, 120, 2},      // s = 7
      {480, 480, 120, 120, 2},      // s = 4
      {479, 479, 120, 120, 3},      // s = 3
      {360, 360, 120, 120, 3},      //
      {359, 359, 120, 120, 4},      // s = 2
      {240, 240, 120, 120, 4},      //
      {239, 239, 120, 120, 8},      // s = 1
      {120, 120, 120, 120, 8},      //
      {4000, 3000, 120, 3000, 8},   // the smaller ratio decides
      {4000, 3000, 4000, 90, 8},    //
      {4000, 3000, 2000, 1000, 4},  // min(2, 3) = 2
      {100, 100, 0, 0, 1},          // a size below 1 counts as 1
      {10000, 50, 120, 0, 1},       // 10000/120 = 83, 50/1 = 50
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReductionNumerator(c.sw, c.sh, c.ow, c.oh), c.m) << c.sw << "x" << c.sh << " -> " << c.ow << "x" << c.oh;
  }
}

TEST(ReductionTest, ReducedDimensionRoundsUp) {
  struct Case {
    int src, m, want;
  };
  const Case cases[] = {{4000, 1, 500}, {4001, 1, 501}, {3000, 1, 375}, {1411, 3, 530},
                        {1411, 2, 353}, {7, 1, 1},      {1, 1, 1},      {1411, 8, 1411}};
  for (const auto& c : cases) EXPECT_EQ(ReducedDimension(c.src, c.m), c.want) << c.src << " at " << c.m << "/8";
}

// The reduced picture must never be smaller than the output, whatever the
// sizes: otherwise nearest-neighbour sampling would have to enlarge.
TEST(ReductionTest, ReducedPictureCoversTheOutput) {
  for (int sw : {1, 7, 8, 9, 15, 17, 119, 120, 121, 1000, 4095}) {
    for (int ow = 1; ow <= sw; ow += (sw / 13) + 1) {
      const int m = ReductionNumerator(sw, sw, ow, ow);
      EXPECT_GE(ReducedDimension(sw, m), ow) << sw << " -> " << ow;
    }
  }
}

struct Scaled {
  EncodeResult result;
  std::vector<uint8_t> jpeg;
  int numerator = 0;
};

Scaled Scale(const std::string& path, int w, int h, int quality) {
  Scaled s{EncodeResult::DecodeFailed, {}, 0};
  auto sc = Scaler::Open(path);
  if (!sc) return s;
  sc->SetDecodeSize(w, h);
  sc->SetQuality(quality);
  s.result = sc->Encode(s.jpeg);
  s.numerator = sc->used_numerator();
  return s;
}

// Real photos through the whole pipeline: the output is a baseline YCbCr
// JPEG of exactly the asked size, with the sampling the quality calls for,
// a JFIF header and nothing else of the source, decoded at the reduction
// the size ratio allows, and showing the same picture.
TEST(ScalerCorpusTest, PhotosComeOutAtTheAskedSizeAndSampling) {
  NEED_CORPUS();
  struct Case {
    const char* file;
    int w, h, quality, numerator;
  };
  const Case cases[] = {
      {"large/camera-4000x3000-a.jpg", 120, 90, 75, 1},            // has EXIF: must not carry it over
      {"large/camera-6000x4000-b.jpg", 120, 80, 75, 1},            //
      {"large/wp-ColorfulCups-2560x1600.jpg", 1280, 800, 100, 4},  // progressive 2x1 source
      {"jpeg/sk-retina.jpg", 470, 470, 90, 3},                     // 4:4:4 from 90 on
      {"jpeg/sk-retina.jpg", 470, 470, 89, 3},                     // 4:2:0 below 90
      {"jpeg/imaging-branches.jpg", 600, 400, 75, 8},              // same size: no resampling
      {"jpeg/sk-hubble_deep_field.jpg", 333, 7, 75, 3},            // min(1000/333, 872/7) = 3
      {"jpeg/goexif-sample1.jpg", 1, 1, 50, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = CorpusDir() + "/" + c.file;
    const Scaled s = Scale(path, c.w, c.h, c.quality);
    ASSERT_EQ(s.result, EncodeResult::Ok);
    const JpegInfo info = InspectJpeg(s.jpeg);
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(info.width, c.w);
    EXPECT_EQ(info.height, c.h);
    EXPECT_TRUE(info.baseline);
    EXPECT_FALSE(info.progressive);
    EXPECT_EQ(info.space, JCS_YCbCr);
    EXPECT_TRUE(info.jfif);
    EXPECT_FALSE(info.adobe);
    EXPECT_FALSE(info.app1);
    EXPECT_FALSE(info.app2);
    EXPECT_FALSE(info.com);
    const int luma = c.quality >= 90 ? 1 : 2;
    const std::vector<std::pair<int, int>> sampling{{luma, luma}, {1, 1}, {1, 1}};
    EXPECT_EQ(info.sampling, sampling);
    EXPECT_EQ(s.numerator, c.numerator);
    if (c.w >= 8 && c.h >= 8) {
      const Raster ref = DecodeJpeg(ReadBytes(path), JCS_RGB, 8);
      EXPECT_LT(GridDistance(DecodeJpeg(s.jpeg), ref), 8.0);
    }
  }
}

TEST(ScalerTest, SizeIsClampedAndNeverEnlarged) {
  NEED_CORPUS();
  const std::string path = CorpusDir() + "/jpeg/imaging-branches.jpg";  // 600x400
  struct Case {
    int w, h, want_w, want_h;
  };
  const Case cases[] = {
      {1200, 800, 600, 400}, {601, 100, 600, 100}, {0, 0, 1, 1}, {-5, 300, 1, 300}, {300, 9999, 300, 400}};
  for (const auto& c : cases) {
    auto sc = Scaler::Open(path);
    ASSERT_TRUE(sc);
    sc->SetDecodeSize(c.w, c.h);
    EXPECT_EQ(sc->out_width(), c.want_w);
    EXPECT_EQ(sc->out_height(), c.want_h);
    std::vector<uint8_t> out;
    ASSERT_EQ(sc->Encode(out), EncodeResult::Ok);
    const JpegInfo info = InspectJpeg(out);
    EXPECT_EQ(info.width, c.want_w);
    EXPECT_EQ(info.height, c.want_h);
  }
}

TEST(ScalerTest, QualityIsClampedAndDefaultsTo75) {
  NEED_CORPUS();
  const std::string path = CorpusDir() + "/jpeg/imaging-branches.jpg";
  // The first luminance quantiser of the standard table is 16; IJG quality
  // scaling makes it 8 at 75, 16 at 50, 1 at 100 and 255 (the baseline
  // limit) at the lowest qualities.
  struct Case {
    bool set;
    int quality, q0;
  };
  const Case cases[] = {{false, 0, 8},  {true, 75, 8},  {true, 50, 16},  {true, 100, 1},
                        {true, 150, 1}, {true, 0, 255}, {true, -20, 255}};
  for (const auto& c : cases) {
    auto sc = Scaler::Open(path);
    ASSERT_TRUE(sc);
    sc->SetDecodeSize(300, 200);
    if (c.set) sc->SetQuality(c.quality);
    std::vector<uint8_t> out;
    ASSERT_EQ(sc->Encode(out), EncodeResult::Ok);
    EXPECT_EQ(InspectJpeg(out).luma_q0, c.q0) << (c.set ? c.quality : -1);
  }
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Greyscale stays greyscale with JFIF, CMYK (also when stored as YCCK) stays
// CMYK with an Adobe segment, and no segment of the source survives.
TEST(ScalerTest, ColourSpacesAreKeptAndMetadataDropped) {
  NEED_CORPUS();
  const Raster rgb = DecodeJpeg(ReadBytes(CorpusDir() + "/jpeg/imaging-branches.jpg"), JCS_RGB);
  const Raster grey = DecodeJpeg(ReadBytes(CorpusDir() + "/jpeg/imaging-branches.jpg"), JCS_GRAYSCALE);
  ASSERT_EQ(rgb.width, 600);
  const Raster cmyk = testing::ToCmyk(rgb);
  const std::vector<std::pair<int, std::vector<uint8_t>>> markers = {
      {JPEG_APP0 + 1, Bytes(std::string("Exif\0\0II*\0\x08\0\0\0\0\0\0\0\0\0", 20))},
      {JPEG_APP0 + 1, Bytes("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>")},
      {JPEG_APP0 + 2, Bytes(std::string("ICC_PROFILE\0\x01\x01", 14) + std::string(128, '\0'))},
      {JPEG_COM, Bytes("a comment of the source")},
  };
  struct Case {
    const char* name;
    const Raster* src;
    J_COLOR_SPACE in, stored;
    bool progressive;
    int quality;
    J_COLOR_SPACE want_space;
    int want_components;
    bool want_jfif, want_adobe;
    std::vector<std::pair<int, int>> want_sampling;
  };
  const std::vector<Case> cases = {
      {"rgb", &rgb, JCS_RGB, JCS_UNKNOWN, false, 75, JCS_YCbCr, 3, true, false, {{2, 2}, {1, 1}, {1, 1}}},
      {"rgb progressive", &rgb, JCS_RGB, JCS_UNKNOWN, true, 95, JCS_YCbCr, 3, true, false, {{1, 1}, {1, 1}, {1, 1}}},
      {"grey", &grey, JCS_GRAYSCALE, JCS_UNKNOWN, false, 75, JCS_GRAYSCALE, 1, true, false, {{1, 1}}},
      {"grey q95", &grey, JCS_GRAYSCALE, JCS_UNKNOWN, false, 95, JCS_GRAYSCALE, 1, true, false, {{1, 1}}},
      {"cmyk", &cmyk, JCS_CMYK, JCS_UNKNOWN, false, 75, JCS_CMYK, 4, false, true, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}},
      {"ycck", &cmyk, JCS_CMYK, JCS_YCCK, false, 75, JCS_CMYK, 4, false, true, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}},
      {"ycck q100", &cmyk, JCS_CMYK, JCS_YCCK, false, 100, JCS_CMYK, 4, false, true, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncodeOptions o;
    o.in = c.in;
    o.stored = c.stored;
    o.progressive = c.progressive;
    o.markers = markers;
    const std::vector<uint8_t> src = EncodeJpeg(*c.src, o);
    const JpegInfo src_info = InspectJpeg(src);
    ASSERT_TRUE(src_info.app1 && src_info.app2 && src_info.com);
    const std::string path = dir.File("src.jpg");
    WriteBytes(path, src);

    const Scaled s = Scale(path, 150, 100, c.quality);
    ASSERT_EQ(s.result, EncodeResult::Ok);
    EXPECT_EQ(s.numerator, 2);
    const JpegInfo info = InspectJpeg(s.jpeg);
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(info.width, 150);
    EXPECT_EQ(info.height, 100);
    EXPECT_TRUE(info.baseline);
    EXPECT_EQ(info.space, c.want_space);
    EXPECT_EQ(info.components, c.want_components);
    EXPECT_EQ(info.jfif, c.want_jfif);
    EXPECT_EQ(info.adobe, c.want_adobe);
    EXPECT_EQ(info.sampling, c.want_sampling);
    EXPECT_FALSE(info.app1);
    EXPECT_FALSE(info.app2);
    EXPECT_FALSE(info.com);
    // Same picture, same channels in the same order.
    EXPECT_LT(GridDistance(DecodeJpeg(s.jpeg), DecodeJpeg(src)), 6.0);
  }
}

TEST(ScalerTest, OpenRefusesWhatIsNotAReadableJpeg) {
  NEED_CORPUS();
  TempDir dir;
  const std::vector<uint8_t> good = ReadBytes(CorpusDir() + "/jpeg/imaging-branches.jpg");
  WriteBytes(dir.File("empty.jpg"), {});
  WriteBytes(dir.File("head.jpg"), std::vector<uint8_t>(good.begin(), good.begin() + 100));
  WriteBytes(dir.File("soi.jpg"), {0xFF, 0xD8});
  // A frame header that declares a width of 0.
  std::vector<uint8_t> zero = good;
  for (size_t i = 2; i + 9 < zero.size(); i++) {
    if (zero[i] == 0xFF && zero[i + 1] == 0xC0) {
      zero[i + 7] = 0;
      zero[i + 8] = 0;
      break;
    }
  }
  WriteBytes(dir.File("zero-width.jpg"), zero);
  // Pictures are opened by one rule: a link, even to a good JPEG, is not
  // followed, and a FIFO is refused without waiting for a writer.
  WriteBytes(dir.File("good.jpg"), good);
  ASSERT_EQ(::symlink(dir.File("good.jpg").c_str(), dir.File("link.jpg").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.File("fifo.jpg").c_str(), 0644), 0);
  ASSERT_NE(Scaler::Open(dir.File("good.jpg")), nullptr);
  const std::string cases[] = {
      dir.File("link.jpg"),
      dir.File("fifo.jpg"),
      dir.File("missing.jpg"),
      dir.path(),  // a folder
      dir.File("empty.jpg"),
      dir.File("head.jpg"),
      dir.File("soi.jpg"),
      dir.File("zero-width.jpg"),
      CorpusDir() + "/png/imaging-flowers_small.png",
      CorpusDir() + "/bad/derived-png-named.jpg",
      CorpusDir() + "/bad/derived-text-named.png",
      CorpusDir() + "/bad/goexif-exifonly-2009-03-26-09-23-20-sep-2009-03-26-09-23-20a.jpg",
      std::string("/etc/passwd\0.jpg", 16),
  };
  for (const auto& p : cases) EXPECT_EQ(Scaler::Open(p), nullptr) << p;
}

// Data that ends early is only a warning: the picture comes out as the
// decoder completes it, at the asked size.
TEST(ScalerTest, TruncatedDataStillEncodes) {
  NEED_CORPUS();
  const Scaled s = Scale(CorpusDir() + "/bad/derived-truncated-path.jpg", 120, 75, 75);
  ASSERT_EQ(s.result, EncodeResult::Ok);
  const JpegInfo info = InspectJpeg(s.jpeg);
  EXPECT_EQ(info.width, 120);
  EXPECT_EQ(info.height, 75);
}

// A scan that names a Huffman table the stream never defines stops the
// decoder after the header was read: the error comes back as a result, with
// no bytes, and the process goes on.
TEST(ScalerTest, FatalDecoderErrorIsAResultWithNoOutput) {
  NEED_CORPUS();
  std::vector<uint8_t> b = ReadBytes(CorpusDir() + "/jpeg/imaging-branches.jpg");
  bool patched = false;
  for (size_t i = 2; i + 6 < b.size(); i++) {
    if (b[i] == 0xFF && b[i + 1] == 0xDA) {
      b[i + 6] = 0x33;  // first component: DC and AC table 3
      patched = true;
      break;
    }
  }
  ASSERT_TRUE(patched);
  TempDir dir;
  WriteBytes(dir.File("bad-table.jpg"), b);
  const Scaled s = Scale(dir.File("bad-table.jpg"), 120, 80, 75);
  EXPECT_EQ(s.result, EncodeResult::DecoderFatal);
  EXPECT_TRUE(s.jpeg.empty());
}

// A progressive stream with hundreds of tiny scans costs a pass over every
// coefficient per scan; past the limit it is refused instead of decoded.
TEST(ScalerTest, TooManyScansAreRefused) {
  NEED_CORPUS();
  const Raster rgb =
      testing::Crop(DecodeJpeg(ReadBytes(CorpusDir() + "/jpeg/imaging-branches.jpg"), JCS_RGB), 0, 0, 64, 48);
  // One DC scan, then every AC coefficient of every component alone, in
  // three successive-approximation steps: 1 + 3 * 63 * 3 = 568 scans.
  std::vector<jpeg_scan_info> script;
  script.push_back({3, {0, 1, 2, 0}, 0, 0, 0, 0});
  for (int c = 0; c < 3; c++) {
    for (int k = 1; k < 64; k++) {
      script.push_back({1, {c, 0, 0, 0}, k, k, 0, 2});
      script.push_back({1, {c, 0, 0, 0}, k, k, 2, 1});
      script.push_back({1, {c, 0, 0, 0}, k, k, 1, 0});
    }
  }
  ASSERT_GT(static_cast<int>(script.size()), img::kMaxJpegScans);

  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &buf, &len);
  c.image_width = 64;
  c.image_height = 48;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  c.scan_info = script.data();
  c.num_scans = static_cast<int>(script.size());
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(rgb.at(0, static_cast<int>(c.next_scanline)));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> many(buf, buf + len);
  std::free(buf);

  TempDir dir;
  WriteBytes(dir.File("many-scans.jpg"), many);
  ASSERT_EQ(DecodeJpeg(many).width, 64);  // a valid stream in itself
  const Scaled s = Scale(dir.File("many-scans.jpg"), 32, 24, 75);
  EXPECT_EQ(s.result, EncodeResult::DecoderFatal);
  EXPECT_TRUE(s.jpeg.empty());
}

// A header that claims 20000 x 20000 over a few kilobytes of data: a small
// output is made as usual (the missing data decodes as grey), a full-size
// one is refused before any decoding.
TEST(ScalerTest, HugeOutputIsRefused) {
  NEED_CORPUS();
  std::vector<uint8_t> b = ReadBytes(CorpusDir() + "/jpeg/imaging-branches.jpg");
  bool patched = false;
  for (size_t i = 2; i + 9 < b.size(); i++) {
    if (b[i] == 0xFF && b[i + 1] == 0xC0) {
      b[i + 5] = b[i + 7] = 0x4E;  // 0x4E20 = 20000
      b[i + 6] = b[i + 8] = 0x20;
      patched = true;
      break;
    }
  }
  ASSERT_TRUE(patched);
  TempDir dir;
  WriteBytes(dir.File("huge.jpg"), b);
  const Scaled small = Scale(dir.File("huge.jpg"), 120, 120, 75);
  EXPECT_EQ(small.result, EncodeResult::Ok);
  EXPECT_EQ(InspectJpeg(small.jpeg).width, 120);
  const Scaled full = Scale(dir.File("huge.jpg"), 20000, 20000, 75);
  EXPECT_EQ(full.result, EncodeResult::DecodeFailed);
  EXPECT_TRUE(full.jpeg.empty());
}

TEST(ScalerTest, EncodeRunsOncePerScaler) {
  NEED_CORPUS();
  auto sc = Scaler::Open(CorpusDir() + "/jpeg/imaging-branches.jpg");
  ASSERT_TRUE(sc);
  std::vector<uint8_t> out;
  ASSERT_EQ(sc->Encode(out), EncodeResult::Ok);
  EXPECT_NE(sc->Encode(out), EncodeResult::Ok);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace zem::jpegscale
