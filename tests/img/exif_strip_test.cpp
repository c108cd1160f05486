#include "img/exif_strip.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/log.h"
#include "img/jpeg_segments.h"
#include "support/env.h"

namespace zem::img {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Seg(uint8_t type, const Bytes& payload) {
  const size_t v = payload.size() + 2;
  return Cat({{0xFF, type, uint8_t(v >> 8), uint8_t(v)}, payload});
}

const Bytes kSOI = {0xFF, 0xD8};
const Bytes kTail = Cat({Seg(0xDB, Bytes(65, 1)), Seg(0xDA, Bytes(10, 4)), {0x12, 0x34, 0xFF, 0xD9}});

// Writes TIFF structures in one byte order at fixed positions.
struct Tw {
  ByteOrder o;
  Bytes b;
  void u16(size_t at, uint32_t v) {
    if (o == ByteOrder::Big) {
      b[at] = uint8_t(v >> 8), b[at + 1] = uint8_t(v);
    } else {
      b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8);
    }
  }
  void u32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(o == ByteOrder::Big ? i : 3 - i)] = uint8_t(v >> (24 - 8 * i));
  }
  void header(uint32_t ifd0) {
    b[0] = b[1] = (o == ByteOrder::Big ? 'M' : 'I');
    u16(2, 42);
    u32(4, ifd0);
  }
  void dir(size_t at, uint16_t n, uint32_t link) {
    u16(at, n);
    u32(at + 2 + 12 * size_t(n), link);
  }
  void entry(size_t dir, int i, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    const size_t e = dir + 2 + 12 * size_t(i);
    u16(e, tag), u16(e + 2, type), u32(e + 4, count);
    if (type == 3 && count == 1) {
      u16(e + 8, value);  // a SHORT sits in the first two bytes of the value field
    } else {
      u32(e + 8, value);
    }
  }
};

// A camera-like block: IFD0 (Make out of line, Orientation, the EXIF
// directory pointer), the EXIF directory, IFD1 pointing at a thumbnail.
// Positions can be moved to build unusual layouts.
struct Layout {
  uint32_t ifd0 = 8, make = 50, exif = 62, ifd1 = 80, thumb = 110, size = 130;
  uint32_t ifd0Link = 80;  // IFD1, or 0 for none
  uint32_t ifd1Link = 0;
  uint16_t ifd1Count = 2;
};

Bytes Block(ByteOrder o, const Layout& l) {
  Tw w{o, Bytes(l.size, 0)};
  w.header(l.ifd0);
  if (l.ifd0 + 42 <= l.size) {  // else the header points past the block
    w.dir(l.ifd0, 3, l.ifd0Link);
    w.entry(l.ifd0, 0, 0x010F, 2, 12, l.make);
    w.entry(l.ifd0, 1, 0x0112, 3, 1, 6);
    w.entry(l.ifd0, 2, 0x8769, 4, 1, l.exif);
  }
  std::copy_n("Corpus Cam\0", 12, w.b.begin() + l.make);
  w.dir(l.exif, 1, 0);
  w.entry(l.exif, 0, 0x9000, 7, 4, 0x30323332);
  if (l.ifd0Link != 0 && l.ifd1 + 2u + 12u * l.ifd1Count + 4u <= l.size) {
    w.dir(l.ifd1, l.ifd1Count, l.ifd1Link);
    w.entry(l.ifd1, 0, 0x0201, 4, 1, l.thumb);
    w.entry(l.ifd1, 1, 0x0202, 4, 1, 20);
  } else if (l.ifd0Link != 0 && l.ifd1 + 2u <= l.size) {
    w.u16(l.ifd1, l.ifd1Count);  // a count that runs past the block
  }
  if (l.thumb + 20 <= l.size) {
    w.b[l.thumb] = 0xFF, w.b[l.thumb + 1] = 0xD8, w.b[l.thumb + 18] = 0xFF, w.b[l.thumb + 19] = 0xD9;
  }
  return w.b;
}

Bytes ExifPayload(const Bytes& block) { return Cat({{'E', 'x', 'i', 'f', 0, 0}, block}); }

// The payload a correct cut makes: IFD0's link zeroed, everything from IFD1 gone.
Bytes Cut(ByteOrder o, const Layout& l) {
  Tw w{o, Block(o, l)};
  w.u32(l.ifd0 + 2 + 36, 0);
  w.b.resize(l.ifd1);
  return ExifPayload(w.b);
}

struct Lines {
  Lines() {
    log::SetSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~Lines() { log::SetSink(nullptr); }
  std::vector<std::string> lines;
};

std::string Len(const Bytes& payload) { return std::to_string(payload.size() + 4); }

TEST(StripThumbnail, Layouts) {
  const Layout normal;
  Layout loopBack = normal;
  loopBack.ifd1Link = 8;  // IFD1 links back to IFD0
  Layout selfLoop = normal;
  selfLoop.ifd0Link = 8;  // IFD0 links to itself: no IFD1
  Layout farLink = normal;
  farLink.ifd0Link = 4294967280u;
  Layout ifd0Past = normal;
  ifd0Past.ifd0 = 1000;
  Layout ifd1Runs = normal;
  ifd1Runs.ifd1Count = 100;
  ifd1Runs.size = 120;
  Layout exifAfter = normal;  // the EXIF directory after the thumbnail
  exifAfter.ifd1 = 62, exifAfter.ifd0Link = 62, exifAfter.thumb = 92, exifAfter.exif = 112, exifAfter.size = 130;
  Layout makeAfter = normal;  // an out-of-line value after IFD1
  makeAfter.make = 112;
  makeAfter.exif = 50, makeAfter.ifd1 = 68, makeAfter.ifd0Link = 68, makeAfter.thumb = 98, makeAfter.size = 130;
  Layout insideIfd0 = normal;  // IFD1 "starts" inside IFD0
  insideIfd0.ifd0Link = 20;
  Layout noIfd1 = normal;
  noIfd1.ifd0Link = 0, noIfd1.size = 80;

  struct Case {
    std::string name;
    Bytes payload;
    Error err;
    Bytes want;  // the payload afterwards
    bool cut;
  };
  std::vector<Case> cases;
  for (ByteOrder o : {ByteOrder::Little, ByteOrder::Big}) {
    const std::string bo = o == ByteOrder::Big ? " (MM)" : " (II)";
    auto same = [&](const Layout& l) { return ExifPayload(Block(o, l)); };
    cases.push_back({"IFD1 last" + bo, same(normal), {}, Cut(o, normal), true});
    cases.push_back({"looping chain" + bo, same(loopBack), {}, Cut(o, loopBack), true});
    cases.push_back({"IFD0 links to itself" + bo, same(selfLoop), {}, same(selfLoop), false});
    cases.push_back({"no IFD1" + bo, same(noIfd1), {}, same(noIfd1), false});
    cases.push_back({"link past the block" + bo, same(farLink), {}, same(farLink), false});
    cases.push_back({"IFD0 offset past the end" + bo, same(ifd0Past), ErrTiffOutOfRange, same(ifd0Past), false});
    cases.push_back({"IFD1 runs past the end" + bo, same(ifd1Runs), ErrTiffOutOfRange, same(ifd1Runs), false});
    cases.push_back({"EXIF directory after IFD1" + bo, same(exifAfter), ErrThumbnailNotLast, same(exifAfter), false});
    cases.push_back({"value after IFD1" + bo, same(makeAfter), ErrThumbnailNotLast, same(makeAfter), false});
  }
  cases.push_back({"empty TIFF block", {'E', 'x', 'i', 'f', 0, 0}, ErrTiffShort, {'E', 'x', 'i', 'f', 0, 0}, false});
  cases.push_back({"no TIFF block", {'E', 'x', 'i', 'f', 0}, ErrTiffShort, {'E', 'x', 'i', 'f', 0}, false});
  const Bytes notTiff = ExifPayload({'M', 'M', 0x2A, 0x00, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0});
  cases.push_back({"42 read big-endian", notTiff, ErrNotTiff, notTiff, false});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = Cat({kSOI, Seg(0xE1, c.payload), kTail});
    auto parsed = ParseJPGChunks(stream);
    ASSERT_TRUE(parsed.ok());
    Lines lines;
    Error err = parsed.value.StripThumbnail();
    EXPECT_TRUE(err.Is(c.err)) << err.text();
    EXPECT_EQ(parsed.value.Chunks.size(), 4u);
    EXPECT_EQ(parsed.value.Chunks[1]->Data(), c.want);
    auto out = parsed.value.Bytes();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.value, Cat({kSOI, Seg(0xE1, c.want), kTail}));
    std::vector<std::string> wantLines = {"get exif " + Len(c.payload) + "\n"};
    if (c.cut) wantLines.push_back("get exif after " + Len(c.want) + "\n");
    EXPECT_EQ(lines.lines, wantLines);
  }

  // IFD1 pointing into IFD0: whatever the walk makes of it, nothing is cut.
  for (ByteOrder o : {ByteOrder::Little, ByteOrder::Big}) {
    const Bytes payload = ExifPayload(Block(o, insideIfd0));
    auto parsed = ParseJPGChunks(Cat({kSOI, Seg(0xE1, payload), kTail}));
    Lines quiet;
    EXPECT_FALSE(parsed.value.StripThumbnail().ok());
    EXPECT_EQ(parsed.value.Chunks[1]->Data(), payload);
  }
}

// A little-endian block with IFD0 at 8 holding 11 entries and a link of 9000.
TEST(StripThumbnail, ElevenEntriesAndLink9000) {
  Tw w{ByteOrder::Little, Bytes(9000 + 6 + 20, 0)};
  w.header(8);
  w.dir(8, 11, 9000);
  for (int i = 0; i < 11; ++i) w.entry(8, i, uint16_t(0x0100 + i), 3, 1, 7);
  w.dir(9000, 0, 0);
  const Bytes payload = ExifPayload(w.b);
  auto parsed = ParseJPGChunks(Cat({kSOI, Seg(0xE1, payload), kTail}));
  Lines lines;
  ASSERT_TRUE(parsed.value.StripThumbnail().ok());
  const auto& seg = *parsed.value.Chunks[1];
  ASSERT_EQ(seg.Data().size(), 9006u);
  for (size_t i = 148; i < 152; ++i) EXPECT_EQ(seg.Data()[i], 0) << i;
  EXPECT_TRUE(std::equal(seg.Data().begin(), seg.Data().begin() + 148, payload.begin()));
  EXPECT_EQ(seg.length, (Bytes{9008 >> 8, 9008 & 0xFF}));
  EXPECT_EQ(lines.lines.back(), "get exif after 9010\n");
}

TEST(StripThumbnail, SegmentsInTurn) {
  const Layout normal;
  Layout none = normal;
  none.ifd0Link = 0, none.size = 80;
  const Bytes withThumb = ExifPayload(Block(ByteOrder::Big, normal));
  const Bytes without = ExifPayload(Block(ByteOrder::Little, none));
  const Bytes app0 = Seg(0xE0, Bytes(14, 0));

  // Both EXIF segments carry IFD1: both are cut.
  auto both = ParseJPGChunks(Cat({kSOI, Seg(0xE1, withThumb), app0, Seg(0xE1, withThumb), kTail}));
  {
    Lines lines;
    EXPECT_TRUE(both.value.StripThumbnail().ok());
    EXPECT_EQ(lines.lines.size(), 4u);
  }
  EXPECT_EQ(both.value.Chunks[1]->Data(), Cut(ByteOrder::Big, normal));
  EXPECT_EQ(both.value.Chunks[3]->Data(), Cut(ByteOrder::Big, normal));

  // The first has no IFD1: the second is not looked at.
  auto first = ParseJPGChunks(Cat({kSOI, Seg(0xE1, without), Seg(0xE1, withThumb), kTail}));
  {
    Lines lines;
    EXPECT_TRUE(first.value.StripThumbnail().ok());
    EXPECT_EQ(lines.lines, std::vector<std::string>{"get exif " + Len(without) + "\n"});
  }
  EXPECT_EQ(first.value.Chunks[2]->Data(), withThumb);

  // No EXIF at all: nothing printed, nothing changed.
  const Bytes plain = Cat({kSOI, app0, Seg(0xE1, Bytes{'x', 0, 1}), kTail});
  auto noExif = ParseJPGChunks(plain);
  Lines lines;
  EXPECT_TRUE(noExif.value.StripThumbnail().ok());
  EXPECT_TRUE(lines.lines.empty());
  EXPECT_EQ(noExif.value.Bytes().value, plain);
}

TEST(ParseTiff, WalksTheChainOnly) {
  Layout l;
  Bytes block = Block(ByteOrder::Big, l);
  auto t = parseTiff(block);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.value.Order, ByteOrder::Big);
  ASSERT_EQ(t.value.Ifds.size(), 2u);
  EXPECT_EQ(t.value.Ifds[0].TagCount, 3);
  EXPECT_EQ(t.value.Ifds[0].EndPosition, 38);
  EXPECT_EQ(t.value.Ifds[0].NextIfdOffset, 80u);
  EXPECT_EQ(t.value.Ifds[1].NextIfdOffset, 0u);
  // SetNextIfdOffset writes through to the block; the record keeps what it read.
  t.value.Ifds[0].SetNextIfdOffset(0x01020304);
  EXPECT_EQ((Bytes{block[46], block[47], block[48], block[49]}), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(t.value.Ifds[0].NextIfdOffset, 80u);

  // A directory too long to lie in an APP1 payload.
  Bytes huge(8 + 2, 0);
  huge[0] = huge[1] = 'I', huge[2] = 42, huge[4] = 8, huge[8] = 0xFF, huge[9] = 0xFF;
  EXPECT_TRUE(parseIFD(std::span<uint8_t>(huge).subspan(8), ByteOrder::Little).err.Is(ErrTiffOutOfRange));
  EXPECT_TRUE(parseTiff(huge).err.Is(ErrTiffOutOfRange));
}

// ---- the thumbnail lookup ----

// Where IFD1 says the thumbnail is, read from blocks in both byte orders. The
// camera-like Layout puts IFD1 at 80 with JPEGInterchangeFormat = 110 and
// JPEGInterchangeFormatLength = 20 in a 130-byte block; each case edits it.
TEST(FindThumbnail, Cases) {
  using Edit = std::function<void(Tw&)>;
  const Layout normal;
  auto ifd1Entry = [&](int i, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    return [=](Tw& w) { w.entry(normal.ifd1, i, tag, type, count, value); };
  };
  Layout threeEntries = normal;  // room for a third IFD1 entry; the thumbnail moves past it
  threeEntries.ifd1Count = 3, threeEntries.thumb = 130, threeEntries.size = 150;
  Layout loopBack = normal;
  loopBack.ifd1Link = 8;  // IFD1 links back to IFD0
  Layout garbageLink = normal;
  garbageLink.ifd1Link = 4294967280u;  // what follows IFD1 is never read
  Layout selfLoop = normal;
  selfLoop.ifd0Link = 8;  // IFD0 links to itself: it is read as IFD1, which has no thumbnail tags
  Layout noIfd1 = normal;
  noIfd1.ifd0Link = 0, noIfd1.size = 80;
  Layout farLink = normal;
  farLink.ifd0Link = 4294967280u;
  Layout ifd0Past = normal;
  ifd0Past.ifd0 = 1000;
  Layout truncatedIfd1 = normal;  // IFD1's count runs past the block
  truncatedIfd1.ifd1Count = 100, truncatedIfd1.size = 120;

  struct Case {
    std::string name;
    Layout layout;
    Edit edit;
    Error err;
    ThumbnailPlace want;
  };
  const std::vector<Case> cases = {
      {"LONG tags, the data ending at the block's end", normal, nullptr, {}, {110, 20}},
      {"SHORT tags",
       normal,
       [&](Tw& w) {
         ifd1Entry(0, 0x0201, 3, 1, 110)(w);
         ifd1Entry(1, 0x0202, 3, 1, 20)(w);
       },
       {},
       {110, 20}},
      {"a prefix of the data", normal, ifd1Entry(1, 0x0202, 4, 1, 1), {}, {110, 1}},
      {"length 0", normal, ifd1Entry(1, 0x0202, 4, 1, 0), ErrThumbnailOutside, {}},
      {"one byte past the block", normal, ifd1Entry(1, 0x0202, 4, 1, 21), ErrThumbnailOutside, {}},
      {"offset beyond the segment", normal, ifd1Entry(0, 0x0201, 4, 1, 0x10000), ErrThumbnailOutside, {}},
      {"offset + length wraps around", normal, ifd1Entry(1, 0x0202, 4, 1, 0xFFFFFFF0u), ErrThumbnailOutside, {}},
      {"offset typed ASCII", normal, ifd1Entry(0, 0x0201, 2, 1, 110), ErrThumbnailTag, {}},
      {"length typed RATIONAL", normal, ifd1Entry(1, 0x0202, 5, 1, 110), ErrThumbnailTag, {}},
      {"two offset values", normal, ifd1Entry(0, 0x0201, 4, 2, 110), ErrThumbnailTag, {}},
      {"no length tag", normal, ifd1Entry(1, 0x0103, 3, 1, 6), ErrThumbnailTag, {}},
      {"a repeated tag with its value", threeEntries, ifd1Entry(2, 0x0201, 4, 1, 130), {}, {130, 20}},
      {"a repeated tag with another value", threeEntries, ifd1Entry(2, 0x0201, 4, 1, 131), ErrThumbnailTagRepeated, {}},
      {"IFD1 links back to IFD0", loopBack, nullptr, {}, {110, 20}},
      {"IFD1 links past the block", garbageLink, nullptr, {}, {110, 20}},
      {"IFD0 links to itself", selfLoop, nullptr, ErrThumbnailTag, {}},
      {"no IFD1", noIfd1, nullptr, ErrNoEmbedded, {}},
      {"IFD1 past the block", farLink, nullptr, ErrTiffOutOfRange, {}},
      {"IFD0 past the block", ifd0Past, nullptr, ErrTiffOutOfRange, {}},
      {"truncated IFD1", truncatedIfd1, nullptr, ErrTiffOutOfRange, {}},
      {"no byte order mark", normal, [](Tw& w) { w.b[0] = w.b[1] = 'X'; }, ErrNotTiff, {}},
      {"mixed byte order mark", normal, [](Tw& w) { w.b[1] = w.b[0] == 'I' ? 'M' : 'I'; }, ErrNotTiff, {}},
      {"cut inside the header", normal, [](Tw& w) { w.b.resize(7); }, ErrTiffShort, {}},
      {"cut inside IFD1", normal, [](Tw& w) { w.b.resize(100); }, ErrTiffOutOfRange, {}},
  };
  for (ByteOrder o : {ByteOrder::Little, ByteOrder::Big}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (o == ByteOrder::Big ? " (MM)" : " (II)"));
      Tw w{o, Block(o, c.layout)};
      if (c.edit) c.edit(w);
      auto r = findThumbnail(w.b);
      EXPECT_TRUE(r.err.Is(c.err)) << r.err.text();
      if (r.ok()) {
        EXPECT_EQ(r.value.offset, c.want.offset);
        EXPECT_EQ(r.value.length, c.want.length);
      }
    }
  }
}

// The walk to the EXIF segment stops right after it; what lies before it is
// passed over as a decoder would.
TEST(ReadExifSegment, StopsAtTheFirstExifSegment) {
  const Bytes exif = ExifPayload(Block(ByteOrder::Little, Layout{}));
  const Bytes app0 = Seg(0xE0, Bytes(14, 0));
  const Bytes other = Seg(0xE1, {'E', 'x', 'i', 'f', 0, 'X', 1, 2});  // not "Exif\0\0"
  const Bytes xmp = Seg(0xE1, {'h', 't', 't', 'p', ':', 0, 1});
  const Bytes whole = Seg(0xE1, exif);
  const Bytes cut(whole.begin(), whole.end() - 1);
  struct Case {
    std::string name;
    Bytes before;  // the bytes up to and including the EXIF segment
    Bytes after;
    Error err;
  };
  const std::vector<Case> cases = {
      {"right after the start of image", Cat({kSOI, whole}), kTail, {}},
      {"after APP0, XMP and another APP1", Cat({kSOI, app0, xmp, other, whole}), kTail, {}},
      {"after fill bytes", Cat({kSOI, Bytes(1000, 0xFF), whole}), kTail, {}},
      {"after a restart marker", Cat({kSOI, {0xFF, 0xD0}, whole}), kTail, {}},
      {"the segment cut short", Cat({kSOI, app0}), cut, ErrNoExif},
      {"only after the first scan", kSOI, Cat({kTail, whole}), ErrNoExif},
      {"only after the end of image", Cat({kSOI, {0xFF, 0xD9}}), whole, ErrNoExif},
      {"fill bytes up to the end", kSOI, Bytes(300, 0xFF), ErrNoExif},
      {"no start of image", {}, whole, ErrNotJpeg},
      {"fill bytes before the start of image", {}, Cat({{0xFF}, kSOI, whole}), ErrNotJpeg},
      {"empty", {}, {}, ErrNotJpeg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReader r(Cat({c.before, c.after}));
    Lines lines;
    auto seg = readExifSegment(r);
    EXPECT_TRUE(seg.err.Is(c.err)) << seg.err.text();
    EXPECT_TRUE(lines.lines.empty()) << lines.lines.front();
    if (!seg.ok()) continue;
    EXPECT_EQ(seg.value->Data(), exif);
    EXPECT_EQ(r.Position(), c.before.size()) << "read past the EXIF segment";
  }
}

// The orientation from IFD0 of the camera-like block (Orientation = 6 in
// its second entry), in both byte orders; each case edits the block. Any
// doubt gives 1: a picture is never turned on a guess.
TEST(ExifOrientation, Cases) {
  using Edit = std::function<void(Tw&)>;
  const Layout normal;
  auto orientation = [&](uint16_t type, uint32_t count, uint32_t value) {
    return [=](Tw& w) { w.entry(normal.ifd0, 1, 0x0112, type, count, value); };
  };
  struct Case {
    std::string name;
    Edit edit;
    uint16_t want;
  };
  const std::vector<Case> cases = {
      {"as written", [](Tw&) {}, 6},
      {"8", orientation(3, 1, 8), 8},
      {"1", orientation(3, 1, 1), 1},
      {"0 is no orientation", orientation(3, 1, 0), 1},
      {"9 is no orientation", orientation(3, 1, 9), 1},
      {"a LONG", orientation(4, 1, 6), 1},
      {"two values", orientation(3, 2, 6), 1},
      {"no orientation tag", [&](Tw& w) { w.entry(normal.ifd0, 1, 0x0131, 3, 1, 6); }, 1},
      {"IFD0 past the block", [](Tw& w) { w.header(200); }, 1},
      {"an entry count past the block", [&](Tw& w) { w.u16(normal.ifd0, 40); }, 1},
      {"not TIFF", [](Tw& w) { w.u16(2, 41); }, 1},
  };
  for (const ByteOrder o : {ByteOrder::Little, ByteOrder::Big}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (o == ByteOrder::Big ? " (big-endian)" : ""));
      Tw w{o, Block(o, normal)};
      c.edit(w);
      EXPECT_EQ(exifOrientation(w.b), c.want);
      BytesReader r(Cat({kSOI, Seg(0xE1, ExifPayload(w.b)), kTail}));
      EXPECT_EQ(readJpegOrientation(r), c.want);
    }
  }
  EXPECT_EQ(exifOrientation({}), 1);
  BytesReader noExif(Cat({kSOI, kTail}));
  EXPECT_EQ(readJpegOrientation(noExif), 1);
  BytesReader notJpeg(Bytes{0x89, 'P', 'N', 'G'});
  EXPECT_EQ(readJpegOrientation(notJpeg), 1);
}

// The corpus's orientation files: number N says orientation N, 0 has none.
TEST(ExifOrientation, CorpusFiles) {
  if (!zem::testing::HaveCorpus()) GTEST_SKIP() << "no corpus at " << zem::testing::CorpusDir();
  for (int n = 0; n <= 8; ++n) {
    const std::string p = zem::testing::CorpusDir() + "/jpeg/imaging-orientation_" + std::to_string(n) + ".jpg";
    auto f = FileReader::Open(p);
    ASSERT_TRUE(f.ok()) << f.err.text();
    EXPECT_EQ(readJpegOrientation(*f.value), n == 0 ? 1 : n) << p;
  }
}

// ---- real camera files, checked by an independent reader ----

Bytes ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// exiftool's tags per file, "[Group] Name : value", without the groups that
// describe the file itself or IFD1.
std::map<std::string, std::set<std::string>> ExifTags(const std::vector<std::string>& files) {
  std::string cmd = "exiftool -G1 -s -a -e -n -m";
  for (const auto& f : files) cmd += " '" + f + "'";
  cmd += " 2>/dev/null";
  std::map<std::string, std::set<std::string>> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string current, line;
  char buf[4096];
  while (fgets(buf, sizeof buf, p)) {
    line = buf;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.rfind("======== ", 0) == 0) {
      current = line.substr(9);
      out[current];
      continue;
    }
    if (current.empty() || line.empty() || line[0] != '[') continue;
    const std::string group = line.substr(1, line.find(']') - 1);
    if (group == "ExifTool" || group == "System" || group == "File") continue;
    out[current].insert(line);
  }
  pclose(p);
  return out;
}

bool HasIfd1(const std::set<std::string>& tags) {
  return std::any_of(tags.begin(), tags.end(), [](const std::string& t) { return t.rfind("[IFD1]", 0) == 0; });
}

// The corpus's camera JPEGs, and the EXIF blocks of many real cameras (the
// EXIF-only samples, each wrapped into a small valid JPEG so that exiftool
// reads it). After the cut exiftool must find no IFD1 and every other tag as
// before. Blocks that keep data after IFD1 must come out untouched.
TEST(StripThumbnail, CorpusAsSeenByExiftool) {
  if (!zem::testing::HaveCorpus()) GTEST_SKIP() << "no corpus at " << zem::testing::CorpusDir();
  if (std::system("exiftool -ver >/dev/null 2>&1") != 0) GTEST_SKIP() << "exiftool is not installed";
  std::string tmpl = (fs::temp_directory_path() / "zem-exif-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());

  struct Input {
    std::string name;
    Bytes bytes;
    bool camera;  // a whole camera file, not a wrapped block
  };
  std::vector<Input> inputs;
  for (std::string sub : {"jpeg", "large"}) {
    for (const auto& e : fs::directory_iterator(zem::testing::CorpusDir() + "/" + sub)) {
      const std::string name = e.path().filename().string();
      if (e.path().extension() != ".jpg" || (sub == "large" && name.rfind("camera-", 0) != 0)) continue;
      inputs.push_back({sub + "-" + name, ReadAll(e.path()), true});
    }
  }
  // A small JPEG to carry the foreign EXIF blocks: its segments after the start of image.
  const Bytes carrier = ReadAll(zem::testing::SourceDir() + "/tests/img/fixtures/gray.jpg");
  for (const auto& e : fs::directory_iterator(zem::testing::CorpusDir() + "/bad")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("goexif-exifonly-", 0) != 0) continue;
    Lines quiet;
    auto parsed = ParseJPGChunks(ReadAll(e.path()));
    auto exif = parsed.value.GetExif();
    if (!exif) continue;
    inputs.push_back({"wrapped-" + name, Cat({kSOI, exif->Bytes(), Bytes(carrier.begin() + 2, carrier.end())}), false});
  }

  std::vector<std::string> originals, stripped;
  std::vector<const Input*> order;
  std::map<std::string, Bytes> after;
  std::map<std::string, Error> errs;
  for (const auto& in : inputs) {
    auto parsed = ParseJPGChunks(in.bytes);
    ASSERT_TRUE(parsed.ok()) << in.name;
    Lines quiet;
    Error err = parsed.value.StripThumbnail();
    auto out = parsed.value.Bytes();
    ASSERT_TRUE(out.ok());
    const std::string src = dir + "/in-" + in.name, dst = dir + "/out-" + in.name;
    std::ofstream(src, std::ios::binary)
        .write(reinterpret_cast<const char*>(in.bytes.data()), std::streamsize(in.bytes.size()));
    std::ofstream(dst, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.value.data()), std::streamsize(out.value.size()));
    originals.push_back(src);
    stripped.push_back(dst);
    order.push_back(&in);
    after[dst] = std::move(out.value);
    errs[dst] = err;
  }
  std::vector<std::string> all = originals;
  all.insert(all.end(), stripped.begin(), stripped.end());
  auto tags = ExifTags(all);
  ASSERT_EQ(tags.size(), all.size()) << "exiftool did not report every file";

  int cut = 0, kept = 0;
  for (size_t i = 0; i < originals.size(); ++i) {
    const Input& in = *order[i];
    SCOPED_TRACE(in.name);
    const auto& t0 = tags[originals[i]];
    const auto& t1 = tags[stripped[i]];
    const Error& err = errs[stripped[i]];
    const bool unchanged = after[stripped[i]] == in.bytes;
    if (err.Is(ErrThumbnailNotLast)) {
      // Cutting would have lost data: the segment is left whole.
      EXPECT_TRUE(unchanged);
      EXPECT_FALSE(in.camera) << "the corpus's camera files keep IFD1 last";
      ++kept;
      continue;
    }
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_FALSE(HasIfd1(t1)) << "a thumbnail directory is still there";
    std::set<std::string> keep0;
    for (const auto& t : t0) {
      if (t.rfind("[IFD1]", 0) != 0) keep0.insert(t);
    }
    EXPECT_EQ(t1, keep0) << "tags other than IFD1 changed";
    if (!HasIfd1(t0)) {
      EXPECT_TRUE(unchanged) << "a file without IFD1 changed";
    } else {
      EXPECT_LT(after[stripped[i]].size(), in.bytes.size());
      ++cut;
    }
  }
  EXPECT_GE(cut, 20) << "the camera files and samples carry thumbnails";
  std::printf("thumbnails cut: %d, blocks kept whole for data after IFD1: %d\n", cut, kept);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zem::img
