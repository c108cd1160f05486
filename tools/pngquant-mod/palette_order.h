// The order of a palette's entries. Translucent entries come first, so that
// tRNS stops at the last of them; the indices follow their entries, so the
// decoded pixels never change.
#pragma once

#include <span>
#include <vector>

#include "pngquant-mod/png_io.h"

namespace zem::pngquant {

// Reorders `img`'s palette so that the entry at new index i is the old entry
// order[i], and rewrites the indices to match. `order` is a permutation.
void Permute(Indexed& img, std::span<const uint8_t> order);

// Translucent entries first, each group in its given order.
void OrderPalette(Indexed& img);

// Orders worth trying for deflate, each a permutation for Permute that keeps
// the translucent entries first: as they are; by lightness; by how often
// each entry is used; and a chain that puts next to each entry the one
// that most often meets it as a neighbour (left or above), so that
// neighbouring pixels get close indices.
std::vector<std::vector<uint8_t>> Orders(const Indexed& img);

}  // namespace zem::pngquant
