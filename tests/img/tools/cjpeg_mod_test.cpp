// cjpeg-mod, the JPEG encoder of the tool folder, run as the service runs it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "img/decode.h"
#include "img/jpeg_segments.h"
#include "img/tools/execute.h"
#include "img/tools/tool_test_util.h"

namespace zem::img {
namespace {

using zem::testing::AsText;
using zem::testing::Bytes;
using zem::testing::CorpusDir;
using zem::testing::kRobidoux;
using zem::testing::kZigzagToNatural;
using zem::testing::LogCapture;
using zem::testing::ReadBytes;
using zem::testing::TempDir;
using zem::testing::ToolDir;
using zem::testing::WriteBytes;

// Base tables in natural order: Annex K luma and chroma (set 3 is kRobidoux).
constexpr int kLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                           14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                           18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                           49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int kChroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
                             99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

std::vector<int> Scaled(const int* base, int quality, bool baseline) {
  int scale = quality <= 0 ? 5000 : quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::vector<int> out(64);
  for (int i = 0; i < 64; ++i) {
    long v = (long(base[i]) * scale + 50) / 100;
    out[i] = int(std::clamp<long>(v, 1, baseline ? 255 : 32767));
  }
  return out;
}

struct Frame {
  uint8_t sof_type = 0;
  std::vector<int> sampling;             // 0xHV per component
  std::vector<std::vector<int>> tables;  // natural order, in stream order
  std::vector<int> table_precision;
  std::vector<std::shared_ptr<JPGChunk>> markers;  // APP1..APP15 and COM
  int adobe_segments = 0;
};

Frame Inspect(const Bytes& jpeg) {
  Frame f;
  Result<JPGChunks> parsed = ParseJPGChunks(jpeg);
  EXPECT_FALSE(parsed.err) << parsed.err.text();
  for (const auto& c : parsed.value.Chunks) {
    uint8_t t = c->Type();
    const std::vector<uint8_t>& d = c->Data();
    if ((t >= 0xE1 && t <= 0xEF) || t == 0xFE) f.markers.push_back(c);
    if (t == 0xEE && d.size() >= 5 && std::string(d.begin(), d.begin() + 5) == "Adobe") ++f.adobe_segments;
    if (t >= 0xC0 && t <= 0xC2 && d.size() >= 6) {
      f.sof_type = t;
      for (size_t i = 0; i < d[5] && 6 + 3 * i + 2 < d.size(); ++i) f.sampling.push_back(d[6 + 3 * i + 1]);
    }
    if (t == 0xDB) {
      size_t i = 0;
      while (i < d.size()) {
        int precision = d[i] >> 4;
        ++i;
        std::vector<int> table(64);
        for (int k = 0; k < 64 && i < d.size(); ++k) {
          int v = precision ? (d[i] << 8 | d[i + 1]) : d[i];
          i += precision ? 2 : 1;
          table[kZigzagToNatural[k]] = v;
        }
        f.tables.push_back(table);
        f.table_precision.push_back(precision);
      }
    }
  }
  return f;
}

Picture Decode(const Bytes& b) {
  Result<Picture> p = decodeImageBytes(b);
  EXPECT_FALSE(p.err) << p.err.text();
  return p.value;
}

double MeanAbsDiff(const Picture& a, const Picture& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.model, b.model);
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
  return sum / double(a.pixels.size());
}

class CjpegModTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zem::testing::HaveToolDir()) GTEST_SKIP() << "no tool folder at " << ToolDir();
    if (!zem::testing::HaveCorpus()) GTEST_SKIP() << "no corpus";
    photo_ = CorpusDir() + "/jpeg/sk-rocket.jpg";
  }
  // Runs cjpeg-mod from the tool folder with `args` and then `input`.
  Result<ToolBytes> Run(std::vector<std::string> args, const std::string& input) {
    args.push_back(input);
    return ExecuteIn(ToolDir(), "cjpeg-mod", args);
  }
  Result<ToolBytes> RunService(const std::string& input, int quality = 67) {
    return Run(
        {"-optimize", "-quant-baseline", "-quality", std::to_string(quality), "-sample", "1x1", "-quant-table", "3"},
        input);
  }
  // ImageMagick's convert into the temp folder.
  std::string Convert(const std::string& from, const std::string& options, const std::string& name) {
    if (!zem::testing::HaveProgram("convert")) return "";
    std::string out = tmp_ / name;
    int status = 0;
    zem::testing::Shell("convert " + zem::testing::Quote(from) + " " + options + " " + zem::testing::Quote(out),
                        &status);
    return status == 0 ? out : "";
  }

  std::string photo_;
  TempDir tmp_;
  LogCapture log_;  // failed runs are logged; keep them off the test output
};

TEST_F(CjpegModTest, ArgumentTable) {
  struct Case {
    std::vector<std::string> args;
    std::string want_error;  // empty: success; else a part of the error text
  } cases[] = {
      {{}, ""},
      {{"-optimize"}, ""},
      {{"-quant-baseline"}, ""},
      {{"-quality", "0"}, ""},
      {{"-quality", "100"}, ""},
      {{"-quant-table", "0"}, ""},
      {{"-quant-table", "3"}, ""},
      {{"-sample", "2x1"}, ""},
      {{"-sample", "1x1,1x1,1x1"}, ""},
      {{"-optimize", "-quant-baseline", "-quality", "67", "-sample", "1x1", "-quant-table", "3"}, ""},
      {{"-no-trellis", "-no-aq", "-sequential", "-one-table"}, ""},
      {{"-classic", "-sample", "1x1"}, ""},
      {{"-dense", "-sample", "1x1"}, ""},
      {{"-threads", "1"}, ""},
      {{"-threads", "64"}, ""},
      {{"-threads", "0"}, "bad -threads value: 0"},
      {{"-threads", "65"}, "bad -threads value: 65"},
      {{"-threads"}, "-threads needs a value"},
      {{"-progressive"}, "unknown switch: -progressive"},
      {{"-quality"}, "-quality needs a value"},
      {{"-quality", "101"}, "bad -quality value: 101"},
      {{"-quality", "6x"}, "bad -quality value: 6x"},
      {{"-quality", "-5"}, "bad -quality value: -5"},
      {{"-quant-table", "5"}, "unsupported -quant-table value: 5"},
      {{"-quant-table", "x"}, "unsupported -quant-table value: x"},
      {{"-sample", "5x1"}, "bad -sample value: 5x1"},
      {{"-sample", "2x"}, "bad -sample value: 2x"},
      {{"-sample", "1x1,"}, "bad -sample value: 1x1,"},
      {{"-sample", "1x1", "-sample"}, "-sample needs a value"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Result<ToolBytes> r = Run(c.args, photo_);
    if (c.want_error.empty()) {
      ASSERT_FALSE(r.err) << r.err.text();
      Picture p = Decode(r.value);
      EXPECT_EQ(p.width, 640);
      EXPECT_EQ(p.height, 427);
    } else {
      EXPECT_TRUE(r.value.empty());
      EXPECT_EQ(r.err.text().rfind("exit status 1|", 0), 0u) << r.err.text();
      EXPECT_NE(r.err.text().find(c.want_error), std::string::npos) << r.err.text();
      EXPECT_NE(r.err.text().find("usage: cjpeg-mod"), std::string::npos);
    }
  }
  Result<ToolBytes> none = ExecuteIn(ToolDir(), "cjpeg-mod", {});
  EXPECT_NE(none.err.text().find("no input file"), std::string::npos) << none.err.text();
}

// The tables of the classic encoder; the dense encoder's own are tested
// beside its other techniques.
TEST_F(CjpegModTest, QuantisationTablesFollowQualityTableSetAndBaseline) {
  struct Case {
    int quality;
    int table_set;
    bool baseline;
    uint8_t want_sof;
  } cases[] = {
      {67, 3, true, 0xC0},
      {67, 0, true, 0xC0},
      {20, 3, true, 0xC0},
      // Robidoux's corner values scaled for quality 20 need 16-bit entries.
      {20, 3, false, 0xC1},
      {100, 3, true, 0xC0},
      {90, 0, false, 0xC0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "quality " << c.quality << " table " << c.table_set << " baseline "
                                      << c.baseline);
    std::vector<std::string> args = {
        "-classic", "-quality", std::to_string(c.quality), "-quant-table", std::to_string(c.table_set),
        "-sample",  "1x1"};
    if (c.baseline) args.push_back("-quant-baseline");
    Result<ToolBytes> r = Run(args, photo_);
    ASSERT_FALSE(r.err) << r.err.text();
    Frame f = Inspect(r.value);
    EXPECT_EQ(f.sof_type, c.want_sof);
    if (c.table_set == 3) {
      // One table for every component.
      ASSERT_EQ(f.tables.size(), 1u);
      EXPECT_EQ(f.tables[0], Scaled(kRobidoux, c.quality, c.baseline));
    } else {
      ASSERT_EQ(f.tables.size(), 2u);
      EXPECT_EQ(f.tables[0], Scaled(kLuma, c.quality, c.baseline));
      EXPECT_EQ(f.tables[1], Scaled(kChroma, c.quality, c.baseline));
    }
    Decode(r.value);
  }
}

TEST_F(CjpegModTest, SamplingFactors) {
  struct Case {
    std::vector<std::string> args;
    std::vector<int> want;
  } cases[] = {
      {{"-sample", "1x1"}, {0x11, 0x11, 0x11}},
      {{"-sample", "2x2"}, {0x22, 0x11, 0x11}},
      {{"-sample", "2x1,1x1,1x1"}, {0x21, 0x11, 0x11}},
      {{}, {0x22, 0x11, 0x11}},
  };
  for (const Case& c : cases) {
    Result<ToolBytes> r = Run(c.args, photo_);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(Inspect(r.value).sampling, c.want);
  }
}

TEST_F(CjpegModTest, OptimizedHuffmanTablesAreSmallerAndLossless) {
  // Sequential: libjpeg optimises a progressive stream's tables always.
  Result<ToolBytes> plain = Run({"-sequential", "-quality", "67", "-sample", "1x1", "-quant-table", "3"}, photo_);
  Result<ToolBytes> optimized =
      Run({"-sequential", "-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "3"}, photo_);
  ASSERT_FALSE(plain.err);
  ASSERT_FALSE(optimized.err);
  EXPECT_LT(optimized.value.size(), plain.value.size());
  EXPECT_EQ(Decode(optimized.value).pixels, Decode(plain.value).pixels);
}

TEST_F(CjpegModTest, ServiceArgumentsShrinkAPhotoAndKeepItsLook) {
  Result<ToolBytes> r = RunService(photo_);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_LT(r.value.size(), ReadBytes(photo_).size());
  Frame f = Inspect(r.value);
  EXPECT_EQ(f.sof_type, 0xC0);  // the baseline encoder, until -dense
  EXPECT_LT(MeanAbsDiff(Decode(ReadBytes(photo_)), Decode(r.value)), 4.0);
}

TEST_F(CjpegModTest, GreyAndCmykKeepTheirColourSpace) {
  struct Case {
    const char* name;
    const char* convert_options;
    ColorModel model;
    size_t components;
    int adobe_segments;
  } cases[] = {
      {"grey.jpg", "-colorspace Gray -quality 92", ColorModel::Gray, 1, 0},
      {"cmyk.jpg", "-colorspace CMYK -quality 92", ColorModel::CMYK, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = Convert(photo_, c.convert_options, c.name);
    if (src.empty()) GTEST_SKIP() << "ImageMagick's convert is not available";
    Picture before = Decode(ReadBytes(src));
    ASSERT_EQ(before.model, c.model);
    Result<ToolBytes> r = RunService(src);
    ASSERT_FALSE(r.err) << r.err.text();
    Frame f = Inspect(r.value);
    EXPECT_EQ(f.sampling.size(), c.components);
    // CMYK needs exactly one Adobe segment, written for the new stream; the
    // source's is not copied beside it.
    EXPECT_EQ(f.adobe_segments, c.adobe_segments);
    Picture after = Decode(r.value);
    EXPECT_EQ(after.model, c.model);
    // A channel inverted or swapped would be off by far more than this.
    EXPECT_LT(MeanAbsDiff(before, after), 6.0);
  }
}

TEST_F(CjpegModTest, CopiesApplicationSegmentsAndCommentsInOrder) {
  // Splice segments of several kinds after the start of image of a photo that
  // already has its own (ICC profile in APP2, a comment).
  auto segment = [](uint8_t type, const std::string& payload) {
    std::string s = "\xFF";
    s += char(type);
    s += char((payload.size() + 2) >> 8);
    s += char((payload.size() + 2) & 0xFF);
    s += payload;
    return Bytes(s.begin(), s.end());
  };
  Bytes src = ReadBytes(photo_);
  Bytes spliced(src.begin(), src.begin() + 2);
  for (const Bytes& s : {
           segment(0xE1, std::string("Exif\0\0II*\0\x08\0\0\0\0\0\0\0\0\0", 20)),
           segment(0xFE, "first comment"),
           segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41)),
           segment(0xED, std::string("Photoshop 3.0\0"
                                     "8BIM",
                                     18)),
           segment(0xEE, std::string("Adobe\0\x64\0\0\0\0\x01", 12)),
           segment(0xEF, "application fifteen"),
       }) {
    spliced.insert(spliced.end(), s.begin(), s.end());
  }
  spliced.insert(spliced.end(), src.begin() + 2, src.end());
  std::string in = tmp_ / "marked.jpg";
  WriteBytes(in, spliced);

  Result<ToolBytes> r = RunService(in);
  ASSERT_FALSE(r.err) << r.err.text();
  std::vector<Bytes> want, got;
  for (const auto& c : Inspect(spliced).markers) {
    if (c->Type() == 0xEE) continue;  // the Adobe segment describes the old stream
    want.push_back(c->Bytes());
  }
  for (const auto& c : Inspect(r.value).markers) got.push_back(c->Bytes());
  EXPECT_EQ(want.size(), 7u);  // six spliced less Adobe, and the photo's ICC profile and comment
  EXPECT_EQ(got, want);
  EXPECT_EQ(Inspect(r.value).adobe_segments, 0);
}

TEST_F(CjpegModTest, TruncatedInputWarnsAndSucceeds) {
  Bytes src = ReadBytes(photo_);
  std::string in = tmp_ / "cut.jpg";
  WriteBytes(in, Bytes(src.begin(), src.begin() + long(src.size() * 6 / 10)));
  Result<ToolBytes> r = RunService(in);
  // Exit 0: the error is standard error alone, and the bytes are there.
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text().find("exit status"), std::string::npos) << r.err.text();
  EXPECT_NE(r.err.text().find("Corrupt JPEG data"), std::string::npos) << r.err.text();
  Picture p = Decode(r.value);
  EXPECT_EQ(p.width, 640);
  EXPECT_EQ(p.height, 427);
  // A damaged stream raises the same warning for many blocks; each kind is
  // printed once.
  std::istringstream lines(r.err.text());
  std::vector<std::string> all;
  for (std::string l; std::getline(lines, l);) all.push_back(l);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size()) << r.err.text();
}

TEST_F(CjpegModTest, InputThatIsNotAJpegFails) {
  std::string empty = tmp_ / "empty.jpg";
  WriteBytes(empty, {});
  struct Case {
    std::string path, want;
  } cases[] = {
      {CorpusDir() + "/png/sk-coffee.png", "Not a JPEG file"},
      {empty, "Empty input file"},
      {tmp_ / "missing.jpg", "can't open"},
      {CorpusDir() + "/bad/sk-truncated.jpg", "exit status 1|"},  // cut inside its tables
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<ToolBytes> r = RunService(c.path);
    EXPECT_TRUE(r.value.empty());
    EXPECT_EQ(r.err.text().rfind("exit status 1|", 0), 0u) << r.err.text();
    EXPECT_NE(r.err.text().find(c.want), std::string::npos) << r.err.text();
  }
}

TEST_F(CjpegModTest, InputNamedLikeASwitchIsReadAsTheInput) {
  // A folder holding the encoder and an input called "-optimize", run from
  // that folder with the bare relative name.
  std::filesystem::create_symlink(ToolDir() + "/cjpeg-mod", tmp_ / "cjpeg-mod");
  std::filesystem::copy_file(photo_, tmp_ / "-optimize");
  Result<ToolBytes> r = ExecuteIn(tmp_.path(), "cjpeg-mod", {"-quality", "67", "-optimize"});
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(Decode(r.value).width, 640);
}

}  // namespace
}  // namespace zem::img
