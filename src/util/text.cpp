#include "util/text.h"

#include <uuid/uuid.h>

#include <array>
#include <cstdint>
#include <cstdio>

namespace zem::util {

bool StringInSlice(std::string_view s, std::span<const std::string> list) {
  for (const std::string& e : list) {
    if (e == s) return true;
  }
  return false;
}

bool StringInSlice(std::string_view s, std::initializer_list<std::string_view> list) {
  for (std::string_view e : list) {
    if (e == s) return true;
  }
  return false;
}

namespace {

// The length of the well-formed UTF-8 sequence at the front of `s`, or 0 when
// its first byte does not start one (a bad lead byte, a bad or missing
// continuation byte, an overlong form, a surrogate, or a value past U+10FFFF).
size_t ValidSequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return len;
}

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view TrimBlanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string PercentEncode(std::string_view s, const ByteSet& kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (kept.Contains(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const size_t len = ValidSequenceLength(s);
    if (len == 0) return false;
    s.remove_prefix(len);
  }
  return true;
}

std::string MakeUtf8Valid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const std::string_view rest = s.substr(i);
    const size_t len = ValidSequenceLength(rest);
    if (len == 0) {
      out.push_back('?');
      ++i;
    } else if (rest.substr(0, len) == kReplacementChar) {
      out.push_back('?');
      i += len;
    } else {
      out.append(rest.substr(0, len));
      i += len;
    }
  }
  return out;
}

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, const char* alphabet) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto b = [&](size_t k) { return uint32_t(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = b(i) << 16;
    if (rest == 2) v |= b(i + 1) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? alphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::array<int8_t, 256> DecodeTable(const char* alphabet) {
  std::array<int8_t, 256> t;
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = int8_t(i);
  return t;
}

Error IllegalAt(size_t offset) { return Error::New("illegal base64 data at input byte " + std::to_string(offset)); }

}  // namespace

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStdAlphabet); }
std::string Base64UrlEncode(std::string_view bytes) { return Encode(bytes, kUrlAlphabet); }

namespace {

const std::array<int8_t, 256>& Table(Base64Decoder::Alphabet a) {
  static const std::array<int8_t, 256> std_table = DecodeTable(kStdAlphabet);
  static const std::array<int8_t, 256> url_table = DecodeTable(kUrlAlphabet);
  return a == Base64Decoder::Alphabet::Url ? url_table : std_table;
}

Result<std::string> DecodeWhole(std::string_view text, Base64Decoder::Alphabet a) {
  Base64Decoder d(a);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  if (!d.Feed(text, &out) || !d.Finish()) return IllegalAt(d.error_offset());
  return out;
}

}  // namespace

Base64Decoder::Base64Decoder(Alphabet a, Padding p) : table_(Table(a).data()), padding_(p) {}

bool Base64Decoder::Fail(size_t at) {
  failed_ = true;
  errorAt_ = at;
  return false;
}

bool Base64Decoder::Feed(std::string_view text, std::string* out) {
  if (failed_) return false;
  for (size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    const size_t at = fed_ + k;
    if (c == '\r' || c == '\n') continue;
    if (ended_) return Fail(at);
    if (pads_ > 0) {
      // Only the group's second "=" may follow its first.
      if (c != '=' || have_ + pads_ != 3) return Fail(at);
      pads_ = 2;
    } else if (c == '=') {
      // Padding may end a group of two or three characters only.
      if (have_ < 2) return Fail(at);
      padAt_ = at;
      pads_ = 1;
    } else {
      const int8_t v = table_[static_cast<unsigned char>(c)];
      if (v < 0) return Fail(at);
      acc_ = acc_ << 6 | uint32_t(v);
      if (++have_ == 4) {
        out->push_back(char(acc_ >> 16 & 0xFF));
        out->push_back(char(acc_ >> 8 & 0xFF));
        out->push_back(char(acc_ & 0xFF));
        acc_ = 0;
        have_ = 0;
      }
      continue;
    }
    if (have_ + pads_ == 4) {
      // A padded group: two characters give one byte, three give two.
      if (have_ == 2) {
        out->push_back(char(acc_ >> 4 & 0xFF));
      } else {
        out->push_back(char(acc_ >> 10 & 0xFF));
        out->push_back(char(acc_ >> 2 & 0xFF));
      }
      acc_ = 0;
      have_ = 0;
      pads_ = 0;
      ended_ = padding_ == Padding::End;
    }
  }
  fed_ += text.size();
  return true;
}

bool Base64Decoder::Finish() {
  if (failed_) return false;
  if (pads_ > 0) return Fail(padAt_ + size_t(pads_));
  if (have_ != 0) return Fail(fed_);
  return true;
}

Result<std::string> Base64Decode(std::string_view text) { return DecodeWhole(text, Base64Decoder::Alphabet::Standard); }

Result<std::string> Base64UrlDecode(std::string_view text) { return DecodeWhole(text, Base64Decoder::Alphabet::Url); }

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads `n` digits at `*p`; -1 when they are not there.
int Digits(std::string_view s, size_t* p, size_t n) {
  if (*p + n > s.size()) return -1;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[*p + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  *p += n;
  return v;
}

bool Word(std::string_view s, size_t* p, std::string_view w) {
  if (s.substr(*p, w.size()) != w) return false;
  *p += w.size();
  return true;
}

int Month(std::string_view s, size_t* p) {
  for (int m = 0; m < 12; ++m) {
    if (Word(s, p, kMonths[m])) return m;
  }
  return -1;
}

// "HH:MM:SS"
bool Clock(std::string_view s, size_t* p, std::tm* tm) {
  tm->tm_hour = Digits(s, p, 2);
  if (tm->tm_hour < 0 || !Word(s, p, ":")) return false;
  tm->tm_min = Digits(s, p, 2);
  if (tm->tm_min < 0 || !Word(s, p, ":")) return false;
  tm->tm_sec = Digits(s, p, 2);
  return tm->tm_sec >= 0 && tm->tm_hour < 24 && tm->tm_min < 60 && tm->tm_sec < 61;
}

bool DayName(std::string_view s, size_t* p, const char* const (&names)[7]) {
  for (const char* d : names) {
    if (Word(s, p, d)) return true;
  }
  return false;
}

// One of the three forms, the whole of `s`.
std::optional<std::tm> ParseDateForm(std::string_view s, int form) {
  std::tm tm{};
  size_t p = 0;
  bool ok = false;
  if (form == 0) {  // "Sun, 06 Nov 1994 08:49:37 GMT"
    ok = DayName(s, &p, kDays) && Word(s, &p, ", ") && (tm.tm_mday = Digits(s, &p, 2)) >= 0 && Word(s, &p, " ") &&
         (tm.tm_mon = Month(s, &p)) >= 0 && Word(s, &p, " ") && (tm.tm_year = Digits(s, &p, 4)) >= 0 &&
         Word(s, &p, " ") && Clock(s, &p, &tm) && Word(s, &p, " GMT");
    tm.tm_year -= 1900;
  } else if (form == 1) {  // "Sunday, 06-Nov-94 08:49:37 GMT"
    ok = DayName(s, &p, kLongDays) && Word(s, &p, ", ") && (tm.tm_mday = Digits(s, &p, 2)) >= 0 && Word(s, &p, "-") &&
         (tm.tm_mon = Month(s, &p)) >= 0 && Word(s, &p, "-") && (tm.tm_year = Digits(s, &p, 2)) >= 0 &&
         Word(s, &p, " ") && Clock(s, &p, &tm) && Word(s, &p, " GMT");
    // Two-digit years as strptime reads them: 69-99 are 19xx, 00-68 are 20xx.
    if (tm.tm_year < 69) tm.tm_year += 100;
  } else {  // "Sun Nov  6 08:49:37 1994"
    ok = DayName(s, &p, kDays) && Word(s, &p, " ") && (tm.tm_mon = Month(s, &p)) >= 0 && Word(s, &p, " ");
    if (ok) {
      if (p < s.size() && s[p] == ' ') ++p;  // a one-digit day is padded with a space
      const size_t at = p;
      tm.tm_mday = Digits(s, &p, 2);
      if (tm.tm_mday < 0) {
        p = at;
        tm.tm_mday = Digits(s, &p, 1);
      }
      ok = tm.tm_mday >= 0 && Word(s, &p, " ") && Clock(s, &p, &tm) && Word(s, &p, " ") &&
           (tm.tm_year = Digits(s, &p, 4)) >= 0;
      tm.tm_year -= 1900;
    }
  }
  if (!ok || p != s.size() || tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
  return tm;
}

}  // namespace

std::string FormatHttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[40];
  std::snprintf(b, sizeof b, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return b;
}

std::optional<std::time_t> ParseHttpDate(std::string_view s) {
  s = TrimBlanks(s);
  for (int form = 0; form < 3; ++form) {
    if (auto tm = ParseDateForm(s, form)) return timegm(&*tm);
  }
  return std::nullopt;
}

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace zem::util
