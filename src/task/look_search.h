// The search for the fewest bytes that still meet a perceptual target,
// apart from any file, tool or measure: a step machine that says which
// setting to try next and takes back what that try cost and how it looked.
//
// The settings are a ladder of steps lo..hi on which a higher step spends
// more bytes and looks better (a JPEG or WebP quality; for PNG, the
// quantiser's candidates from the fewest colours undithered up to the
// reference). The look is a distance (butteraugli's 3-norm): lower is better,
// and a try meets the target when its distance is at or below it.
//
// Each probe costs an encode and a measure, so the search aims inside a band
// just under the target and predicts each next step from what it has seen:
// ln(distance) is close to linear in the step over a few steps, its slope
// differing from picture to picture. With one probe the plan's slope is
// assumed; with more, the secant through the nearest try on either side of
// the target. The bracket of steps known to meet and known to miss only
// narrows, so the search ends whatever the measures do.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace zem::task {

struct LookProbe {
  int step = 0;
  int64_t bytes = 0;
  double distance = 0;
};

struct LookSearchPlan {
  double target = 1;  // the distance to meet
  int lo = 0, hi = 0;
  int first = 0;  // the predicted step, clamped to lo..hi
  // The expected change of ln(distance) from one step to the next: negative,
  // since a higher step looks better.
  double slope = -0.03;
  // A try that meets the target at or above band × target ends the search:
  // closer to the target would save little for another encode.
  double band = 0.87;
  int maxProbes = 5;
  // A try of this many bytes or more is of no use whatever it looks like (the
  // original is smaller); one that misses the target at that size ends the
  // search, since every higher step is larger still. 0: no bound.
  int64_t maxBytes = 0;
};

class LookSearch {
 public:
  explicit LookSearch(const LookSearchPlan& plan);
  // The step to try next, or none when the search is over.
  std::optional<int> Next() const;
  void Observe(const LookProbe& probe);
  // The try with the fewest bytes among those that meet the target under
  // maxBytes; none when none does (the picture cannot reach the target on
  // this ladder with fewer bytes).
  std::optional<LookProbe> Best() const;
  const std::vector<LookProbe>& Probes() const { return probes_; }

 private:
  bool Meets(const LookProbe& p) const { return p.distance <= plan_.target; }
  LookSearchPlan plan_;
  std::vector<LookProbe> probes_;
  // The lowest step known to meet (hi + 1 while none has) and the highest
  // known to miss (lo - 1 while none has).
  int meets_ = 0, misses_ = 0;
  bool settled_ = false;  // a try landed in the band, or the measures contradict each other
};

}  // namespace zem::task
