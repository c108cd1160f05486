#include "util/hash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace zem::util {
namespace {

// A message of `n` bytes 0, 1, ..., 255, 0, 1, ...
std::string counting(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i & 255);
  return s;
}

// Digests from RFC 7693's BLAKE2b with a 32-byte digest as Python's hashlib
// computes it; lengths around the 128-byte block, where the last block is
// told from the others.
TEST(ContentHashTest, KnownDigests) {
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
      {"abc", "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
      {std::string(127, 'a'), "59e2f1aba240f20aa591016f5ef429990bc9c2131dcd0d30f0ffd75ed18f317d"},
      {std::string(128, 'a'), "ae2aa48507885c4c950fb809b2076f959cde9f8ea6da260d9a3587df33dac450"},
      {std::string(129, 'a'), "2f64744a6de0d2c0b56e64cf6e29a5aaa255010d415d51c75ccc82f73dccd865"},
      {counting(256000), "5d074c3f889bcba3b3a253496ee73cba18832b6d3c67d2b739dc202c78ed2581"},
  };
  for (const Case& c : cases) {
    ContentHash whole;
    whole.Update(c.message);
    EXPECT_EQ(whole.HexDigest(), c.digest) << c.message.size() << " bytes at once";
    // The same bytes in uneven pieces, across block ends.
    for (size_t piece : {size_t(1), size_t(7), size_t(128), size_t(300)}) {
      ContentHash cut;
      for (size_t at = 0; at < c.message.size(); at += piece) cut.Update(c.message.substr(at, piece));
      EXPECT_EQ(cut.HexDigest(), c.digest) << c.message.size() << " bytes in pieces of " << piece;
    }
  }
}

TEST(ContentHashTest, FilesHashLikeTheirBytes) {
  char tmpl[] = "/tmp/zem-hash-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const std::string data = counting(256000);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // The descriptor's offset is at the end: the hash reads from the start.
  Result<std::string> byFd = HashFd(fd, tmpl);
  ::close(fd);
  ASSERT_TRUE(byFd.ok()) << byFd.err.text();
  EXPECT_EQ(byFd.value, "5d074c3f889bcba3b3a253496ee73cba18832b6d3c67d2b739dc202c78ed2581");
  Result<std::string> byPath = HashFile(tmpl);
  EXPECT_EQ(byPath.value, byFd.value);
  ::unlink(tmpl);
  EXPECT_EQ(HashFile(tmpl).err.text(), std::string("open ") + tmpl + ": no such file or directory");
}

}  // namespace
}  // namespace zem::util
