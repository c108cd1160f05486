#include "util/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zem::util {
namespace {

TEST(StringInSliceTest, Table) {
  const std::vector<std::string> profiles = {"sRGB", "gAMA", "iCCP"};
  const std::vector<std::string> lower = {"srgb"};
  const std::vector<std::string> none;
  const std::vector<std::string> with_empty = {""};
  struct Case {
    std::string s;
    const std::vector<std::string>* list;
    bool want;
  };
  const Case cases[] = {
      {"sRGB", &profiles, true}, {"iCCP", &profiles, true},   {"sRGB", &lower, false}, {"SRGB", &profiles, false},
      {"sRG", &profiles, false}, {"sRGBx", &profiles, false}, {"sRGB", &none, false},  {"", &none, false},
      {"", &with_empty, true},   {"", &profiles, false},
  };
  for (const Case& c : cases) EXPECT_EQ(StringInSlice(c.s, *c.list), c.want) << "\"" << c.s << "\"";
  EXPECT_TRUE(StringInSlice("b", {"a", "b"}));
  EXPECT_FALSE(StringInSlice("B", {"a", "b"}));
}

TEST(MakeUtf8ValidTest, Table) {
  struct Case {
    const char* what;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"ascii", "exit status 1|libpng error", "exit status 1|libpng error"},
      {"nul byte is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"accented letters", "caf\xC3\xA9 \xC3\xBC\xC3\xB1\xC3\xAE", "caf\xC3\xA9 \xC3\xBC\xC3\xB1\xC3\xAE"},
      {"cjk and emoji", "\xE5\x86\x99\xE7\x9C\x9F \xF0\x9F\x93\xB7", "\xE5\x86\x99\xE7\x9C\x9F \xF0\x9F\x93\xB7"},
      {"one bad byte",
       "a\xFF"
       "b",
       "a?b"},
      {"encoded U+FFFD is one question mark", "x\xEF\xBF\xBD", "x?"},
      {"U+FFFE and U+FFFF are not replaced", "\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBE\xEF\xBF\xBF"},
      {"lone continuation bytes", "\x80\xBF", "??"},
      {"truncated sequence at the end", "ok\xE2\x82", "ok??"},
      {"truncated sequence before ascii",
       "\xE2\x82"
       "A",
       "??A"},
      {"overlong two-byte", "\xC0\xAF", "??"},
      {"overlong three-byte", "\xE0\x80\xAF", "???"},
      {"overlong four-byte", "\xF0\x80\x80\xAF", "????"},
      {"surrogate", "\xED\xA0\x80", "???"},
      {"last code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"past the last code point", "\xF4\x90\x80\x80", "????"},
      {"lead bytes F5 and up", "\xF5\xFE\xFF", "???"},
      {"latin-1 file name", "photo_\xE9t\xE9.jpg", "photo_?t?.jpg"},
      {"valid after invalid", "\xFF\xC3\xA9", "?\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeUtf8Valid(c.in), c.want) << c.what;
}

// Every single byte: ASCII passes, everything else becomes one "?".
TEST(MakeUtf8ValidTest, EverySingleByte) {
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, char(b));
    EXPECT_EQ(MakeUtf8Valid(in), b < 0x80 ? in : "?") << b;
  }
}

// A whole tool's standard error of garbage: long input must not exhaust the
// stack, and each bad byte stays one character.
TEST(MakeUtf8ValidTest, LongInvalidInput) {
  std::string in;
  for (int i = 0; i < 4 << 20; ++i) in.push_back(char(0x80 | (i & 0x3F)));
  const std::string out = MakeUtf8Valid(in);
  EXPECT_EQ(out, std::string(in.size(), '?'));
}

TEST(Base64Test, KnownVectors) {
  struct Case {
    std::string in, std_text, url_text;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg=="},
      {"fooba", "Zm9vYmE=", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8=", "-_8="},
      {"\xFB\xEF\xBE", "++++", "----"},
      {"\xFF\xFF\xFF", "////", "____"},
      {"/a/b.png", "L2EvYi5wbmc=", "L2EvYi5wbmc="},
      {"/photos/\xE5\x86\x99\xE7\x9C\x9F?.jpg", "L3Bob3Rvcy/lhpnnnJ8/LmpwZw==", "L3Bob3Rvcy_lhpnnnJ8_LmpwZw=="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std_text);
    EXPECT_EQ(Base64UrlEncode(c.in), c.url_text);
    auto d = Base64Decode(c.std_text);
    EXPECT_TRUE(d.ok()) << c.std_text;
    EXPECT_EQ(d.value, c.in);
    auto u = Base64UrlDecode(c.url_text);
    EXPECT_TRUE(u.ok()) << c.url_text;
    EXPECT_EQ(u.value, c.in);
  }
}

TEST(Base64Test, RoundTripEveryByteAndLength) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(char(b));
  for (size_t len = 0; len <= all.size(); ++len) {
    const std::string in = all.substr(all.size() - len);
    EXPECT_EQ(Base64Decode(Base64Encode(in)).value, in) << len;
    const std::string url = Base64UrlEncode(in);
    EXPECT_EQ(url.find_first_of("+/"), std::string::npos);
    EXPECT_EQ(Base64UrlDecode(url).value, in) << len;
  }
}

TEST(Base64Test, DecodeRejectsMalformedText) {
  struct Case {
    std::string text;
    bool url;
  };
  const std::vector<Case> cases = {
      {"Zg=", false},   {"Zg", false},
      {"Z", false},     {"Z===", false},
      {"====", false},  {"Zm9", false},
      {"Zm9v!", false}, {"Zg==Zg==", false},
      {"Zm8==", false}, {"Zg=a", false},
      {"-_8=", false},  {"+/8=", true},
      {"Zm9 v", false}, {std::string("Zg==\0", 5), false},
  };
  for (const Case& c : cases) {
    auto r = c.url ? Base64UrlDecode(c.text) : Base64Decode(c.text);
    EXPECT_FALSE(r.ok()) << "\"" << c.text << "\"";
    EXPECT_EQ(r.err.text().rfind("illegal base64 data at input byte ", 0), 0u) << r.err.text();
  }
  auto broken = Base64Decode("Zm9v\r\nYmFy\n");
  EXPECT_TRUE(broken.ok());
  EXPECT_EQ(broken.value, "foobar");
  EXPECT_EQ(Base64Decode("Zm9v!").err.text(), "illegal base64 data at input byte 4");
}

TEST(AsciiTest, LowerTrimAndHex) {
  EXPECT_EQ(AsciiLower("Content-TYPE: Ab\xC3\x89"), "content-type: ab\xC3\x89");
  const std::string digits = "0123456789abcdefABCDEF";
  for (int c = 0; c < 256; ++c) {
    const size_t at = digits.find(char(c));
    const int want = at == std::string::npos ? -1 : at < 16 ? int(at) : int(at) - 6;
    EXPECT_EQ(HexDigitValue(char(c)), want) << c;
  }
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""}, {" \t ", ""}, {"a", "a"}, {" a b ", "a b"}, {"\tgzip, br\r\n", "gzip, br"}, {"x\x0b", "x\x0b"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimBlanks(c.in), c.want) << c.in;
}

TEST(PercentEncodeTest, KeepsOnlyTheGivenSet) {
  const ByteSet alnum = ByteSet::Alphanumeric();
  const ByteSet printable_but_percent = ByteSet().WithRange(0x20, 0x24).WithRange(0x26, 0x7e);
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte.push_back(char(c));
  struct Case {
    const char* name;
    std::string in;
    ByteSet kept;
    std::string want;
  } cases[] = {
      {"empty text", "", alnum, ""},
      {"empty set", "a1", ByteSet(), "%61%31"},
      {"letters and digits", "Az09-_ ", alnum, "Az09%2D%5F%20"},
      {"marks added", "a/b c~", alnum.With("/~"), "a/b%20c~"},
      {"upper-case hex, high bytes", "\xC3\xA9\xFF\x80", alnum, "%C3%A9%FF%80"},
      {"NUL and DEL", std::string("\0\x7f", 2), printable_but_percent, "%00%7F"},
      {"percent itself", "100% sure", printable_but_percent, "100%25 sure"},
      {"kept percent", "%", ByteSet("%"), "%"},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentEncode(c.in, c.kept), c.want) << c.name;

  // Over every byte: a kept byte stands for itself, any other takes three.
  const std::string encoded = PercentEncode(every_byte, alnum);
  EXPECT_EQ(encoded.size(), 62 + 3 * (256 - 62));
  for (int c = 0; c < 256; ++c) {
    const bool want = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    EXPECT_EQ(alnum.Contains(static_cast<unsigned char>(c)), want) << c;
  }
  EXPECT_TRUE(ByteSet().WithRange(0, 255).Contains(255));
  EXPECT_FALSE(ByteSet().WithRange(0, 254).Contains(255));
}

// The one validator, and MakeUtf8Valid agreeing with it: valid text passes
// through unchanged (U+FFFD aside, which it marks on purpose).
TEST(ValidUtf8Test, Table) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9t\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xC3", false},              // cut
      {"a\xE2\x82", false},         // cut
      {"\x80", false},              // a lone continuation byte
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUtf8(c.in), c.want) << c.in;
    if (c.want) {
      EXPECT_EQ(MakeUtf8Valid(c.in), c.in);
    }
  }
}

TEST(HttpDateTest, FormatAndTheThreeForms) {
  EXPECT_EQ(FormatHttpDate(1557380760), "Thu, 09 May 2019 05:46:00 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(1798848000), "Sat, 02 Jan 2027 00:00:00 GMT");
  struct Case {
    std::string in;
    std::optional<std::time_t> want;
  } cases[] = {
      {"Thu, 09 May 2019 05:46:00 GMT", 1557380760},
      {" Thu, 09 May 2019 05:46:00 GMT ", 1557380760},
      {"Thursday, 09-May-19 05:46:00 GMT", 1557380760},
      {"Thu May  9 05:46:00 2019", 1557380760},
      {"Thu May 19 05:46:00 2019", 1557380760 + 10 * 86400},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
      {"Thu, 09 May 2019 05:46:00", std::nullopt},
      {"Thu, 09 May 2019 05:46:00 GMT trailing", std::nullopt},
      {"Thu, 09 Foo 2019 05:46:00 GMT", std::nullopt},
      {"Thu, 9 May 2019 05:46:00 GMT", std::nullopt},
      {"Thu, 09 May 2019 25:46:00 GMT", std::nullopt},
      {"Thu, 00 May 2019 05:46:00 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHttpDate(c.in), c.want) << c.in;
  for (std::time_t t : {std::time_t(0), std::time_t(1557380760), std::time_t(4102444799)})
    EXPECT_EQ(ParseHttpDate(FormatHttpDate(t)), t);
}

TEST(NewUUIDTest, Version4TextForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_NE(std::string("0123456789abcdef").find(id[k]), std::string::npos) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace zem::util
