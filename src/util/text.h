// Text helpers: list membership, ASCII case and blanks, percent-encoding,
// UTF-8 checks and repair, Base64, HTTP dates and random UUIDs.
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/error.h"

namespace zem::util {

// True when some element equals `s` byte for byte (case matters).
bool StringInSlice(std::string_view s, std::span<const std::string> list);
bool StringInSlice(std::string_view s, std::initializer_list<std::string_view> list);

// `s` with the ASCII letters lower-cased; other bytes as they are.
std::string AsciiLower(std::string_view s);
// `s` without the blanks (space, tab, CR, LF) at either end.
std::string_view TrimBlanks(std::string_view s);

// The value of a hexadecimal digit (either case), -1 for any other byte.
int HexDigitValue(char c);

// A set of byte values, built at compile time:
//   constexpr ByteSet kKept = ByteSet::Alphanumeric().With("-._~");
class ByteSet {
 public:
  constexpr ByteSet() = default;
  // The bytes of `chars`.
  constexpr explicit ByteSet(std::string_view chars) { Add(chars); }
  // The ASCII letters and digits.
  static constexpr ByteSet Alphanumeric() {
    return ByteSet().WithRange('0', '9').WithRange('A', 'Z').WithRange('a', 'z');
  }

  constexpr ByteSet With(std::string_view chars) const {
    ByteSet s = *this;
    s.Add(chars);
    return s;
  }
  // Adds every byte from `first` to `last`, both included.
  constexpr ByteSet WithRange(unsigned char first, unsigned char last) const {
    ByteSet s = *this;
    for (unsigned c = first; c <= last; ++c) s.Add(static_cast<unsigned char>(c));
    return s;
  }
  constexpr bool Contains(unsigned char c) const { return ((bits_[c >> 6] >> (c & 63)) & 1) != 0; }

 private:
  constexpr void Add(unsigned char c) { bits_[c >> 6] |= uint64_t{1} << (c & 63); }
  constexpr void Add(std::string_view chars) {
    for (char c : chars) Add(static_cast<unsigned char>(c));
  }
  uint64_t bits_[4] = {};
};

// `s` with every byte outside `kept` written as "%XX" (upper-case hex
// digits) and the bytes in it as they are. Each caller passes the set its
// context allows, so one encoder serves URL paths and header values alike.
std::string PercentEncode(std::string_view s, const ByteSet& kept);

// True when `s` is well-formed UTF-8: no overlong form, no surrogate, nothing
// past U+10FFFF, no cut sequence.
bool ValidUtf8(std::string_view s);

// `s` as valid UTF-8: every byte that does not start a valid sequence, and
// every correctly encoded U+FFFD, becomes one "?"; everything else passes
// through unchanged. Runs in one pass without recursion.
std::string MakeUtf8Valid(std::string_view s);

// Base64 with "=" padding, in the standard alphabet (+ /) and in the URL- and
// filename-safe alphabet (- _).
std::string Base64Encode(std::string_view bytes);
std::string Base64UrlEncode(std::string_view bytes);
// Decoding is strict about the alphabet and the padding; line breaks (\r \n)
// are skipped. An error names the offset of the first bad input byte.
Result<std::string> Base64Decode(std::string_view text);
Result<std::string> Base64UrlDecode(std::string_view text);

// The one base64 decoder, fed text in pieces cut anywhere: an incomplete
// group is carried to the next piece. Line breaks are skipped.
class Base64Decoder {
 public:
  enum class Alphabet { Standard, Url };
  // End: padding ends the text, as in Base64Decode. AnyGroup: padding may end
  // any group, for a stream whose sender encodes each piece on its own.
  enum class Padding { End, AnyGroup };
  explicit Base64Decoder(Alphabet a = Alphabet::Standard, Padding p = Padding::End);

  // Appends the bytes of every group the text completes; false at a byte
  // outside the alphabet or misplaced padding (and for any piece after that).
  bool Feed(std::string_view text, std::string* out);
  // False when the text ended inside a group.
  bool Finish();
  // True when characters of an unfinished group are held back.
  bool Partial() const { return have_ != 0 || pads_ != 0; }
  // Where the first fault is, counting every byte fed.
  size_t error_offset() const { return errorAt_; }

 private:
  bool Fail(size_t at);
  const int8_t* table_;
  Padding padding_;
  uint32_t acc_ = 0;
  int have_ = 0;        // data characters in the current group
  int pads_ = 0;        // "=" in the current group
  size_t padAt_ = 0;    // offset of the group's first "="
  bool ended_ = false;  // a padded group has ended the text (Padding::End)
  bool failed_ = false;
  size_t fed_ = 0;
  size_t errorAt_ = 0;
};

// The HTTP date of `t`, "Tue, 15 Dec 2026 02:46:28 GMT", in English whatever
// the locale.
std::string FormatHttpDate(std::time_t t);
// Accepts the three HTTP date forms (RFC 1123, RFC 850, asctime), blanks
// around them allowed; nullopt when none fits.
std::optional<std::time_t> ParseHttpDate(std::string_view s);

// A random (version 4) UUID in its 36-character lower-case form.
std::string NewUUID();

}  // namespace zem::util
