// The gRPC-Web body readers on arbitrary bytes cut at arbitrary points: the
// frame reader and the base64 reader of the text form must end, stay within
// their limits, and give the same frames and bytes however the input is cut.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "grpcweb/codec.h"

namespace {

using zem::grpcweb::Base64Reader;
using zem::grpcweb::Frame;
using zem::grpcweb::FrameReader;

// A small limit, so the refusal of an oversized frame is reached too.
constexpr uint32_t kLimit = 1 << 12;

struct Frames {
  std::vector<Frame> frames;
  bool too_large = false;
  bool partial = false;
};

Frames ReadFrames(const std::vector<std::string>& pieces) {
  Frames out;
  FrameReader r(kLimit);
  for (const std::string& p : pieces) {
    const bool too_large = r.Feed(p) == FrameReader::State::TooLarge;
    // The frames before an oversized one are still handed out.
    while (auto f = r.Next()) {
      if (f->payload.size() > kLimit) std::abort();
      out.frames.push_back(std::move(*f));
    }
    if (too_large) {
      if (r.oversized_length() <= kLimit) std::abort();
      out.too_large = true;
      return out;
    }
  }
  out.partial = r.Partial();
  return out;
}

bool Same(const Frames& a, const Frames& b) {
  if (a.too_large != b.too_large || a.partial != b.partial || a.frames.size() != b.frames.size()) return false;
  for (size_t i = 0; i < a.frames.size(); ++i) {
    if (a.frames[i].flag != b.frames[i].flag || a.frames[i].payload != b.frames[i].payload) return false;
  }
  return true;
}

// Decodes the pieces one after the other; false at the first refusal, with
// its offset in *bad.
bool DecodeText(const std::vector<std::string>& pieces, std::string* out, bool* partial, size_t* bad = nullptr) {
  Base64Reader r;
  for (const std::string& p : pieces) {
    if (!r.Feed(p, out)) {
      if (bad) *bad = r.error_offset();
      return false;
    }
  }
  *partial = r.Partial();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The photos fuzz.sh seeds every target with teach these readers nothing
  // and would take the target's seconds; bodies this size find every path.
  if (size > (64 << 10)) return 0;
  FuzzedDataProvider in(data, size);
  // The cut points first, then the bytes.
  std::vector<size_t> cuts;
  const size_t ncuts = in.ConsumeIntegralInRange<size_t>(0, 16);
  for (size_t i = 0; i < ncuts; ++i) cuts.push_back(in.ConsumeIntegralInRange<size_t>(0, 1 << 16));
  const std::string bytes = in.ConsumeRemainingBytesAsString();
  std::vector<std::string> pieces;
  size_t at = 0;
  for (size_t c : cuts) {
    const size_t n = std::min(c, bytes.size() - at);
    pieces.push_back(bytes.substr(at, n));
    at += n;
  }
  pieces.push_back(bytes.substr(at));

  // Binary form: the same frames whole and in pieces.
  if (!Same(ReadFrames({bytes}), ReadFrames(pieces))) std::abort();

  // Text form: the same bytes whole and in pieces, and those bytes read as
  // frames as the binary form would.
  std::string whole, cut;
  bool whole_partial = false, cut_partial = false;
  size_t whole_bad = 0, cut_bad = 0;
  const bool whole_ok = DecodeText({bytes}, &whole, &whole_partial, &whole_bad);
  const bool cut_ok = DecodeText(pieces, &cut, &cut_partial, &cut_bad);
  if (whole_ok != cut_ok || whole_bad != cut_bad) std::abort();
  if (whole_ok) {
    if (whole != cut || whole_partial != cut_partial) std::abort();
    // Whatever decodes, encodes back to text that decodes to the same bytes.
    std::string again;
    bool again_partial = true;
    if (!DecodeText({zem::grpcweb::Base64Encode(whole)}, &again, &again_partial) || again != whole || again_partial)
      std::abort();
    ReadFrames({whole});
  }
  return 0;
}
