#include "task/look_search.h"

#include <algorithm>
#include <cmath>

namespace zem::task {

LookSearch::LookSearch(const LookSearchPlan& plan) : plan_(plan) {
  plan_.hi = std::max(plan_.hi, plan_.lo);
  plan_.first = std::clamp(plan_.first, plan_.lo, plan_.hi);
  if (!(plan_.slope < 0)) plan_.slope = -0.03;
  meets_ = plan_.hi + 1;
  misses_ = plan_.lo - 1;
}

std::optional<int> LookSearch::Next() const {
  if (probes_.empty()) return plan_.first;
  if (settled_ || static_cast<int>(probes_.size()) >= plan_.maxProbes) return std::nullopt;
  if (meets_ - misses_ <= 1) return std::nullopt;  // every step between is known

  // Aim at the middle of the band, in the log domain the prediction works in.
  const double aim = std::log(plan_.target * (1 + plan_.band) / 2);
  const LookProbe* below = nullptr;  // the try at misses_, if any
  const LookProbe* above = nullptr;  // the try at meets_, if any
  for (const LookProbe& p : probes_) {
    if (p.step == misses_) below = &p;
    if (p.step == meets_) above = &p;
  }
  // The last try, while none has met: the top of the ladder, the best look
  // there is, so that a picture that can meet the target does.
  if (above == nullptr && static_cast<int>(probes_.size()) == plan_.maxProbes - 1) return meets_ - 1;
  double predicted;
  if (below != nullptr && above != nullptr && above->distance > 0 && below->distance > 0 &&
      above->distance < below->distance) {
    const double lb = std::log(below->distance), la = std::log(above->distance);
    predicted = below->step + (aim - lb) * (above->step - below->step) / (la - lb);
  } else {
    const LookProbe& near = below != nullptr ? *below : *above;
    // On one side only: the plan's slope, or the slope the tries on that side
    // showed, never flatter than a quarter of the plan's (a plateau would
    // otherwise creep along it).
    double slope = plan_.slope;
    int gap = 0;
    for (const LookProbe& p : probes_) {
      if (p.step == near.step || Meets(p) != Meets(near) || p.distance <= 0 || near.distance <= 0) continue;
      if (gap != 0 && std::abs(p.step - near.step) >= gap) continue;  // the nearest one speaks
      gap = std::abs(p.step - near.step);
      const double seen = (std::log(near.distance) - std::log(p.distance)) / (near.step - p.step);
      slope = std::min(seen, plan_.slope / 4);
    }
    predicted = near.step + (aim - std::log(std::max(near.distance, 1e-9))) / slope;
  }
  // Strictly inside the bracket, so that every try narrows it.
  const int step = static_cast<int>(std::lround(std::clamp(predicted, -1e6, 1e6)));
  return std::clamp(step, misses_ + 1, meets_ - 1);
}

void LookSearch::Observe(const LookProbe& probe) {
  probes_.push_back(probe);
  if (Meets(probe)) {
    meets_ = std::min(meets_, probe.step);
    if (probe.distance >= plan_.band * plan_.target) settled_ = true;
  } else {
    misses_ = std::max(misses_, probe.step);
    if (plan_.maxBytes > 0 && probe.bytes >= plan_.maxBytes) settled_ = true;
  }
  // A try that misses at or above one that meets: the measure is not
  // monotone here, and further tries would only chase its noise.
  if (misses_ >= meets_) settled_ = true;
}

std::optional<LookProbe> LookSearch::Best() const {
  std::optional<LookProbe> best;
  for (const LookProbe& p : probes_) {
    const bool small = plan_.maxBytes == 0 || p.bytes < plan_.maxBytes;
    if (Meets(p) && small && (!best || p.bytes < best->bytes)) best = p;
  }
  return best;
}

}  // namespace zem::task
