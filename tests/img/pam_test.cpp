// PAM as dwebp writes it, and the headers that must not be taken.
#include "img/pam.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zem::img {
namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Pam, ReadsWhatDwebpWrites) {
  const std::string header = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  auto p = ParsePam(Bytes(header + std::string("\x01\x02\x03\xff\x04\x05\x06\x80", 8)));
  ASSERT_TRUE(p.ok()) << p.err.text();
  EXPECT_EQ(p.value.width, 2);
  EXPECT_EQ(p.value.height, 1);
  EXPECT_EQ(p.value.model, ColorModel::RGBA);
  EXPECT_EQ(p.value.pixels, (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 128}));
  auto grey = ParsePam(Bytes("P7\nWIDTH 1\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nENDHDR\nab"));
  ASSERT_TRUE(grey.ok());
  EXPECT_EQ(grey.value.model, ColorModel::Gray);
}

TEST(Pam, RefusesWhatIsNotAWholePicture) {
  const char* bad[] = {
      "P6\n1 1\n255\nabc",                                             // another netpbm format
      "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\nabc",       // samples cut short
      "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 65535\nENDHDR\nabcdef",  // 16-bit samples
      "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\nabcde",     // no such model
      "P7\nWIDTH 0\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\n",
      "P7\nWIDTH 1x\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\nabc",
      "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nabc",                 // no end of header
      "P7\nWIDTH 100000\nHEIGHT 100000\nDEPTH 3\nMAXVAL 255\nENDHDR\n",  // over the decode limit
  };
  for (const char* b : bad) EXPECT_EQ(ParsePam(Bytes(b)).err, ErrBadPam) << b;
}

}  // namespace
}  // namespace zem::img
