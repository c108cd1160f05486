#include "pngquant-mod/png_io.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <new>

#include "pngdeflate/zlib_codec.h"

namespace zem::pngquant {

namespace {

// What libpng's callbacks share with the decoder: the stream, and the first
// error message (warnings are dropped: success prints nothing).
struct Reader {
  std::span<const uint8_t> data;
  size_t pos = 0;
  char message[200] = {};
  std::vector<png_bytep> rows;
};

void ReadFn(png_structp png, png_bytep out, size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (n > r->data.size() - r->pos) png_error(png, "unexpected end of the stream");
  std::memcpy(out, r->data.data() + r->pos, n);
  r->pos += n;
}

void ErrorFn(png_structp png, png_const_charp msg) {
  auto* r = static_cast<Reader*>(png_get_error_ptr(png));
  std::snprintf(r->message, sizeof r->message, "%s", msg);
  png_longjmp(png, 1);
}

void WarningFn(png_structp, png_const_charp) {}

// libpng reports errors by longjmp: nothing here may own memory that a jump
// would leak, so the rows and the message live in `r` and the pixels in `out`.
bool ReadPixels(Reader* r, Image* out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, r, ErrorFn, WarningFn);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, r, ReadFn);
  // Text and profile chunks are bounded; the pixels were bounded by the header check.
  png_set_chunk_malloc_max(png, size_t{64} << 20);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != size_t{out->width} * 4) png_error(png, "unexpected row layout");
  out->pixels.resize(size_t{out->width} * out->height);
  r->rows.resize(out->height);
  for (uint32_t y = 0; y < out->height; ++y) {
    r->rows[y] = reinterpret_cast<png_bytep>(out->pixels.data() + size_t{y} * out->width);
  }
  png_read_image(png, r->rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

uint32_t Be32(std::span<const uint8_t> b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

}  // namespace

Result<Image> Decode(std::span<const uint8_t> png) {
  Result<std::vector<pngdeflate::Chunk>> chunks = pngdeflate::ParseChunks(png);
  if (chunks.err) return chunks.err;
  if (chunks.value.empty() || !chunks.value[0].Is("IHDR")) return pngdeflate::ErrBadHeader;
  Result<pngdeflate::Header> header = pngdeflate::ParseHeader(chunks.value[0].data);
  if (header.err) return header.err;

  Image img;
  img.width = header.value.width;
  img.height = header.value.height;
  bool srgb = false;
  double gama = 0;
  for (const pngdeflate::Chunk& c : chunks.value) {
    if (c.Is("cHRM") || c.Is("gAMA") || c.Is("iCCP") || c.Is("sRGB")) {
      img.colorChunks.insert(img.colorChunks.end(), c.whole.begin(), c.whole.end());
    }
    if (c.Is("sRGB")) srgb = true;
    if (c.Is("gAMA") && c.data.size() == 4 && Be32(c.data) != 0) gama = Be32(c.data) / 100000.0;
  }
  // sRGB overrides gAMA, as the format says; a gamma no display uses is ignored.
  if (!srgb && gama >= 0.1 && gama <= 1.0) img.gamma = gama;

  Reader r;
  r.data = png;
  try {
    if (!ReadPixels(&r, &img)) {
      if (r.message[0] == '\0') return pngdeflate::ErrNoMemory;
      return Error::New(ErrDecode.text() + ": " + r.message);
    }
  } catch (const std::bad_alloc&) {
    return pngdeflate::ErrNoMemory;
  }
  for (const Rgba& p : img.pixels) {
    if (p.a != 255) {
      img.translucent = true;
      break;
    }
  }
  return img;
}

int BitDepth(size_t entries) {
  if (entries <= 2) return 1;
  if (entries <= 4) return 2;
  if (entries <= 16) return 4;
  return 8;
}

std::vector<uint8_t> FilteredRows(const Indexed& img) {
  const int bits = BitDepth(img.palette.size());
  const size_t rowBytes = (size_t{img.width} * bits + 7) / 8;
  std::vector<uint8_t> out((rowBytes + 1) * img.height, 0);
  for (uint32_t y = 0; y < img.height; ++y) {
    uint8_t* row = out.data() + y * (rowBytes + 1) + 1;
    const uint8_t* in = img.indices.data() + size_t{y} * img.width;
    if (bits == 8) {
      std::memcpy(row, in, img.width);
      continue;
    }
    for (uint32_t x = 0; x < img.width; ++x) {
      const size_t bit = size_t{x} * bits;
      row[bit / 8] |= static_cast<uint8_t>(in[x] << (8 - bits - bit % 8));
    }
  }
  return out;
}

Result<std::vector<uint8_t>> Encode(const Indexed& img, std::span<const uint8_t> colorChunks, int level) {
  std::vector<uint8_t> out(std::begin(pngdeflate::kSignature), std::end(pngdeflate::kSignature));
  std::vector<uint8_t> ihdr;
  PutBe32(ihdr, img.width);
  PutBe32(ihdr, img.height);
  ihdr.push_back(static_cast<uint8_t>(BitDepth(img.palette.size())));
  ihdr.insert(ihdr.end(), {3, 0, 0, 0});
  pngdeflate::AppendChunk(out, "IHDR", ihdr);
  out.insert(out.end(), colorChunks.begin(), colorChunks.end());

  std::vector<uint8_t> plte, trns;
  size_t lastTranslucent = 0;
  for (size_t i = 0; i < img.palette.size(); ++i) {
    const Rgba& c = img.palette[i];
    plte.insert(plte.end(), {c.r, c.g, c.b});
    trns.push_back(c.a);
    if (c.a != 255) lastTranslucent = i + 1;
  }
  trns.resize(lastTranslucent);
  pngdeflate::AppendChunk(out, "PLTE", plte);
  if (!trns.empty()) pngdeflate::AppendChunk(out, "tRNS", trns);

  pngdeflate::Deflater deflater(level);
  Result<std::vector<uint8_t>> idat = deflater.Zlib(FilteredRows(img));
  if (idat.err) return idat.err;
  pngdeflate::AppendChunk(out, "IDAT", idat.value);
  pngdeflate::AppendChunk(out, "IEND", {});
  return out;
}

}  // namespace zem::pngquant
