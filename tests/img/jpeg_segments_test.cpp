#include "img/jpeg_segments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/log.h"
#include "jpegscale/jpeg_fixtures.h"
#include "support/env.h"

namespace zem::img {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A segment with a length field: FF type, (n+2) big-endian, payload.
Bytes Seg(uint8_t type, const Bytes& payload) {
  const size_t v = payload.size() + 2;
  return Cat({{0xFF, type, uint8_t(v >> 8), uint8_t(v)}, payload});
}

const Bytes kSOI = {0xFF, 0xD8};
const Bytes kEOI = {0xFF, 0xD9};
const Bytes kScan = {0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD0, 0x78};  // data, stuffed 0xFF, a restart marker

Bytes App0() { return Seg(0xE0, B(std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14))); }
Bytes Exif() { return Seg(0xE1, B(std::string("Exif\0\0MM\0\x2A\0\0\0\x08\0\0\0\0\0\0", 20))); }
Bytes Baseline() {
  return Cat({kSOI, App0(), Seg(0xDB, Bytes(65, 1)), Seg(0xC0, Bytes(15, 2)), Seg(0xC4, Bytes(29, 3)),
              Seg(0xDA, Bytes(10, 4)), kScan, kEOI});
}

std::vector<int> Types(const JPGChunks& c) {
  std::vector<int> t;
  for (const auto& s : c.Chunks) t.push_back(s->Type());
  return t;
}

// Captures the plain lines the parser writes.
struct Lines {
  Lines() {
    log::SetSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~Lines() { log::SetSink(nullptr); }
  std::vector<std::string> lines;
};

TEST(JpegSegments, CalcOfLengthFields) {
  struct Case {
    uint8_t hi, lo;
    int want;
  } cases[] = {
      {0x00, 0x00, -1}, {0x00, 0x01, -1}, {0x00, 0x02, 0}, {0x00, 0x10, 14}, {0x01, 0x00, 254}, {0xFF, 0xFF, 65533},
  };
  for (const auto& c : cases) EXPECT_EQ(calc(c.hi, c.lo), c.want) << int(c.hi) << " " << int(c.lo);
}

TEST(JpegSegments, BaselineSplitsAtTheFirstScan) {
  auto parsed = ParseJPGChunks(Baseline());
  ASSERT_TRUE(parsed.ok()) << parsed.err.text();
  EXPECT_EQ(Types(parsed.value), (std::vector<int>{0xD8, 0xE0, 0xDB, 0xC0, 0xC4, 0xDA}));
  auto out = parsed.value.Bytes();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value, Baseline());
  ASSERT_TRUE(parsed.value.left.has_value());
  EXPECT_EQ(Bytes(parsed.value.left->begin(), parsed.value.left->end()), Cat({kScan, kEOI}));
  // The trailing bytes are read once; a second call gives the same stream.
  EXPECT_EQ(parsed.value.Bytes().value, Baseline());
}

TEST(JpegSegments, StreamEdges) {
  struct Case {
    std::string name;
    Bytes in;
    std::vector<int> types;
    Error err;
    Bytes out;  // Bytes() after a successful parse
    std::string line;
  } cases[] = {
      {"only start and end of image", Cat({kSOI, kEOI}), {0xD8, 0xD9}, ErrEOF, {}, ""},
      {"fill bytes end the list",
       Cat({kSOI, App0(), {0xFF, 0xFF}, Seg(0xDB, Bytes(4, 1)), kScan}),
       {0xD8, 0xE0},
       {},
       Cat({kSOI, App0(), {0xFF, 0xFF}, Seg(0xDB, Bytes(4, 1)), kScan}),
       ""},
      {"one stray byte", Cat({kSOI, App0(), {0x42}}), {0xD8, 0xE0}, {}, Cat({kSOI, App0(), {0x42}}), ""},
      {"a lone 0xFF", Cat({kSOI, {0xFF}}), {0xD8}, {}, Cat({kSOI, {0xFF}}), ""},
      {"not a jpeg", B("\x89PNG\r\n\x1a\n...."), {}, {}, B("\x89PNG\r\n\x1a\n...."), ""},
      {"empty input", {}, {}, ErrEOF, {}, ""},
      {"0xFF 0x00 is not a marker", Cat({kSOI, {0xFF, 0x00, 1}}), {0xD8}, {}, Cat({kSOI, {0xFF, 0x00, 1}}), ""},
      {"payload cut short",
       Cat({kSOI, App0(), {0xFF, 0xE2, 0x00, 102}, Bytes(10, 7)}),
       {0xD8, 0xE0},
       {},
       Cat({kSOI, App0()}),
       "data short, total 10, needed 100\n"},
      {"input ends after the length field", Cat({kSOI, {0xFF, 0xE2, 0x00, 102}}), {0xD8}, ErrEOF, {}, ""},
      {"input ends inside the length field", Cat({kSOI, {0xFF, 0xE2, 0x00}}), {0xD8}, ErrUnexpectedEOF, {}, ""},
      {"input ends after a marker", Cat({kSOI, {0xFF, 0xE2}}), {0xD8}, ErrEOF, {}, ""},
      {"length field 0",
       Cat({kSOI, App0(), {0xFF, 0xE2, 0x00, 0x00}, kScan}),
       {0xD8, 0xE0},
       {},
       Cat({kSOI, App0(), {0xFF, 0xE2, 0x00, 0x00}, kScan}),
       ""},
      {"length field 1",
       Cat({kSOI, {0xFF, 0xDB, 0x00, 0x01, 9, 9}}),
       {0xD8},
       {},
       Cat({kSOI, {0xFF, 0xDB, 0x00, 0x01, 9, 9}}),
       ""},
      {"restart markers and TEM carry no length field",
       Cat({kSOI, {0xFF, 0xD0, 0xFF, 0x01}, App0(), kScan}),
       {0xD8, 0xD0, 0x01, 0xE0},
       {},
       Cat({kSOI, {0xFF, 0xD0, 0xFF, 0x01}, App0(), kScan}),
       ""},
      {"length field 2 (empty payload)",
       Cat({kSOI, {0xFF, 0xFE, 0x00, 0x02}, kScan}),
       {0xD8, 0xFE},
       {},
       Cat({kSOI, {0xFF, 0xFE, 0x00, 0x02}, kScan}),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    auto parsed = ParseJPGChunks(c.in);
    EXPECT_EQ(Types(parsed.value), c.types);
    EXPECT_TRUE(parsed.err.Is(c.err)) << parsed.err.text();
    if (!c.line.empty()) {
      EXPECT_EQ(lines.lines, std::vector<std::string>{c.line});
    } else {
      EXPECT_TRUE(lines.lines.empty());
    }
    if (parsed.ok()) {
      auto out = parsed.value.Bytes();
      ASSERT_TRUE(out.ok());
      EXPECT_EQ(out.value, c.out);
    }
  }
}

// Cut a stream at every byte: the parse never misbehaves, and whenever it
// succeeds without dropping a short segment, writing back is exact.
// A walk stops where its visitor says, without reading on; a lookup walk
// passes over fill bytes and stays quiet about a payload cut short.
TEST(JpegSegments, WalkStopsWhereAsked) {
  const Bytes in = Baseline();
  BytesReader r(in);
  std::vector<int> seen;
  Error err = WalkJPGChunks(r, [&](std::shared_ptr<JPGChunk> c) {
    seen.push_back(c->Type());
    return c->Type() == 0xDB ? Walk::Stop : Walk::Next;
  });
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(seen, (std::vector<int>{0xD8, 0xE0, 0xDB}));
  EXPECT_EQ(r.Position(), Cat({kSOI, App0(), Seg(0xDB, Bytes(65, 1))}).size());

  struct Case {
    std::string name;
    Bytes in;
    WalkFor purpose;
    std::vector<int> types;
    std::vector<std::string> lines;
    Error err;  // as for the editing parser, input ending where a marker is due is ErrEOF
  };
  const Bytes fill3 = Cat({kSOI, App0(), {0xFF, 0xFF, 0xFF}, Seg(0xDB, Bytes(4, 1)), kScan});
  const Bytes fill600 = Cat({kSOI, Bytes(600, 0xFF), Seg(0xDB, Bytes(4, 1)), kEOI});
  const Bytes fillToEnd = Cat({kSOI, Bytes(600, 0xFF)});
  const Bytes shortPayload = Cat({kSOI, App0(), {0xFF, 0xE2, 0x00, 102}, Bytes(10, 7)});
  const std::vector<Case> cases = {
      {"fill bytes, editing", fill3, WalkFor::Editing, {0xD8, 0xE0}, {}},
      {"fill bytes, lookup", fill3, WalkFor::Lookup, {0xD8, 0xE0, 0xDB}, {}},
      {"a long run of fill bytes, lookup", fill600, WalkFor::Lookup, {0xD8, 0xDB, 0xD9}, {}, ErrEOF},
      {"fill bytes up to the end, lookup", fillToEnd, WalkFor::Lookup, {0xD8}, {}},
      {"a payload cut short, editing",
       shortPayload,
       WalkFor::Editing,
       {0xD8, 0xE0},
       {"data short, total 10, needed 100\n"}},
      {"a payload cut short, lookup", shortPayload, WalkFor::Lookup, {0xD8, 0xE0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReader br(c.in);
    Lines lines;
    std::vector<int> types;
    Error e = WalkJPGChunks(
        br,
        [&](std::shared_ptr<JPGChunk> seg) {
          types.push_back(seg->Type());
          return Walk::Next;
        },
        c.purpose);
    EXPECT_TRUE(e.Is(c.err)) << e.text();
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(lines.lines, c.lines);
  }
}

TEST(JpegSegments, EveryPrefixParsesSafely) {
  const Bytes full = Cat({kSOI, App0(), Exif(), Seg(0xDB, Bytes(65, 1)), Seg(0xDA, Bytes(10, 4)), kScan, kEOI});
  for (size_t n = 0; n <= full.size(); ++n) {
    Bytes in(full.begin(), full.begin() + std::ptrdiff_t(n));
    Lines lines;
    auto parsed = ParseJPGChunks(in);
    if (!parsed.ok()) {
      EXPECT_TRUE(parsed.err.Is(ErrEOF) || parsed.err.Is(ErrUnexpectedEOF)) << n << ": " << parsed.err.text();
      continue;
    }
    auto out = parsed.value.Bytes();
    ASSERT_TRUE(out.ok());
    if (lines.lines.empty()) {
      EXPECT_EQ(out.value, in) << "cut at " << n;
    } else {
      EXPECT_LT(out.value.size(), in.size()) << "cut at " << n;
    }
  }
}

TEST(JpegSegments, SegmentOperations) {
  JPGChunk soi({0xFF, 0xD8}, {}, {});
  EXPECT_EQ(soi.Length(), 2u);
  EXPECT_EQ(soi.Type(), 0xD8);
  JPGChunk c;
  EXPECT_EQ(c.Type(), 0);  // no marker yet
  c.SetType(0xE2);
  c.SetData(Bytes(14, 5));
  EXPECT_EQ(c.Length(), 18u);
  EXPECT_EQ(c.Bytes(), Cat({{0xFF, 0xE2, 0x00, 16}, Bytes(14, 5)}));
  c.TruncateData(3);
  EXPECT_EQ(c.Bytes(), Cat({{0xFF, 0xE2, 0x00, 5}, Bytes(3, 5)}));
  c.SetData({});
  EXPECT_EQ(c.Bytes(), (Bytes{0xFF, 0xE2}));
  EXPECT_EQ(c.Length(), 2u);
}

TEST(JpegSegments, App1Views) {
  auto parsed = ParseJPGChunks(Cat({kSOI, App0(), Seg(0xE1, B("no zero byte here")), Exif(), kScan}));
  ASSERT_TRUE(parsed.ok());
  auto& chunks = parsed.value;
  EXPECT_FALSE(chunks.Chunks[1]->App1().has_value());  // APP0
  EXPECT_FALSE(chunks.Chunks[2]->App1().has_value());  // APP1 without 0x00
  auto [first, index] = chunks.GetFirstApp1();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(index, 3);
  EXPECT_EQ(first->Key, "Exif");
  ASSERT_GE(first->Value.size(), 3u);
  EXPECT_EQ(first->Value[0], 0x00);
  EXPECT_EQ(first->Value[1], 'M');
  EXPECT_EQ(first->Value[2], 'M');
  EXPECT_EQ(chunks.GetExif(), chunks.Chunks[3]);

  auto none = ParseJPGChunks(Cat({kSOI, App0(), Seg(0xE1, B(std::string("Exiff\0", 6))), kScan}));
  EXPECT_EQ(none.value.GetExif(), nullptr);  // the key must be exactly "Exif"
  EXPECT_EQ(none.value.GetFirstApp1().second, 2);
  auto [seg, at] = none.value.Next([](const JPGChunk& s) { return s.Type() == 0xC0; });
  EXPECT_EQ(seg, nullptr);
  EXPECT_EQ(at, -1);
}

TEST(JpegSegments, SetFirstApp1InsertsWithoutReplacing) {
  auto source = ParseJPGChunks(Cat({kSOI, Exif(), kScan}));
  ASSERT_TRUE(source.ok());
  const APP1 exif = *source.value.GetExif()->App1();
  struct Case {
    std::string name;
    Bytes in;
    int at;
    std::vector<int> types;
  } cases[] = {
      {"before an existing EXIF", Cat({kSOI, App0(), Exif(), kScan}), 2, {0xD8, 0xE0, 0xE1, 0xE1}},
      {"no APP1: right after start of image",
       Cat({kSOI, App0(), Seg(0xDB, Bytes(4, 1)), kScan}),
       1,
       {0xD8, 0xE1, 0xE0, 0xDB}},
      {"APP1 without a view is passed over",
       Cat({kSOI, Seg(0xE1, B("nozero")), App0(), kScan}),
       1,
       {0xD8, 0xE1, 0xE1, 0xE0}},
      {"a list that begins with APP1 keeps it in front", Cat({Exif(), App0(), kScan}), 1, {0xE1, 0xE1, 0xE0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseJPGChunks(c.in);
    ASSERT_TRUE(parsed.ok());
    const auto before = parsed.value.Chunks;
    EXPECT_TRUE(parsed.value.SetFirstApp1(exif).ok());
    EXPECT_EQ(Types(parsed.value), c.types);
    EXPECT_EQ(parsed.value.Chunks[size_t(c.at)]->Bytes(), Exif());
    // The old segments are the same objects, in the same order.
    auto after = parsed.value.Chunks;
    after.erase(after.begin() + c.at);
    EXPECT_EQ(after, before);
  }
  JPGChunks empty;
  EXPECT_TRUE(empty.SetFirstApp1(exif).Is(ErrNoStartOfImage));
  EXPECT_TRUE(empty.Chunks.empty());
}

TEST(JpegSegments, StripXMPRemovesBothXmpKinds) {
  const Bytes xmp = Seg(0xE1, B(std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41)));
  const Bytes extended = Seg(0xE1, B(std::string("http://ns.adobe.com/xmp/extension/\0ABCDEF", 41)));
  const Bytes prefix19 = Seg(0xE1, B("http://ns.adobe.com"));
  const Bytes app2 = Seg(0xE2, B(std::string("http://ns.adobe.com/xap/1.0/\0", 29)));
  auto parsed = ParseJPGChunks(Cat({kSOI, App0(), xmp, Exif(), extended, prefix19, app2, kScan}));
  ASSERT_TRUE(parsed.ok());
  parsed.value.StripXMP();
  auto out = parsed.value.Bytes();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value, Cat({kSOI, App0(), Exif(), prefix19, app2, kScan}));
}

// ---- real files ----

Bytes ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(JpegSegments, CorpusRoundTripIsExact) {
  if (!zem::testing::HaveCorpus()) GTEST_SKIP() << "no corpus at " << zem::testing::CorpusDir();
  int checked = 0;
  for (std::string dir : {"jpeg", "large", "bad"}) {
    for (const auto& e : fs::directory_iterator(zem::testing::CorpusDir() + "/" + dir)) {
      if (e.path().extension() != ".jpg") continue;
      SCOPED_TRACE(e.path().string());
      const Bytes original = ReadAll(e.path());
      Lines quiet;
      auto mem = ParseJPGChunks(original);
      auto file = FileReader::Open(e.path().string());
      ASSERT_TRUE(file.ok());
      auto fromFile = ParseJPGChunksFromReader(file.value);
      EXPECT_EQ(mem.err, fromFile.err);
      EXPECT_EQ(Types(mem.value), Types(fromFile.value));
      if (dir != "bad") {
        // Well-formed files: the list ends with the first scan's header.
        ASSERT_TRUE(mem.ok()) << mem.err.text();
        ASSERT_FALSE(mem.value.Chunks.empty());
        EXPECT_EQ(mem.value.Chunks.front()->Type(), 0xD8);
        EXPECT_EQ(mem.value.Chunks.back()->Type(), 0xDA);
      }
      if (!mem.ok() || !quiet.lines.empty()) continue;
      auto a = mem.value.Bytes();
      auto b = fromFile.value.Bytes();
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_TRUE(a.value == original) << "memory round trip differs";
      EXPECT_TRUE(b.value == original) << "file round trip differs";
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

// The file reader reads ahead; every sequence of reads and seeks, inside the
// read-ahead and across it, must give what the in-memory reader gives.
TEST(JpegSegments, FileReaderReadsAsMemoryDoes) {
  Bytes data(20000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + i / 256);
  zem::testing::TempDir dir;
  const std::string path = dir.File("data.bin");
  zem::testing::WriteBytes(path, data);
  struct Op {
    int64_t seek;  // applied first
    size_t read;   // then this many bytes are asked for
  };
  const std::vector<Op> ops = {
      {0, 2},        {0, 2}, {-1, 300},      // small reads and a step back inside the read-ahead
      {9000, 2},                             // forward past it
      {-5000, 9000},                         // back past it, then a read larger than it
      {-8000, 5},    {0, 0}, {11000, 4000},  // a read that runs into the end of the file
      {0, 2},                                // at the end: EOF
  };
  auto file = FileReader::Open(path);
  ASSERT_TRUE(file.ok());
  BytesReader mem(data);
  for (size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(file.value->SeekRelative(ops[i].seek).ok());
    ASSERT_TRUE(mem.SeekRelative(ops[i].seek).ok());
    Bytes a(ops[i].read), b(ops[i].read);
    auto ra = file.value->Read(a.data(), a.size());
    auto rb = mem.Read(b.data(), b.size());
    ASSERT_EQ(ra.err, rb.err) << ra.err.text();
    ASSERT_EQ(ra.value, rb.value);
    a.resize(ra.value), b.resize(rb.value);
    EXPECT_EQ(a, b);
  }
  // The rest after a step back into the read-ahead.
  ASSERT_TRUE(file.value->SeekRelative(-15000).ok());
  ASSERT_TRUE(mem.SeekRelative(-15000).ok());
  Bytes small(10);
  ASSERT_TRUE(file.value->Read(small.data(), small.size()).ok());
  ASSERT_TRUE(mem.Read(small.data(), small.size()).ok());
  auto restA = file.value->ReadRest();
  auto restB = mem.ReadRest();
  ASSERT_TRUE(restA.ok() && restB.ok());
  EXPECT_TRUE(std::equal(restA.value.begin(), restA.value.end(), restB.value.begin(), restB.value.end()));
  EXPECT_EQ(restA.value.size(), 14990u);
}

// Opened by the one rule for pictures: a link is not followed, and nothing
// but a regular file is read (a FIFO without a writer must not block).
TEST(JpegSegments, FileReaderOpenErrors) {
  testing::TempDir dir;
  testing::WriteBytes(dir.File("good.jpg"), {0xFF, 0xD8, 0xFF, 0xD9});
  ASSERT_EQ(::symlink(dir.File("good.jpg").c_str(), dir.File("link.jpg").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.File("fifo.jpg").c_str(), 0644), 0);
  ASSERT_TRUE(FileReader::Open(dir.File("good.jpg")).ok());
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/nonexistent/zem.jpg", "open /nonexistent/zem.jpg: no such file or directory"},
      {dir.File("link.jpg"), "a symbolic link, which is not followed"},
      {dir.File("fifo.jpg"), "not a regular file"},
      {dir.path(), "not a regular file"},
  };
  for (const Case& c : cases) {
    auto r = FileReader::Open(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.err.text(), c.want);
  }
}

}  // namespace
}  // namespace zem::img
