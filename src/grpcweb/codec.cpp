#include "grpcweb/codec.h"

#include "app/printf.h"
#include "util/text.h"

namespace zem::grpcweb {

void AppendFrameHeader(std::string* out, uint8_t flag, size_t payloadSize) {
  const auto n = static_cast<uint32_t>(payloadSize);
  out->push_back(static_cast<char>(flag));
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>((n >> shift) & 0xff));
}

std::string EncodeFrame(uint8_t flag, std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeaderSize + payload.size());
  AppendFrameHeader(&out, flag, payload.size());
  out.append(payload);
  return out;
}

// Printable ASCII but "%", which starts an escape.
constexpr util::ByteSet kKeptInMessage = util::ByteSet().WithRange(0x20, 0x24).WithRange(0x26, 0x7e);

std::string PercentEncode(std::string_view s) { return util::PercentEncode(s, kKeptInMessage); }

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = util::HexDigitValue(s[i + 1]), lo = util::HexDigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string TrailersPayload(int code, std::string_view message) {
  std::string out = Format("grpc-status:%d\r\n", code);
  if (!message.empty()) out += "grpc-message:" + PercentEncode(message) + "\r\n";
  return out;
}

FrameReader::State FrameReader::Feed(std::string_view bytes) {
  buf_.append(bytes);
  size_t pos = 0;
  while (buf_.size() - pos >= kFrameHeaderSize) {
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos);
    uint32_t n = (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | uint32_t{p[4]};
    if (n > max_) {
      oversized_ = n;
      buf_.clear();
      return State::TooLarge;
    }
    if (buf_.size() - pos - kFrameHeaderSize < n) break;
    ready_.push_back(Frame{p[0], buf_.substr(pos + kFrameHeaderSize, n)});
    pos += kFrameHeaderSize + n;
  }
  buf_.erase(0, pos);
  return State::Ok;
}

std::optional<Frame> FrameReader::Next() {
  if (next_ >= ready_.size()) {
    ready_.clear();
    next_ = 0;
    return std::nullopt;
  }
  return std::move(ready_[next_++]);
}

std::string Base64Encode(std::string_view in) { return util::Base64Encode(in); }

std::vector<std::pair<std::string, std::string>> ParseTrailers(std::string_view payload) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos < payload.size()) {
    size_t end = payload.find("\r\n", pos);
    if (end == std::string_view::npos) end = payload.size();
    std::string_view line = payload.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(util::AsciiLower(line.substr(0, colon)), std::string(util::TrimBlanks(line.substr(colon + 1))));
  }
  return out;
}

}  // namespace zem::grpcweb
