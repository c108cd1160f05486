// cjpeg-mod's dense encoder (trellis and adaptive quantisation, chroma
// tables, progressive scans, threads) on the kinds of JPEG a library holds.

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include "img/decode.h"
#include "img/jpeg_segments.h"
#include "img/tools/execute.h"
#include "img/tools/tool_test_util.h"

namespace zem::img {
namespace {

using zem::testing::Bytes;
using zem::testing::CorpusDir;
using zem::testing::kRobidoux;
using zem::testing::kZigzagToNatural;
using zem::testing::LogCapture;
using zem::testing::Quote;
using zem::testing::ReadBytes;
using zem::testing::TempDir;
using zem::testing::ToolDir;
using zem::testing::WriteBytes;

std::vector<int> ScaledRobidoux(int quality) {
  int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::vector<int> out(64);
  for (int i = 0; i < 64; ++i) out[size_t(i)] = std::clamp((kRobidoux[i] * scale + 50) / 100, 1, 255);
  return out;
}

// The service's arguments with the dense encoder on (the service's alone give
// the classic one); a later -classic turns it off again.
const std::vector<std::string> kService = {"-dense",       "-optimize", "-quant-baseline", "-sample", "1x1",
                                           "-quant-table", "3"};

// What the stream says of itself: frame type, scans, tables, segments.
struct Stream {
  uint8_t sof = 0;
  int scans = 0;
  std::vector<std::vector<int>> tables;  // natural order
  std::vector<Bytes> markers;            // APP1..APP15 and COM, whole
};

Stream Inspect(const Bytes& jpeg) {
  Stream s;
  // Entropy-coded data stuffs every 0xFF with a 0x00, so each 0xFF 0xDA
  // starts a scan.
  for (size_t i = 0; i + 1 < jpeg.size(); ++i) s.scans += jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA;
  Result<JPGChunks> parsed = ParseJPGChunks(jpeg);
  EXPECT_FALSE(parsed.err) << parsed.err.text();
  for (const auto& c : parsed.value.Chunks) {
    uint8_t t = c->Type();
    const std::vector<uint8_t>& d = c->Data();
    bool adobe = t == 0xEE && d.size() >= 5 && std::string(d.begin(), d.begin() + 5) == "Adobe";
    if (((t >= 0xE1 && t <= 0xEF) || t == 0xFE) && !adobe) s.markers.push_back(c->Bytes());
    if (t >= 0xC0 && t <= 0xC2) s.sof = t;
    if (t == 0xDB) {
      for (size_t i = 0; i < d.size();) {
        bool wide = d[i++] >> 4;
        std::vector<int> table(64);
        for (int k = 0; k < 64 && i < d.size(); ++k, i += wide ? 2 : 1) {
          table[size_t(kZigzagToNatural[k])] = wide ? d[i] << 8 | d[i + 1] : d[i];
        }
        s.tables.push_back(table);
      }
    }
  }
  return s;
}

// The quantised coefficients of a stream as libjpeg reads them, every
// component's blocks one after the other; empty when libjpeg refuses it.
struct JumpError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] void JumpOut(j_common_ptr c) { std::longjmp(reinterpret_cast<JumpError*>(c->err)->jump, 1); }

void ReadCoefficientsInto(const Bytes& jpeg, std::vector<int>* out) {
  jpeg_decompress_struct d;
  JumpError err;
  d.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = JumpOut;
  jpeg_create_decompress(&d);
  if (setjmp(err.jump)) {
    out->clear();
    jpeg_destroy_decompress(&d);
    return;
  }
  jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&d, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
  for (int c = 0; c < d.num_components; ++c) {
    const jpeg_component_info& ci = d.comp_info[c];
    for (JDIMENSION y = 0; y < ci.height_in_blocks; ++y) {
      JBLOCKARRAY row = (*d.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&d), arrays[c], y, 1, FALSE);
      for (JDIMENSION x = 0; x < ci.width_in_blocks; ++x) out->insert(out->end(), row[0][x], row[0][x] + 64);
    }
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
}

std::vector<int> Coefficients(const Bytes& jpeg) {
  std::vector<int> out;
  ReadCoefficientsInto(jpeg, &out);
  EXPECT_FALSE(out.empty());
  return out;
}

size_t NonZero(const std::vector<int>& c) {
  return size_t(std::count_if(c.begin(), c.end(), [](int v) { return v; }));
}

// Every value of `smaller` has the sign of `larger`'s and a magnitude at
// most its, less by at most `most`; DC (every 64th) equal.
::testing::AssertionResult ShrinksToward0(const std::vector<int>& smaller, const std::vector<int>& larger, int most) {
  if (smaller.size() != larger.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (size_t i = 0; i < smaller.size(); ++i) {
    int s = smaller[i], l = larger[i];
    bool ok = i % 64 == 0
                  ? s == l
                  : (s == 0 || (s > 0) == (l > 0)) && std::abs(s) <= std::abs(l) && std::abs(l) - std::abs(s) <= most;
    if (!ok) return ::testing::AssertionFailure() << "coefficient " << i << ": " << s << " against " << l;
  }
  return ::testing::AssertionSuccess();
}

class CjpegModDenseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zem::testing::HaveToolDir()) GTEST_SKIP() << "no tool folder at " << ToolDir();
    if (!zem::testing::HaveCorpus()) GTEST_SKIP() << "no corpus";
    photo_ = CorpusDir() + "/jpeg/sk-rocket.jpg";
  }
  Bytes Run(std::vector<std::string> args, const std::string& input) {
    args.push_back(input);
    Result<ToolBytes> r = ExecuteIn(ToolDir(), "cjpeg-mod", args);
    EXPECT_FALSE(r.err) << r.err.text();
    return r.value;
  }
  Bytes Service(const std::string& input, int quality, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = kService;
    args.insert(args.end(), {"-quality", std::to_string(quality)});
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args, input);
  }
  // A shell pipeline writing `name` in the temp folder; "" when it failed
  // (a program missing).
  std::string Make(const std::string& command, const std::string& name) {
    std::string out = tmp_ / name;
    int status = 0;
    zem::testing::Shell(command + " > " + Quote(out), &status);
    return status == 0 && std::filesystem::file_size(out) > 0 ? out : "";
  }
  std::string Convert(const std::string& options, const std::string& name) {
    return Make("convert " + Quote(photo_) + " " + options + " jpg:-", name);
  }
  // Butteraugli's 3-norm of `jpeg` against the picture of `reference`; < 0
  // when butteraugli_main is missing or cannot read them.
  double Butteraugli(const std::string& reference, const Bytes& jpeg) {
    if (!zem::testing::HaveProgram("butteraugli_main")) return -1;
    std::string dist = tmp_ / "dist.jpg";
    WriteBytes(dist, jpeg);
    int status = 0;
    std::string text = zem::testing::Shell(
        "butteraugli_main " + Quote(reference) + " " + Quote(dist) + " --pnorm 3 2>/dev/null", &status);
    size_t at = text.find("3-norm:");
    return status == 0 && at != std::string::npos ? std::atof(text.c_str() + at + 7) : -1;
  }

  std::string photo_;
  TempDir tmp_;
  LogCapture log_;
};

TEST_F(CjpegModDenseTest, KindsOfJpegDecodeKeepTheirMetadataAndLook) {
  struct Case {
    const char* name;
    std::string path;  // "" when the fixture could not be made
    bool metric;       // butteraugli reads it (not CMYK)
  } cases[] = {
      {"photo", photo_, true},
      {"grey", Convert("-colorspace Gray -quality 92", "grey.jpg"), true},
      {"cmyk", Convert("-colorspace CMYK -quality 92", "cmyk.jpg"), false},
      {"odd size", Convert("-resize 1333x277! -quality 92", "odd.jpg"), true},
      {"small, classic encoder", Convert("-resize 251x131! -quality 92", "small.jpg"), true},
      {"restart markers", Make("djpeg " + Quote(photo_) + " | cjpeg -quality 92 -restart 1", "restart.jpg"), true},
      {"EXIF orientation 6", CorpusDir() + "/jpeg/imaging-orientation_6.jpg", true},
      {"EXIF with thumbnail", CorpusDir() + "/jpeg/goexif-sample1.jpg", true},
      {"1x1", Convert("-resize 1x1! -quality 92", "one.jpg"), false},
      {"16000 wide", Convert("-resize 16000x24! -quality 92", "wide.jpg"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path.empty()) GTEST_SKIP() << "convert, djpeg or cjpeg is missing";
    Bytes src = ReadBytes(c.path);
    Result<Picture> before = decodeImageBytes(src);
    ASSERT_FALSE(before.err) << before.err.text();
    for (int quality : {45, 67, 90}) {
      SCOPED_TRACE(quality);
      Bytes out = Service(c.path, quality);
      ASSERT_FALSE(out.empty());
      Result<Picture> after = decodeImageBytes(out);
      ASSERT_FALSE(after.err) << after.err.text();
      EXPECT_EQ(after.value.width, before.value.width);
      EXPECT_EQ(after.value.height, before.value.height);
      EXPECT_EQ(after.value.model, before.value.model);
      EXPECT_EQ(Inspect(out).markers, Inspect(src).markers);
      if (!c.metric) continue;
      double ours = Butteraugli(c.path, out);
      double classic = Butteraugli(c.path, Service(c.path, quality, {"-classic"}));
      if (ours < 0 || classic < 0) continue;
      EXPECT_LE(ours, classic * 1.02) << "butteraugli " << ours << " against " << classic << " before";
    }
  }
}

TEST_F(CjpegModDenseTest, SameBytesForAnyNumberOfThreads) {
  std::string cmyk = Convert("-colorspace CMYK -quality 92", "cmyk.jpg");
  std::string wide = Convert("-resize 16000x24! -quality 92", "wide.jpg");
  std::string odd = Convert("-resize 1333x277! -quality 92", "odd.jpg");
  for (const std::string& in : {photo_, cmyk, wide, odd}) {
    if (in.empty()) continue;
    SCOPED_TRACE(in);
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"-sample", "2x2"}, {"-no-trellis"}}) {
      std::vector<std::string> args = extra;
      args.insert(args.end(), {"-threads", "1"});
      Bytes one = Service(in, 67, args);
      for (const char* n : {"2", "4", "7"}) {
        args.back() = n;
        EXPECT_EQ(Service(in, 67, args), one) << n << " threads";
      }
      EXPECT_EQ(Service(in, 67, extra), one) << "threads of the machine's idle processors";
    }
  }
}

TEST_F(CjpegModDenseTest, EachSwitchChangesWhatItClaims) {
  const int q = 67;
  Bytes all = Service(photo_, q);
  Stream s = Inspect(all);
  // Progressive, several scans; a finer luma and a coarser chroma table than
  // the set's plain one.
  EXPECT_EQ(s.sof, 0xC2);
  EXPECT_GT(s.scans, 3);
  ASSERT_EQ(s.tables.size(), 2u);
  std::vector<int> plain = ScaledRobidoux(q);
  auto sum = [](const std::vector<int>& t) { return std::accumulate(t.begin(), t.end(), 0); };
  EXPECT_LT(sum(s.tables[0]), sum(plain));
  EXPECT_GT(sum(s.tables[1]), sum(plain));

  // One sequential scan of the same coefficients.
  Bytes sequential = Service(photo_, q, {"-sequential"});
  EXPECT_EQ(Inspect(sequential).sof, 0xC0);
  EXPECT_EQ(Inspect(sequential).scans, 1);
  EXPECT_EQ(Coefficients(sequential), Coefficients(all));
  EXPECT_EQ(Inspect(sequential).tables, s.tables);

  // The set's one table.
  Stream one = Inspect(Service(photo_, q, {"-one-table"}));
  EXPECT_EQ(one.tables, std::vector<std::vector<int>>{plain});
  EXPECT_EQ(one.sof, 0xC2);

  // The trellis only lowers magnitudes, by one step at most, and makes more
  // zeros than rounding; the tables stay.
  Bytes rounded = Service(photo_, q, {"-no-trellis", "-no-aq"});
  Bytes trellis = Service(photo_, q, {"-no-aq"});
  EXPECT_EQ(Inspect(rounded).tables, s.tables);
  std::vector<int> cr = Coefficients(rounded), ct = Coefficients(trellis);
  EXPECT_TRUE(ShrinksToward0(ct, cr, 1));
  EXPECT_LT(NonZero(ct), NonZero(cr));
  EXPECT_LT(trellis.size(), rounded.size());

  // Adaptive quantisation without trellis: dead zones in busy blocks only
  // lower magnitudes, so some coefficients shrink and none grow.
  std::vector<int> ca = Coefficients(Service(photo_, q, {"-no-trellis"}));
  EXPECT_TRUE(ShrinksToward0(ca, cr, 1));
  EXPECT_LT(NonZero(ca), NonZero(cr));
  // With the trellis, masking changes its decisions.
  EXPECT_NE(Coefficients(all), ct);

  // Everything off: the baseline encoder's stream with the plain table.
  Stream classic = Inspect(Service(photo_, q, {"-classic"}));
  EXPECT_EQ(classic.sof, 0xC0);
  EXPECT_EQ(classic.scans, 1);
  EXPECT_EQ(classic.tables, std::vector<std::vector<int>>{plain});
}

// A little above the input's own quality the input's steps are kept, so its
// values come back as they were: nothing is rounded twice, nothing spent on
// noise. Far above it the steps are finer than the input's, as the baseline
// encoder's are, or the picture would look worse than with it.
TEST_F(CjpegModDenseTest, NearTheInputsStepsItsStepsAndValuesStayFarAboveThemFinerOnes) {
  const std::string coarse = tmp_ / "coarse.jpg";
  WriteBytes(coarse, Service(photo_, 40, {"-classic"}));
  Bytes src = ReadBytes(coarse);
  Stream in = Inspect(src);
  ASSERT_EQ(in.tables.size(), 1u);

  Bytes near = Service(coarse, 50);
  Stream got = Inspect(near);
  ASSERT_EQ(got.tables.size(), 2u);
  EXPECT_EQ(got.tables[0], in.tables[0]);
  EXPECT_EQ(got.tables[1], in.tables[0]);
  std::vector<int> a = Coefficients(src), b = Coefficients(near);
  ASSERT_EQ(a.size(), b.size());
  size_t same = 0;
  for (size_t i = 0; i < a.size(); ++i) same += a[i] == b[i];
  // The decoder's rounding moves a few by one step; the trellis few more.
  EXPECT_GT(double(same), 0.99 * double(a.size()));
  EXPECT_LT(near.size(), Service(coarse, 50, {"-one-table"}).size());

  Bytes far = Service(coarse, 97);
  Stream fine = Inspect(far);
  ASSERT_EQ(fine.tables.size(), 2u);
  for (const std::vector<int>& t : fine.tables) {
    for (int k = 0; k < 64; ++k) EXPECT_LT(t[size_t(k)], in.tables[0][size_t(k)]) << "coefficient " << k;
  }
  double ours = Butteraugli(coarse, far);
  double classic = Butteraugli(coarse, Service(coarse, 97, {"-classic"}));
  if (ours >= 0 && classic >= 0) {
    EXPECT_LE(ours, classic * 1.02) << "butteraugli " << ours << " against " << classic;
  }
}

TEST_F(CjpegModDenseTest, SmallerAtHigherQualityStepsAndSmallerThanClassic) {
  // The target-size search relies on the size rising with the quality.
  size_t last = 0;
  for (int q = 20; q <= 95; q += 5) {
    size_t n = Service(photo_, q).size();
    EXPECT_GT(n, last) << "quality " << q;
    last = n;
  }
  EXPECT_LT(Service(photo_, 67).size(), Service(photo_, 67, {"-classic"}).size());
}

}  // namespace
}  // namespace zem::img
