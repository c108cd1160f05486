#include "web/file_answer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "util/text.h"

namespace zem::web {
namespace {

using namespace std::string_literals;

TEST(FileAnswer, ContentTypes) {
  EXPECT_EQ(TypeByExtension("/a/b.JPG"), "image/jpeg");
  EXPECT_EQ(TypeByExtension("x.png"), "image/png");
  EXPECT_EQ(TypeByExtension("x.webp"), "image/webp");
  EXPECT_EQ(TypeByExtension("/cache/backup/L3RtcC9hLmpwZw=="), "");
  EXPECT_EQ(TypeByExtension("/dir.d/noext"), "");
  struct Case {
    std::string head, want;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"plain words", "text/plain; charset=utf-8"},
      {"\x00\x01\x02\x03"s, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.head), c.want);
}

// Only these four are served by the image routes; other types the sniffer
// knows, and the four's signatures cut short, are not pictures.
TEST(FileAnswer, PictureTypes) {
  struct Case {
    std::string head, want;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"\xff\xd8\xff\xdb"s, "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8L"s, "image/webp"},
      {"RIFF\x10\0\0\0WEBPVP8X"s, "image/webp"},
      {"\x89PNG\r\n\x1a", ""},
      {"\xff\xd8", ""},
      {"GIF88a", ""},
      {"RIFF\x10\0\0\0WAVEfmt "s, ""},
      {"BM\0\0\0\0"s, ""},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", ""},
      {"%PDF-1.7", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PictureType(c.head), c.want) << c.head;
}

TEST(FileAnswer, Ranges) {
  using K = RangeOutcome::Kind;
  struct Case {
    std::string header;
    uint64_t size;
    K kind;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // start, length
  } cases[] = {
      {"", 100, K::Whole, {}},
      {"bytes=0-9", 100, K::Ranges, {{0, 10}}},
      {"bytes=90-", 100, K::Ranges, {{90, 10}}},
      {"bytes=-10", 100, K::Ranges, {{90, 10}}},
      {"bytes=-200", 100, K::Ranges, {{0, 100}}},
      {"bytes=50-500", 100, K::Ranges, {{50, 50}}},
      {"bytes=100-", 100, K::Unsatisfiable, {}},
      {"bytes=200-300", 100, K::Unsatisfiable, {}},
      {"bytes=0-0,5-6", 100, K::Ranges, {{0, 1}, {5, 2}}},
      {"bytes=9-3", 100, K::Whole, {}},
      {"items=0-1", 100, K::Whole, {}},
      {"bytes=a-b", 100, K::Whole, {}},
      {"bytes=0-", 0, K::Unsatisfiable, {}},
  };
  for (const auto& c : cases) {
    RangeOutcome r = ParseRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (auto& br : r.ranges) got.emplace_back(br.start, br.length);
    EXPECT_EQ(got, c.ranges) << c.header;
  }
}

TEST(FileAnswer, Conditions) {
  Request r;
  r.method = "GET";
  const std::time_t mod = 1557380760;
  EXPECT_EQ(CheckConditions(r, mod), Precondition::Proceed);
  r.headers.Set("If-Modified-Since", util::FormatHttpDate(mod));
  EXPECT_EQ(CheckConditions(r, mod), Precondition::NotModified);
  EXPECT_EQ(CheckConditions(r, mod + 1), Precondition::Proceed);
  Request u;
  u.method = "GET";
  u.headers.Set("If-Unmodified-Since", util::FormatHttpDate(mod - 1));
  EXPECT_EQ(CheckConditions(u, mod), Precondition::Failed);
  u.headers.Set("If-Unmodified-Since", util::FormatHttpDate(mod));
  EXPECT_EQ(CheckConditions(u, mod), Precondition::Proceed);
}

}  // namespace
}  // namespace zem::web
