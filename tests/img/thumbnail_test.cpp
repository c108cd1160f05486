#include "img/thumbnail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/log.h"
#include "img/decode.h"
#include "img/exif_fixture.h"
#include "img/png_encode.h"
#include "jpegscale/jpeg_fixtures.h"
#include "jpegscale/scale.h"
#include "support/env.h"

namespace zem::img {
namespace {

using testing::CorpusDir;
using testing::ExifSpec;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

bool HaveTool(const char* cmd) { return std::system((std::string(cmd) + " >/dev/null 2>&1").c_str()) == 0; }

// Real pixels to build fixtures from: a photo, a small JPEG to embed as the
// EXIF thumbnail, and main pictures with or without an EXIF segment.
class ThumbnailFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveCorpus()) GTEST_SKIP() << "no corpus";
    photo_ = testing::DecodeJpeg(ReadBytes(CorpusDir() + "/jpeg/sk-retina.jpg"), JCS_RGB);
    ASSERT_EQ(photo_.width, 1411);
    thumb_ = testing::EncodeJpeg(testing::Crop(photo_, 0, 0, 48, 36), {});
  }

  std::vector<uint8_t> MainJpeg(int w, int h, const std::vector<uint8_t>& app1 = {}) const {
    testing::EncodeOptions o;
    if (!app1.empty()) o.markers = {{JPEG_APP0 + 1, app1}};
    return testing::EncodeJpeg(testing::Crop(photo_, 100, 100, w, h), o);
  }
  std::vector<uint8_t> WithExif(const ExifSpec& s) const { return MainJpeg(640, 480, BuildPayload(s)); }
  std::vector<uint8_t> BuildPayload(const ExifSpec& s) const { return testing::BuildExifPayload(thumb_, s); }

  std::string Put(const std::string& name, const std::vector<uint8_t>& b) const {
    const std::string p = dir_.File(name);
    WriteBytes(p, b);
    return p;
  }

  testing::Raster photo_;
  std::vector<uint8_t> thumb_;
  TempDir dir_;
};

Result<std::vector<uint8_t>> FromBytes(const std::vector<uint8_t>& b) {
  BytesReader in(b);
  return GetThumbnail(in);
}

// Every way the two tags can fail to delimit bytes inside the TIFF block is
// an error; only sound tags give exactly the delimited bytes.
TEST_F(ThumbnailFixture, GetThumbnailTakesExactlyTheDelimitedBytes) {
  const size_t block = BuildPayload({}).size() - 6;  // the TIFF block, without "Exif\0\0"
  const int64_t pos = static_cast<int64_t>(block - thumb_.size());
  const int64_t len = static_cast<int64_t>(thumb_.size());
  struct Case {
    const char* name;
    ExifSpec with;
    bool ok;
  };
  auto with = [](auto f) {
    ExifSpec s;
    f(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"little-endian", {}, true},
      {"big-endian", with([](ExifSpec& s) { s.big_endian = true; }), true},
      {"ends exactly at the block's end", with([&](ExifSpec& s) { s.offset = pos; }), true},
      {"a prefix of the data", with([&](ExifSpec& s) { s.length = len - 10; }), true},
      {"one byte past the block", with([&](ExifSpec& s) { s.length = len + 1; }), false},
      {"offset at the block's end", with([&](ExifSpec& s) { s.offset = static_cast<int64_t>(block); }), false},
      {"offset far outside", with([&](ExifSpec& s) { s.offset = 0x7FFFFFF0; }), false},
      {"offset + length wraps around", with([&](ExifSpec& s) {
         s.offset = pos;
         s.length = 0x100000000LL - pos + 4;
       }),
       false},
      {"length wraps on its own", with([](ExifSpec& s) { s.length = 0xFFFFFFFFLL; }), false},
      {"zero length", with([](ExifSpec& s) { s.length = 0; }), false},
      {"no offset tag", with([](ExifSpec& s) { s.has_offset = false; }), false},
      {"no length tag", with([](ExifSpec& s) { s.has_length = false; }), false},
      {"IFD1 outside the block", with([](ExifSpec& s) { s.ifd1 = 100000; }), false},
      {"no IFD1", with([](ExifSpec& s) { s.ifd1 = 0; }), false},
      {"not a TIFF header", with([](ExifSpec& s) { s.magic = "XX*\0"; }), false},
      {"offset typed ASCII", with([](ExifSpec& s) { s.offset_type = 2; }), false},
      {"length typed ASCII", with([](ExifSpec& s) { s.length_type = 2; }), false},
      {"length typed RATIONAL", with([](ExifSpec& s) { s.length_type = 5; }), false},
      {"SHORT tags", with([](ExifSpec& s) { s.offset_type = s.length_type = 3; }), true},
      {"SHORT tags, big-endian", with([](ExifSpec& s) {
         s.offset_type = s.length_type = 3;
         s.big_endian = true;
       }),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = FromBytes(WithExif(c.with));
    ASSERT_EQ(r.ok(), c.ok) << r.err.text();
    if (!c.ok) {
      EXPECT_TRUE(r.value.empty());
      continue;
    }
    const size_t n = c.with.length >= 0 ? static_cast<size_t>(c.with.length) : thumb_.size();
    EXPECT_EQ(r.value, std::vector<uint8_t>(thumb_.begin(), thumb_.begin() + static_cast<std::ptrdiff_t>(n)));
  }
}

std::vector<uint8_t> Segment(uint8_t marker, const std::vector<uint8_t>& payload) {
  const size_t len = payload.size() + 2;
  std::vector<uint8_t> s(len + 2);
  s[0] = 0xFF;
  s[1] = marker;
  s[2] = static_cast<uint8_t>(len >> 8);
  s[3] = static_cast<uint8_t>(len);
  std::copy(payload.begin(), payload.end(), s.begin() + 4);
  return s;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Where the EXIF segment is looked for: among the segments before the first
// scan, skipping other APP1 segments and fill bytes.
TEST_F(ThumbnailFixture, GetThumbnailFindsTheExifSegment) {
  const std::vector<uint8_t> exif = Segment(0xE1, BuildPayload({}));
  const std::vector<uint8_t> xmp = Segment(0xE1, {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', 0});
  const std::vector<uint8_t> app0 = Segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
  const std::vector<uint8_t> soi = {0xFF, 0xD8}, sos = Segment(0xDA, {1, 1, 0, 0, 63, 0}), eoi = {0xFF, 0xD9};
  const std::vector<uint8_t> jpeg = MainJpeg(64, 48);
  const std::vector<uint8_t> cut = Concat({soi, std::vector<uint8_t>(exif.begin(), exif.end() - 5)});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"after APP0 and an XMP APP1", Concat({soi, app0, xmp, exif, sos, eoi}), true},
      {"after fill bytes", Concat({soi, {0xFF, 0xFF, 0xFF}, exif, eoi}), true},
      {"the first of two", Concat({soi, exif, Segment(0xE1, BuildPayload({.has_offset = false})), eoi}), true},
      {"only after the first scan", Concat({soi, app0, sos, exif, eoi}), false},
      {"an EXIF segment with broken tags, then a good one",
       Concat({soi, Segment(0xE1, BuildPayload({.has_offset = false})), exif, eoi}), false},
      {"no EXIF at all", jpeg, false},
      {"XMP only", Concat({soi, xmp, eoi}), false},
      {"cut off inside the EXIF segment", cut, false},
      {"cut off before any segment", soi, false},
      {"not a JPEG", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, false},
      {"empty", {}, false},
      {"a segment length below 2", Concat({soi, {0xFF, 0xE0, 0, 1}, exif}), false},
      {"garbage between segments", Concat({soi, app0, {0x12}, exif}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = FromBytes(c.bytes);
    EXPECT_EQ(r.ok(), c.ok) << r.err.text();
    if (c.ok) {
      EXPECT_EQ(r.value, thumb_);
    }
  }
}

// The first APP1 segment that starts "Exif\0\0", whole (marker and length
// included), found by walking the segments before the first scan; empty when
// there is none.
std::vector<uint8_t> FirstExifSegment(const std::vector<uint8_t>& b) {
  size_t i = 2;
  while (i + 4 <= b.size() && b[i] == 0xFF) {
    const uint8_t m = b[i + 1];
    if (m == 0xFF) {
      i++;
      continue;
    }
    if (m == 0xDA || m == 0xD9) break;
    const size_t len = (size_t{b[i + 2]} << 8) | b[i + 3];
    if (len < 2 || i + 2 + len > b.size()) break;
    if (m == 0xE1 && len >= 8 && std::memcmp(&b[i + 4], "Exif\0\0", 6) == 0) {
      return std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(i),
                                  b.begin() + static_cast<std::ptrdiff_t>(i + 2 + len));
    }
    i += 2 + len;
  }
  return {};
}

// On the corpus, the thumbnail found is byte for byte what exiftool, an
// independent reader, extracts from the same EXIF segment, and files without
// one fail. (exiftool is handed the segment alone between SOI and EOI, since
// it gives up on files damaged after the segment, which GetThumbnail need
// not read.)
TEST(GetThumbnailCorpusTest, AgreesWithExiftool) {
  if (!testing::HaveCorpus()) GTEST_SKIP() << "no corpus";
  if (!HaveTool("exiftool -ver")) GTEST_SKIP() << "exiftool is not installed";
  TempDir dir;
  std::vector<std::string> files;
  for (const char* sub : {"jpeg", "large", "bad"}) {
    for (const auto& e : std::filesystem::directory_iterator(CorpusDir() + "/" + sub)) {
      if (e.path().extension() == ".jpg") files.push_back(e.path().string());
    }
  }
  // One exiftool run over every segment: it writes N.thumb beside N.jpg for
  // each file that has a thumbnail.
  for (size_t n = 0; n < files.size(); n++) {
    const std::vector<uint8_t> seg = FirstExifSegment(ReadBytes(files[n]));
    if (seg.empty()) continue;
    std::vector<uint8_t> b = {0xFF, 0xD8};
    b.insert(b.end(), seg.begin(), seg.end());
    b.push_back(0xFF);
    b.push_back(0xD9);
    WriteBytes(dir.File(std::to_string(n) + ".jpg"), b);
  }
  std::system(("exiftool -q -q -b -ThumbnailImage -w '" + dir.path() + "/%f.thumb' -ext jpg '" + dir.path() +
               "' >/dev/null 2>&1")
                  .c_str());
  int with_thumbnail = 0, without = 0;
  for (size_t n = 0; n < files.size(); n++) {
    SCOPED_TRACE(files[n]);
    const std::vector<uint8_t> want = ReadBytes(dir.File(std::to_string(n) + ".thumb"));
    auto in = FileReader::Open(files[n]);
    ASSERT_TRUE(in.ok()) << in.err.text();
    auto got = GetThumbnail(*in.value);
    if (want.empty()) {
      EXPECT_FALSE(got.ok()) << got.value.size() << " bytes";
      without++;
    } else {
      ASSERT_TRUE(got.ok()) << got.err.text();
      EXPECT_EQ(got.value, want);
      with_thumbnail++;
    }
  }
  // Both outcomes must really have been exercised.
  EXPECT_GE(with_thumbnail, 6);
  EXPECT_GE(without, 6);
}

// Where the first segment with the marker starts (0 when there is none),
// walking segment by segment so that markers inside other segments (an
// embedded thumbnail's) are not mistaken for it.
size_t SegmentAt(const std::vector<uint8_t>& b, uint8_t marker) {
  size_t i = 2;
  while (i + 4 <= b.size() && b[i] == 0xFF) {
    if (b[i + 1] == marker) return i;
    if (b[i + 1] == 0xDA) break;
    i += 2 + ((size_t{b[i + 2]} << 8) | b[i + 3]);
  }
  return 0;
}

struct Size {
  int w, h;
  friend bool operator==(const Size&, const Size&) = default;
};
std::ostream& operator<<(std::ostream& o, const Size& s) { return o << s.w << "x" << s.h; }

TEST_F(ThumbnailFixture, MakeThumbnailPicksTheWayByFormat) {
  const std::vector<uint8_t> camera = ReadBytes(CorpusDir() + "/large/camera-4000x3000-a.jpg");
  // A damaged camera file: cut after its headers and part of the scan, and
  // with scan bytes overwritten; the EXIF thumbnail is intact.
  std::vector<uint8_t> damaged(camera.begin(), camera.begin() + 300000);
  for (size_t i = 200000; i < 200400; i++) damaged[i] = 0xFF;
  // PNG fixtures from real pixels.
  auto png = [&](int w, int h) {
    Picture p;
    p.width = w;
    p.height = h;
    p.model = ColorModel::RGB;
    const auto cut = testing::Crop(photo_, 0, 0, w, h);
    p.pixels = cut.px;
    return PNGImageToBytes(p).value;
  };
  // An embedded "thumbnail" whose header claims 3000x3000 over 48x36 of
  // data: refused before the decoder would allocate for it; the scaler makes
  // the thumbnail instead.
  std::vector<uint8_t> giant = thumb_;
  const size_t sof = SegmentAt(giant, 0xC0);
  ASSERT_NE(sof, 0u);
  giant[sof + 5] = giant[sof + 7] = 0x0B;
  giant[sof + 6] = giant[sof + 8] = 0xB8;
  struct Case {
    std::string path;
    Size want;
  };
  const std::vector<Case> cases = {
      {CorpusDir() + "/large/camera-4000x3000-a.jpg", {160, 120}},     // the embedded size, not 120
      {CorpusDir() + "/large/camera-4000x3000-rot6.jpg", {160, 120}},  //
      {CorpusDir() + "/jpeg/goexif-sample1.jpg", {128, 96}},
      {Put("damaged.jpg", damaged), {160, 120}},
      {Put("plain.jpg", MainJpeg(640, 480)), {120, 90}},               // the scaler
      {Put("portrait.jpg", MainJpeg(480, 640)), {90, 120}},            //
      {Put("small.jpg", MainJpeg(100, 80)), {100, 80}},                //
      {Put("outside.jpg", WithExif({.offset = 0x10000})), {120, 90}},  // bad tags: the scaler
      {Put("giant.jpg", MainJpeg(640, 480, testing::BuildExifPayload(giant))), {120, 90}},
      {Put("wide.png", png(1000, 500)), {120, 60}},
      {Put("small.png", png(100, 50)), {100, 50}},
      {CorpusDir() + "/png/imaging-flowers.png", {120, 80}},
      {CorpusDir() + "/gif/tk-earth.gif", {120, 75}},
      {CorpusDir() + "/bad/derived-png-named.jpg", {120, 79}},  // a PNG by content: resampled
  };
  EXPECT_EQ(ThumbnailByExif(dir_.File("giant.jpg")).err.text(), "exif: embedded thumbnail too large");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = MakeThumbnail(c.path);
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ((Size{r.value.width, r.value.height}), c.want);
  }
}

// Every way to a thumbnail opens the picture by the one rule: a link, even
// to a good picture, and a FIFO or folder with an image name fail at once.
TEST_F(ThumbnailFixture, LinksAndOtherThanRegularFilesGetNone) {
  const std::string good = Put("good.jpg", MainJpeg(640, 480));
  const std::string link = dir_.File("link.jpg"), fifo = dir_.File("fifo.jpg"), folder = dir_.File("folder.jpg");
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  struct Way {
    const char* name;
    std::function<Result<Picture>(const std::string&)> make;
    bool makes_one_of_good;  // the good picture has no EXIF thumbnail
    bool says_why;           // the scaler only says it could not open the picture
  } ways[] = {
      {"MakeThumbnail", MakeThumbnail, true, true},
      {"ThumbnailByExif", ThumbnailByExif, false, true},
      {"ThumbnailByEpeg", ThumbnailByEpeg, true, false},
      {"ThumbnailByResize", ThumbnailByResize, true, true},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(w.make(good).ok(), w.makes_one_of_good);
    for (const std::string& p : {link, fifo, folder}) {
      const Result<Picture> r = w.make(p);
      EXPECT_FALSE(r.ok()) << p;
      if (w.says_why) {
        EXPECT_EQ(r.err.text(), p == link ? "a symbolic link, which is not followed" : "not a regular file") << p;
      }
    }
  }
}

TEST_F(ThumbnailFixture, SmallPicturesAreNotResampled) {
  Picture p;
  p.width = 100;
  p.height = 50;
  p.model = ColorModel::RGB;
  p.pixels = testing::Crop(photo_, 0, 0, 100, 50).px;
  const std::string path = Put("small.png", PNGImageToBytes(p).value);
  auto r = ThumbnailByResize(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.pixels, p.pixels);
}

TEST_F(ThumbnailFixture, GifFitIsTruncated) {
  if (!HaveTool("convert -version")) GTEST_SKIP() << "ImageMagick convert is not installed";
  const std::string gif = dir_.File("wide.gif");
  ASSERT_EQ(
      std::system(("convert '" + CorpusDir() + "/png/imaging-flowers.png' -resize 500x130! '" + gif + "'").c_str()), 0);
  auto cfg = readDecodeConfig(gif);
  ASSERT_TRUE(cfg.ok());
  ASSERT_EQ(cfg.value.format, "gif");
  auto r = MakeThumbnail(gif);
  ASSERT_TRUE(r.ok()) << r.err.text();
  EXPECT_EQ((Size{r.value.width, r.value.height}), (Size{120, 31}));  // 130 * 120 / 500 = 31.2
}

// The pixel limit is inclusive and checked on the header alone.
TEST_F(ThumbnailFixture, PixelLimit) {
  auto grey_png = [](int w, int h) {
    Picture p;
    p.width = w;
    p.height = h;
    p.model = ColorModel::Gray;
    p.pixels.assign(static_cast<size_t>(w) * h, 90);
    return PNGImageToBytes(p).value;
  };
  auto at = MakeThumbnail(Put("at.png", grey_png(5120, 5120)));
  ASSERT_TRUE(at.ok()) << at.err.text();
  EXPECT_EQ((Size{at.value.width, at.value.height}), (Size{120, 120}));
  auto over = MakeThumbnail(Put("over.png", grey_png(5121, 5120)));
  EXPECT_TRUE(over.err.Is(ErrNoThumbnail));
  EXPECT_EQ(over.err.text(), "image should not produce thumbnail");
  // A JPEG over the limit is refused before the scaler or EXIF are tried.
  std::vector<uint8_t> huge = MainJpeg(64, 48, BuildPayload({}));
  const size_t sof = SegmentAt(huge, 0xC0);
  ASSERT_NE(sof, 0u);
  huge[sof + 5] = 0x14;  // height 5121
  huge[sof + 6] = 0x01;
  huge[sof + 7] = 0x14;  // width 5120
  huge[sof + 8] = 0x00;
  auto big_jpeg = MakeThumbnail(Put("huge.jpg", huge));
  EXPECT_TRUE(big_jpeg.err.Is(ErrNoThumbnail));
}

TEST_F(ThumbnailFixture, FailuresComeFromTheRightStep) {
  // A 2x2 24-bit BMP: recognised by content detection, by no decoder.
  std::vector<uint8_t> bmp = {'B', 'M', 70, 0, 0, 0, 0, 0,  0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1,
                              0,   24,  0,  0, 0, 0, 0, 16, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  bmp.resize(70, 0x80);
  const std::string bmp_path = Put("picture.bmp", bmp);
  auto b = MakeThumbnail(bmp_path);
  EXPECT_FALSE(b.ok());
  EXPECT_EQ(b.err.text(), readDecodeConfig(bmp_path).err.text());
  auto missing = MakeThumbnail(dir_.File("missing.jpg"));
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.err.text(), readDecodeConfig(dir_.File("missing.jpg")).err.text());

  // A JPEG whose scan names an undefined Huffman table and that has no EXIF
  // thumbnail: the scaler's error, never a fall back to full decoding.
  std::vector<uint8_t> bad = MainJpeg(640, 480);
  const size_t sos = SegmentAt(bad, 0xDA);
  ASSERT_NE(sos, 0u);
  bad[sos + 6] = 0x33;
  auto e = MakeThumbnail(Put("bad-table.jpg", bad));
  EXPECT_TRUE(e.err.Is(jpegscale::ErrEncode));
  EXPECT_EQ(e.err.text(), "Epeg encode error");

  const std::string png = CorpusDir() + "/png/imaging-flowers_small.png";
  EXPECT_EQ(ThumbnailByEpeg(png).err.text(), "Epeg could not open image " + png);
  EXPECT_FALSE(ThumbnailByExif(png).ok());
  EXPECT_FALSE(ThumbnailByExif(Put("plain.jpg", MainJpeg(64, 48))).ok());
}

// Only a decode failure writes "decode failed"; an open failure does not.
TEST_F(ThumbnailFixture, ResizeLogsDecodeFailures) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view line) {
    std::lock_guard<std::mutex> l(mu);
    lines.emplace_back(line);
  });
  auto truncated = ThumbnailByResize(CorpusDir() + "/bad/derived-truncated-astronaut.png");
  auto missing = ThumbnailByResize(dir_.File("missing.png"));
  auto text = ThumbnailByResize(CorpusDir() + "/bad/derived-text-named.png");
  log::SetSink(nullptr);
  EXPECT_FALSE(truncated.ok());
  EXPECT_EQ(missing.err.text(), "open " + dir_.File("missing.png") + ": no such file or directory");
  EXPECT_FALSE(text.ok());
  EXPECT_EQ(lines, (std::vector<std::string>{"decode failed\n", "decode failed\n"}));
}

}  // namespace
}  // namespace zem::img
