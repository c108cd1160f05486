#include "pngquant-mod/palette_order.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

namespace zem::pngquant {

void Permute(Indexed& img, std::span<const uint8_t> order) {
  std::array<uint8_t, 256> newIndex{};
  std::vector<Rgba> palette(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    palette[i] = img.palette[order[i]];
    newIndex[order[i]] = static_cast<uint8_t>(i);
  }
  img.palette = std::move(palette);
  for (uint8_t& p : img.indices) p = newIndex[p];
}

void OrderPalette(Indexed& img) {
  std::vector<uint8_t> order(img.palette.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_partition(order.begin(), order.end(), [&](uint8_t i) { return img.palette[i].a != 255; });
  Permute(img, order);
}

}  // namespace zem::pngquant
