#include "img/decode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/log.h"
#include "support/claims.h"
#include "support/env.h"
#include "util/files.h"

namespace zem::img {
namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string Fixture(const std::string& name) { return zem::testing::SourceDir() + "/tests/img/fixtures/" + name; }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zem-format-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const Bytes& b) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- content detection ----

TEST(DetectBytesFormat, NamesByLeadingBytes) {
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n", "png"},
      {"\x89PNGxxxx", "png"},  // broken after the fourth byte: still png
      {"\xFF\xD8\xFF\xE0", "jpg"},
      {std::string("\xFF\xD8\x00\x00", 4), "jpg"},  // whatever follows
      {"GIF87a", "gif"},
      {"GIF89a", "gif"},
      {"GIF8", "gif"},
      {"GIF8zz", "gif"},
      {std::string("BM\x36\x00", 4), "bmp"},
      {"RIFF\x24\x00\x00\x00WEBPVP8 ", ""},
      {std::string("II*\x00", 4), ""},
      {std::string("MM\x00*", 4), ""},
      {"hello world", ""},
      {"GIF7", ""},
      {"\x89PNx", ""},
      {"", ""},
      {"\xFF", ""},
      {"\xFF\xD8", ""},  // fewer than four bytes, even with a JPEG start
      {"GIF", ""},
      {"BM\x00", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectBytesFormat(B(c.bytes)), c.want) << "bytes " << ::testing::PrintToString(c.bytes);
  }
}

TEST(DetectFileFormat, ReadsFirstFourBytesOnly) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"empty.png", "", ""},
      {"one.jpg", "\xFF", ""},
      {"three.jpg", "\xFF\xD8\xFF", ""},
      {"four.gif", "GIF8", "gif"},
      {"jpeg-named.png", "\xFF\xD8\xFF\xE0rest of a jpeg", "jpg"},
      {"text.png", "just some text", ""},
      {"bitmap.bmp", std::string("BM\x10\x00\x00\x00", 6), "bmp"},
  };
  for (const auto& c : cases) {
    auto got = DetectFileFormat(dir.Write(c.name, B(c.bytes)));
    EXPECT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got.value, c.want) << c.name;
  }
}

TEST(DetectFileFormat, MissingFileWarnsOnceAndReturnsTheOpenError) {
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  auto got = DetectFileFormat("/nonexistent/zem/picture.png");
  log::SetSink(nullptr);
  EXPECT_EQ(got.value, "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err.text(), "open /nonexistent/zem/picture.png: no such file or directory");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("!!!DetectFileFormat " + got.err.text()), std::string::npos) << lines[0];
}

// ---- header reads and full decodes of real files ----

struct ManifestRow {
  std::string path;
  int width, height;
};

std::vector<ManifestRow> CorpusRows(const std::vector<std::string>& dirs) {
  std::vector<ManifestRow> rows;
  std::ifstream in(zem::testing::CorpusDir() + "/MANIFEST.tsv");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string dir, name, bytes, w, h;
    std::getline(f, dir, '\t');
    std::getline(f, name, '\t');
    std::getline(f, bytes, '\t');
    std::getline(f, w, '\t');
    std::getline(f, h, '\t');
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) continue;
    rows.push_back({zem::testing::CorpusDir() + "/" + dir + "/" + name, std::stoi(w), std::stoi(h)});
  }
  return rows;
}

std::string DecoderNameFor(const std::string& path) {
  if (path.ends_with(".png")) return "png";
  if (path.ends_with(".gif")) return "gif";
  return "jpeg";
}

TEST(Decode, CorpusHeaderAndFullDecodeAgreeWithManifest) {
  if (!zem::testing::HaveCorpus()) GTEST_SKIP() << "no corpus at " << zem::testing::CorpusDir();
  auto rows = CorpusRows({"jpeg", "png", "gif"});
  ASSERT_FALSE(rows.empty());
  for (const auto& r : rows) {
    auto cfg = readDecodeConfig(r.path);
    ASSERT_TRUE(cfg.ok()) << r.path << ": " << cfg.err.text();
    EXPECT_EQ(cfg.value.width, r.width) << r.path;
    EXPECT_EQ(cfg.value.height, r.height) << r.path;
    EXPECT_EQ(cfg.value.format, DecoderNameFor(r.path)) << r.path;
    auto dim = GetDimensions(r.path);
    ASSERT_TRUE(dim.ok()) << r.path << ": " << dim.err.text();
    EXPECT_EQ(dim.value.width, r.width) << r.path;
    EXPECT_EQ(dim.value.height, r.height) << r.path;
  }
}

TEST(Decode, LargeCorpusHeadersIncludingProgressive) {
  if (!zem::testing::HaveCorpus()) GTEST_SKIP() << "no corpus at " << zem::testing::CorpusDir();
  for (const auto& r : CorpusRows({"large"})) {
    auto cfg = readDecodeConfig(r.path);
    ASSERT_TRUE(cfg.ok()) << r.path << ": " << cfg.err.text();
    EXPECT_EQ(cfg.value.width, r.width) << r.path;
    EXPECT_EQ(cfg.value.height, r.height) << r.path;
  }
  // One progressive file decoded whole.
  auto dim = GetDimensions(zem::testing::CorpusDir() + "/large/wp-ColorfulCups-2560x1600.jpg");
  ASSERT_TRUE(dim.ok()) << dim.err.text();
  EXPECT_EQ(dim.value.width, 2560);
  EXPECT_EQ(dim.value.height, 1600);
}

TEST(Decode, DamagedImageDataFailsTheFullDecodeButNotTheHeader) {
  if (!zem::testing::HaveCorpus()) GTEST_SKIP() << "no corpus at " << zem::testing::CorpusDir();
  for (std::string name : {"derived-truncated-path.jpg", "derived-truncated-astronaut.png"}) {
    const std::string path = zem::testing::CorpusDir() + "/bad/" + name;
    EXPECT_TRUE(readDecodeConfig(path).ok()) << name;
    auto dim = GetDimensions(path);
    EXPECT_FALSE(dim.ok()) << name;
    EXPECT_EQ(dim.value.width, 0);
    EXPECT_EQ(dim.value.height, 0);
  }
}

// Picture models and pixels for the small fixtures (made with ImageMagick
// from the colours named here).
TEST(Decode, FixturesKeepTheSourceColourModel) {
  struct Case {
    std::string name;
    int width, height;
    ColorModel model;
    int x, y;
    std::vector<int> px;  // expected samples at (x, y)
    int tolerance;        // JPEG is lossy
  } cases[] = {
      {"gray.jpg", 16, 8, ColorModel::Gray, 0, 0, {0}, 3},
      {"gray.jpg", 16, 8, ColorModel::Gray, 0, 7, {255}, 3},
      // Magenta ink, stored inverted by ImageMagick's Adobe marker.
      {"cmyk.jpg", 8, 8, ColorModel::CMYK, 3, 3, {0, 255, 0, 0}, 2},
      {"progressive.jpg", 24, 16, ColorModel::RGB, 5, 5, {200, 40, 10}, 4},
      {"rgba.png", 5, 3, ColorModel::RGBA, 4, 2, {10, 20, 30, 128}, 1},
      // 16-bit samples reduced to 8 bits.
      {"gray16.png", 4, 2, ColorModel::Gray, 0, 0, {0}, 0},
      {"gray16.png", 4, 2, ColorModel::Gray, 0, 1, {255}, 0},
      // 16-bit grey with alpha: 30238 and 16384 of 65535.
      {"gray-alpha.png", 6, 4, ColorModel::GrayAlpha, 5, 3, {118, 64}, 1},
      // A 1-bit palette with a transparent entry expands to RGBA.
      {"palette-trns.png", 3, 2, ColorModel::RGBA, 0, 0, {0, 0, 255, 255}, 0},
      {"palette-trns.png", 3, 2, ColorModel::RGBA, 1, 0, {0, 0, 0, 0}, 0},
      // Adam7 interlacing.
      {"interlaced.png", 9, 9, ColorModel::RGB, 8, 8, {0, 128, 0}, 0},
      {"interlaced.png", 9, 9, ColorModel::RGB, 3, 5, {0, 128, 0}, 0},
      // A 3x2 interlaced frame at (2,1) on a 6x5 screen, blue transparent.
      {"offset.gif", 6, 5, ColorModel::RGBA, 2, 1, {0, 255, 0, 255}, 0},
      {"offset.gif", 6, 5, ColorModel::RGBA, 3, 1, {255, 0, 0, 255}, 0},
      {"offset.gif", 6, 5, ColorModel::RGBA, 3, 2, {255, 0, 0, 255}, 0},
      {"offset.gif", 6, 5, ColorModel::RGBA, 4, 2, {0, 0, 0, 0}, 0},
      {"offset.gif", 6, 5, ColorModel::RGBA, 0, 0, {0, 0, 0, 0}, 0},
      {"offset.gif", 6, 5, ColorModel::RGBA, 5, 4, {0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " at " + std::to_string(c.x) + "," + std::to_string(c.y));
    auto pic = openImage(Fixture(c.name));
    ASSERT_TRUE(pic.ok()) << pic.err.text();
    EXPECT_EQ(pic.value.width, c.width);
    EXPECT_EQ(pic.value.height, c.height);
    ASSERT_EQ(pic.value.model, c.model);
    ASSERT_EQ(pic.value.pixels.size(), pic.value.stride() * size_t(c.height));
    const uint8_t* p = pic.value.row(c.y) + size_t(c.x) * size_t(pic.value.channels());
    for (size_t i = 0; i < c.px.size(); ++i) EXPECT_NEAR(p[i], c.px[i], c.tolerance) << "sample " << i;
    // The in-memory decode is the same decode.
    auto mem = decodeImageBytes(ReadAll(Fixture(c.name)));
    ASSERT_TRUE(mem.ok()) << mem.err.text();
    EXPECT_EQ(mem.value.pixels, pic.value.pixels);
  }
}

TEST(Decode, NamesAndErrors) {
  TempDir dir;
  auto jpeg = readDecodeConfig(Fixture("progressive.jpg"));
  ASSERT_TRUE(jpeg.ok());
  EXPECT_EQ(jpeg.value.format, "jpeg");  // the decoder's name, not "jpg"
  auto gif = readDecodeConfig(Fixture("offset.gif"));
  ASSERT_TRUE(gif.ok());
  EXPECT_EQ(gif.value.format, "gif");
  EXPECT_EQ(gif.value.width, 6);  // the logical screen
  EXPECT_EQ(gif.value.height, 5);

  struct Case {
    std::string name;
    std::string bytes;
  } unknown[] = {
      {"bitmap.bmp", std::string("BM\x3a\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00", 14)},
      {"text.png", "not a picture at all"},
      {"empty.jpg", ""},
      {"gif8.gif", "GIF8"},  // content detection says gif; the decoder needs GIF87a/GIF89a
  };
  for (const auto& c : unknown) {
    const std::string p = dir.Write(c.name, B(c.bytes));
    auto cfg = readDecodeConfig(p);
    EXPECT_TRUE(cfg.err.Is(ErrUnknownFormat)) << c.name << ": " << cfg.err.text();
    auto pic = openImage(p);
    EXPECT_TRUE(pic.err.Is(ErrUnknownFormat)) << c.name << ": " << pic.err.text();
  }

  // A JPEG, PNG or GIF signature with nothing usable behind it is the
  // decoder's own error, never a crash.
  for (std::string s : {std::string("\xFF\xD8"), std::string("\x89PNG\r\n\x1a\n"), std::string("GIF89a")}) {
    auto cfg = readDecodeConfigBytes(B(s));
    EXPECT_FALSE(cfg.ok());
    EXPECT_FALSE(cfg.err.Is(ErrUnknownFormat)) << cfg.err.text();
    EXPECT_FALSE(decodeImageBytes(B(s)).ok());
  }

  // The same lower-case system text as every other step that opens a file.
  const std::string want = "open " + dir.path() + "/missing.png: no such file or directory";
  EXPECT_EQ(GetDimensions(dir.path() + "/missing.png").err.text(), want);
  EXPECT_EQ(readDecodeConfig(dir.path() + "/missing.png").err.text(), want);
  EXPECT_EQ(openImage(dir.path() + "/missing.png").err.text(), want);
}

// A WebP header gives its size (a converted result's), from each of the
// three first chunks, while nothing decodes one; real files from the tool
// folder's cwebp, and hand-made headers for the rest.
TEST(Decode, WebpHeaderOnly) {
  using namespace std::string_view_literals;
  TempDir dir;
  auto riff = [](std::string_view chunk, const Bytes& body) {
    std::string b = std::string("RIFF\x40\x00\x00\x00WEBP"sv);
    b += chunk;
    b += static_cast<char>(body.size());
    b.append(3, '\0');
    b.append(body.begin(), body.end());
    if (b.size() < 30) b.resize(30, '\0');
    return B(b);
  };
  struct Case {
    const char* what;
    Bytes bytes;
    int width, height;  // 0: the header does not read
  } cases[] = {
      // A key frame: frame tag, start code, 14 bits each (the top 2 are scale).
      {"lossy", riff("VP8 ", {0x50, 0x02, 0x00, 0x9d, 0x01, 0x2a, 0x2c, 0xc1, 0x48, 0x41}), 300, 328},
      // Signature 0x2f, then width-1 and height-1 in 14 bits each.
      {"lossless", riff("VP8L", {0x2f, 0x8f, 0x01, 0x06, 0x00}), 400, 25},
      // The extended header's canvas, 24 bits each, minus one.
      {"extended", riff("VP8X", {0x10, 0, 0, 0, 0x3f, 0x1f, 0x00, 0xff, 0xff, 0x00}), 8000, 65536},
      {"no start code", riff("VP8 ", {0x50, 0x02, 0x00, 0x9d, 0x01, 0x2b, 0x2c, 0x01, 0x48, 0x01}), 0, 0},
      {"no signature", riff("VP8L", {0x2e, 0x8f, 0x01, 0x06, 0x00}), 0, 0},
      {"another chunk", riff("ALPH", {1, 2, 3}), 0, 0},
      {"cut short", B("RIFF\x40\x00\x00\x00WEBPVP8L\x05"sv), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<DecodeConfig> cfg = readDecodeConfigBytes(c.bytes);
    if (c.width == 0) {
      EXPECT_FALSE(cfg.ok());
      EXPECT_FALSE(cfg.err.Is(ErrUnknownFormat)) << cfg.err.text();
    } else {
      ASSERT_TRUE(cfg.ok()) << cfg.err.text();
      EXPECT_EQ(cfg.value.format, "webp");
      EXPECT_EQ(cfg.value.width, c.width);
      EXPECT_EQ(cfg.value.height, c.height);
    }
    EXPECT_TRUE(decodeImageBytes(c.bytes).err.Is(ErrUnknownFormat));
  }
  // "RIFF" alone is no WebP.
  EXPECT_TRUE(readDecodeConfigBytes(B("RIFF\x40\x00\x00\x00WAVEfmt "sv)).err.Is(ErrUnknownFormat));
  EXPECT_TRUE(readDecodeConfigBytes(B("RIFF\x40\x00\x00\x00WE"sv)).err.Is(ErrUnknownFormat));

  const std::string cwebp = zem::testing::ToolDir() + "/cwebp";
  if (!zem::testing::HaveCorpus() || !fs::exists(cwebp)) GTEST_SKIP() << "no corpus or cwebp";
  const std::string in = zem::testing::CorpusDir() + "/png/sk-horse.png";  // 400 x 328
  for (const char* flags : {"-q 75", "-lossless"}) {
    SCOPED_TRACE(flags);
    const std::string out = dir.path() + "/horse.webp";
    ASSERT_EQ(std::system((cwebp + " -quiet " + flags + " '" + in + "' -o '" + out + "'").c_str()), 0);
    const Result<DecodeConfig> cfg = readDecodeConfig(out);
    ASSERT_TRUE(cfg.ok()) << cfg.err.text();
    EXPECT_EQ(cfg.value.width, 400);
    EXPECT_EQ(cfg.value.height, 328);
  }
}

// ---- hostile headers ----

Bytes PngClaiming(uint32_t w, uint32_t h) { return B(testing::PngClaiming(w, h)); }

// The progressive fixture claiming w x h.
Bytes JpegClaiming(uint16_t w, uint16_t h) {
  const Bytes fixture = ReadAll(Fixture("progressive.jpg"));
  return B(testing::JpegClaiming(std::string(fixture.begin(), fixture.end()), w, h));
}

Bytes GifScreen(uint16_t w, uint16_t h) { return B(testing::GifScreen(w, h)); }

TEST(Decode, RefusesHugeClaimsBeforeAllocating) {
  // A few hundred bytes claiming ten gigapixels.
  Bytes png = PngClaiming(100000, 100000);
  ASSERT_LT(png.size(), 300u);
  auto cfg = readDecodeConfigBytes(png);
  ASSERT_TRUE(cfg.ok()) << cfg.err.text();  // the header itself is sound
  EXPECT_EQ(cfg.value.width, 100000);
  auto pic = decodeImageBytes(png);
  EXPECT_TRUE(pic.err.Is(ErrImageTooLarge)) << pic.err.text();

  // The same for a JPEG whose frame header claims 65000 x 65000.
  Bytes jpg = JpegClaiming(65000, 65000);
  ASSERT_FALSE(jpg.empty());
  EXPECT_TRUE(decodeImageBytes(jpg).err.Is(ErrImageTooLarge));

  // A GIF whose logical screen is 65535 x 65535, and one whose first frame is.
  Bytes gif = ReadAll(Fixture("offset.gif"));
  Bytes screen = GifScreen(65535, 65535);
  EXPECT_TRUE(decodeImageBytes(screen).err.Is(ErrImageTooLarge));
  Bytes frame = gif;
  size_t desc = 0;
  for (size_t i = 13 + 3 * 4; i < frame.size(); ++i) {
    if (frame[i] == 0x2C) {
      desc = i;
      break;
    }
  }
  ASSERT_NE(desc, 0u);
  frame[desc + 5] = frame[desc + 6] = frame[desc + 7] = frame[desc + 8] = 0xFF;
  EXPECT_TRUE(decodeImageBytes(frame).err.Is(ErrImageTooLarge));
}

// What a tool is told before it is given a picture: within the limit, the
// header's pixels; over it, the refusal in words; a header that does not
// read, 0 (the tool then says what is wrong).
TEST(CheckDecodeLimit, RefusesInWordsFromTheHeaderAlone) {
  TempDir dir;
  const Result<DecodeConfig> fixture = readDecodeConfig(Fixture("progressive.jpg"));
  ASSERT_TRUE(fixture.ok());
  struct Case {
    const char* name;
    Bytes bytes;
    uint64_t pixels;
    std::string err;
  } cases[] = {
      {"huge.jpg", JpegClaiming(65000, 65000), 0,
       "the picture is too large: 65000×65000 pixels, more than the 134 million this service decodes"},
      {"huge.png", PngClaiming(100000, 100000), 0,
       "the picture is too large: 100000×100000 pixels, more than the 134 million this service decodes"},
      {"huge-screen.gif", GifScreen(65535, 65535), 0,
       "the picture is too large: 65535×65535 pixels, more than the 134 million this service decodes"},
      {"just-within.png", PngClaiming(11585, 11585), 11585ull * 11585, ""},
      {"exactly-the-limit.png", PngClaiming(1 << 14, 1 << 13), kMaxDecodePixels, ""},
      {"one-more-row.png", PngClaiming(1 << 14, (1 << 13) + 1), 0,
       "the picture is too large: 16384×8193 pixels, more than the 134 million this service decodes"},
      {"progressive.jpg", ReadAll(Fixture("progressive.jpg")),
       uint64_t(fixture.value.width) * uint64_t(fixture.value.height), ""},
      {"empty.jpg", {}, 0, ""},
      {"text.png", B("not a picture at all"), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write(c.name, c.bytes);
    const Result<uint64_t> by_path = CheckDecodeLimit(path);
    EXPECT_EQ(by_path.err.text(), c.err);
    EXPECT_EQ(by_path.value, c.pixels);
    // Through a descriptor, which is left where it was.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);
    const Result<uint64_t> by_fd = CheckDecodeLimit(fd);
    EXPECT_EQ(by_fd.err.text(), c.err);
    EXPECT_EQ(by_fd.value, c.pixels);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 3);
    ::close(fd);
  }
}

// Every read of a picture opens it by the one rule: a symbolic link, even
// to a good picture, and anything but a regular file are refused in words,
// and none of them blocks (a FIFO without a writer would, opened the
// ordinary way).
TEST(OpenRule, EveryReadRefusesLinksAndAllButRegularFiles) {
  TempDir dir;
  const std::string good = dir.Write("good.jpg", ReadAll(Fixture("progressive.jpg")));
  const std::string link = dir.path() + "/link.jpg";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  const std::string fifo = dir.path() + "/fifo.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string folder = dir.path() + "/folder.jpg";
  fs::create_directory(folder);
  struct Entry {
    std::string path;
    const Error* want;
  } entries[] = {
      {link, &util::errSymbolicLink},
      {fifo, &util::errNotRegularFile},
      {folder, &util::errNotRegularFile},
      {"/dev/null", &util::errNotRegularFile},
  };
  struct Read {
    const char* name;
    std::function<Error(const std::string&)> call;
  } reads[] = {
      {"DetectFileFormat", [](const std::string& p) { return DetectFileFormat(p).err; }},
      {"readDecodeConfig", [](const std::string& p) { return readDecodeConfig(p).err; }},
      {"openImage", [](const std::string& p) { return openImage(p).err; }},
      {"GetDimensions", [](const std::string& p) { return GetDimensions(p).err; }},
      {"CheckDecodeLimit", [](const std::string& p) { return CheckDecodeLimit(p).err; }},
  };
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  for (const Read& r : reads) {
    ASSERT_FALSE(r.call(good)) << r.name;
    for (const Entry& e : entries) {
      const Error err = r.call(e.path);
      EXPECT_TRUE(err.Is(*e.want)) << r.name << " " << e.path << ": " << err.text();
    }
  }
  log::SetSink(nullptr);
  // DetectFileFormat warns of each refusal, as of any open failure.
  size_t warnings = 0;
  for (const std::string& l : lines) warnings += l.find("!!!DetectFileFormat ") != std::string::npos;
  EXPECT_EQ(warnings, std::size(entries));
}

}  // namespace
}  // namespace zem::img
