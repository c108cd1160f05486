#include "img/decode.h"

#include <fcntl.h>
#include <unistd.h>

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "app/log.h"
#include "app/printf.h"
#include "imgcore/jpeg_errors.h"
#include "util/files.h"

namespace zem::img {

namespace {

// ---------------------------------------------------------------------------
// Inputs: a file or bytes in memory, read forward, with a small look-ahead so
// the signature can be sniffed and still handed to the decoder.

class Source {
 public:
  virtual ~Source() = default;
  // Up to n bytes; fewer only at the end of the input (or on a read error).
  size_t read(uint8_t* buf, size_t n) {
    size_t got = 0;
    if (peekPos_ < peek_.size()) {
      got = std::min(n, peek_.size() - peekPos_);
      std::memcpy(buf, peek_.data() + peekPos_, got);
      peekPos_ += got;
    }
    if (got < n) got += readRaw(buf + got, n - got);
    return got;
  }
  // The first n bytes of the input (fewer if it is shorter), without using them up.
  std::span<const uint8_t> peek(size_t n) {
    if (peek_.size() < n && peekPos_ == 0) {
      const size_t old = peek_.size();
      peek_.resize(n);
      peek_.resize(old + readRaw(peek_.data() + old, n - old));
    }
    return std::span<const uint8_t>(peek_).first(std::min(n, peek_.size()));
  }

 protected:
  virtual size_t readRaw(uint8_t* buf, size_t n) = 0;

 private:
  std::vector<uint8_t> peek_;
  size_t peekPos_ = 0;
};

// A descriptor read forward from offset 0 with pread(2), so that one the
// caller shares is left where it was. Buffered: libpng asks for a few bytes
// at a time.
class FdSource : public Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}

 protected:
  size_t readRaw(uint8_t* buf, size_t n) override {
    size_t got = 0;
    while (got < n) {
      if (pos_ == buffer_.size()) {
        // A large read goes straight to the caller's memory.
        if (n - got >= kBufferSize) {
          const size_t k = readAt(buf + got, n - got);
          got += k;
          if (k == 0) break;
          continue;
        }
        buffer_.resize(kBufferSize);
        buffer_.resize(readAt(buffer_.data(), kBufferSize));
        pos_ = 0;
        if (buffer_.empty()) break;
      }
      const size_t k = std::min(n - got, buffer_.size() - pos_);
      std::memcpy(buf + got, buffer_.data() + pos_, k);
      pos_ += k;
      got += k;
    }
    return got;
  }

 private:
  static constexpr size_t kBufferSize = size_t{1} << 16;

  // Up to n bytes at the next offset; 0 at the end or on a read error.
  size_t readAt(uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      const ssize_t k = ::pread(fd_, buf + got, n - got, offset_);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      got += static_cast<size_t>(k);
      offset_ += k;
    }
    return got;
  }

  int fd_;
  off_t offset_ = 0;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;
};

// A picture opened by the one rule (util::OpenRegular), read to its end.
class FileSource : public FdSource {
 public:
  explicit FileSource(util::UniqueFd fd) : FdSource(fd.get()), fd_(std::move(fd)) {}

 private:
  util::UniqueFd fd_;
};

class MemSource : public Source {
 public:
  explicit MemSource(std::span<const uint8_t> b) : b_(b) {}

 protected:
  size_t readRaw(uint8_t* buf, size_t n) override {
    const size_t k = std::min(n, b_.size() - pos_);
    if (k > 0) std::memcpy(buf, b_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

Result<std::unique_ptr<Source>> openSource(const std::string& path) {
  Result<util::UniqueFd> fd = util::OpenRegular(path);
  if (!fd.ok()) return fd.err;
  return std::unique_ptr<Source>(new FileSource(std::move(fd.value)));
}

enum class Codec { None, Png, Jpeg, Gif, Webp };

// The decoders' own signatures, longer than the four bytes DetectBytesFormat
// looks at.
Codec sniff(Source& src) {
  const auto s = src.peek(8);
  static constexpr std::array<uint8_t, 8> kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (s.size() >= 8 && std::equal(kPng.begin(), kPng.end(), s.begin())) return Codec::Png;
  if (s.size() >= 2 && s[0] == 0xFF && s[1] == 0xD8) return Codec::Jpeg;
  if (s.size() >= 6 && s[0] == 'G' && s[1] == 'I' && s[2] == 'F' && s[3] == '8' && s[5] == 'a') return Codec::Gif;
  if (s.size() >= 8 && std::memcmp(s.data(), "RIFF", 4) == 0) {
    const auto riff = src.peek(12);  // s is not used past this: the look-ahead may move
    if (riff.size() == 12 && std::memcmp(riff.data() + 8, "WEBP", 4) == 0) return Codec::Webp;
  }
  return Codec::None;
}

bool tooManyPixels(uint64_t w, uint64_t h) { return w * h > kMaxDecodePixels; }

// ---------------------------------------------------------------------------
// JPEG (libjpeg-turbo), through the shared error layer with damage stopping
// the decode: the decoders' callers ask whether a picture is whole. The
// islands below hold no C++ object and so skip no destructor.

constexpr size_t kJpegBuffer = 1 << 16;

struct JpegSrc {
  jpeg_source_mgr pub;
  Source* src;
  bool started;
  JOCTET buffer[kJpegBuffer];
};

void jpegInitSource(j_decompress_ptr) {}
void jpegTermSource(j_decompress_ptr) {}

boolean jpegFill(j_decompress_ptr cinfo) {
  auto* s = reinterpret_cast<JpegSrc*>(cinfo->src);
  size_t n = s->src->read(s->buffer, kJpegBuffer);
  if (n == 0) {
    if (!s->started) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    WARNMS(cinfo, JWRN_JPEG_EOF);
    // Not reached while damage stops the decode; kept for libjpeg's contract.
    s->buffer[0] = 0xFF;
    s->buffer[1] = JPEG_EOI;
    n = 2;
  }
  s->pub.next_input_byte = s->buffer;
  s->pub.bytes_in_buffer = n;
  s->started = true;
  return TRUE;
}

void jpegSkip(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  auto* s = reinterpret_cast<JpegSrc*>(cinfo->src);
  while (count > static_cast<long>(s->pub.bytes_in_buffer)) {
    count -= static_cast<long>(s->pub.bytes_in_buffer);
    jpegFill(cinfo);
  }
  s->pub.next_input_byte += count;
  s->pub.bytes_in_buffer -= static_cast<size_t>(count);
}

// The libjpeg objects of one decode, set up and torn down outside the islands.
struct JpegDecoder {
  jpeg_decompress_struct cinfo;
  JpegErrors err;
  std::jmp_buf jump;
  JpegSrc src;
  jpeg_progress_mgr scanLimit;
};

// Island: returns false with err.message filled on failure.
bool jpegCreate(JpegDecoder* d) {
  if (setjmp(d->jump)) return false;
  jpeg_create_decompress(&d->cinfo);
  return true;
}

bool jpegReadHeader(JpegDecoder* d) {
  if (setjmp(d->jump)) return false;
  jpeg_read_header(&d->cinfo, TRUE);
  return true;
}

// Island: chooses the output colour space and computes the output size.
bool jpegPrepare(JpegDecoder* d) {
  if (setjmp(d->jump)) return false;
  j_decompress_ptr c = &d->cinfo;
  switch (c->jpeg_color_space) {
    case JCS_GRAYSCALE:
      c->out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      c->out_color_space = JCS_CMYK;
      break;
    default:
      c->out_color_space = JCS_RGB;
      break;
  }
  jpeg_calc_output_dimensions(c);
  return true;
}

// Island: decodes every row into pixels (stride bytes per row).
bool jpegDecode(JpegDecoder* d, uint8_t* pixels, size_t stride) {
  if (setjmp(d->jump)) return false;
  j_decompress_ptr c = &d->cinfo;
  jpeg_start_decompress(c);
  while (c->output_scanline < c->output_height) {
    JSAMPROW row = pixels + static_cast<size_t>(c->output_scanline) * stride;
    jpeg_read_scanlines(c, &row, 1);
  }
  return true;
}

void jpegSetup(JpegDecoder* d) {
  std::memset(d, 0, sizeof *d);
  d->cinfo.err = InitJpegErrors(d->err, &d->jump, OnDamage::Stops);
}

void jpegAttach(JpegDecoder* d, Source* src) {
  d->src.pub.init_source = jpegInitSource;
  d->src.pub.fill_input_buffer = jpegFill;
  d->src.pub.skip_input_data = jpegSkip;
  d->src.pub.resync_to_restart = jpeg_resync_to_restart;
  d->src.pub.term_source = jpegTermSource;
  d->src.src = src;
  d->cinfo.src = &d->src.pub;
  InitJpegScanLimit(d->scanLimit);
  d->cinfo.progress = &d->scanLimit;
}

Error jpegError(const JpegDecoder& d) { return Error::New(Format("jpeg: %s", d.err.message)); }

// Owns the libjpeg state; the decoder struct is large (the input buffer), so it
// lives on the heap.
class Jpeg {
 public:
  Jpeg() : d_(std::make_unique<JpegDecoder>()) {}
  ~Jpeg() {
    if (created_) jpeg_destroy_decompress(&d_->cinfo);
  }
  Jpeg(const Jpeg&) = delete;
  Jpeg& operator=(const Jpeg&) = delete;

  Error open(Source& src) {
    jpegSetup(d_.get());
    if (!jpegCreate(d_.get())) return jpegError(*d_);
    created_ = true;
    jpegAttach(d_.get(), &src);
    if (!jpegReadHeader(d_.get())) return jpegError(*d_);
    return {};
  }
  JpegDecoder& d() { return *d_; }

 private:
  std::unique_ptr<JpegDecoder> d_;
  bool created_ = false;
};

Result<DecodeConfig> jpegConfig(Source& src) {
  Jpeg j;
  if (Error e = j.open(src)) return e;
  const auto& c = j.d().cinfo;
  return DecodeConfig{static_cast<int>(c.image_width), static_cast<int>(c.image_height), "jpeg"};
}

Result<Picture> jpegPicture(Source& src) {
  Jpeg j;
  if (Error e = j.open(src)) return e;
  JpegDecoder& d = j.d();
  if (!jpegPrepare(&d)) return jpegError(d);
  const auto& c = d.cinfo;
  // Before jpeg_start_decompress, which allocates whole-image coefficient
  // buffers for progressive files.
  if (tooManyPixels(c.output_width, c.output_height)) return ErrImageTooLarge;
  Picture p;
  p.width = static_cast<int>(c.output_width);
  p.height = static_cast<int>(c.output_height);
  p.model = c.out_color_space == JCS_GRAYSCALE ? ColorModel::Gray
            : c.out_color_space == JCS_CMYK    ? ColorModel::CMYK
                                               : ColorModel::RGB;
  if (c.output_components != p.channels()) return Error::New("jpeg: unsupported component count");
  p.pixels.resize(p.stride() * static_cast<size_t>(p.height));
  if (!jpegDecode(&d, p.pixels.data(), p.stride())) return jpegError(d);
  // Adobe applications store CMYK inverted (255 = no ink).
  if (p.model == ColorModel::CMYK && c.saw_Adobe_marker) {
    for (auto& v : p.pixels) v = static_cast<uint8_t>(255 - v);
  }
  return p;
}

// ---------------------------------------------------------------------------
// PNG (libpng). Same island pattern: the error callback longjmps to the
// island that made the failing call.

struct PngCtx {
  std::jmp_buf jump;
  char message[256];
  Source* src;
};

[[noreturn]] void pngError(png_structp png, png_const_charp msg) {
  auto* ctx = static_cast<PngCtx*>(png_get_error_ptr(png));
  std::snprintf(ctx->message, sizeof ctx->message, "%s", msg ? msg : "error");
  std::longjmp(ctx->jump, 1);
}

void pngWarning(png_structp, png_const_charp) {}

void pngRead(png_structp png, png_bytep buf, size_t n) {
  auto* ctx = static_cast<PngCtx*>(png_get_error_ptr(png));
  if (ctx->src->read(buf, n) < n) png_error(png, "unexpected end of file");
}

bool pngReadInfo(png_structp png, png_infop info, PngCtx* ctx) {
  if (setjmp(ctx->jump)) return false;
  // Only IHDR, PLTE, tRNS and IDAT matter for pixels. Every other chunk is
  // skipped unread: libpng would otherwise allocate a text chunk's claimed
  // length (hundreds of megabytes from a few bytes of header) before reading it.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(png, info);
  return true;
}

// Island: sets the transforms that give 8-bit Gray, GrayAlpha, RGB or RGBA.
bool pngTransforms(png_structp png, png_infop info, PngCtx* ctx) {
  if (setjmp(ctx->jump)) return false;
  const int type = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (depth == 16) png_set_scale_16(png);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}

bool pngReadImage(png_structp png, png_bytepp rows, PngCtx* ctx) {
  if (setjmp(ctx->jump)) return false;
  png_read_image(png, rows);
  return true;
}

class Png {
 public:
  explicit Png(Source& src) {
    ctx_.src = &src;
    ctx_.message[0] = 0;
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx_, pngError, pngWarning);
    if (png_) info_ = png_create_info_struct(png_);
    if (png_) png_set_read_fn(png_, &ctx_, pngRead);
  }
  ~Png() { png_destroy_read_struct(png_ ? &png_ : nullptr, info_ ? &info_ : nullptr, nullptr); }
  Png(const Png&) = delete;
  Png& operator=(const Png&) = delete;

  Error readInfo() {
    if (!png_ || !info_) return Error::New("png: out of memory");
    if (!pngReadInfo(png_, info_, &ctx_)) return error();
    return {};
  }
  Error error() const { return Error::New(Format("png: %s", ctx_.message)); }
  png_structp png() { return png_; }
  png_infop info() { return info_; }
  PngCtx* ctx() { return &ctx_; }

 private:
  PngCtx ctx_{};
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

Result<DecodeConfig> pngConfig(Source& src) {
  Png p(src);
  if (Error e = p.readInfo()) return e;
  return DecodeConfig{static_cast<int>(png_get_image_width(p.png(), p.info())),
                      static_cast<int>(png_get_image_height(p.png(), p.info())), "png"};
}

Result<Picture> pngPicture(Source& src) {
  Png p(src);
  if (Error e = p.readInfo()) return e;
  const uint32_t w = png_get_image_width(p.png(), p.info());
  const uint32_t h = png_get_image_height(p.png(), p.info());
  if (tooManyPixels(w, h)) return ErrImageTooLarge;
  if (!pngTransforms(p.png(), p.info(), p.ctx())) return p.error();
  Picture pic;
  pic.width = static_cast<int>(w);
  pic.height = static_cast<int>(h);
  switch (png_get_channels(p.png(), p.info())) {
    case 1:
      pic.model = ColorModel::Gray;
      break;
    case 2:
      pic.model = ColorModel::GrayAlpha;
      break;
    case 3:
      pic.model = ColorModel::RGB;
      break;
    case 4:
      pic.model = ColorModel::RGBA;
      break;
    default:
      return Error::New("png: unsupported channel count");
  }
  if (png_get_rowbytes(p.png(), p.info()) != pic.stride()) return Error::New("png: unexpected row size");
  pic.pixels.resize(pic.stride() * h);
  std::vector<png_bytep> rows(h);
  for (uint32_t y = 0; y < h; ++y) rows[y] = pic.row(static_cast<int>(y));
  if (!pngReadImage(p.png(), rows.data(), p.ctx())) return p.error();
  return pic;
}

// ---------------------------------------------------------------------------
// GIF (giflib): error codes, no longjmp.

int gifRead(GifFileType* gif, GifByteType* buf, int n) {
  if (n <= 0) return 0;
  return static_cast<int>(static_cast<Source*>(gif->UserData)->read(buf, static_cast<size_t>(n)));
}

Error gifError(int code) {
  const char* s = GifErrorString(code);
  return Error::New(Format("gif: %s", s ? s : "error"));
}

class Gif {
 public:
  explicit Gif(Source& src) { gif_ = DGifOpen(&src, gifRead, &openError_); }
  ~Gif() {
    int ignored = 0;
    if (gif_) DGifCloseFile(gif_, &ignored);
  }
  Gif(const Gif&) = delete;
  Gif& operator=(const Gif&) = delete;

  Error openError() const { return gif_ ? Error() : gifError(openError_); }
  Error lastError() const { return gifError(gif_->Error); }
  GifFileType* get() { return gif_; }

 private:
  GifFileType* gif_ = nullptr;
  int openError_ = 0;
};

Result<DecodeConfig> gifConfig(Source& src) {
  Gif g(src);
  if (Error e = g.openError()) return e;
  return DecodeConfig{g.get()->SWidth, g.get()->SHeight, "gif"};
}

// The first frame, drawn at its place on the logical screen. The canvas grows
// to hold a frame that reaches past the screen rather than dropping pixels.
// Uncovered and transparent pixels are transparent.
Result<Picture> gifPicture(Source& src) {
  Gif g(src);
  if (Error e = g.openError()) return e;
  GifFileType* gif = g.get();
  if (tooManyPixels(static_cast<uint64_t>(gif->SWidth), static_cast<uint64_t>(gif->SHeight))) return ErrImageTooLarge;
  int transparent = -1;
  for (;;) {
    GifRecordType rec = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &rec) == GIF_ERROR) return g.lastError();
    if (rec == TERMINATE_RECORD_TYPE) return Error::New("gif: no image");
    if (rec == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return g.lastError();
      // Graphic control: flags, delay (2 bytes), transparent index.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return g.lastError();
      }
      continue;
    }
    if (rec != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif) == GIF_ERROR) return g.lastError();
    const GifImageDesc& desc = gif->Image;
    const ColorMapObject* cmap = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!cmap) return Error::New("gif: no color table");
    const uint64_t fw = static_cast<uint64_t>(std::max(desc.Width, 0));
    const uint64_t fh = static_cast<uint64_t>(std::max(desc.Height, 0));
    const uint64_t left = static_cast<uint64_t>(std::max(desc.Left, 0));
    const uint64_t top = static_cast<uint64_t>(std::max(desc.Top, 0));
    const uint64_t cw = std::max<uint64_t>(static_cast<uint64_t>(gif->SWidth), left + fw);
    const uint64_t ch = std::max<uint64_t>(static_cast<uint64_t>(gif->SHeight), top + fh);
    if (tooManyPixels(fw, fh) || tooManyPixels(cw, ch)) return ErrImageTooLarge;
    if (cw == 0 || ch == 0) return Error::New("gif: empty image");

    std::vector<GifPixelType> frame(fw * fh);
    if (desc.Interlace) {
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (uint64_t y = kStart[pass]; y < fh; y += kStep[pass]) {
          if (DGifGetLine(gif, frame.data() + y * fw, static_cast<int>(fw)) == GIF_ERROR) return g.lastError();
        }
      }
    } else {
      for (uint64_t y = 0; y < fh; ++y) {
        if (DGifGetLine(gif, frame.data() + y * fw, static_cast<int>(fw)) == GIF_ERROR) return g.lastError();
      }
    }

    const bool covers = left == 0 && top == 0 && fw == cw && fh == ch;
    bool usesTransparent = false;
    if (transparent >= 0) {
      usesTransparent = std::find(frame.begin(), frame.end(), static_cast<GifPixelType>(transparent)) != frame.end();
    }
    Picture p;
    p.width = static_cast<int>(cw);
    p.height = static_cast<int>(ch);
    p.model = (covers && !usesTransparent) ? ColorModel::RGB : ColorModel::RGBA;
    p.pixels.assign(p.stride() * ch, 0);
    const int n = p.channels();
    for (uint64_t y = 0; y < fh; ++y) {
      uint8_t* out = p.row(static_cast<int>(top + y)) + left * static_cast<uint64_t>(n);
      const GifPixelType* in = frame.data() + y * fw;
      for (uint64_t x = 0; x < fw; ++x, out += n) {
        const int idx = in[x];
        if (idx == transparent) continue;  // stays 0,0,0,0
        // An index past the colour table has no colour; it is drawn black.
        GifColorType col{0, 0, 0};
        if (idx < cmap->ColorCount) col = cmap->Colors[idx];
        out[0] = col.Red;
        out[1] = col.Green;
        out[2] = col.Blue;
        if (n == 4) out[3] = 255;
      }
    }
    return p;
  }
}

// ---------------------------------------------------------------------------
// WebP: the header only, for the size of a converted result; nothing here
// decodes one.

const Error errWebpHeader = Error::New("webp: the header does not read");

// The size from the first chunk, which is the bitstream ("VP8 " lossy,
// "VP8L" lossless) or the extended header ("VP8X", with the canvas size).
Result<DecodeConfig> webpConfig(Source& src) {
  const std::span<const uint8_t> b = src.peek(30);
  if (b.size() < 30) return errWebpHeader;
  auto le = [&](size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
    return v;
  };
  const std::string_view chunk(reinterpret_cast<const char*>(b.data()) + 12, 4);
  DecodeConfig c{0, 0, "webp"};
  if (chunk == "VP8 ") {
    // A key frame's start code, then 14 bits of width and of height.
    if (b[23] != 0x9d || b[24] != 0x01 || b[25] != 0x2a) return errWebpHeader;
    c.width = static_cast<int>(le(26, 2) & 0x3fff);
    c.height = static_cast<int>(le(28, 2) & 0x3fff);
  } else if (chunk == "VP8L") {
    if (b[20] != 0x2f) return errWebpHeader;
    const uint32_t bits = le(21, 4);
    c.width = static_cast<int>((bits & 0x3fff) + 1);
    c.height = static_cast<int>(((bits >> 14) & 0x3fff) + 1);
  } else if (chunk == "VP8X") {
    c.width = static_cast<int>(le(24, 3) + 1);
    c.height = static_cast<int>(le(27, 3) + 1);
  } else {
    return errWebpHeader;
  }
  return c;
}

// ---------------------------------------------------------------------------

Result<DecodeConfig> configOf(Source& src) {
  switch (sniff(src)) {
    case Codec::Png:
      return pngConfig(src);
    case Codec::Jpeg:
      return jpegConfig(src);
    case Codec::Gif:
      return gifConfig(src);
    case Codec::Webp:
      return webpConfig(src);
    case Codec::None:
      break;
  }
  return ErrUnknownFormat;
}

Result<Picture> pictureOf(Source& src) {
  switch (sniff(src)) {
    case Codec::Png:
      return pngPicture(src);
    case Codec::Jpeg:
      return jpegPicture(src);
    case Codec::Gif:
      return gifPicture(src);
    case Codec::Webp:
    case Codec::None:
      break;
  }
  return ErrUnknownFormat;
}

}  // namespace

std::string DetectBytesFormat(std::span<const uint8_t> b) {
  if (b.size() < 4) return "";
  if (b[0] == 0x89 && b[1] == 0x50 && b[2] == 0x4E && b[3] == 0x47) return "png";
  if (b[0] == 0xFF && b[1] == 0xD8) return "jpg";
  if (b[0] == 'G' && b[1] == 'I' && b[2] == 'F' && b[3] == '8') return "gif";
  if (b[0] == 'B' && b[1] == 'M') return "bmp";
  return "";
}

Result<std::string> DetectFileFormat(const std::string& path) {
  Result<util::UniqueFd> fd = util::OpenRegular(path);
  if (!fd.ok()) {
    log::Warnf("!!!DetectFileFormat %v", fd.err);
    return {std::string(), fd.err};
  }
  uint8_t b[4];
  ssize_t n;
  do {
    n = ::pread(fd.value.get(), b, sizeof b, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 4) return std::string();
  return DetectBytesFormat(b);
}

Result<DecodeConfig> readDecodeConfig(const std::string& path) {
  auto src = openSource(path);
  if (!src.ok()) return src.err;
  return configOf(*src.value);
}

Result<DecodeConfig> readDecodeConfigBytes(std::span<const uint8_t> b) {
  MemSource src(b);
  return configOf(src);
}

Error TooLargeError(uint64_t width, uint64_t height) {
  return Error::New(Format("%s: %d×%d pixels, more than the %d million this service decodes", kTooLargeText, width,
                           height, kMaxDecodePixels / 1000000));
}

Error RefuseTooLarge(const DecodeConfig& header) {
  const auto w = static_cast<uint64_t>(std::max(header.width, 0));
  const auto h = static_cast<uint64_t>(std::max(header.height, 0));
  if (tooManyPixels(w, h)) return TooLargeError(w, h);
  return {};
}

Result<uint64_t> CheckDecodeLimit(int fd) {
  FdSource src(fd);
  Result<DecodeConfig> cfg = configOf(src);
  if (!cfg.ok()) return uint64_t{0};
  if (Error err = RefuseTooLarge(cfg.value)) return err;
  return static_cast<uint64_t>(cfg.value.width) * static_cast<uint64_t>(cfg.value.height);
}

Result<uint64_t> CheckDecodeLimit(const std::string& path) {
  Result<util::UniqueFd> fd = util::OpenRegular(path);
  if (!fd.ok()) return fd.err;
  return CheckDecodeLimit(fd.value.get());
}

Result<Picture> openImage(const std::string& path) {
  auto src = openSource(path);
  if (!src.ok()) return src.err;
  return pictureOf(*src.value);
}

Result<Picture> decodeImageBytes(std::span<const uint8_t> b) {
  MemSource src(b);
  return pictureOf(src);
}

Result<Dimensions> GetDimensions(const std::string& path) {
  auto pic = openImage(path);
  if (!pic.ok()) return Result<Dimensions>(Dimensions{}, pic.err);
  return Dimensions{pic.value.width, pic.value.height};
}

}  // namespace zem::img
