// Whether pngquant-mod's sample stands for the whole picture: for a source
// and one or more of its quantised versions, butteraugli's 3-norm on the
// whole picture (libjxl's API, as butteraugli_main computes it) beside the
// estimate from the tiles the program measures and from denser samples,
// and the ratio of each candidate to the first (the reference) both ways.
//
//   bench_pngquant_sample SOURCE.png REFERENCE.png [CANDIDATE.png...]
//
// The whole-picture figure takes about 300 bytes a pixel (4.5 GB for
// 5120×2880): this is a bench, not a tool run.

#include <jxl/butteraugli.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "pngquant-mod/measure.h"
#include "pngquant-mod/parallel.h"
#include "util/files.h"

namespace {

using zem::pngquant::Image;
using zem::pngquant::Rect;

Image Load(const std::string& path) {
  auto bytes = zem::util::ReadFile(path);
  if (bytes.err) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), bytes.err.text().c_str());
    std::exit(1);
  }
  auto img = zem::pngquant::Decode(bytes.value);
  if (img.err) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), img.err.text().c_str());
    std::exit(1);
  }
  return std::move(img.value);
}

struct Whole {
  double api = 0;    // GetDistance(3)
  double cube = 0;   // (mean d^3)^(1/3) of the distmap
  double mixed = 0;  // mean of the 3-, 6- and 12-norms of the distmap
};

Whole WholeButteraugli(const Image& a, const Image& b) {
  const Rect all{0, 0, a.width, a.height};
  const auto ra = zem::pngquant::RgbOf(a, all), rb = zem::pngquant::RgbOf(b, all);
  JxlButteraugliApi* api = JxlButteraugliApiCreate(nullptr);
  JxlButteraugliApiSetIntensityTarget(api, 80);
  const JxlPixelFormat fmt{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  JxlButteraugliResult* r =
      JxlButteraugliCompute(api, a.width, a.height, &fmt, ra.data(), ra.size(), &fmt, rb.data(), rb.size());
  Whole w;
  if (r == nullptr) return w;
  w.api = JxlButteraugliResultGetDistance(r, 3.0f);
  const float* map = nullptr;
  uint32_t stride = 0;
  JxlButteraugliResultGetDistmap(r, &map, &stride);
  double s3 = 0, s6 = 0, s12 = 0;
  for (uint32_t y = 0; y < a.height; ++y) {
    for (uint32_t x = 0; x < a.width; ++x) {
      const double d = map[size_t{y} * stride + x];
      const double d3 = d * d * d;
      s3 += d3;
      s6 += d3 * d3;
      s12 += d3 * d3 * d3 * d3;
    }
  }
  const double n = double(a.width) * a.height;
  w.cube = std::cbrt(s3 / n);
  w.mixed = (std::pow(s3 / n, 1 / 3.0) + std::pow(s6 / n, 1 / 6.0) + std::pow(s12 / n, 1 / 12.0)) / 3;
  JxlButteraugliResultDestroy(r);
  JxlButteraugliApiDestroy(api);
  return w;
}

// Tiles of `size` on a `cols`×`rows` grid, as Sample() lays them out.
std::vector<Rect> Grid(const Image& img, uint32_t size, int cols, int rows) {
  std::vector<Rect> out;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const uint32_t cx = uint32_t((uint64_t{img.width} * (2 * c + 1)) / (2 * cols));
      const uint32_t cy = uint32_t((uint64_t{img.height} * (2 * r + 1)) / (2 * rows));
      out.push_back({std::min(img.width - size, cx > size / 2 ? cx - size / 2 : 0),
                     std::min(img.height - size, cy > size / 2 ? cy - size / 2 : 0), size, size});
    }
  }
  return out;
}

// The whole picture cut into tiles of `size` (the last ones smaller).
std::vector<Rect> Every(const Image& img, uint32_t size) {
  std::vector<Rect> out;
  for (uint32_t y = 0; y < img.height; y += size) {
    for (uint32_t x = 0; x < img.width; x += size) {
      out.push_back({x, y, std::min(size, img.width - x), std::min(size, img.height - y)});
    }
  }
  return out;
}

zem::pngquant::Measures Estimate(const Image& a, const Image& b, const std::vector<Rect>& tiles,
                                 const std::vector<double>& weights) {
  std::vector<zem::pngquant::TileMeasure> m(tiles.size());
  zem::pngquant::ParallelFor(tiles.size(), zem::pngquant::Threads(), [&](size_t i) {
    const Rect outer = zem::pngquant::WithMargin(tiles[i], a.width, a.height);
    m[i] = zem::pngquant::MeasureTile(zem::pngquant::RgbOf(a, outer), zem::pngquant::RgbOf(b, outer), outer, tiles[i]);
  });
  return zem::pngquant::Join(m, weights);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOURCE.png REFERENCE.png [CANDIDATE.png...]\n", argv[0]);
    return 2;
  }
  const Image src = Load(argv[1]);
  struct Layout {
    const char* name;
    std::vector<Rect> tiles;
    std::vector<double> weights;
  };
  // The program's sample for the reference and the last candidate: the
  // spread tiles and the worst of both.
  const zem::pngquant::Sampler sampler(src);
  const auto sample = sampler.SampleFor(sampler.Worst(Load(argv[2])), sampler.Worst(Load(argv[argc - 1])));
  std::vector<Rect> program, spread;
  std::vector<double> weights;
  for (const auto& t : sample) {
    program.push_back(sampler.Tile(t.id));
    weights.push_back(t.weight);
  }
  for (size_t id : sampler.Spread()) spread.push_back(sampler.Tile(id));
  std::vector<Layout> layouts = {{"program's sample", program, weights},
                                 {"spread tiles only", spread},
                                 {"8x6 tiles of 256", Grid(src, 256, 8, 6)},
                                 {"6x4 tiles of 512", Grid(src, 512, 6, 4)},
                                 {"every tile of 512", Every(src, 512)}};
  std::printf("%-28s %9s %9s %9s", "file", "whole", "cube", "mixed");
  for (const Layout& l : layouts) std::printf(" %18s", l.name);
  std::printf("\n");
  std::vector<std::vector<double>> rows;
  for (int i = 2; i < argc; ++i) {
    const Image cand = Load(argv[i]);
    const Whole w = WholeButteraugli(src, cand);
    std::vector<double> row = {w.api};
    std::printf("%-28s %9.4f %9.4f %9.4f", std::string(argv[i]).substr(std::string(argv[i]).rfind('/') + 1).c_str(),
                w.api, w.cube, w.mixed);
    for (const Layout& l : layouts) {
      const auto e = Estimate(src, cand, l.tiles, l.weights);
      row.push_back(e.butteraugli);
      std::printf(" %18.4f", e.butteraugli);
    }
    std::printf("\n");
    rows.push_back(row);
  }
  std::printf("ratios to the reference (whole, then each sample):\n");
  for (size_t i = 1; i < rows.size(); ++i) {
    std::printf("%-28s", argv[i + 2]);
    for (size_t k = 0; k < rows[i].size(); ++k) std::printf(" %8.4f", rows[i][k] / rows[0][k]);
    std::printf("\n");
  }
  return 0;
}
