#include "img/pam.h"

#include <charconv>
#include <string_view>

#include "imgcore/decode_limit.h"

namespace zem::img {

Result<Picture> ParsePam(std::span<const uint8_t> bytes) {
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!all.starts_with("P7\n")) return ErrBadPam;
  size_t at = 3;
  uint64_t width = 0, height = 0, depth = 0, maxval = 0;
  for (;;) {
    const size_t end = all.find('\n', at);
    if (end == std::string_view::npos) return ErrBadPam;
    const std::string_view line = all.substr(at, end - at);
    at = end + 1;
    if (line == "ENDHDR") break;
    if (line.empty() || line.front() == '#' || line.starts_with("TUPLTYPE")) continue;
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return ErrBadPam;
    const std::string_view key = line.substr(0, space), value = line.substr(space + 1);
    uint64_t* field = key == "WIDTH"    ? &width
                      : key == "HEIGHT" ? &height
                      : key == "DEPTH"  ? &depth
                      : key == "MAXVAL" ? &maxval
                                        : nullptr;
    if (field == nullptr) return ErrBadPam;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), *field);
    if (ec != std::errc() || ptr != value.data() + value.size()) return ErrBadPam;
  }
  if (width == 0 || height == 0 || depth < 1 || depth > 4 || maxval != 255) return ErrBadPam;
  if (width > kMaxDecodePixels || height > kMaxDecodePixels || width * height > kMaxDecodePixels) return ErrBadPam;
  const uint64_t samples = width * height * depth;
  if (bytes.size() - at < samples) return ErrBadPam;
  static constexpr ColorModel kModels[] = {ColorModel::Gray, ColorModel::GrayAlpha, ColorModel::RGB, ColorModel::RGBA};
  Picture p;
  p.width = static_cast<int>(width);
  p.height = static_cast<int>(height);
  p.model = kModels[depth - 1];
  p.pixels.assign(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + samples));
  return p;
}

}  // namespace zem::img
