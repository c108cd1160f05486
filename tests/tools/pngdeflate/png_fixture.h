// PNG streams for the optimisers' tests, made and read back by zlib and libpng
// rather than by the code under test: chunks with zlib's CRC, image data
// deflated by zlib, and a raw reader that gives the stored samples exactly
// (no expansion, no gamma), the palette and the transparency.
#pragma once

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace zem::testing {

using PngBytes = std::vector<uint8_t>;

struct ChunkSpec {
  std::string type;
  PngBytes data;
};

inline void PutBe32(PngBytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

inline PngBytes PngStream(const std::vector<ChunkSpec>& chunks) {
  PngBytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (const ChunkSpec& c : chunks) {
    PutBe32(out, uint32_t(c.data.size()));
    PngBytes body(c.type.begin(), c.type.end());
    body.insert(body.end(), c.data.begin(), c.data.end());
    out.insert(out.end(), body.begin(), body.end());
    PutBe32(out, uint32_t(crc32(0, body.data(), uInt(body.size()))));
  }
  return out;
}

inline PngBytes Ihdr(uint32_t w, uint32_t h, int depth, int color, int interlace = 0) {
  PngBytes d;
  PutBe32(d, w);
  PutBe32(d, h);
  d.push_back(uint8_t(depth));
  d.push_back(uint8_t(color));
  d.push_back(0);
  d.push_back(0);
  d.push_back(uint8_t(interlace));
  return d;
}

inline PngBytes Zlib(const PngBytes& raw, int level = 6) {
  uLongf n = compressBound(uLong(raw.size()));
  PngBytes out(n);
  compress2(out.data(), &n, raw.data(), uLong(raw.size()), level);
  out.resize(n);
  return out;
}

// A two-colour 8×2 palette PNG and the bad inputs every PNG tool of ours
// must refuse: the same with a CRC error, and a header claiming 100000×100000
// over the same few bytes. `plte` and `rows` are its palette and filtered
// rows, for more of the kind.
struct PalettePngs {
  PngBytes plte = {0, 0, 0, 255, 255, 255};
  PngBytes rows = PngBytes(2 * 9, 0);
  PngBytes good, badCrc, huge;
};
inline PalettePngs TinyPalettePngs() {
  PalettePngs p;
  p.good = PngStream({{"IHDR", Ihdr(8, 2, 8, 3)}, {"PLTE", p.plte}, {"IDAT", Zlib(p.rows, 0)}, {"IEND", {}}});
  p.badCrc = p.good;
  p.badCrc[p.good.size() - 20] ^= 0x10;
  p.huge = PngStream({{"IHDR", Ihdr(100000, 100000, 8, 3)}, {"PLTE", p.plte}, {"IDAT", Zlib(p.rows, 0)}, {"IEND", {}}});
  return p;
}

// The chunk types of a stream in order (a cut-off chunk ends the list).
inline std::vector<std::string> ChunkTypes(const PngBytes& png) {
  std::vector<std::string> types;
  for (size_t pos = 8; pos + 12 <= png.size();) {
    const uint32_t n =
        uint32_t(png[pos]) << 24 | uint32_t(png[pos + 1]) << 16 | uint32_t(png[pos + 2]) << 8 | png[pos + 3];
    if (pos + 12 + uint64_t{n} > png.size()) break;
    types.emplace_back(png.begin() + std::ptrdiff_t(pos + 4), png.begin() + std::ptrdiff_t(pos + 8));
    pos += 12 + n;
  }
  return types;
}

// A chunk's data by type and occurrence; empty when absent.
inline PngBytes ChunkData(const PngBytes& png, const std::string& type, int occurrence = 0) {
  for (size_t pos = 8; pos + 12 <= png.size();) {
    const uint32_t n =
        uint32_t(png[pos]) << 24 | uint32_t(png[pos + 1]) << 16 | uint32_t(png[pos + 2]) << 8 | png[pos + 3];
    if (pos + 12 + uint64_t{n} > png.size()) break;
    if (std::string(png.begin() + std::ptrdiff_t(pos + 4), png.begin() + std::ptrdiff_t(pos + 8)) == type &&
        occurrence-- == 0) {
      return PngBytes(png.begin() + std::ptrdiff_t(pos + 8), png.begin() + std::ptrdiff_t(pos + 8 + n));
    }
    pos += 12 + n;
  }
  return {};
}

// What libpng reads from a stream, untransformed: the header, the stored
// rows (deinterlaced), the palette and tRNS. `error` is libpng's message
// when it refuses the stream.
struct RawImage {
  uint32_t width = 0, height = 0;
  int depth = 0, color = 0, interlace = 0;
  std::vector<PngBytes> rows;
  PngBytes palette, trns;
  std::string error;

  bool operator==(const RawImage& o) const {
    return width == o.width && height == o.height && depth == o.depth && color == o.color && rows == o.rows &&
           palette == o.palette && trns == o.trns && error == o.error;
  }
};

namespace png_fixture_detail {

struct Ctx {
  std::jmp_buf jump;
  char message[256];
  const PngBytes* in;
  size_t pos;
};

[[noreturn]] inline void OnError(png_structp png, png_const_charp msg) {
  auto* ctx = static_cast<Ctx*>(png_get_error_ptr(png));
  std::snprintf(ctx->message, sizeof ctx->message, "%s", msg ? msg : "error");
  std::longjmp(ctx->jump, 1);
}
inline void OnWarning(png_structp, png_const_charp) {}
inline void OnRead(png_structp png, png_bytep out, size_t n) {
  auto* ctx = static_cast<Ctx*>(png_get_error_ptr(png));
  if (ctx->pos + n > ctx->in->size()) png_error(png, "unexpected end of file");
  std::memcpy(out, ctx->in->data() + ctx->pos, n);
  ctx->pos += n;
}
// The setjmp islands: no object with a destructor lives in them.
inline bool ReadInfo(png_structp png, png_infop info, Ctx* ctx) {
  if (setjmp(ctx->jump)) return false;
  png_read_info(png, info);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}
inline bool ReadRows(png_structp png, png_infop info, png_bytepp rows, Ctx* ctx) {
  if (setjmp(ctx->jump)) return false;
  png_read_image(png, rows);
  png_read_end(png, info);
  return true;
}

}  // namespace png_fixture_detail

inline RawImage ReadRaw(const PngBytes& png) {
  using namespace png_fixture_detail;
  RawImage img;
  Ctx ctx{};
  ctx.in = &png;
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, OnError, OnWarning);
  png_infop info = png_create_info_struct(p);
  png_set_read_fn(p, &ctx, OnRead);
  if (!ReadInfo(p, info, &ctx)) {
    img.error = ctx.message;
  } else {
    img.width = png_get_image_width(p, info);
    img.height = png_get_image_height(p, info);
    img.depth = png_get_bit_depth(p, info);
    img.color = png_get_color_type(p, info);
    img.interlace = png_get_interlace_type(p, info);
    img.rows.assign(img.height, PngBytes(png_get_rowbytes(p, info)));
    std::vector<png_bytep> ptrs;
    for (PngBytes& r : img.rows) ptrs.push_back(r.data());
    png_colorp pal = nullptr;
    int npal = 0;
    if (png_get_PLTE(p, info, &pal, &npal) != 0) {
      for (int i = 0; i < npal; ++i) img.palette.insert(img.palette.end(), {pal[i].red, pal[i].green, pal[i].blue});
    }
    png_bytep alpha = nullptr;
    int nalpha = 0;
    png_color_16p grey = nullptr;
    if (png_get_tRNS(p, info, &alpha, &nalpha, &grey) != 0 && alpha != nullptr) img.trns.assign(alpha, alpha + nalpha);
    if (!ReadRows(p, info, ptrs.data(), &ctx)) img.error = ctx.message;
  }
  png_destroy_read_struct(&p, &info, nullptr);
  return img;
}

}  // namespace zem::testing
