// The pipelines' argument lists, warning lists and steps around the runs:
// through wrappers that record their arguments and then run the real tool, and
// through fake tools for outcomes real tools cannot be made to give.

#include "img/tools/pipelines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "img/decode.h"
#include "img/jpeg_segments.h"
#include "img/tools/tool_test_util.h"
#include "support/claims.h"

namespace zem::img {
namespace {

namespace fs = std::filesystem;
using zem::testing::AsText;
using zem::testing::Bytes;
using zem::testing::CorpusDir;
using zem::testing::LogCapture;
using zem::testing::Quote;
using zem::testing::ReadBytes;
using zem::testing::ScopedBinDir;
using zem::testing::TempDir;
using zem::testing::ToolDir;
using zem::testing::WriteBytes;
using zem::testing::WriteScript;

using Args = std::vector<std::string>;

const char* const kToolNames[] = {"pngquant-mod", "advdef", "advpng", "cjpeg-mod", "gifsicle", "cwebp", "gif2webp"};

std::string Corpus(const std::string& rel) { return CorpusDir() + "/" + rel; }

// A tool folder whose tools write each call's arguments (one per line, then a
// line "<end>") to calls/<tool> and then do what `behaviour` says: run the
// real tool of the same name, or a fake script body.
class ToolFolder {
 public:
  std::string path() const { return dir_.path(); }

  void Wrap(const std::string& name, const std::string& behaviour) {
    fs::create_directories(dir_ / "calls");
    std::string record = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " + Quote(dir_ / "calls/" + name) +
                         "\nprintf '<end>\\n' >> " + Quote(dir_ / "calls/" + name) + "\n";
    WriteScript(dir_ / name, record + behaviour);
  }
  void WrapReal(const std::string& name) { Wrap(name, "exec " + Quote(ToolDir() + "/" + name) + " \"$@\""); }
  void WrapAllReal() {
    for (const char* n : kToolNames) WrapReal(n);
  }

  // Every recorded call of a tool, oldest first.
  std::vector<Args> Calls(const std::string& name) const {
    std::vector<Args> calls;
    std::istringstream in(zem::testing::ReadText(dir_ / "calls/" + name));
    Args current;
    for (std::string line; std::getline(in, line);) {
      if (line == "<end>") {
        calls.push_back(current);
        current.clear();
      } else {
        current.push_back(line);
      }
    }
    return calls;
  }
  void ForgetCalls() {
    std::error_code ec;
    fs::remove_all(dir_ / "calls", ec);
    fs::create_directories(dir_ / "calls");
  }

 private:
  TempDir dir_;
};

bool IsWebp(const Bytes& b) {
  return b.size() > 12 && std::string(b.begin(), b.begin() + 4) == "RIFF" &&
         std::string(b.begin() + 8, b.begin() + 12) == "WEBP";
}

class RecordedArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zem::testing::HaveToolDir()) GTEST_SKIP() << "no tool folder at " << ToolDir();
    if (!zem::testing::HaveCorpus()) GTEST_SKIP() << "no corpus";
    tools_.WrapAllReal();
  }
  ToolFolder tools_;
  TempDir out_;
  LogCapture log_;
};

TEST_F(RecordedArgsTest, EachPipelineRunsItsToolsWithTheFixedArguments) {
  const std::string png = Corpus("png/sk-coins.png");         // no colour profile
  const std::string png_icc = Corpus("png/sk-color.png");     // iCCP
  const std::string jpg = Corpus("jpeg/goexif-sample1.jpg");  // EXIF, XMP, EXIF thumbnail
  const std::string gif = Corpus("gif/tk-earth.gif");         // 320x200
  const std::string anim = Corpus("gif/sk-no_time_for_that_tiny.gif");
  const std::string o = out_.path();
  using Expected = std::map<std::string, std::vector<Args>>;
  struct Case {
    const char* name;
    std::function<Result<ToolBytes>()> call;
    Expected want;  // tools not named must not run
    std::function<void(const Result<ToolBytes>&)> check;
  } cases[] = {
      {"CompressPng without a colour profile", [&] { return CompressPng(png, o + "/a.png"); },
       Expected{{"pngquant-mod", {{png, "--output=" + o + "/a.png", "--quality=10-98", "-f"}}},
                {"advpng", {{"-z", "-3", o + "/a.png"}}}},
       [&](const Result<ToolBytes>&) { EXPECT_EQ(DetectBytesFormat(ReadBytes(o + "/a.png")), "png"); }},
      {"CompressPng with a colour profile", [&] { return CompressPng(png_icc, o + "/b.png"); },
       Expected{{"pngquant-mod", {{png_icc, "--output=" + o + "/b.png", "--quality=10-98", "-f"}}},
                {"advdef", {{"-z", "-3", o + "/b.png"}}}},
       nullptr},
      {"DoCjpeg at 80", [&] { return DoCjpeg(jpg, 80); },
       Expected{{"cjpeg-mod",
                 {{"-optimize", "-quant-baseline", "-quality", "80", "-sample", "1x1", "-quant-table", "3", jpg}}}},
       [&](const Result<ToolBytes>& r) { EXPECT_EQ(DetectBytesFormat(r.value), "jpg"); }},
      {"Cjpeg", [&] { return Cjpeg(jpg, o + "/c.jpg"); },
       Expected{{"cjpeg-mod",
                 {{"-optimize", "-quant-baseline", "-quality", "67", "-sample", "1x1", "-quant-table", "3", jpg}}}},
       [&](const Result<ToolBytes>& r) { EXPECT_EQ(ReadBytes(o + "/c.jpg"), r.value); }},
      {"DoGifsicle to a file with a resize",
       [&] {
         return DoGifsicle(gif, GifOption{o + "/d.gif", 320, 200});
       },
       Expected{{"gifsicle", {{"-O5", "--lossy=30", "-o", o + "/d.gif", "--resize=320x200", gif}}}},
       [&](const Result<ToolBytes>& r) {
         EXPECT_TRUE(r.value.empty());
         EXPECT_EQ(DetectBytesFormat(ReadBytes(o + "/d.gif")), "gif");
       }},
      {"DoGifsicle without an option answers on standard output", [&] { return DoGifsicle(gif); },
       Expected{{"gifsicle", {{"-O5", "--lossy=30", gif}}}},
       [&](const Result<ToolBytes>& r) {
         EXPECT_EQ(DetectBytesFormat(r.value), "gif");
         Result<DecodeConfig> c = readDecodeConfigBytes(r.value);
         EXPECT_EQ(c.value.width, 320);
       }},
      {"DoGifsicle with one side 0 asks no resize",
       [&] {
         return DoGifsicle(gif, GifOption{"", 320, 0});
       },
       Expected{{"gifsicle", {{"-O5", "--lossy=30", gif}}}}, nullptr},
      {"DoGifsicle resizing to a smaller size",
       [&] {
         return DoGifsicle(gif, GifOption{"", 160, 100});
       },
       Expected{{"gifsicle", {{"-O5", "--lossy=30", "--resize=160x100", gif}}}},
       [&](const Result<ToolBytes>& r) {
         Result<DecodeConfig> c = readDecodeConfigBytes(r.value);
         EXPECT_EQ(c.value.width, 160);
         EXPECT_EQ(c.value.height, 100);
       }},
      {"Gifsicle", [&] { return Gifsicle(gif, o + "/e.gif"); },
       Expected{{"gifsicle", {{"-O5", "--lossy=30", "-o", o + "/e.gif", gif}}}}, nullptr},
      {"CompressWebp GIF lossy", [&] { return CompressWebp(anim, o + "/f.webp", false); },
       Expected{{"gif2webp", {{"-lossy", "-o", o + "/f.webp", "--", anim}}}},
       [&](const Result<ToolBytes>&) { EXPECT_TRUE(IsWebp(ReadBytes(o + "/f.webp"))); }},
      {"CompressWebp GIF lossless", [&] { return CompressWebp(anim, o + "/g.webp", true); },
       Expected{{"gif2webp", {{"-o", o + "/g.webp", "--", anim}}}}, nullptr},
      {"CompressWebp PNG lossless", [&] { return CompressWebp(png, o + "/h.webp", true); },
       Expected{{"cwebp", {{"-lossless", "-o", o + "/h.webp", "--", png}}}},
       [&](const Result<ToolBytes>&) { EXPECT_TRUE(IsWebp(ReadBytes(o + "/h.webp"))); }},
      {"CompressWebp PNG lossy", [&] { return CompressWebp(png, o + "/i.webp", false); },
       Expected{{"cwebp", {{"-o", o + "/i.webp", "--", png}}}}, nullptr},
      {"CompressWebp JPEG lossy", [&] { return CompressWebp(jpg, o + "/j.webp", false); },
       Expected{{"cwebp", {{"-o", o + "/j.webp", "--", jpg}}}},
       [&](const Result<ToolBytes>&) { EXPECT_TRUE(IsWebp(ReadBytes(o + "/j.webp"))); }},
  };
  ScopedBinDir bin(tools_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools_.ForgetCalls();
    Result<ToolBytes> r = c.call();
    EXPECT_FALSE(r.err) << r.err.text();
    for (const char* tool : kToolNames) {
      auto it = c.want.find(tool);
      EXPECT_EQ(tools_.Calls(tool), it == c.want.end() ? std::vector<Args>{} : it->second) << tool;
    }
    if (c.check) c.check(r);
  }
}

TEST_F(RecordedArgsTest, PathsThatLookLikeOptionsStillNameTheCallersFiles) {
  TempDir work;
  for (auto [from, to] :
       {std::pair{"png/sk-coins.png", "-in.png"}, {"jpeg/sk-rocket.jpg", "-in.jpg"}, {"gif/tk-earth.gif", "-in.gif"}}) {
    fs::copy_file(Corpus(from), work / to);
  }
  zem::testing::ScopedChdir cwd(work.path());
  ScopedBinDir bin(tools_.path());
  struct Case {
    const char* name;
    std::function<Result<ToolBytes>()> call;
    std::string output;
    const char* tool;
  } cases[] = {
      {"png", [] { return CompressPng("-in.png", "-out.png"); }, "-out.png", "pngquant-mod"},
      {"jpeg", [] { return Cjpeg("-in.jpg", "-out.jpg"); }, "-out.jpg", "cjpeg-mod"},
      {"gif", [] { return Gifsicle("-in.gif", "-out.gif"); }, "-out.gif", "gifsicle"},
      {"webp", [] { return CompressWebp("-in.png", "-out.webp", false); }, "-out.webp", "cwebp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools_.ForgetCalls();
    Result<ToolBytes> r = c.call();
    EXPECT_FALSE(r.err) << r.err.text();
    // The result lands beside the input in the caller's folder, not in the
    // tool folder the tools run in.
    EXPECT_TRUE(fs::exists(work / c.output));
    EXPECT_FALSE(fs::exists(tools_.path() + "/" + c.output));
    std::vector<Args> calls = tools_.Calls(c.tool);
    ASSERT_EQ(calls.size(), 1u);
    for (std::string a : calls[0]) {
      if (a.rfind("--output=", 0) == 0) a = a.substr(9);
      if (a.find("-in.") != std::string::npos || a.find("-out.") != std::string::npos) {
        EXPECT_EQ(a.rfind(work.path() + "/-", 0), 0u) << a;
      }
    }
  }
}

// ---- outcomes through fake tools ----

class FakeToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zem::testing::HaveCorpus()) GTEST_SKIP() << "no corpus";
  }
  // A fake tool that records its calls and runs `body`.
  void Fake(const std::string& name, const std::string& body) { tools_.Wrap(name, body); }

  ToolFolder tools_;
  TempDir work_;
  LogCapture log_;
  ScopedBinDir bin_{tools_.path()};
};

TEST_F(FakeToolsTest, QuantiserStatus99FallsBackToACopyOfTheInput) {
  Fake("pngquant-mod", "printf 'quality too low' >&2; exit 99");
  Fake("advpng", "exit 0");
  Fake("advdef", "exit 0");
  struct Case {
    std::string input;
    const char* finisher;
  } cases[] = {{Corpus("png/sk-coins.png"), "advpng"}, {Corpus("png/sk-color.png"), "advdef"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    tools_.ForgetCalls();
    std::string out = work_ / "out.png";
    Result<ToolBytes> r = CompressPng(c.input, out);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(ReadBytes(out), ReadBytes(c.input));
    EXPECT_EQ(tools_.Calls(c.finisher), (std::vector<Args>{{"-z", "-3", out}}));
    EXPECT_EQ(tools_.Calls(std::string(c.finisher) == "advpng" ? "advdef" : "advpng").size(), 0u);
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::owner_write, fs::perms::owner_write);
  }
}

TEST_F(FakeToolsTest, CompressPngFailures) {
  const std::string in = Corpus("png/sk-coins.png");
  struct Case {
    const char* name;
    const char* quantiser;
    std::string input, output;
    std::string want_err;
  } cases[] = {
      {"stderr with exit 0 fails", "printf 'warning: something odd' >&2", in, work_ / "a.png",
       "warning: something odd"},
      {"another status fails", "exit 98", in, work_ / "b.png", "exit status 98"},
      {"the fallback copy cannot be written", "exit 99", in, work_ / "missing/c.png",
       "open " + work_ / "missing/c.png" + ": no such file or directory"},
      {"unreadable input", "exit 0", work_ / "none.png", work_ / "d.png",
       "open " + work_ / "none.png" + ": no such file or directory"},
  };
  Fake("advpng", "exit 0");
  Fake("advdef", "exit 0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools_.ForgetCalls();
    Fake("pngquant-mod", c.quantiser);
    Result<ToolBytes> r = CompressPng(c.input, c.output);
    EXPECT_EQ(r.err.text(), c.want_err);
    EXPECT_TRUE(tools_.Calls("advpng").empty());
    EXPECT_TRUE(tools_.Calls("advdef").empty());
  }
  // The optimiser's own complaint fails the call too.
  Fake("pngquant-mod", "cp \"$1\" \"${2#--output=}\"");
  Fake("advpng", "printf 'advpng: error' >&2; exit 1");
  EXPECT_EQ(CompressPng(in, work_ / "e.png").err.text(), "exit status 1|advpng: error");
}

// A small JPEG with an EXIF segment spliced in after its start of image.
Bytes WithExif(const Bytes& jpeg, const Bytes& tiff) {
  std::string payload = std::string("Exif\0\0", 6) + std::string(tiff.begin(), tiff.end());
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), {0xFF, 0xE1, uint8_t((payload.size() + 2) >> 8), uint8_t((payload.size() + 2) & 0xFF)});
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

TEST_F(FakeToolsTest, CorruptDataWarningIsForgivenAndMetadataStillStripped) {
  // The encoder's output is a camera JPEG with XMP and an EXIF thumbnail.
  const std::string camera = Corpus("jpeg/goexif-sample1.jpg");
  Fake("cjpeg-mod",
       "cat " + Quote(camera) + "; printf 'Corrupt JPEG data: 3 extraneous bytes before marker 0xd9\\n' >&2");
  Result<ToolBytes> r = DoCjpeg(camera, 67);
  ASSERT_FALSE(r.err) << r.err.text();
  Result<JPGChunks> chunks = ParseJPGChunks(r.value);
  ASSERT_FALSE(chunks.err);
  for (const auto& c : chunks.value.Chunks) {
    std::optional<APP1> app1 = c->App1();
    if (app1) {
      EXPECT_EQ(app1->Key.find("ns.adobe.com"), std::string::npos) << "XMP left in";
    }
  }
  std::string out = work_ / "out.jpg";
  WriteBytes(out, r.value);
  std::string tags = zem::testing::Shell("exiftool -s -Make -Model -ThumbnailImage -XMP:all " + Quote(out));
  EXPECT_NE(tags.find("Make"), std::string::npos) << tags;
  EXPECT_EQ(tags.find("ThumbnailImage"), std::string::npos) << tags;
  // The tolerated warning was still logged by the runner.
  EXPECT_EQ(log_.Matching("Corrupt JPEG data").size(), 1u);
}

TEST_F(FakeToolsTest, DoCjpegOutcomes) {
  const std::string in = Corpus("jpeg/sk-rocket.jpg");
  struct Case {
    const char* name;
    std::string script;
    bool want_error;
    std::string want_err_part;
    bool want_bytes;
  } cases[] = {
      {"another warning fails but keeps the bytes", "cat " + Quote(in) + "; printf 'Bogus marker' >&2", true,
       "Bogus marker", true},
      {"a tolerated warning with a failure status leaves nothing to parse",
       "printf 'Corrupt JPEG data: premature end' >&2; exit 2", true, "", false},
      {"a plain failure", "printf 'Not a JPEG file: starts with 0x89 0x50' >&2; exit 1", true,
       "exit status 1|Not a JPEG file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake("cjpeg-mod", c.script);
    Result<ToolBytes> r = DoCjpeg(in, 67);
    EXPECT_EQ(bool(r.err), c.want_error);
    EXPECT_NE(r.err.text().find(c.want_err_part), std::string::npos) << r.err.text();
    EXPECT_EQ(!r.value.empty(), c.want_bytes);
  }
}

TEST_F(FakeToolsTest, ThumbnailThatCannotBeCutIsAWarningLine) {
  // IFD0's Make text lies after IFD1, so cutting at IFD1 would lose it.
  const Bytes tiff = {
      'I', 'I', 42,   0,    8,   0,   0,   0,                                        // header, IFD0 at 8
      1,   0,   0x0F, 0x01, 2,   0,   12,  0,   0,   0,   44, 0, 0, 0, 26, 0, 0, 0,  // Make at 44; IFD1 at 26
      1,   0,   0x03, 0x01, 3,   0,   1,   0,   0,   0,   6,  0, 0, 0, 0,  0, 0, 0,  // IFD1: Compression 6
      'C', 'o', 'r',  'p',  'u', 's', 'M', 'a', 'k', 'e', 0,  0,
  };
  const Bytes jpeg = WithExif(ReadBytes(Corpus("jpeg/imaging-orientation_0.jpg")), tiff);
  std::string encoded = work_ / "encoded.jpg";
  WriteBytes(encoded, jpeg);
  Fake("cjpeg-mod", "cat " + Quote(encoded));
  Result<ToolBytes> r = DoCjpeg(encoded, 67);
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, jpeg);  // written back as it was
  std::vector<std::string> lines = log_.Matching("warning: DoCjpeg StripThumbnail err: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("warning: DoCjpeg StripThumbnail err: ", 0), 0u);
  EXPECT_GT(lines[0].size(), std::string("warning: DoCjpeg StripThumbnail err: \n").size());
  EXPECT_EQ(lines[0].back(), '\n');
}

TEST_F(FakeToolsTest, CjpegPrintsItsFailuresAndWritesNothingOnError) {
  const std::string in = Corpus("jpeg/sk-rocket.jpg");
  Fake("cjpeg-mod", "printf 'Not a JPEG file' >&2; exit 1");
  std::string out = work_ / "a.jpg";
  Result<ToolBytes> r = Cjpeg(in, out);
  EXPECT_EQ(r.err.text(), "exit status 1|Not a JPEG file");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(log_.Matching("DoCjpeg " + out + " err: exit status 1|Not a JPEG file\n").size(), 1u);

  Fake("cjpeg-mod", "cat " + Quote(in));
  std::string unwritable = work_ / "missing/b.jpg";
  r = Cjpeg(in, unwritable);
  std::string want = "open " + unwritable + ": no such file or directory";
  EXPECT_EQ(r.err.text(), want);
  EXPECT_EQ(r.value, ReadBytes(in));
  EXPECT_EQ(log_.Matching("ioutil.WriteFile " + unwritable + " err: " + want + "\n").size(), 1u);
}

TEST_F(FakeToolsTest, GifsicleAndWebpWarningLists) {
  const std::string gif = Corpus("gif/tk-earth.gif");
  const std::string png = Corpus("png/sk-coins.png");
  struct Case {
    const char* tool;
    std::string script;
    std::function<Result<ToolBytes>()> call;
    std::string want_err;
    std::string want_bytes;
  } cases[] = {
      {"gifsicle", "printf 'GIF'; printf 'gifsicle: warning: too many colors, using local colormaps\\n' >&2",
       [&] { return DoGifsicle(gif); }, "", "GIF"},
      {"gifsicle", "printf 'GIF'; printf 'gifsicle: huge GIF, conserving memory (processing may take a while)' >&2",
       [&] { return DoGifsicle(gif); }, "", "GIF"},
      {"gifsicle", "printf 'GIF'; printf 'gifsicle: x.gif: trailing garbage after GIF ignored' >&2; exit 1",
       [&] { return DoGifsicle(gif); }, "", ""},
      {"gifsicle", "printf 'gifsicle: x.gif: file not in GIF format' >&2; exit 1", [&] { return DoGifsicle(gif); },
       "exit status 1|gifsicle: x.gif: file not in GIF format", ""},
      {"gifsicle", "printf GIF; printf 'gifsicle: read error: Too Many Colors' >&2", [&] { return DoGifsicle(gif); },
       "gifsicle: read error: Too Many Colors", "GIF"},
      {"cwebp", "printf 'Saving file\\nOutput: 16672 bytes' >&2",
       [&] { return CompressWebp(png, work_ / "a.webp", false); }, "", ""},
      {"gif2webp", "printf 'Saved output file (5160 bytes): x.webp' >&2",
       [&] { return CompressWebp(gif, work_ / "b.webp", false); }, "", ""},
      {"cwebp", "printf 'Error! Could not process file' >&2; exit 255",
       [&] { return CompressWebp(png, work_ / "c.webp", false); }, "exit status 255|Error! Could not process file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Fake(c.tool, c.script);
    Result<ToolBytes> r = c.call();
    EXPECT_EQ(r.err.text(), c.want_err);
    // Bytes of a failed run are dropped; a run that exited 0 keeps them.
    if (c.want_err.empty() || c.want_err.rfind("exit status", 0) != 0) {
      EXPECT_EQ(AsText(r.value), c.want_bytes);
    } else {
      EXPECT_TRUE(r.value.empty());
    }
  }
}

TEST_F(FakeToolsTest, WebpRefusesOtherContentWithoutRunningAnything) {
  Fake("cwebp", "exit 0");
  Fake("gif2webp", "exit 0");
  std::string bmp = work_ / "picture.png";
  WriteBytes(bmp, {'B', 'M', 0x36, 0, 0, 0, 0, 0});
  std::string empty = work_ / "empty.jpg";
  WriteBytes(empty, {});
  for (const std::string& in : {bmp, empty}) {
    Result<ToolBytes> r = CompressWebp(in, work_ / "out.webp", false);
    EXPECT_TRUE(r.err.Is(ErrWebpUnsupportedFormat)) << r.err.text();
    EXPECT_EQ(r.err.text(), "unsupported format for webp compressions");
  }
  EXPECT_TRUE(tools_.Calls("cwebp").empty());
  EXPECT_TRUE(tools_.Calls("gif2webp").empty());
  // An input that cannot be opened fails with its open error.
  EXPECT_NE(CompressWebp(work_ / "none.png", work_ / "out.webp", true).err.text().find("none.png"), std::string::npos);
}

// A header claiming more than the service decodes is refused in words
// before any tool starts: 35 bytes claiming a 65535 x 65535 screen cost the
// GIF tools gigabytes and minutes, a 112 KB JPEG declaring 65000 x 65000
// took the encoder past 5 GB. A size within the limit still reaches them.
TEST_F(FakeToolsTest, HugePicturesAreRefusedInWordsBeforeAnyTool) {
  for (const char* tool : kToolNames) Fake(tool, "exit 0");
  const std::string jpeg = work_ / "huge.jpg", png = work_ / "huge.png", gif = work_ / "huge.gif";
  zem::testing::WriteText(
      jpeg, zem::testing::JpegClaiming(zem::testing::ReadText(Corpus("jpeg/sk-rocket.jpg")), 65000, 65000));
  zem::testing::WriteText(png, zem::testing::PngClaiming(100000, 100000));
  zem::testing::WriteText(gif, zem::testing::GifScreen(65535, 65535));
  const std::string o = work_ / "out";
  struct Case {
    const char* name;
    std::function<Result<ToolBytes>()> call;
    std::string size;
  } cases[] = {
      {"CompressPng", [&] { return CompressPng(png, o); }, "100000×100000"},
      {"DoCjpeg", [&] { return DoCjpeg(jpeg, 67); }, "65000×65000"},
      {"Cjpeg", [&] { return Cjpeg(jpeg, o); }, "65000×65000"},
      {"Gifsicle", [&] { return Gifsicle(gif, o); }, "65535×65535"},
      {"DoGifsicle with a resize",
       [&] {
         return DoGifsicle(gif, GifOption{o, 10, 10});
       },
       "65535×65535"},
      {"CompressWebp of a GIF", [&] { return CompressWebp(gif, o, false); }, "65535×65535"},
      {"CompressWebp of a JPEG", [&] { return CompressWebp(jpeg, o, false); }, "65000×65000"},
      {"CompressWebp of a PNG", [&] { return CompressWebp(png, o, true); }, "100000×100000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call().err.text(),
              "the picture is too large: " + c.size + " pixels, more than the 134 million this service decodes");
  }
  for (const char* tool : kToolNames) EXPECT_TRUE(tools_.Calls(tool).empty()) << tool;
  EXPECT_FALSE(fs::exists(o));

  const std::string fine = work_ / "fine.gif";
  zem::testing::WriteText(fine, zem::testing::GifScreen(11585, 11585));  // just under 2^27 pixels
  EXPECT_FALSE(Gifsicle(fine, work_ / "out.gif").err);
  EXPECT_FALSE(CompressWebp(fine, work_ / "out.webp", true).err);
  EXPECT_EQ(tools_.Calls("gifsicle").size(), 1u);
  EXPECT_EQ(tools_.Calls("gif2webp").size(), 1u);
}

// Every pipeline opens its input by the one rule before any tool runs: a
// link, even to a good picture, and a FIFO or a folder with a picture's
// name fail in words, and the FIFO does not hold the caller.
TEST_F(FakeToolsTest, LinksAndOtherThanRegularFilesReachNoTool) {
  for (const char* tool : kToolNames) Fake(tool, "exit 0");
  struct Input {
    std::string path;
    std::string want;
  } inputs[] = {
      {work_ / "link", "a symbolic link, which is not followed"},
      {work_ / "fifo", "not a regular file"},
      {work_ / "folder", "not a regular file"},
  };
  const std::string o = work_ / "out";
  using Call = std::function<Result<ToolBytes>(const std::string&)>;
  struct Pipeline {
    const char* name;
    const char* good;  // what the link points at
    Call call;
  } pipelines[] = {
      {"CompressPng", "png/sk-coins.png", [&](const std::string& in) { return CompressPng(in, o); }},
      {"DoCjpeg", "jpeg/sk-rocket.jpg", [&](const std::string& in) { return DoCjpeg(in, 67); }},
      {"Cjpeg", "jpeg/sk-rocket.jpg", [&](const std::string& in) { return Cjpeg(in, o); }},
      {"DoGifsicle", "gif/tk-earth.gif", [&](const std::string& in) { return DoGifsicle(in); }},
      {"Gifsicle", "gif/tk-earth.gif", [&](const std::string& in) { return Gifsicle(in, o); }},
      {"CompressWebp", "jpeg/sk-rocket.jpg", [&](const std::string& in) { return CompressWebp(in, o, false); }},
  };
  ASSERT_EQ(::mkfifo((work_ / "fifo").c_str(), 0644), 0);
  fs::create_directory(work_ / "folder");
  for (const Pipeline& p : pipelines) {
    SCOPED_TRACE(p.name);
    fs::remove(work_ / "link");
    fs::create_symlink(Corpus(p.good), work_ / "link");
    for (const Input& in : inputs) EXPECT_EQ(p.call(in.path).err.text(), in.want) << in.path;
  }
  for (const char* tool : kToolNames) EXPECT_TRUE(tools_.Calls(tool).empty()) << tool;
}

// Each tool runs within the limits of the picture it is given, as its
// header states its size (a GIF's logical screen; a resized GIF's new size
// when that is larger).
TEST_F(FakeToolsTest, ToolsRunWithinTheLimitsOfTheirPicture) {
  const std::string record = work_ / "limits";
  const std::string note =
      "printf '%s %s %s\\n' \"$(basename \"$0\")\" \"$(ulimit -d)\" \"$(ulimit -t)\" >> " + Quote(record) + "\n";
  Fake("pngquant-mod", note + "cp \"$1\" \"${2#--output=}\"");
  for (const char* tool : {"advpng", "advdef", "cjpeg-mod", "gifsicle", "cwebp", "gif2webp"}) Fake(tool, note);
  auto pixels = [](const std::string& path) {
    const Result<DecodeConfig> cfg = readDecodeConfig(path);
    return uint64_t(cfg.value.width) * uint64_t(cfg.value.height);
  };
  auto limits = [](const std::string& tool, uint64_t px, const std::string& file) {
    const ToolLimits l = ToolLimitsFor(px, fs::file_size(file));
    const std::string data = l.MemoryBytes == 0 ? "unlimited" : std::to_string(l.MemoryBytes / 1024);
    return tool + " " + data + " " + std::to_string(l.CpuTime.count()) + "\n";
  };
  const std::string png = Corpus("png/sk-coins.png"), icc = Corpus("png/sk-color.png");
  const std::string jpg = Corpus("large/camera-4000x3000-a.jpg"), gif = Corpus("gif/tk-earth.gif");
  const std::string o = work_ / "out";
  struct Case {
    const char* name;
    std::function<Result<ToolBytes>()> call;
    std::string want;
  } cases[] = {
      {"CompressPng", [&] { return CompressPng(png, o); },
       limits("pngquant-mod", pixels(png), png) + limits("advpng", pixels(png), png)},
      {"CompressPng with a colour profile", [&] { return CompressPng(icc, o); },
       limits("pngquant-mod", pixels(icc), icc) + limits("advdef", pixels(icc), icc)},
      {"DoCjpeg", [&] { return DoCjpeg(jpg, 67); }, limits("cjpeg-mod", 4000 * 3000, jpg)},
      {"DoGifsicle", [&] { return DoGifsicle(gif); }, limits("gifsicle", 320 * 200, gif)},
      {"DoGifsicle to a larger size",
       [&] {
         return DoGifsicle(gif, GifOption{o, 3200, 2000});
       },
       limits("gifsicle", 3200 * 2000, gif)},
      {"DoGifsicle to a smaller size",
       [&] {
         return DoGifsicle(gif, GifOption{o, 32, 20});
       },
       limits("gifsicle", 320 * 200, gif)},
      {"CompressWebp of a JPEG", [&] { return CompressWebp(jpg, o, false); }, limits("cwebp", 4000 * 3000, jpg)},
      {"CompressWebp of a GIF", [&] { return CompressWebp(gif, o, true); }, limits("gif2webp", 320 * 200, gif)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record);
    c.call();
    EXPECT_EQ(zem::testing::ReadText(record), c.want);
  }
}

TEST_F(FakeToolsTest, MissingToolFolderFailsEveryRunWithOneLogLineEach) {
  ScopedBinDir missing(work_ / "no-tools");
  struct Case {
    const char* tool;
    std::function<Result<ToolBytes>()> call;
  } cases[] = {
      {"pngquant-mod", [&] { return CompressPng(Corpus("png/sk-coins.png"), work_ / "a.png"); }},
      {"cjpeg-mod", [&] { return DoCjpeg(Corpus("jpeg/sk-rocket.jpg"), 67); }},
      {"cjpeg-mod", [&] { return Cjpeg(Corpus("jpeg/sk-rocket.jpg"), work_ / "b.jpg"); }},
      {"gifsicle", [&] { return DoGifsicle(Corpus("gif/tk-earth.gif")); }},
      {"cwebp", [&] { return CompressWebp(Corpus("jpeg/sk-rocket.jpg"), work_ / "c.webp", false); }},
      {"gif2webp", [&] { return CompressWebp(Corpus("gif/tk-earth.gif"), work_ / "d.webp", true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    size_t before = log_.Matching("[cmd] ").size();
    Result<ToolBytes> r = c.call();
    std::string program = work_ / "no-tools/" + c.tool;
    EXPECT_EQ(r.err.text(), "fork/exec " + program + ": no such file or directory");
    EXPECT_TRUE(r.value.empty());
    std::vector<std::string> lines = log_.Matching("[cmd] ");
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_NE(lines.back().find("[cmd] " + program + ": fork/exec "), std::string::npos) << lines.back();
  }
  EXPECT_FALSE(fs::exists(work_ / "b.jpg"));
}

}  // namespace
}  // namespace zem::img
