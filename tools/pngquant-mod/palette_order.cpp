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

std::vector<std::vector<uint8_t>> Orders(const Indexed& img) {
  const size_t n = img.palette.size();
  std::vector<uint8_t> identity(n);
  std::iota(identity.begin(), identity.end(), 0);
  auto translucent = [&](uint8_t i) { return img.palette[i].a != 255; };
  // Sorts by `key` (then by index) within the translucent and the opaque group.
  auto grouped = [&](auto key) {
    std::vector<uint8_t> o = identity;
    std::stable_sort(o.begin(), o.end(), [&](uint8_t a, uint8_t b) {
      if (translucent(a) != translucent(b)) return translucent(a);
      return key(a) < key(b);
    });
    return o;
  };
  std::vector<uint64_t> uses(n, 0);
  for (uint8_t p : img.indices) ++uses[p];
  std::vector<std::vector<uint32_t>> meets(n, std::vector<uint32_t>(n, 0));
  for (uint32_t y = 0; y < img.height; ++y) {
    const uint8_t* row = img.indices.data() + size_t{y} * img.width;
    const uint8_t* above = y > 0 ? row - img.width : nullptr;
    for (uint32_t x = 0; x < img.width; ++x) {
      if (x > 0 && row[x - 1] != row[x]) ++meets[row[x - 1]][row[x]], ++meets[row[x]][row[x - 1]];
      if (above != nullptr && above[x] != row[x]) ++meets[above[x]][row[x]], ++meets[row[x]][above[x]];
    }
  }
  auto lightness = [&](uint8_t i) {
    const Rgba& c = img.palette[i];
    return 299 * c.r + 587 * c.g + 114 * c.b;
  };
  // The chain: each group starts at its most used entry and goes on to the
  // unplaced entry that meets the last one most often.
  std::vector<uint8_t> chain;
  std::vector<bool> placed(n, false);
  for (bool group : {true, false}) {
    for (;;) {
      int last = chain.empty() || translucent(chain.back()) != group ? -1 : chain.back();
      int best = -1;
      for (size_t i = 0; i < n; ++i) {
        if (placed[i] || translucent(uint8_t(i)) != group) continue;
        const uint64_t score = last < 0 ? uses[i] : meets[size_t(last)][i];
        const uint64_t bestScore = best < 0 ? 0 : (last < 0 ? uses[size_t(best)] : meets[size_t(last)][size_t(best)]);
        if (best < 0 || score > bestScore) best = int(i);
      }
      if (best < 0) break;
      placed[size_t(best)] = true;
      chain.push_back(uint8_t(best));
    }
  }
  return {grouped([](uint8_t) { return 0; }), grouped(lightness), grouped([&](uint8_t i) { return ~uses[i]; }), chain};
}

}  // namespace zem::pngquant
