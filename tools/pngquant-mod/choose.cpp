#include "pngquant-mod/choose.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "pngdeflate/zlib_codec.h"
#include "pngquant-mod/measure.h"
#include "pngquant-mod/palette_order.h"
#include "pngquant-mod/parallel.h"

namespace zem::pngquant {

namespace {

// The deflate level of the written file; advpng or advdef compresses it again.
constexpr int kWriteLevel = 6;
// The byte estimate's level: fast, and it ranks candidates as the final
// compression does.
constexpr int kEstimateLevel = 3;
// A candidate may look no worse than the reference by either measure. The
// goal is 1.02 times today's chain, whose pixels the reference gives; the 2%
// go to the sample's error on large pictures and to our SSIM measure's
// departures from SSIMULACRA.
constexpr double kTolerance = 1.0;
// ... and show at most this much more banding (L* units): plateaus whose
// local mean departs a third of the smallest visible step more than the
// reference's, or contours steeper by 0.1 L* a pixel, which is a step of
// 0.35 L* spread over the banding check's window: on the crops of
// bench/pngquant-crops.sh, wp-IceCold without dithering (+0.14) shows
// contours and with half dithering (+0.02) none.
constexpr double kBandingMargin = 0.3;
constexpr double kContourMargin = 0.1;

struct Setting {
  PaletteSettings palette;
  float dither;
};
// At most this many tiles are measured at once: butteraugli takes about
// 300 bytes a pixel of a tile and its margin (30 MB).
constexpr unsigned kMeasuresAtOnce = 8;
constexpr uint64_t kMeasuredTilePixels = uint64_t{kTileSize + 2 * kTileMargin} * (kTileSize + 2 * kTileMargin);
// A candidate whose butteraugli on its own worst tiles exceeds the
// reference's there by more than this is not measured further.
constexpr double kScreen = 1.10;
// Above this many pixels only the reference, half dithering at speeds 4
// and 1 and speed 1 at 0.4 are tried: on the corpus's large pictures fewer
// colours and no dithering never passed, and each candidate costs a
// remapping and a measure of a picture that takes seconds. 0.4 passes on
// wp-Kay, wp-IceCold and wp-MilkyWay (0.7 to 0.9 of half dithering's
// bytes); on derived-photo only speed 4 passes at half dithering (or speed
// 1 at 0.75, 1% smaller, but two remaps of one palette take twice as long
// as one of each). Lower levels pass butteraugli on some too, but show the
// worms of error diffusion on IceCold's smooth blue.
constexpr uint64_t kFewPalettesAbove = uint64_t{4} << 20;

// The reference first. Full dithering with fewer colours or a slower
// palette was never smaller than the reference over the corpus, so those
// are not tried; nor is speed 4 without dithering, at 256, 128 or 64
// colours: it was measured on a dozen of the corpus's PNGs each and never
// passed (speed 1 without dithering passes on seven).
const Setting kSettings[] = {{{4, 256}, 1.0f}, {{4, 256}, 0.5f}, {{1, 256}, 0.5f}, {{1, 256}, 0.0f}, {{4, 128}, 0.5f}};
const Setting kLargeSettings[] = {{{4, 256}, 1.0f}, {{4, 256}, 0.5f}, {{1, 256}, 0.5f}, {{1, 256}, 0.4f}};

struct Mapped {
  Candidate c;
  Indexed img;
  Error err;
};

}  // namespace

Result<Choice> Choose(const Image& img, const Request& req) {
  const unsigned threads = Threads();
  // The candidates, the reference first. A pinned setting holds for every
  // candidate, the reference included; duplicates go.
  std::vector<Setting> settings;
  const bool large = uint64_t{img.width} * img.height > kFewPalettesAbove;
  for (Setting c : large ? std::span<const Setting>(kLargeSettings) : std::span<const Setting>(kSettings)) {
    if (req.speed) c.palette.speed = *req.speed;
    if (req.colors) c.palette.maxColors = *req.colors;
    if (req.dither) c.dither = *req.dither;
    const bool seen = std::any_of(settings.begin(), settings.end(), [&](const Setting& o) {
      return o.palette.speed == c.palette.speed && o.palette.maxColors == c.palette.maxColors && o.dither == c.dither;
    });
    if (!seen) settings.push_back(c);
  }
  // One palette for the candidates that share its settings.
  std::vector<PaletteSettings> palettes;
  std::vector<std::vector<size_t>> users;
  for (size_t i = 0; i < settings.size(); ++i) {
    size_t p = 0;
    while (p < palettes.size() && !(palettes[p].speed == settings[i].palette.speed &&
                                    palettes[p].maxColors == settings[i].palette.maxColors)) {
      ++p;
    }
    if (p == palettes.size()) {
      palettes.push_back(settings[i].palette);
      users.emplace_back();
    }
    users[p].push_back(i);
  }

  using Clock = std::chrono::steady_clock;
  auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
  Clock::time_point t0 = Clock::now();
  Choice choice;
  std::vector<Mapped> mapped(settings.size());
  for (size_t i = 0; i < settings.size(); ++i) {
    mapped[i].c.palette = settings[i].palette;
    mapped[i].c.dither = settings[i].dither;
  }
  // At most this many palettes at once: each holds libimagequant's copy of
  // the picture, which bounds the memory.
  constexpr unsigned kPalettesAtOnce = 3;
  ParallelFor(palettes.size(), std::min(threads, kPalettesAtOnce), [&](size_t p) {
    Result<std::unique_ptr<Palette>> pal = Palette::Make(img, palettes[p], req.quality);
    if (pal.err) {
      for (size_t i : users[p]) mapped[i].err = pal.err;
      return;
    }
    for (size_t i : users[p]) {
      Result<Indexed> r = pal.value->Remap(mapped[i].c.dither);
      if (r.err) {
        mapped[i].err = r.err;
      } else {
        mapped[i].img = std::move(r.value);
      }
    }
  });
  // The byte estimates apart from the remapping, which holds one thread per
  // palette: all of them at once.
  ParallelFor(mapped.size(), threads, [&](size_t i) {
    Mapped& m = mapped[i];
    if (m.err) return;
    OrderPalette(m.img);
    m.c.colors = m.img.palette.size();
    pngdeflate::Deflater estimate(kEstimateLevel);
    Result<std::vector<uint8_t>> z = estimate.Zlib(FilteredRows(m.img));
    if (z.err) {
      m.err = z.err;
      m.img = {};
      return;
    }
    m.c.estimatedBytes = z.value.size();
  });
  // The reference (or the one pinned candidate) must be there; a quality
  // floor that only a smaller palette misses rules that palette out.
  if (mapped[0].err) return mapped[0].err;
  choice.quantiseSeconds = since(t0);
  size_t chosen = 0;
  if (mapped.size() > 1) {
    t0 = Clock::now();
    const Sampler sampler(img);
    const Banding banding(img, threads);
    choice.sourceSeconds = since(t0);
    t0 = Clock::now();
    Mapped& ref = mapped[0];
    const std::vector<size_t> refWorst = sampler.Worst(ref.img);
    // The reference's measure of each tile, taken once when a sample first
    // needs it.
    std::vector<std::optional<TileMeasure>> refTiles(sampler.Tiles());
    // `m` and the reference measured on the same weighted tiles.
    auto measureOn = [&](const Mapped& m, const std::vector<Sampler::Weighted>& sample) {
      struct Job {
        size_t id;
        bool reference;
      };
      std::vector<Job> jobs;
      std::vector<double> weights;
      for (const Sampler::Weighted& t : sample) {
        if (!refTiles[t.id]) jobs.push_back({t.id, true});
        if (&m != &ref) jobs.push_back({t.id, false});
        weights.push_back(t.weight);
      }
      std::vector<TileMeasure> results(jobs.size());
      ParallelFor(jobs.size(), std::min(threads, kMeasuresAtOnce), [&](size_t j) {
        const Rect inner = sampler.Tile(jobs[j].id), outer = WithMargin(inner, img.width, img.height);
        const Indexed& which = jobs[j].reference ? ref.img : m.img;
        results[j] = MeasureTile(RgbOf(img, outer), RgbOf(which, outer), outer, inner);
      });
      std::vector<TileMeasure> mine, theirs;
      for (size_t j = 0; j < jobs.size(); ++j) {
        if (jobs[j].reference) refTiles[jobs[j].id] = results[j];
        if (!jobs[j].reference) mine.push_back(results[j]);
      }
      for (const Sampler::Weighted& t : sample) theirs.push_back(*refTiles[t.id]);
      const Measures r = Join(theirs, weights);
      return std::make_pair(r, &m == &ref ? r : Join(mine, weights));
    };
    // Measures `m` on the spread tiles and the worst tiles of both. A
    // candidate clearly worse than the reference where it errs most is
    // ruled out on its worst tiles alone, at a fraction of the cost.
    auto measure = [&](Mapped& m) {
      const std::vector<size_t> worst = &m == &ref ? std::vector<size_t>{} : sampler.Worst(m.img);
      m.c.measured = true;
      if (!worst.empty()) {
        std::vector<Sampler::Weighted> screen;
        for (size_t id : worst) screen.push_back({id, 1.0});
        const auto [r, c] = measureOn(m, screen);
        if (c.butteraugli < 0 || c.butteraugli > kScreen * r.butteraugli) {
          m.c.butteraugli = c.butteraugli;
          m.c.refButteraugli = r.butteraugli;
          m.c.sampledTiles = screen.size();
          m.c.why = "butteraugli on its worst tiles";
          return false;
        }
      }
      const std::vector<Sampler::Weighted> sample = sampler.SampleFor(refWorst, worst);
      const auto [r, c] = measureOn(m, sample);
      m.c.refButteraugli = r.butteraugli;
      m.c.refSsimulacra = r.ssimulacra;
      m.c.butteraugli = c.butteraugli;
      m.c.ssimulacra = c.ssimulacra;
      m.c.sampledTiles = sample.size();
      // The banding check only for a candidate that passes the other two.
      if (&m == &ref || (c.butteraugli >= 0 && c.butteraugli <= kTolerance * r.butteraugli &&
                         c.ssimulacra <= kTolerance * r.ssimulacra)) {
        const Banding::Score b = banding.Of(m.img, threads);
        m.c.banding = b.offset;
        m.c.contours = b.steps;
      }
      return true;
    };
    measure(ref);
    ref.c.accepted = true;
    if (ref.c.butteraugli < 0) return pngdeflate::ErrNoMemory;
    // The smaller candidates from the smallest up: the first that looks no
    // worse than the reference is the smallest such.
    std::vector<size_t> order;
    for (size_t i = 1; i < mapped.size(); ++i) {
      if (mapped[i].err) {
        mapped[i].c.why = mapped[i].err.text();
      } else if (mapped[i].c.estimatedBytes >= ref.c.estimatedBytes) {
        mapped[i].c.why = "not smaller";
      } else {
        order.push_back(i);
      }
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return mapped[a].c.estimatedBytes < mapped[b].c.estimatedBytes; });
    // A picture measured whole is measured on one thread for each candidate:
    // several candidates are measured at once, as many as the tiles of a
    // sample would take in memory. They are judged in order all the same,
    // so the choice does not depend on how many were measured beside it.
    // (A sampled picture's reference tiles are measured as its candidates
    // first need them, one candidate at a time.)
    const uint64_t pixels = uint64_t{img.width} * img.height;
    const size_t batch = sampler.Tiles() > 1
                             ? 1
                             : size_t(std::clamp<uint64_t>(
                                   kMeasuresAtOnce * kMeasuredTilePixels / std::max<uint64_t>(1, pixels), 1, threads));
    std::vector<char> judged(mapped.size(), 0);
    for (size_t at = 0; at < order.size() && chosen == 0; at += batch) {
      const size_t n = std::min(batch, order.size() - at);
      std::vector<char> full(n, 0);
      ParallelFor(n, unsigned(n), [&](size_t k) { full[k] = measure(mapped[order[at + k]]) ? 1 : 0; });
      for (size_t k = 0; k < n && chosen == 0; ++k) {
        const size_t i = order[at + k];
        Mapped& m = mapped[i];
        judged[i] = 1;
        if (!full[k]) continue;
        if (m.c.butteraugli < 0 || m.c.butteraugli > kTolerance * m.c.refButteraugli) {
          m.c.why = "butteraugli";
        } else if (m.c.ssimulacra > kTolerance * m.c.refSsimulacra) {
          m.c.why = "ssimulacra";
        } else if (m.c.banding > ref.c.banding + kBandingMargin || m.c.contours > ref.c.contours + kContourMargin) {
          m.c.why = "banding";
        } else {
          m.c.accepted = true;
          chosen = i;
        }
      }
    }
    for (size_t i : order) {
      if (mapped[i].c.measured && !judged[i]) mapped[i].c.why = "a smaller one passed";
    }
    for (const Mapped& m : mapped) choice.measured += m.c.measured ? 1 : 0;
    choice.measureSeconds = since(t0);
  } else {
    mapped[0].c.accepted = true;
  }

  // The palette order that deflates smallest (the first of equals).
  {
    Indexed& best = mapped[chosen].img;
    const std::vector<std::vector<uint8_t>> orders = Orders(best);
    std::vector<size_t> sizes(orders.size(), SIZE_MAX);
    ParallelFor(orders.size(), threads, [&](size_t o) {
      Indexed trial = best;
      Permute(trial, orders[o]);
      pngdeflate::Deflater estimate(kEstimateLevel);
      Result<std::vector<uint8_t>> z = estimate.Zlib(FilteredRows(trial));
      if (z.ok()) sizes[o] = z.value.size();
    });
    const size_t pick = size_t(std::min_element(sizes.begin(), sizes.end()) - sizes.begin());
    choice.paletteOrder = pick;
    choice.orderBytes = sizes;
    if (pick != 0 && sizes[pick] != SIZE_MAX) Permute(best, orders[pick]);
  }
  Result<std::vector<uint8_t>> png = Encode(mapped[chosen].img, img.colorChunks, kWriteLevel);
  if (png.err) return png.err;
  choice.png = std::move(png.value);
  choice.chosen = chosen;
  for (Mapped& m : mapped) choice.candidates.push_back(m.c);
  return choice;
}

void PrintCandidates(const Choice& c, std::FILE* out) {
  std::fprintf(out, "quantise+remap %.2f s, source measures %.2f s, %zu candidates measured in %.2f s\n",
               c.quantiseSeconds, c.sourceSeconds, c.measured, c.measureSeconds);
  std::fprintf(out, "palette orders (as given, lightness, use, neighbours): bytes~");
  for (size_t b : c.orderBytes) std::fprintf(out, " %zu", b);
  std::fprintf(out, ", chosen %zu\n", c.paletteOrder);
  for (size_t i = 0; i < c.candidates.size(); ++i) {
    const Candidate& k = c.candidates[i];
    std::fprintf(out,
                 "%s speed=%d colors<=%d dither=%.2f used=%zu bytes~%zu butteraugli=%.4f/%.4f "
                 "ssimulacra=%.5f/%.5f banding=%.4f contours=%.4f tiles=%zu %s\n",
                 i == c.chosen ? "*" : " ", k.palette.speed, k.palette.maxColors, k.dither, k.colors, k.estimatedBytes,
                 k.butteraugli, k.refButteraugli, k.ssimulacra, k.refSsimulacra, k.banding, k.contours, k.sampledTiles,
                 k.accepted ? "ok" : (k.measured || !k.why.empty() ? k.why.c_str() : "not measured"));
  }
}

}  // namespace zem::pngquant
