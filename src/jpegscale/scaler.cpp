#include "jpegscale/scaler.h"

// clang-format off
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <new>

#include "imgcore/jpeg_errors.h"
#include "util/files.h"

namespace zem::jpegscale {

int ReductionNumerator(int src_width, int src_height, int out_width, int out_height) {
  out_width = std::max(out_width, 1);
  out_height = std::max(out_height, 1);
  int s = std::min(src_width / out_width, src_height / out_height);
  s = std::clamp(s, 1, 8);
  // The smallest M with M * s >= 8.
  return (8 + s - 1) / s;
}

int ReducedDimension(int src, int numerator) {
  return static_cast<int>((static_cast<int64_t>(src) * numerator + 7) / 8);
}

namespace {

// Both codec objects report through the shared error layer, each recording
// which of them stopped; both jump to the same place. Damage only counts: a
// thumbnail or a resize of a photo cut short is still the user's picture.

// The encoder writes into a malloc'ed buffer that doubles as it fills; the
// finished stream is copied out once.
struct MemoryDestination {
  jpeg_destination_mgr pub;
  unsigned char* buf = nullptr;
  size_t cap = 0;
  size_t len = 0;
  size_t initial = 0;
};

void InitDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<MemoryDestination*>(cinfo->dest);
  d->cap = d->initial;
  d->buf = static_cast<unsigned char*>(std::malloc(d->cap));
  if (d->buf == nullptr) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  d->pub.next_output_byte = d->buf;
  d->pub.free_in_buffer = d->cap;
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<MemoryDestination*>(cinfo->dest);
  size_t grown = d->cap * 2;
  auto* p = static_cast<unsigned char*>(std::realloc(d->buf, grown));
  if (p == nullptr) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  d->buf = p;
  // libjpeg asks for more only when the whole buffer is full.
  d->pub.next_output_byte = d->buf + d->cap;
  d->pub.free_in_buffer = grown - d->cap;
  d->cap = grown;
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<MemoryDestination*>(cinfo->dest);
  d->len = d->cap - d->pub.free_in_buffer;
}

J_COLOR_SPACE DecodeSpace(J_COLOR_SPACE source) {
  switch (source) {
    case JCS_GRAYSCALE:
      return JCS_GRAYSCALE;
    case JCS_CMYK:
    case JCS_YCCK:
      return JCS_CMYK;
    default:
      return JCS_RGB;
  }
}

}  // namespace

struct Scaler::State {
  std::FILE* file = nullptr;
  std::jmp_buf jump;
  int fail = 0;

  jpeg_decompress_struct d{};
  img::JpegErrors derr{};
  jpeg_progress_mgr scanLimit{};
  bool d_created = false;

  jpeg_compress_struct c{};
  img::JpegErrors cerr{};
  MemoryDestination dest{};
  bool c_created = false;

  // Resampling: one output row and the source column of every output column.
  JSAMPLE* out_row = nullptr;
  uint32_t* column = nullptr;

  ~State() {
    if (c_created) jpeg_destroy_compress(&c);
    if (d_created) jpeg_destroy_decompress(&d);
    if (file) std::fclose(file);
    std::free(dest.buf);
    std::free(out_row);
    std::free(column);
  }
};

// The setjmp islands. Only State (on the heap) is touched after a jump, never
// an automatic variable changed since the setjmp, and no object with a
// destructor lives in these frames.
namespace {

bool ReadHeader(Scaler::State* st) {
  st->d.err = img::InitJpegErrors(st->derr, &st->jump, img::OnDamage::Counts, &st->fail,
                                  static_cast<int>(EncodeResult::DecoderFatal));
  if (setjmp(st->jump)) return false;
  jpeg_create_decompress(&st->d);
  st->d_created = true;
  img::InitJpegScanLimit(st->scanLimit);
  st->d.progress = &st->scanLimit;
  st->d.mem->max_memory_to_use = kMaxLibjpegMemory;
  jpeg_stdio_src(&st->d, st->file);
  if (jpeg_read_header(&st->d, TRUE) != JPEG_HEADER_OK) return false;
  return st->d.image_width >= 1 && st->d.image_height >= 1;
}

int RunPipeline(Scaler::State* st, int out_w, int out_h, int quality, int numerator) {
  st->fail = static_cast<int>(EncodeResult::DecoderFatal);
  st->c.err = img::InitJpegErrors(st->cerr, &st->jump, img::OnDamage::Counts, &st->fail,
                                  static_cast<int>(EncodeResult::EncodeFailed));
  if (setjmp(st->jump)) return st->fail;

  jpeg_decompress_struct& d = st->d;
  d.scale_num = static_cast<unsigned int>(numerator);
  d.scale_denom = 8;
  d.dct_method = JDCT_IFAST;
  d.do_fancy_upsampling = FALSE;
  d.do_block_smoothing = FALSE;
  d.out_color_space = DecodeSpace(d.jpeg_color_space);
  if (!jpeg_start_decompress(&d)) return static_cast<int>(EncodeResult::DecodeFailed);
  const JDIMENSION dec_w = d.output_width;
  const JDIMENSION dec_h = d.output_height;
  const int comps = d.output_components;
  if (dec_w < static_cast<JDIMENSION>(out_w) || dec_h < static_cast<JDIMENSION>(out_h)) {
    return static_cast<int>(EncodeResult::DecodeFailed);
  }
  JSAMPARRAY in_row = (*d.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&d), JPOOL_IMAGE, dec_w * comps, 1);

  const bool same_width = dec_w == static_cast<JDIMENSION>(out_w);
  if (!same_width) {
    st->out_row = static_cast<JSAMPLE*>(std::malloc(static_cast<size_t>(out_w) * comps));
    st->column = static_cast<uint32_t*>(std::malloc(static_cast<size_t>(out_w) * sizeof(uint32_t)));
    if (st->out_row == nullptr || st->column == nullptr) return static_cast<int>(EncodeResult::ResampleFailed);
    for (int x = 0; x < out_w; x++) {
      st->column[x] = static_cast<uint32_t>(static_cast<uint64_t>(x) * dec_w / static_cast<uint64_t>(out_w));
    }
  }

  jpeg_compress_struct& c = st->c;
  jpeg_create_compress(&c);
  st->c_created = true;
  st->dest.pub.init_destination = InitDestination;
  st->dest.pub.empty_output_buffer = EmptyOutputBuffer;
  st->dest.pub.term_destination = TermDestination;
  // Roughly a bit per pixel per component, and never less than 16 KiB.
  st->dest.initial = std::max<size_t>(16384, static_cast<size_t>(out_w) * out_h * comps / 8);
  c.dest = &st->dest.pub;
  c.image_width = static_cast<JDIMENSION>(out_w);
  c.image_height = static_cast<JDIMENSION>(out_h);
  c.input_components = comps;
  c.in_color_space = d.out_color_space;
  jpeg_set_defaults(&c);
  c.dct_method = JDCT_IFAST;
  jpeg_set_quality(&c, quality, TRUE);
  if (quality >= kFullChromaQuality) {
    for (int i = 0; i < c.num_components; i++) {
      c.comp_info[i].h_samp_factor = 1;
      c.comp_info[i].v_samp_factor = 1;
    }
  }
  jpeg_start_compress(&c, TRUE);

  for (int y = 0; y < out_h; y++) {
    const JDIMENSION want = static_cast<JDIMENSION>(static_cast<uint64_t>(y) * dec_h / static_cast<uint64_t>(out_h));
    // Output rows map to non-decreasing source rows; read up to the wanted one.
    while (d.output_scanline <= want) {
      if (jpeg_read_scanlines(&d, in_row, 1) != 1) return static_cast<int>(EncodeResult::DecodeFailed);
    }
    JSAMPROW row = in_row[0];
    if (!same_width) {
      JSAMPLE* o = st->out_row;
      for (int x = 0; x < out_w; x++) {
        const JSAMPLE* p = in_row[0] + static_cast<size_t>(st->column[x]) * comps;
        for (int k = 0; k < comps; k++) *o++ = p[k];
      }
      row = st->out_row;
    }
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  // The rows below the last sampled one are not needed.
  jpeg_abort_decompress(&d);
  return static_cast<int>(EncodeResult::Ok);
}

}  // namespace

Scaler::Scaler() = default;
Scaler::~Scaler() = default;

std::unique_ptr<Scaler> Scaler::Open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return nullptr;
  std::unique_ptr<Scaler> s(new (std::nothrow) Scaler());
  if (!s) return nullptr;
  s->st_.reset(new (std::nothrow) State());
  if (!s->st_) return nullptr;
  // Opened by the one rule for pictures: no symbolic link followed, nothing
  // but a regular file read (and close on exec, so tools started meanwhile
  // do not inherit it).
  Result<util::UniqueFd> fd = util::OpenRegular(path);
  if (!fd.ok()) return nullptr;
  s->st_->file = ::fdopen(fd.value.get(), "rb");
  if (s->st_->file == nullptr) return nullptr;
  fd.value.release();  // the stream owns it now
  // libjpeg reads 4 KiB at a time; a larger stdio buffer saves system calls.
  std::setvbuf(s->st_->file, nullptr, _IOFBF, 1 << 16);
  if (!ReadHeader(s->st_.get())) return nullptr;
  s->outW_ = s->width();
  s->outH_ = s->height();
  return s;
}

int Scaler::width() const { return static_cast<int>(st_->d.image_width); }
int Scaler::height() const { return static_cast<int>(st_->d.image_height); }
int Scaler::components() const { return st_->d.num_components; }

void Scaler::SetDecodeSize(int w, int h) {
  outW_ = std::clamp(w, 1, width());
  outH_ = std::clamp(h, 1, height());
}

void Scaler::SetQuality(int quality) { quality_ = std::clamp(quality, 0, 100); }

EncodeResult Scaler::Encode(std::vector<uint8_t>& out) {
  out.clear();
  if (encoded_) return EncodeResult::DecodeFailed;
  encoded_ = true;
  if (int64_t{outW_} * outH_ > kMaxOutputPixels) return EncodeResult::DecodeFailed;
  const bool same_size = outW_ == width() && outH_ == height();
  usedM_ = same_size ? 8 : ReductionNumerator(width(), height(), outW_, outH_);
  const int r = RunPipeline(st_.get(), outW_, outH_, quality_, usedM_);
  if (r != 0) {
    std::free(st_->dest.buf);
    st_->dest.buf = nullptr;
    return static_cast<EncodeResult>(r);
  }
  try {
    out.assign(st_->dest.buf, st_->dest.buf + st_->dest.len);
  } catch (const std::bad_alloc&) {
    out.clear();
    return EncodeResult::EncodeFailed;
  }
  std::free(st_->dest.buf);
  st_->dest.buf = nullptr;
  return EncodeResult::Ok;
}

}  // namespace zem::jpegscale
