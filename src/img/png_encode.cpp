#include "img/png_encode.h"

#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>

#include "img/decode.h"
#include "img/resample.h"
#include "util/files.h"

namespace zem::img {

namespace {

// Where libpng's output goes. The callbacks run inside libpng, so a failure
// is reported through png_error (a longjmp), never by an exception.
struct Sink {
  std::vector<uint8_t>* out;
  bool failed = false;
};

void WriteData(png_structp png, png_bytep data, size_t len) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  bool ok = true;
  try {
    sink->out->insert(sink->out->end(), data, data + len);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    sink->failed = true;
    png_error(png, "out of memory");
  }
}

void FlushData(png_structp) {}

[[noreturn]] void OnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void OnWarning(png_structp, png_const_charp) {}

struct Job {
  const Picture* pic;
  int color_type;
  int out_channels;
  uint8_t* row;  // a converted row, or nullptr when rows are written as they are
};

// The setjmp island: no automatic object with a destructor lives here.
bool Encode(png_structp png, png_infop info, Job* job) {
  if (setjmp(png_jmpbuf(png))) return false;
  const Picture& p = *job->pic;
  png_set_IHDR(png, info, static_cast<png_uint_32>(p.width), static_cast<png_uint_32>(p.height), 8, job->color_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const int in_ch = p.channels();
  for (int y = 0; y < p.height; y++) {
    const uint8_t* src = p.row(y);
    if (job->row == nullptr) {
      png_write_row(png, src);
      continue;
    }
    uint8_t* o = job->row;
    if (p.model == ColorModel::CMYK) {
      for (int x = 0; x < p.width; x++, src += in_ch) {
        const unsigned k = 255u - src[3];
        for (int c = 0; c < 3; c++) *o++ = static_cast<uint8_t>(((255u - src[c]) * k + 127u) / 255u);
      }
    } else {  // opaque RGBA as RGB
      for (int x = 0; x < p.width; x++, src += in_ch) {
        *o++ = src[0];
        *o++ = src[1];
        *o++ = src[2];
      }
    }
    png_write_row(png, job->row);
  }
  png_write_end(png, info);
  return true;
}

bool Opaque(const Picture& p) {
  for (size_t i = 3; i < p.pixels.size(); i += 4) {
    if (p.pixels[i] != 255) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<uint8_t>> PNGImageToBytes(const Picture& pic) {
  if (pic.width <= 0 || pic.height <= 0 || pic.pixels.size() < pic.stride() * static_cast<size_t>(pic.height)) {
    return Error::New("png: invalid picture");
  }
  Job job{&pic, PNG_COLOR_TYPE_RGB, 3, nullptr};
  switch (pic.model) {
    case ColorModel::Gray:
      job.color_type = PNG_COLOR_TYPE_GRAY;
      break;
    case ColorModel::GrayAlpha:
      job.color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
      break;
    case ColorModel::RGB:
      break;
    case ColorModel::RGBA:
      if (!Opaque(pic)) job.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
      break;
    case ColorModel::CMYK:
      break;
  }
  const bool convert =
      pic.model == ColorModel::CMYK || (pic.model == ColorModel::RGBA && job.color_type == PNG_COLOR_TYPE_RGB);
  std::vector<uint8_t> out;
  std::vector<uint8_t> row;
  try {
    out.reserve(pic.stride() * static_cast<size_t>(pic.height) / 4 + 1024);
    if (convert) row.resize(static_cast<size_t>(pic.width) * 3);
  } catch (const std::bad_alloc&) {
    return Error::New("png: out of memory");
  }
  job.row = convert ? row.data() : nullptr;

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
  if (png == nullptr) return Error::New("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return Error::New("png: out of memory");
  }
  Sink sink{&out};
  png_set_write_fn(png, &sink, WriteData, FlushData);
  const bool ok = Encode(png, info, &job);
  png_destroy_write_struct(&png, &info);
  if (!ok) return Error::New(sink.failed ? "png: out of memory" : "png: encode failed");
  return out;
}

Result<Picture> ResizePNG(const std::string& in, const std::string& out, int width, int height) {
  Result<Picture> src = openImage(in);
  if (!src.ok()) return src.err;
  Result<Picture> pic = Resample(src.value, width, height);
  if (!pic.ok()) return pic.err;
  if (out.empty()) return pic;
  Result<std::vector<uint8_t>> bytes = PNGImageToBytes(pic.value);
  if (!bytes.ok()) return {std::move(pic.value), bytes.err};
  Error err = util::WriteFile(out, bytes.value);
  return {std::move(pic.value), err};
}

}  // namespace zem::img
