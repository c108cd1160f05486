// The perceptual search's step machine against synthetic pictures: a
// picture is a curve of distance and bytes over the quality ladder.
#include "task/look_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zem::task {
namespace {

struct Curve {
  const char* name;
  std::function<double(int)> distance;  // by quality 10..100
};

// Bytes grow with the quality on every picture.
int64_t BytesAt(int q) { return static_cast<int64_t>(1000 * std::exp(0.04 * q)); }

LookSearch Search(const Curve& c, double target, int first, int lo = 10, int hi = 100) {
  LookSearch s({.target = target, .lo = lo, .hi = hi, .first = first});
  while (auto q = s.Next()) s.Observe({*q, BytesAt(*q), c.distance(*q)});
  return s;
}

// Pictures whose look changes with the quality at different rates, one
// with a plateau, one whose measure wobbles.
const std::vector<Curve>& Pictures() {
  static const std::vector<Curve> curves = {
      {"busy", [](int q) { return 4.0 * std::exp(-0.02 * q); }},
      {"smooth", [](int q) { return 6.0 * std::exp(-0.045 * q); }},
      {"steep at the top", [](int q) { return 0.3 + 3.0 * std::pow((100.0 - q) / 90.0, 1.6); }},
      {"plateau", [](int q) { return q < 60 ? 1.6 : (q < 75 ? 1.1 : 0.5); }},
      {"wobbly", [](int q) { return 3.5 * std::exp(-0.025 * q) * (1 + 0.03 * std::sin(q * 1.7)); }},
  };
  return curves;
}

TEST(LookSearch, EndsWithTheCheapestTryThatMeetsTheTargetWithinFiveTries) {
  for (const Curve& c : Pictures()) {
    for (double target : {0.6, 0.9, 1.2, 1.5}) {
      for (int first : {30, 55, 67, 85}) {
        const LookSearch s = Search(c, target, first);
        SCOPED_TRACE(::testing::Message() << c.name << " target " << target << " first " << first);
        EXPECT_LE(s.Probes().size(), 5u);
        const auto best = s.Best();
        if (c.distance(100) > target) {
          EXPECT_FALSE(best.has_value()) << "nothing on the ladder meets the target";
          continue;
        }
        ASSERT_TRUE(best.has_value());
        EXPECT_LE(best->distance, target);
        for (const LookProbe& p : s.Probes()) {
          if (p.distance <= target) {
            EXPECT_GE(p.bytes, best->bytes) << "a cheaper try met the target";
          }
        }
        // No bytes thrown away: either close to the target, or the step below
        // the result was tried and missed, or there is no step below.
        bool belowMissed = best->step == 10;
        for (const LookProbe& p : s.Probes()) belowMissed |= p.step == best->step - 1 && p.distance > target;
        if (!belowMissed && s.Probes().size() < 5) {
          EXPECT_GE(best->distance, 0.87 * target);
        }
      }
    }
  }
}

TEST(LookSearch, AGoodPredictionNeedsFewTries) {
  // The predicted quality within a few steps of the answer, and the plan's
  // slope not that of the picture: two or three tries on average.
  int tries = 0, searches = 0;
  for (const Curve& c : Pictures()) {
    for (double target : {0.8, 1.0, 1.3}) {
      int answer = 10;
      while (answer < 100 && c.distance(answer) > 0.935 * target) ++answer;
      for (int off : {-6, -3, 0, 3, 6}) {
        tries += static_cast<int>(Search(c, target, answer + off).Probes().size());
        ++searches;
      }
    }
  }
  RecordProperty("mean_tries", std::to_string(static_cast<double>(tries) / searches));
  EXPECT_LE(static_cast<double>(tries) / searches, 2.5) << tries << " tries in " << searches << " searches";
}

TEST(LookSearch, EdgesOfTheLadder) {
  const Curve flat{"flat", [](int) { return 0.2; }};
  // Everything meets: the lowest step, reached without walking the ladder.
  LookSearch easy = Search(flat, 1.0, 67);
  ASSERT_TRUE(easy.Best().has_value());
  EXPECT_EQ(easy.Best()->step, 10);
  EXPECT_LE(easy.Probes().size(), 3u);
  // Nothing meets: the top is tried, and nothing is chosen.
  LookSearch hard = Search(flat, 0.1, 67);
  EXPECT_FALSE(hard.Best().has_value());
  EXPECT_EQ(hard.Probes().back().step, 100);
  // A one-step ladder is tried once.
  EXPECT_EQ(Search(Pictures()[0], 1.0, 50, 40, 40).Probes().size(), 1u);
}

TEST(LookSearch, OnlyTriesSmallerThanTheOriginalCount) {
  const Curve& busy = Pictures()[0];
  // The target is met from about quality 53 on, at about 8,300 bytes.
  LookSearch ok({.target = 1.4, .lo = 10, .hi = 100, .first = 67, .maxBytes = 20000});
  while (auto q = ok.Next()) ok.Observe({*q, BytesAt(*q), busy.distance(*q)});
  ASSERT_TRUE(ok.Best().has_value());
  EXPECT_LT(ok.Best()->bytes, 20000);
  // An original of 5,000 bytes: no try meets the target below that.
  LookSearch none({.target = 1.4, .lo = 10, .hi = 100, .first = 67, .maxBytes = 5000});
  while (auto q = none.Next()) none.Observe({*q, BytesAt(*q), busy.distance(*q)});
  EXPECT_FALSE(none.Best().has_value());
  // A miss that is already as large as the original ends the search at once.
  LookSearch stop({.target = 0.3, .lo = 10, .hi = 100, .first = 60, .maxBytes = 5000});
  stop.Observe({60, BytesAt(60), busy.distance(60)});
  EXPECT_FALSE(stop.Next().has_value());
}

TEST(LookSearch, AMeasureThatContradictsItselfEndsTheSearch) {
  // Missing at 70 after meeting at 60: further tries would chase noise; the
  // try that met is kept.
  LookSearch s({.target = 1.0, .lo = 10, .hi = 100, .first = 60});
  s.Observe({60, BytesAt(60), 0.5});
  ASSERT_TRUE(s.Next().has_value());
  s.Observe({*s.Next(), BytesAt(70), 1.4});
  if (s.Probes().back().step > 60) {
    EXPECT_FALSE(s.Next().has_value());
  }
  ASSERT_TRUE(s.Best().has_value());
  EXPECT_EQ(s.Best()->step, 60);
}

}  // namespace
}  // namespace zem::task
