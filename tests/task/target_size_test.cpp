// The target-size search: the generic routine over a scripted strategy, the
// two searches over scripted probes (sequences and progress lines), the
// strategies over a tool folder of fake encoders with fixed output sizes, and
// the EXIF-preserving resize over the real scaler.
#include "task/target_size.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "img/jpeg_segments.h"
#include "jpegscale/scale.h"
#include "support/claims.h"
#include "task/errors.h"
#include "task/target_test_util.h"

namespace zem::task {
namespace {

using testing::Exists;
using testing::FakeTools;
using testing::Listing;
using testing::ProgressCapture;
using testing::ReadBytes;
using testing::SizeOf;
using testing::TempDir;
using testing::WriteBytes;

img::ToolBytes Filled(size_t n, uint8_t v) { return img::ToolBytes(n, v); }

// ---- The generic routine over a scripted strategy

// Records each step it is asked for and answers with fixed results. A step
// whose result says fileWritten also writes its bytes (or fileBytes of them)
// to the output, as a real strategy does.
class ScriptedCompress final : public ICompress {
 public:
  StepResult first;
  size_t firstFile = 0;  // bytes the first try leaves in the output when fileWritten
  bool firstWritesFile = true;
  StepResult search;
  mutable std::vector<std::string> calls;

  StepResult findBestQuality(const std::string& in, int64_t, int64_t, float min, float max) const override {
    calls.push_back("quality " + in + " " + std::to_string(static_cast<int>(min)) + " " +
                    std::to_string(static_cast<int>(max)));
    return search;
  }
  StepResult findBestSize(const std::string& in, const std::string& out, int64_t, int64_t) const override {
    calls.push_back("size " + in);
    if (search.fileWritten && !search.err) WriteBytes(out, search.bytes);
    return search;
  }
  StepResult tryNormalCompress(const std::string&, const std::string& out, const CompressOption*) const override {
    calls.push_back("try");
    if (first.fileWritten && firstWritesFile) WriteBytes(out, Filled(firstFile, 'f'));
    return first;
  }
};

TEST(CompressTargetSize, FirstTryAndSearch) {
  const Error searchFailed = Error::New("search failed");
  const Error toolFailed = Error::New("exit status 1");
  const CompressOption dims{200, 150, 67, 20, 100};
  const CompressOption oneDim{200, 0, 67, 20, 100};
  struct Case {
    const char* name;
    const CompressOption* opt;
    StepResult first;
    size_t firstFile;
    StepResult search;
    std::vector<std::string> calls;  // "IN" and "OUT" stand for the paths
    Error err;                       // compared by identity; empty: success
    int64_t outSize;                 // -1: no output file
    uint8_t outByte;
  };
  const std::vector<Case> cases = {
      {"at the requested size: accepted", nullptr, {Filled(100000, 'a'), false, {}}, 0, {}, {"try"}, {}, 100000, 'a'},
      {"one byte more: scale search",
       nullptr,
       {Filled(100001, 'a'), false, {}},
       0,
       {Filled(93000, 'b'), false, {}},
       {"try", "size IN"},
       {},
       93000,
       'b'},
      {"far under the budget: accepted, never enlarged",
       nullptr,
       {Filled(10, 'a'), false, {}},
       0,
       {},
       {"try"},
       {},
       10,
       'a'},
      {"target dimensions: quality search on the resized output",
       &dims,
       {Filled(100001, 'a'), false, {}},
       0,
       {Filled(91000, 'b'), false, {}},
       {"try", "quality OUT 20 100"},
       {},
       91000,
       'b'},
      {"one dimension alone counts as none",
       &oneDim,
       {Filled(200000, 'a'), false, {}},
       0,
       {Filled(91000, 'b'), false, {}},
       {"try", "size IN"},
       {},
       91000,
       'b'},
      {"written first try measured from the file",
       nullptr,
       {Filled(5, 'x'), true, {}},
       100001,
       {Filled(92000, 'b'), true, {}},
       {"try", "size IN"},
       {},
       92000,
       'b'},
      {"written first try within the budget stays",
       nullptr,
       {Filled(5, 'x'), true, {}},
       99000,
       {},
       {"try"},
       {},
       99000,
       'f'},
      {"failed search removes the output",
       &dims,
       {Filled(5, 'x'), true, {}},
       200000,
       {{}, false, searchFailed},
       {"try", "quality OUT 20 100"},
       searchFailed,
       -1,
       0},
      {"failed first try passes its error, no search",
       nullptr,
       {{}, false, toolFailed},
       0,
       {},
       {"try"},
       toolFailed,
       -1,
       0},
      {"empty first try is no result", nullptr, {{}, false, {}}, 0, {}, {"try"}, errorEmptyResult, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string in = dir.File("in.jpg"), out = dir.File("out.jpg");
    WriteBytes(in, Filled(300000, 'i'));
    ScriptedCompress s;
    s.first = c.first;
    s.firstFile = c.firstFile;
    s.search = c.search;
    Result<img::ToolBytes> r = CompressTargetSize(in, out, 95000, kTargetSizeTolerance, c.opt, s);
    EXPECT_TRUE(r.err.Is(c.err)) << r.err.text();
    std::vector<std::string> want;
    for (std::string w : c.calls) {
      if (auto p = w.find("IN"); p != std::string::npos) w.replace(p, 2, in);
      if (auto p = w.find("OUT"); p != std::string::npos) w.replace(p, 3, out);
      want.push_back(w);
    }
    EXPECT_EQ(s.calls, want);
    EXPECT_EQ(SizeOf(out), c.outSize);
    if (c.outSize > 0) {
      EXPECT_EQ(ReadBytes(out).front(), c.outByte);
    }
    EXPECT_EQ(SizeOf(in), 300000);  // the input is never touched
  }
}

TEST(CompressTargetSize, ZeroBudgetRunsNothing) {
  TempDir dir;
  ScriptedCompress s;
  s.first = {Filled(10, 'a'), false, {}};
  Result<img::ToolBytes> r = CompressTargetSize(dir.File("in"), dir.File("out"), 0, kTargetSizeTolerance, nullptr, s);
  EXPECT_TRUE(r.err.Is(errorTargetSizeRequired));
  EXPECT_EQ(r.err.text(), "TARGET_SIZE_REQUIRED");
  EXPECT_TRUE(s.calls.empty());
  EXPECT_FALSE(Exists(dir.File("out")));
}

// A picture whose header claims more than the service decodes is refused in
// words before any step: a resize to the target's dimensions would decode it
// here, before any tool could refuse it.
TEST(CompressTargetSize, HugeHeaderRunsNothing) {
  TempDir dir;
  ScriptedCompress s;
  s.first = {Filled(10, 'a'), false, {}};
  const std::string huge = testing::PngClaiming(100000, 100000);
  WriteBytes(dir.File("in.png"), img::ToolBytes(huge.begin(), huge.end()));
  const CompressOption dims{200, 150, 67, 20, 100};
  Result<img::ToolBytes> r =
      CompressTargetSize(dir.File("in.png"), dir.File("out.png"), 95000, kTargetSizeTolerance, &dims, s);
  EXPECT_EQ(r.err.text(),
            "the picture is too large: 100000×100000 pixels, more than the 134 million this service decodes");
  EXPECT_TRUE(s.calls.empty());
  EXPECT_FALSE(Exists(dir.File("out.png")));
}

TEST(CompressTargetSize, WrittenFirstTryThatVanishedIsAStatError) {
  TempDir dir;
  ScriptedCompress s;
  s.first = {{}, true, {}};
  s.firstWritesFile = false;
  const std::string out = dir.File("out.png");
  Result<img::ToolBytes> r = CompressTargetSize(dir.File("in.png"), out, 95000, kTargetSizeTolerance, nullptr, s);
  EXPECT_EQ(r.err.text(), "stat " + out + ": no such file or directory");
}

// ---- The quality bisection over scripted encodes

TEST(QualitySearch, SequencesResultsAndLines) {
  const int64_t big = 200000, in = 93000;
  struct Case {
    const char* name;
    std::vector<std::pair<int, int64_t>> sizes;  // quality -> size; others: 50000 + quality
    std::vector<int> probes;
    bool found;
    int64_t resultSize;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"every probe too big",
       {{60, big}, {40, big}, {30, big}, {25, big}, {22, big}},
       {60, 40, 30, 25, 22},
       false,
       0,
       {"n: 200000 targetSize: 95000 tolerantSize: 5000 mid,min,max: 60 20 100\n",
        "n: 200000 targetSize: 95000 tolerantSize: 5000 mid,min,max: 40 20 60\n",
        "n: 200000 targetSize: 95000 tolerantSize: 5000 mid,min,max: 30 20 40\n",
        "n: 200000 targetSize: 95000 tolerantSize: 5000 mid,min,max: 25 20 30\n",
        "n: 200000 targetSize: 95000 tolerantSize: 5000 mid,min,max: 22.5 20 25\n"}},
      {"every probe too small: the highest quality",
       {},
       {60, 80, 90, 95, 97},
       true,
       50097,
       {"n: 50060 targetSize: 95000 tolerantSize: 5000 mid,min,max: 60 20 100\n",
        "n: 50080 targetSize: 95000 tolerantSize: 5000 mid,min,max: 80 60 100\n",
        "n: 50090 targetSize: 95000 tolerantSize: 5000 mid,min,max: 90 80 100\n",
        "n: 50095 targetSize: 95000 tolerantSize: 5000 mid,min,max: 95 90 100\n",
        "n: 50097 targetSize: 95000 tolerantSize: 5000 mid,min,max: 97.5 95 100\n"}},
      {"small, big, in band",
       {{80, big}, {70, in}},
       {60, 80, 70},
       true,
       in,
       {"n: 50060 targetSize: 95000 tolerantSize: 5000 mid,min,max: 60 20 100\n",
        "n: 200000 targetSize: 95000 tolerantSize: 5000 mid,min,max: 80 60 100\n",
        "n: 93000 targetSize: 95000 tolerantSize: 5000 mid,min,max: 70 60 80\n"}},
      {"too small, then too big to the end: the too-small one",
       {{80, big}, {70, big}, {65, big}, {62, big}},
       {60, 80, 70, 65, 62},
       true,
       50060,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressCapture progress;
    std::vector<int> probes;
    StepResult r = qualitySearch(95000, 5000, 20, 100, [&](int q) -> Result<img::ToolBytes> {
      probes.push_back(q);
      int64_t n = 50000 + q;
      for (auto [quality, size] : c.sizes) {
        if (quality == q) n = size;
      }
      return Filled(static_cast<size_t>(n), static_cast<uint8_t>(q));
    });
    EXPECT_EQ(probes, c.probes);
    EXPECT_FALSE(r.fileWritten);
    if (c.found) {
      EXPECT_TRUE(r.err.ok()) << r.err.text();
      EXPECT_EQ(static_cast<int64_t>(r.bytes.size()), c.resultSize);
    } else {
      EXPECT_TRUE(r.err.Is(errorBinarySearchNotFound));
      EXPECT_EQ(r.err.text(), "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND");
    }
    if (!c.lines.empty()) {
      EXPECT_EQ(progress.Lines(), c.lines);
    }
  }
}

TEST(QualitySearch, EncodeFailureEndsWithTheCandidate) {
  const Error boom = Error::New("exit status 1");
  std::vector<int> probes;
  StepResult r = qualitySearch(95000, 5000, 20, 100, [&](int q) -> Result<img::ToolBytes> {
    probes.push_back(q);
    if (q == 80) return boom;
    return Filled(50000, 1);  // too small
  });
  EXPECT_EQ(probes, (std::vector<int>{60, 80}));
  EXPECT_TRUE(r.err.Is(boom));
  EXPECT_EQ(r.bytes.size(), 50000u);
}

// ---- The scale search over scripted probes

struct ScriptedProbes {
  std::vector<int64_t> sizes;  // by probe; the last one repeats
  int failAt = -1;             // probe index that fails
  std::vector<std::pair<int, int>> asked;

  ChangeSize fn(const Error& failure) {
    return [this, failure](int w, int h) -> ProbeResult {
      const size_t i = asked.size();
      asked.emplace_back(w, h);
      if (static_cast<int>(i) == failAt) return {{}, 0, failure};
      const int64_t n = sizes[std::min(i, sizes.size() - 1)];
      return {Filled(static_cast<size_t>(n), static_cast<uint8_t>(i)), n, {}};
    };
  }
};

TEST(PredictSearch, FourThousandByThreeThousandSequenceAndLines) {
  ProgressCapture progress;
  ScriptedProbes p{{400000, 120000, 93000}};
  Result<img::ToolBytes> r = predictSearchFrom(4000, 3000, 95000, 5000, p.fn({}), kJPEGSizeModel);
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value.size(), 93000u);
  EXPECT_EQ(r.value.front(), 2);  // the third probe's bytes
  EXPECT_EQ(p.asked, (std::vector<std::pair<int, int>>{{3960, 2970}, {1471, 1103}, {1242, 931}}));
  EXPECT_EQ(progress.Lines(),
            (std::vector<std::string>{
                "n: 400000 targetSize: 95000 tolerantSize: 5000 mid,min,max: 1471.346184777589 0 4000 rs: 120000\n",
                "n: 400000 targetSize: 95000 tolerantSize: 5000 mid,min,max: 1242.1134128901783 0 "
                "1471.346184777589 rs: 93000\n"}));
}

TEST(PredictSearch, Endings) {
  const Error boom = Error::New("Epeg encode error");
  struct Case {
    const char* name;
    int w, h;
    int64_t target;
    ScriptedProbes probes;
    Error err;
    size_t probeCount;
  };
  std::vector<Case> cases = {
      // Its size lies in the band, yet the first probe only seeds the model.
      {"first probe in band is not accepted", 4000, 3000, 95000, {{93000, 93500}}, {}, 2},
      {"tiny budget stops after the 99 % probe", 4000, 3000, 10, {{400000}}, errorPredictSearchNotFound, 1},
      {"empty first probe never becomes a pixel size", 4000, 3000, 95000, {{0}}, errorPredictSearchNotFound, 1},
      {"a failing probe ends the search at once", 4000, 3000, 95000, {{400000}, 1}, boom, 2},
      {"a failing first probe ends it too", 4000, 3000, 95000, {{400000}, 0}, boom, 1},
      // Too big, then too small: the bounds close in on a 100-pixel picture.
      {"bounds narrowing below 10 pixels", 100, 100, 95000, {{400000, 120000, 80000}}, errorPredictSearchNotFound, 3},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressCapture progress;
    Result<img::ToolBytes> r = predictSearchFrom(c.w, c.h, c.target, 5000, c.probes.fn(boom), kJPEGSizeModel);
    EXPECT_TRUE(r.err.Is(c.err)) << r.err.text();
    EXPECT_EQ(c.probes.asked.size(), c.probeCount);
    for (auto [w, h] : c.probes.asked) {
      EXPECT_GE(w, 0);
      EXPECT_GE(h, 0);
    }
    // One progress line per probe after the first that measured a size.
    const size_t measured = c.probes.asked.size() - 1 - (c.err.Is(boom) ? 1 : 0);
    if (c.probes.asked.size() > 1) {
      EXPECT_EQ(progress.Lines().size(), measured);
    }
  }
}

// ---- The strategies over fake encoders

class FakeToolsTest : public ::testing::Test {
 protected:
  FakeTools tools;
  TempDir work;
  std::string in(const char* name) const { return work.File(name); }
};

TEST(FakeTools, JpegQualitySequences) {
  const int64_t big = 200000;
  struct Case {
    const char* name;
    std::vector<std::pair<int, int64_t>> sizes;
    std::vector<int> qualities;  // after the first try at 67
    bool found;
    int64_t outSize;
  };
  const std::vector<Case> cases = {
      {"every probe too big", {{60, big}, {40, big}, {30, big}, {25, big}, {22, big}}, {60, 40, 30, 25, 22}, false, -1},
      {"every probe too small",
       {{60, 50060}, {80, 50080}, {90, 50090}, {95, 50095}, {97, 50097}},
       {60, 80, 90, 95, 97},
       true,
       50097},
      {"small, big, in band", {{60, 50000}, {80, big}, {70, 93000}}, {60, 80, 70}, true, 93000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools t;
    TempDir dir;
    const std::string src = dir.File("photo.jpg"), out = dir.File("photo.jpg.out");
    WriteBytes(src, testing::GreyJpeg(400, 300, true));
    t.SizeAtCall(1, big);  // the first try at the initial quality
    for (auto [q, n] : c.sizes) t.SizeAtQuality(q, n);
    const CompressOption opt{200, 150, 67, 20, 100};
    Result<std::string> r = CompressJPEG(src, out, 95000, kTargetSizeTolerance, &opt);

    std::vector<int> want{67};
    want.insert(want.end(), c.qualities.begin(), c.qualities.end());
    EXPECT_EQ(t.Qualities(), want);
    if (c.found) {
      EXPECT_TRUE(r.ok()) << r.err.text();
    } else {
      EXPECT_TRUE(r.err.Is(errorBinarySearchNotFound)) << r.err.text();
    }
    EXPECT_EQ(SizeOf(out), c.outSize);
    // Every encode, the first try included, reads the resized picture in the
    // output file, never an earlier probe.
    for (size_t n = 1; n <= want.size(); ++n) {
      EXPECT_EQ(t.ProbeSize(static_cast<int>(n)), std::make_pair(200, 150)) << "run " << n;
      EXPECT_NE(t.Calls()[n - 1].find(" " + out), std::string::npos);
    }
  }
}

TEST_F(FakeToolsTest, JpegScaleSequenceKeepsExifAndLeavesNoProbeFiles) {
  const std::string src = in("photo.jpg"), out = in("photo.jpg.out");
  WriteBytes(src, testing::GreyJpeg(4000, 3000, true));
  tools.SizeAtCall(1, 500000);  // the first try: too big
  tools.SizeAtCall(2, 400000);  // the 99 % probe
  tools.SizeAtCall(3, 120000);
  tools.SizeAtCall(4, 93000);
  // A width alone is no target dimension: the scale is searched.
  const CompressOption opt{100, 0, 67, 20, 100};
  ProgressCapture progress;
  Result<std::string> r = CompressJPEG(src, out, 95000, kTargetSizeTolerance, &opt);
  ASSERT_TRUE(r.ok()) << r.err.text();

  EXPECT_EQ(SizeOf(out), 93000);
  EXPECT_EQ(tools.Qualities(), (std::vector<int>{67, 67, 67, 67}));
  EXPECT_EQ(tools.ProbeSize(1), std::make_pair(4000, 3000));
  EXPECT_EQ(tools.ProbeSize(2), std::make_pair(3960, 2970));
  EXPECT_EQ(tools.ProbeSize(3), std::make_pair(1471, 1103));
  EXPECT_EQ(tools.ProbeSize(4), std::make_pair(1242, 931));
  for (int n = 2; n <= 4; ++n) {
    // Each probe is made from the input, next to it, and carries its EXIF.
    EXPECT_NE(tools.Calls()[n - 1].find(" " + src + "try.jpg"), std::string::npos);
    Result<img::JPGChunks> chunks = img::ParseJPGChunks(ReadBytes(tools.Probe(n)));
    ASSERT_TRUE(chunks.ok());
    auto exif = chunks.value.GetExif();
    ASSERT_NE(exif, nullptr) << "probe " << n;
    EXPECT_EQ(exif->Data(), testing::ExifPayload());
  }
  EXPECT_EQ(Listing(work.path()), (std::vector<std::string>{"photo.jpg", "photo.jpg.out"}));
  EXPECT_EQ(progress.Lines().size(), 2u);
}

TEST_F(FakeToolsTest, JpegScaleProbeFailureRemovesProbeAndOutput) {
  const std::string src = in("photo.jpg"), out = in("photo.jpg.out");
  WriteBytes(src, testing::GreyJpeg(800, 600, false));
  tools.SizeAtCall(1, 500000);
  tools.SizeAtCall(2, 400000);
  tools.FailAtCall(3, 1, "boom");
  Result<std::string> r = CompressJPEG(src, out, 95000, kTargetSizeTolerance, nullptr);
  EXPECT_EQ(r.err.text(), "exit status 1|boom");
  EXPECT_EQ(tools.Runs().size(), 3u);
  EXPECT_EQ(Listing(work.path()), (std::vector<std::string>{"photo.jpg"}));
}

TEST_F(FakeToolsTest, PngSecondProbe) {
  const std::string src = in("pic.png"), out = in("pic.png.out");
  WriteBytes(src, testing::FlatPng(4000, 3000));
  tools.SizeAtCall(1, 500000);
  tools.SizeAtCall(2, 400000);
  tools.SizeAtCall(3, 93000);
  Result<std::string> r = CompressPNG(src, out, 95000, kTargetSizeTolerance, nullptr);
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(tools.ProbeSize(1), std::make_pair(4000, 3000));
  EXPECT_EQ(tools.ProbeSize(2), std::make_pair(3960, 2970));
  EXPECT_EQ(tools.ProbeSize(3), std::make_pair(1685, 1264));
  // The accepted probe is the result: the quantiser wrote it into the output.
  EXPECT_EQ(SizeOf(out), 93000);
  const std::vector<std::string> runs = tools.Runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1], "pngquant-mod " + out + " --output=" + out + " --quality=10-98 -f");
}

TEST_F(FakeToolsTest, GifSecondProbe) {
  const std::string src = in("anim.gif"), out = in("anim.gif.out");
  WriteBytes(src, testing::ScreenGif(4000, 3000));
  tools.SizeAtCall(1, 500000);
  tools.SizeAtCall(2, 400000);
  tools.SizeAtCall(3, 93000);
  Result<std::string> r = CompressGif(src, out, 95000, kTargetSizeTolerance, nullptr);
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(tools.Runs(), (std::vector<std::string>{
                              "gifsicle -O5 --lossy=30 " + src,
                              "gifsicle -O5 --lossy=30 --resize=3960x2970 " + src,
                              "gifsicle -O5 --lossy=30 --resize=1566x1174 " + src,
                          }));
  // The GIF came back on standard output and was written by the search.
  EXPECT_EQ(SizeOf(out), 93000);
}

TEST(FakeTools, NoQualityToSearchForPngAndGif) {
  struct Case {
    const char* name;
    std::vector<uint8_t> picture;
    decltype(&CompressPNG) entry;
    std::string firstRun;  // with SRC and OUT
  };
  const std::vector<Case> cases = {
      {"png", testing::FlatPng(400, 300), &CompressPNG, "pngquant-mod OUT --output=OUT --quality=10-98 -f"},
      {"gif", testing::ScreenGif(400, 300), &CompressGif, "gifsicle -O5 --lossy=30 -o OUT --resize=200x150 SRC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools t;
    TempDir dir;
    const std::string src = dir.File("pic"), out = dir.File("pic.out");
    WriteBytes(src, c.picture);
    t.DefaultSize(500000);
    const CompressOption opt{200, 150, 0, 0, 0};
    Result<std::string> r = c.entry(src, out, 95000, kTargetSizeTolerance, &opt);
    EXPECT_TRUE(r.err.Is(errorCantChangeQuality)) << r.err.text();
    EXPECT_EQ(r.err.text(), "can't change quality to target size");
    EXPECT_FALSE(Exists(out));
    std::string want = c.firstRun;
    for (auto [key, path] : {std::pair<std::string, std::string>{"SRC", src}, {"OUT", out}}) {
      for (auto p = want.find(key); p != std::string::npos; p = want.find(key)) want.replace(p, key.size(), path);
    }
    EXPECT_EQ(t.Runs(), std::vector<std::string>{want});
  }
}

TEST_F(FakeToolsTest, ZeroBudgetRunsNoTool) {
  WriteBytes(in("a.jpg"), testing::GreyJpeg(40, 30, false));
  for (auto entry : {&CompressJPEG, &CompressPNG, &CompressGif}) {
    Result<std::string> r = entry(in("a.jpg"), in("a.out"), 0, kTargetSizeTolerance, nullptr);
    EXPECT_TRUE(r.err.Is(errorTargetSizeRequired));
  }
  EXPECT_FALSE(Exists(tools.path() + "/calls"));
  EXPECT_FALSE(Exists(in("a.out")));
}

TEST(FakeTools, GifEmptyOutcomes) {
  struct Case {
    const char* name;
    int failCall;        // a failure with a tolerated warning gives no bytes
    int64_t firstProbe;  // size of the 99 % probe
    Error err;
    size_t runs;
  };
  const std::vector<Case> cases = {
      {"first try fails with a tolerated warning", 1, 400000, errorEmptyResult, 1},
      {"empty 99 % probe", -1, 0, errorPredictSearchNotFound, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools t;
    TempDir dir;
    const std::string src = dir.File("a.gif"), out = dir.File("a.gif.out");
    WriteBytes(src, testing::ScreenGif(320, 200));
    t.SizeAtCall(1, 500000);
    t.SizeAtCall(2, c.firstProbe);
    if (c.failCall > 0) t.FailAtCall(c.failCall, 1, "gifsicle: warning: too many colors");
    Result<std::string> r = CompressGif(src, out, 95000, kTargetSizeTolerance, nullptr);
    EXPECT_TRUE(r.err.Is(c.err)) << r.err.text();
    EXPECT_EQ(t.Runs().size(), c.runs);
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"a.gif"});
  }
}

// ---- The EXIF-preserving resize over the real scaler

TEST(JpgResizePreserveExif, PutsTheSourceExifBack) {
  TempDir dir;
  const std::string src = dir.File("exif.jpg"), out = dir.File("out.jpg");
  WriteBytes(src, testing::GreyJpeg(400, 300, true));
  Result<img::ToolBytes> r = jpgResizePreserveExif(src, out, 123, 45);
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(ReadBytes(out), r.value);
  Result<img::DecodeConfig> cfg = img::readDecodeConfigBytes(r.value);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg.value.width, 123);
  EXPECT_EQ(cfg.value.height, 45);
  Result<img::JPGChunks> chunks = img::ParseJPGChunks(r.value);
  ASSERT_TRUE(chunks.ok());
  auto exif = chunks.value.GetExif();
  ASSERT_NE(exif, nullptr);
  EXPECT_EQ(exif->Data(), testing::ExifPayload());
  ASSERT_TRUE(chunks.value.GetFirstApp1().first.has_value());
  EXPECT_EQ(chunks.value.GetFirstApp1().first->Key, "Exif");
}

TEST(JpgResizePreserveExif, WithoutExifTheScalerOutputUnchanged) {
  TempDir dir;
  const std::string src = dir.File("plain.jpg"), out = dir.File("out.jpg");
  WriteBytes(src, testing::GreyJpeg(400, 300, false));
  Result<img::ToolBytes> r = jpgResizePreserveExif(src, out, 200, 150);
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ(r.value, jpegscale::Resize(src, 200, 150).value);
  EXPECT_EQ(ReadBytes(out), r.value);
}

TEST(JpgResizePreserveExif, FailuresWriteNothing) {
  TempDir dir;
  const std::string png = dir.File("pic.png"), out = dir.File("out.jpg");
  WriteBytes(png, testing::FlatPng(40, 30));
  struct Case {
    std::string in;
    std::string err;
  };
  const Case cases[] = {
      {dir.File("missing.jpg"), "open " + dir.File("missing.jpg") + ": "},
      {png, "Epeg could not open image " + png},
  };
  for (const Case& c : cases) {
    Result<img::ToolBytes> r = jpgResizePreserveExif(c.in, out, 20, 15);
    EXPECT_EQ(r.err.text().substr(0, c.err.size()), c.err);
    EXPECT_FALSE(Exists(out));
  }
}

}  // namespace
}  // namespace zem::task
