// Palette orders: every order tried is a permutation that keeps the
// translucent entries first, and reordering never changes a pixel's colour.

#include "pngquant-mod/palette_order.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zem::pngquant {
namespace {

// Stripes of six colours, two of them translucent and listed last.
Indexed Stripes() {
  Indexed img;
  img.width = 60;
  img.height = 20;
  img.palette = {{200, 0, 0, 255},     {0, 200, 0, 255}, {10, 10, 10, 255},
                 {250, 250, 250, 255}, {0, 0, 200, 128}, {0, 0, 0, 0}};
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) img.indices.push_back(uint8_t((x / 7 + y / 5) % 6));
  }
  return img;
}

std::vector<Rgba> Colours(const Indexed& img) {
  std::vector<Rgba> out;
  for (uint8_t i : img.indices) out.push_back(img.palette[i]);
  return out;
}

TEST(PaletteOrderTest, OrdersArePermutationsWithTranslucentFirstAndKeepThePixels) {
  const Indexed src = Stripes();
  const std::vector<std::vector<uint8_t>> orders = Orders(src);
  ASSERT_EQ(orders.size(), 4u);
  for (size_t o = 0; o < orders.size(); ++o) {
    SCOPED_TRACE(o);
    std::vector<uint8_t> sorted = orders[o];
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5}));
    Indexed img = src;
    Permute(img, orders[o]);
    EXPECT_EQ(img.palette[0].a != 255 && img.palette[1].a != 255, true);
    EXPECT_TRUE(Colours(img) == Colours(src));
  }
  // By lightness: the dark opaque entry before the white one.
  Indexed byLight = src;
  Permute(byLight, orders[1]);
  EXPECT_EQ(byLight.palette[2], (Rgba{10, 10, 10, 255}));
  EXPECT_EQ(byLight.palette[5], (Rgba{250, 250, 250, 255}));
}

}  // namespace
}  // namespace zem::pngquant
