#include "pngdeflate/optimize.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <system_error>
#include <thread>

#include "pngdeflate/zlib_codec.h"

namespace zem::pngdeflate {

namespace {

// Text and profile chunks declare no size; one that inflates beyond this is
// kept as it stands rather than held in memory.
constexpr size_t kMaxInflatedChunk = size_t{16} << 20;

constexpr std::string_view kImageChunkTypes[] = {"IHDR", "PLTE", "tRNS", "IDAT", "IEND", "acTL", "fcTL", "fdAT"};
constexpr std::string_view kKnownCriticalTypes[] = {"IHDR", "PLTE", "IDAT", "IEND"};

bool OneOf(std::string_view type, std::span<const std::string_view> types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// Where the zlib stream of an iCCP, zTXt or compressed iTXt chunk begins in
// its data; 0 when the chunk carries none (no chunk's stream starts at 0).
size_t ZlibOffset(const Chunk& c) {
  const auto d = c.data;
  const auto nul = [&](size_t from) -> size_t {
    const auto it = std::find(d.begin() + std::ptrdiff_t(std::min(from, d.size())), d.end(), uint8_t{0});
    return it == d.end() ? 0 : size_t(it - d.begin());
  };
  if (c.Is("iCCP") || c.Is("zTXt")) {
    const size_t k = nul(0);
    if (k == 0 || k + 2 > d.size() || d[k + 1] != 0) return 0;
    return k + 2;
  }
  if (c.Is("iTXt")) {
    const size_t k = nul(0);
    if (k == 0 || k + 3 > d.size() || d[k + 1] != 1 || d[k + 2] != 0) return 0;
    const size_t language = nul(k + 3);
    if (language == 0) return 0;
    const size_t translated = nul(language + 1);
    if (translated == 0) return 0;
    return translated + 1;
  }
  return 0;
}

// The chunk with its zlib stream recompressed, or as it stands when that is
// not smaller or the stream cannot be read.
void AppendRecompressed(std::vector<uint8_t>& out, const Chunk& c, Deflater& deflater) {
  const size_t at = ZlibOffset(c);
  if (at != 0) {
    Result<std::vector<uint8_t>> text = InflateBounded(c.data.subspan(at), kMaxInflatedChunk);
    if (text.ok()) {
      Result<std::vector<uint8_t>> z = deflater.Zlib(text.value);
      if (z.ok() && z.value.size() < c.data.size() - at) {
        std::vector<uint8_t> data(c.data.begin(), c.data.begin() + std::ptrdiff_t(at));
        data.insert(data.end(), z.value.begin(), z.value.end());
        AppendChunk(out, c.type, data);
        return;
      }
    }
  }
  out.insert(out.end(), c.whole.begin(), c.whole.end());
}

// The chunk list's shape: IHDR first and alone, IDAT present and in one run,
// PLTE before the image data of a palette image.
Error CheckLayout(std::span<const Chunk> chunks, const Header& h) {
  size_t firstIdat = 0, lastIdat = 0, idats = 0;
  bool palette = false;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    if (c.Is("IHDR") && i != 0) return ErrBadLayout;
    if (c.Is("PLTE") && idats == 0) palette = true;
    if (c.Is("IDAT")) {
      if (idats == 0) firstIdat = i;
      lastIdat = i;
      ++idats;
    }
  }
  if (idats == 0 || lastIdat - firstIdat + 1 != idats) return ErrBadLayout;
  if (h.Palette() && !palette) return ErrBadLayout;
  return {};
}

// Runs job(i, deflater) for i in [0, n) on up to `threads` threads, each with
// its own compressor. Falls back to the calling thread when no thread can be
// started.
template <class Job>
void RunParallel(size_t n, unsigned threads, int level, Job job) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    Deflater deflater(level);
    for (size_t i = next++; i < n; i = next++) job(i, deflater);
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads && t < n; ++t) {
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      break;
    }
  }
  worker();
  for (std::thread& t : pool) t.join();
}

// The probe sizes of two strategies this close count as a tie, and both go
// on to the real compression.
constexpr double kCloseRatio = 1.02;
// Image data this small is also compressed by libdeflate when it goes
// through our encoder: it costs next to nothing, and on a few hundred bytes
// either may win.
constexpr size_t kBothEncodersUpTo = size_t{64} << 10;
// See BestImageStream.
constexpr size_t kOneAtATimeFrom = size_t{256} << 20;
// Image data from this size on is deflated in pieces on all threads: the
// cut costs a few hundred bytes, a small fraction of a percent here.
constexpr size_t kSplitFrom = size_t{4} << 20;

// What the probe compresses of a large picture's filtered data: windows
// spread evenly over it, enough to rank strategies whose sizes differ by
// more than a few percent.
constexpr size_t kProbeWindows = 16;
constexpr size_t kProbeWindowBytes = size_t{64} << 10;

std::vector<uint8_t> ProbeSample(std::vector<uint8_t> filtered) {
  if (filtered.size() <= kProbeWindows * kProbeWindowBytes) return filtered;
  std::vector<uint8_t> sample;
  sample.reserve(kProbeWindows * kProbeWindowBytes);
  const size_t stride = (filtered.size() - kProbeWindowBytes) / (kProbeWindows - 1);
  for (size_t w = 0; w < kProbeWindows; ++w) {
    const auto from = filtered.begin() + std::ptrdiff_t(w * stride);
    sample.insert(sample.end(), from, from + std::ptrdiff_t(kProbeWindowBytes));
  }
  return sample;
}

// The strategies worth compressing for real, best first.
std::vector<Strategy> Finalists(std::span<const uint8_t> raw, std::span<const Pass> passes, size_t distance,
                                const Effort& effort, unsigned threads) {
  std::vector<Strategy> order = effort.strategies;
  if (order.size() < 2 || effort.probeLevel == 0) {
    if (order.size() > 1) order.erase(order.begin() + 1, order.end());
    return order;
  }
  std::vector<size_t> size(order.size(), SIZE_MAX);
  RunParallel(order.size(), threads, effort.probeLevel, [&](size_t i, Deflater& deflater) {
    try {
      Result<std::vector<uint8_t>> z = deflater.Zlib(ProbeSample(Filter(raw, passes, distance, order[i])));
      if (z.ok()) size[i] = z.value.size();
    } catch (const std::bad_alloc&) {
    }
  });
  std::vector<size_t> rank(order.size());
  for (size_t i = 0; i < rank.size(); ++i) rank[i] = i;
  std::stable_sort(rank.begin(), rank.end(), [&](size_t x, size_t y) { return size[x] < size[y]; });
  std::vector<Strategy> out = {order[rank[0]]};
  for (size_t k = 1; k < effort.finalists && k < rank.size(); ++k) {
    if (double(size[rank[k]]) > double(size[rank[0]]) * kCloseRatio) break;
    out.push_back(order[rank[k]]);
  }
  return out;
}

// The smallest zlib stream of the image data among the effort's candidates,
// checked to give back the same pixels; the original stream when none is
// smaller.
Result<std::vector<uint8_t>> BestImageStream(const std::vector<uint8_t>& original, const Header& h,
                                             const Effort& effort, unsigned threads) {
  const std::vector<Pass> passes = Passes(h);
  const size_t size = FilteredSize(passes);
  const size_t distance = h.FilterDistance();
  Result<std::vector<uint8_t>> raw = InflateExact(original, size);
  if (raw.err) return raw.err == ErrBadZlib ? ErrBadImageData : raw.err;
  if (Error err = Unfilter(raw.value, passes, distance)) return err;

  // Each candidate at work holds a filtered copy and its stream: for the
  // largest pictures the decode limit allows (a gigabyte of 16-bit RGBA),
  // one at a time.
  if (size > kOneAtATimeFrom) threads = 1;
  const std::vector<Strategy> finalists = Finalists(raw.value, passes, distance, effort, threads);
  std::vector<Result<std::vector<uint8_t>>> streams;
  if (size <= effort.squeezeMax) {
    // Our encoder spreads one candidate over the threads itself.
    SqueezeOptions sq = effort.squeeze;
    sq.threads = threads;
    for (Strategy s : finalists) {
      const std::vector<uint8_t> filtered = Filter(raw.value, passes, distance, s);
      streams.push_back(SqueezeZlib(filtered, sq));
      if (size <= kBothEncodersUpTo) streams.push_back(Deflater(effort.level).Zlib(filtered));
    }
  } else if (size >= kSplitFrom && threads > 1) {
    // Few candidates for many threads: each is cut into pieces instead.
    for (Strategy s : finalists) {
      streams.push_back(SplitZlib(Filter(raw.value, passes, distance, s), effort.level, threads));
    }
  } else {
    streams.resize(finalists.size());
    RunParallel(finalists.size(), threads, effort.level, [&](size_t i, Deflater& deflater) {
      try {
        streams[i] = deflater.Zlib(Filter(raw.value, passes, distance, finalists[i]));
      } catch (const std::bad_alloc&) {
        streams[i] = ErrNoMemory;
      }
    });
  }
  // Smallest first; each is checked to give back the pixels before it is
  // taken. One that does not (a fault of ours) gives way to the next, and
  // in the end to the original stream.
  std::vector<size_t> order;
  for (size_t i = 0; i < streams.size(); ++i) {
    if (streams[i].ok()) order.push_back(i);
  }
  if (order.empty() && !streams.empty()) return streams.front().err;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return streams[x].value.size() < streams[y].value.size(); });
  for (size_t i : order) {
    if (streams[i].value.size() >= original.size()) break;
    Result<std::vector<uint8_t>> back = InflateExact(streams[i].value, size);
    if (back.ok() && !Unfilter(back.value, passes, distance) && back.value == raw.value) {
      return std::move(streams[i].value);
    }
  }
  return original;
}

Result<Outcome> OptimizeChecked(std::span<const uint8_t> png, const Options& opt) {
  Result<std::vector<Chunk>> parsed = ParseChunks(png);
  if (parsed.err) return parsed.err;
  const std::vector<Chunk>& chunks = parsed.value;
  if (!chunks.front().Is("IHDR")) return ErrBadHeader;
  Result<Header> h = ParseHeader(chunks.front().data);
  if (h.err) return h.err;
  if (Error err = CheckLayout(chunks, h.value)) return err;
  for (const Chunk& c : chunks) {
    if (c.Critical() && !OneOf(c.type, kKnownCriticalTypes)) return Outcome{};
  }

  std::vector<uint8_t> idat;
  for (const Chunk& c : chunks) {
    if (c.Is("IDAT")) idat.insert(idat.end(), c.data.begin(), c.data.end());
  }
  const unsigned threads = opt.threads != 0 ? opt.threads : std::max(1u, std::thread::hardware_concurrency());
  const Effort effort = EffortFor(opt.effort, h.value);
  Result<std::vector<uint8_t>> image = BestImageStream(idat, h.value, effort, threads);
  if (image.err) return image.err;

  Outcome o;
  o.png.assign(std::begin(kSignature), std::end(kSignature));
  Deflater deflater(effort.level);
  bool imageWritten = false;
  for (const Chunk& c : chunks) {
    if (c.Is("IDAT")) {
      // The image data in one chunk: the split into several carries no
      // meaning and costs twelve bytes a chunk.
      if (!imageWritten) AppendChunk(o.png, "IDAT", image.value);
      imageWritten = true;
    } else if (opt.chunks == ChunkPolicy::kImage) {
      if (KeptForImage(c.type)) o.png.insert(o.png.end(), c.whole.begin(), c.whole.end());
    } else {
      AppendRecompressed(o.png, c, deflater);
    }
  }
  if (o.png.size() >= png.size()) return Outcome{};
  o.changed = true;
  return o;
}

}  // namespace

bool KeptForImage(std::string_view type) { return OneOf(type, kImageChunkTypes); }

Effort EffortFor(int effort, const Header& h) {
  // Palette indices and packed grey samples rarely gain from prediction, so
  // "none" comes first for them; wider samples start with the adaptive
  // choices.
  const bool indexed = h.Palette() || h.bitDepth < 8;
  const std::vector<Strategy> usual = indexed ? std::vector{Strategy::kNone, Strategy::kMinSum}
                                              : std::vector{Strategy::kMinSum, Strategy::kEntropy, Strategy::kNone};
  Effort e;
  if (effort <= 1) {
    e.level = 6;
    e.strategies.assign(1, usual.front());
    return e;
  }
  // From -2 on: libdeflate's best level on the one or two strategies that
  // a quick probe ranks first.
  e.level = 12;
  e.probeLevel = 6;
  e.strategies = usual;
  e.finalists = 2;
  if (effort == 3) {
    // Our encoder for small pictures. Beyond this size it costs more than
    // the time saved elsewhere allows, and libdeflate comes within a
    // fraction of a percent.
    e.squeezeMax = size_t{1} << 20;
  } else if (effort >= 4) {
    e.strategies = {Strategy::kNone, Strategy::kMinSum,  Strategy::kEntropy, Strategy::kSub,
                    Strategy::kUp,   Strategy::kAverage, Strategy::kPaeth};
    e.squeezeMax = SIZE_MAX;
    e.squeeze.iterations = 15;
    e.squeeze.searchDepth = 2048;
    e.squeeze.exhaustiveUpTo = size_t{4} << 20;
  }
  return e;
}

Result<Outcome> Optimize(std::span<const uint8_t> png, const Options& opt) {
  try {
    return OptimizeChecked(png, opt);
  } catch (const std::bad_alloc&) {
    return ErrNoMemory;
  }
}

}  // namespace zem::pngdeflate
