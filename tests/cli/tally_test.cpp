#include "cli/tally.h"

#include <gtest/gtest.h>

namespace zem::cli {
namespace {

Tally FourImages() {
  Tally t;
  t.Add(1, "/a/1.jpg", 1000, "/o/1.jpg");
  t.Add(2, "/a/2.png", 2000, "/o/2.png");
  t.Add(3, "/a/3.gif", 3000, "/o/3.gif");
  t.Add(4, "/a/4.jpg", 4000, "/o/4.jpg");
  return t;
}

TEST(Tally, SummaryOfMixedOutcomes) {
  Tally t = FourImages();
  t.Start(1);
  t.Success(1, 400);
  t.Start(2);
  t.Failure(2, "COMPRESS_LARGER");
  t.Start(3);
  t.Failure(3, "FORMAT_NOT_SUPPORTED");
  t.Start(4);
  t.Failure(4, "FORMAT_NOT_SUPPORTED");
  ASSERT_TRUE(t.AllEnded());
  Summary s = t.Summarize(2.5);
  EXPECT_EQ(s.total, 4u);
  EXPECT_EQ(s.compressed, 1u);
  EXPECT_EQ(s.skipped, 1u);  // not smaller: skipped, not failed
  EXPECT_EQ(s.failed, 2u);
  EXPECT_EQ(s.unfinished, 0u);
  EXPECT_EQ(s.bytes_before, 10000);
  // The result of the compressed one, the untouched originals of the rest.
  EXPECT_EQ(s.bytes_after, 400 + 2000 + 3000 + 4000);
  EXPECT_EQ(s.saved(), 600);
  EXPECT_DOUBLE_EQ(s.saved_percent(), 6.0);
  EXPECT_EQ(s.failures, (std::vector<std::pair<std::string, uint64_t>>{{"FORMAT_NOT_SUPPORTED", 2}}));
  EXPECT_EQ(s.ExitStatus(), 1);
}

TEST(Tally, SpreadOfTheLooksReachedByTheCompressedOnly) {
  Tally t = FourImages();
  for (uint64_t id : {1, 2, 3, 4}) t.Start(id);
  t.Success(1, 100);
  t.Success(2, 200);
  t.Success(3, 300);
  t.Failure(4, "LOOK_NOT_REACHED: the original is kept");
  t.SetLook(1, 1.30);
  t.SetLook(2, 0.90);
  t.SetLook(3, 1.20);
  t.SetLook(4, 2.0);  // not compressed: no distance to count
  Summary s = t.Summarize(1);
  EXPECT_EQ(s.looks, 3u);
  EXPECT_DOUBLE_EQ(s.look_min, 0.90);
  EXPECT_DOUBLE_EQ(s.look_median, 1.20);
  EXPECT_DOUBLE_EQ(s.look_max, 1.30);
  Tally plain = FourImages();
  plain.Start(1);
  plain.Success(1, 100);
  EXPECT_EQ(plain.Summarize(1).looks, 0u) << "the fixed settings report no distances";
}

// An image the service listed as compressed already (an earlier run's
// result, taken up from its backup index) comes back ALREADY_COMPRESSED: it
// is skipped, at the size it has now. For any other image that text is a
// failure.
TEST(Tally, CompressedEarlierIsSkippedNotFailed) {
  Tally t;
  t.Add(1, "/a/1.jpg", 1000, "/a/1.jpg", 400);
  t.Add(2, "/a/2.jpg", 2000, "/a/2.jpg");
  t.Add(3, "/a/3.jpg", 3000, "/a/3.jpg");
  t.Failure(1, "ALREADY_COMPRESSED");
  t.Failure(2, "ALREADY_COMPRESSED");
  t.Failure(3, "COMPRESS_LARGER");
  EXPECT_TRUE(t.Find(1)->compressed_earlier());
  Summary s = t.Summarize(1);
  EXPECT_EQ(s.skipped, 2u);
  EXPECT_EQ(s.skipped_earlier, 1u);
  EXPECT_EQ(s.failed, 1u);
  EXPECT_EQ(s.bytes_before, 400 + 2000 + 3000);
  EXPECT_EQ(s.bytes_after, 400 + 2000 + 3000);
  EXPECT_EQ(t.ended_before(), t.ended_after());
}

TEST(Tally, ExitStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> outcomes;  // "" = success, else the error; "-" = no outcome
    int want;
  } cases[] = {
      {"all compressed", {"", "", "", ""}, 0},
      {"some not smaller", {"", "COMPRESS_LARGER", "COMPRESS_LARGER", ""}, 0},
      {"one failure", {"", "", "COMPRESS_FILE_FAILED", ""}, 1},
      {"already compressed counts as a failure", {"", "ALREADY_COMPRESSED", "", ""}, 1},
      {"an image without outcome", {"", "", "", "-"}, 1},
  };
  for (const auto& c : cases) {
    Tally t = FourImages();
    for (uint64_t id = 1; id <= 4; ++id) {
      const std::string& o = c.outcomes[id - 1];
      if (o == "-") continue;
      if (o.empty())
        t.Success(id, 10);
      else
        t.Failure(id, o);
    }
    EXPECT_EQ(t.Summarize(0).ExitStatus(), c.want) << c.name;
  }
}

TEST(Tally, FailuresGroupedMostFrequentFirst) {
  Tally t;
  const char* errors[] = {"b error", "a error", "c error", "c error", "b error", "c error"};
  for (uint64_t id = 1; id <= 6; ++id) {
    t.Add(id, "p", 1, "o");
    t.Failure(id, errors[id - 1]);
  }
  Summary s = t.Summarize(0);
  EXPECT_EQ(s.failures,
            (std::vector<std::pair<std::string, uint64_t>>{{"c error", 3}, {"b error", 2}, {"a error", 1}}));
}

TEST(Tally, EventsOutsideTheRunOrRepeatedAreIgnored) {
  Tally t = FourImages();
  EXPECT_EQ(t.Start(99), nullptr);  // another client's image on a shared service
  EXPECT_EQ(t.Success(99, 1), nullptr);
  ASSERT_NE(t.Success(1, 500), nullptr);  // an outcome without its start still counts
  EXPECT_EQ(t.Success(1, 1), nullptr);
  EXPECT_EQ(t.Failure(1, "x"), nullptr);
  EXPECT_EQ(t.Start(1), nullptr);
  EXPECT_EQ(t.ended(), 1u);
  EXPECT_EQ(t.ended_before(), 1000);
  EXPECT_EQ(t.ended_after(), 500);
  EXPECT_EQ(t.Find(1)->compressed_size, 500);
}

TEST(Tally, InWorkIsTheLatestStartStillRunning) {
  Tally t = FourImages();
  EXPECT_EQ(t.InWork(), nullptr);
  t.Start(1);
  t.Start(2);
  EXPECT_EQ(t.InWork()->id, 2u);
  t.Success(2, 1);
  EXPECT_EQ(t.InWork()->id, 1u);
  EXPECT_EQ(t.Running(), 1u);
  t.Failure(1, "x");
  EXPECT_EQ(t.InWork(), nullptr);
}

TEST(Tally, WithdrawnImagesSettleTheRunUnlessTheyStartAnyway) {
  Tally t = FourImages();
  t.Start(1);
  t.Success(1, 100);
  t.Start(2);
  EXPECT_EQ(t.WithdrawWaiting(), (std::vector<uint64_t>{3, 4}));
  EXPECT_FALSE(t.Settled());  // 2 is still in work
  t.Failure(2, "COMPRESS_LARGER");
  EXPECT_TRUE(t.Settled());
  EXPECT_FALSE(t.AllEnded());
  // 3 had been taken up by the service before it was withdrawn: it is in
  // work again, and its outcome counts.
  ASSERT_NE(t.Start(3), nullptr);
  EXPECT_FALSE(t.Settled());
  EXPECT_EQ(t.InWork()->id, 3u);
  t.Success(3, 300);
  EXPECT_TRUE(t.Settled());
  // An outcome whose start was not seen counts as well.
  ASSERT_NE(t.Failure(4, "FORMAT_NOT_SUPPORTED"), nullptr);
  EXPECT_TRUE(t.AllEnded());
  Summary s = t.Summarize(0);
  EXPECT_EQ(s.compressed, 2u);
  EXPECT_EQ(s.skipped, 1u);
  EXPECT_EQ(s.failed, 1u);
  EXPECT_EQ(s.unfinished, 0u);
}

TEST(Tally, UndoneSuccessOfAWithdrawnImage) {
  Tally t = FourImages();
  t.WithdrawWaiting();
  // Its success was sent before the restore put it back.
  t.Start(2);
  t.Success(2, 500);
  t.Success(3, 600);
  EXPECT_EQ(t.CompressedAfterWithdrawal(), (std::vector<uint64_t>{2, 3}));
  t.Undo(2);
  EXPECT_EQ(t.CompressedAfterWithdrawal(), (std::vector<uint64_t>{3}));
  EXPECT_EQ(t.ended(), 1u);
  EXPECT_EQ(t.ended_before(), 3000);
  EXPECT_EQ(t.ended_after(), 600);
  EXPECT_TRUE(t.Settled());
  Summary s = t.Summarize(0);
  EXPECT_EQ(s.compressed, 1u);
  EXPECT_EQ(s.unfinished, 3u);
  EXPECT_EQ(s.bytes_after, 1000 + 2000 + 600 + 4000);
}

TEST(Tally, WithdrawnImagesAreUnfinished) {
  Tally t = FourImages();
  t.Start(1);
  t.Success(1, 100);
  t.WithdrawWaiting();
  EXPECT_TRUE(t.Settled());
  Summary s = t.Summarize(0);
  EXPECT_EQ(s.unfinished, 3u);
  EXPECT_EQ(s.bytes_after, 100 + 2000 + 3000 + 4000);
  EXPECT_EQ(s.ExitStatus(), 1);
}

TEST(Tally, FailedBeforeQueueing) {
  Tally t = FourImages();
  t.FailUnqueued(4, "same output path as another image");
  EXPECT_EQ(t.Find(4)->phase, ImageState::Phase::Failed);
  EXPECT_EQ(t.ended(), 1u);
  EXPECT_EQ(t.WithdrawWaiting(), (std::vector<uint64_t>{1, 2, 3}));
}

TEST(Summary, NothingIncluded) {
  Summary s = Tally().Summarize(0.1);
  EXPECT_EQ(s.total, 0u);
  EXPECT_EQ(s.saved_percent(), 0);
  EXPECT_EQ(s.ExitStatus(), 0);
}

}  // namespace
}  // namespace zem::cli
