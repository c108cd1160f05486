// The gRPC-Web wire form over HTTP/1.1, as pure functions over bytes:
// frames (a flag byte, 0x00 data or 0x80 trailers, a 4-byte big-endian length,
// the payload), the trailers payload, the percent-encoding of grpc-message,
// and the base64 text form. The readers are incremental: they accept input cut
// at any byte and give the same frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "grpcweb/status.h"
#include "util/text.h"

namespace zem::grpcweb {

inline constexpr uint8_t kDataFlag = 0x00;
inline constexpr uint8_t kTrailersFlag = 0x80;
// Set on a data frame whose payload is compressed with the grpc-encoding.
inline constexpr uint8_t kCompressedFlag = 0x01;
inline constexpr size_t kFrameHeaderSize = 5;
// The largest request message the service takes (the gRPC default).
inline constexpr uint32_t kMaxRequestMessage = 4u << 20;

// Appends a frame's header to `out`: the flag and the payload's length. The
// one writer of it, for frames built whole (EncodeFrame) or a piece at a time.
void AppendFrameHeader(std::string* out, uint8_t flag, size_t payloadSize);
std::string EncodeFrame(uint8_t flag, std::string_view payload);

// "grpc-status:N\r\n" and, for a non-empty message, "grpc-message:M\r\n"
// with M percent-encoded.
std::string TrailersPayload(int code, std::string_view message);

// Bytes 0x20-0x24 and 0x26-0x7E as they are, every other byte %XX (upper case).
std::string PercentEncode(std::string_view s);
// The reverse; an invalid escape is kept as it stands.
std::string PercentDecode(std::string_view s);

struct Frame {
  uint8_t flag = 0;
  std::string payload;
  bool is_trailers() const { return (flag & kTrailersFlag) != 0; }
};

// Splits a byte stream into frames. A frame whose length exceeds the limit is
// refused as soon as its header is seen, before its payload is buffered.
class FrameReader {
 public:
  enum class State { Ok, TooLarge };
  explicit FrameReader(uint32_t max_payload = kMaxRequestMessage) : max_(max_payload) {}

  // Adds bytes; complete frames become available through Next().
  State Feed(std::string_view bytes);
  std::optional<Frame> Next();
  // True when bytes of an unfinished frame are buffered.
  bool Partial() const { return !buf_.empty(); }
  uint32_t oversized_length() const { return oversized_; }

 private:
  uint32_t max_;
  uint32_t oversized_ = 0;
  std::string buf_;
  std::vector<Frame> ready_;
  size_t next_ = 0;
};

// The text form's base64 reader: padding may end any group (senders encode
// each chunk on its own), line breaks are skipped, and an incomplete group is
// carried between calls.
class Base64Reader : public util::Base64Decoder {
 public:
  Base64Reader() : util::Base64Decoder(Alphabet::Standard, Padding::AnyGroup) {}
};

std::string Base64Encode(std::string_view bytes);

// Parses "key:value\r\n" lines of a trailers payload (lower-cased keys,
// values trimmed).
std::vector<std::pair<std::string, std::string>> ParseTrailers(std::string_view payload);

}  // namespace zem::grpcweb
