// The bookkeeping of one compress run: the images queued, what each event did
// to them, and the summary figures. Pure: events in, figures out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zem::cli {

// The error text of a result that was not smaller than its original: the
// image is skipped, which is not a failure.
inline constexpr std::string_view kNotSmaller = "COMPRESS_LARGER";
// The error text of an image the service already holds compressed: one that
// an earlier compression in place left, which the service took up again from
// its backup index, is skipped as well.
inline constexpr std::string_view kAlreadyCompressed = "ALREADY_COMPRESSED";

struct ImageState {
  enum class Phase { Queued, Running, Compressed, Skipped, Failed };
  uint64_t id = 0;
  std::string path;
  std::string output;  // where the result goes
  int64_t original_size = 0;
  int64_t compressed_size = 0;  // Compressed only
  // The size of the file when the service listed the image as compressed
  // already (an earlier run's result); 0 otherwise.
  int64_t adopted_size = 0;
  std::string error;  // Skipped and Failed
  // The distance the result reached from the original, when it was
  // compressed to a look; 0 otherwise.
  double look = 0;
  Phase phase = Phase::Queued;
  // Taken back from the queue before it started (an interrupted run).
  bool withdrawn = false;
  bool ever_withdrawn = false;
  bool ended() const { return phase >= Phase::Compressed; }
  // Skipped because an earlier run compressed it.
  bool compressed_earlier() const { return phase == Phase::Skipped && error == kAlreadyCompressed; }
  // The file's size before this run, and after it.
  int64_t size_before() const { return compressed_earlier() ? adopted_size : original_size; }
  int64_t size_after() const { return phase == Phase::Compressed ? compressed_size : size_before(); }
  bool settled() const { return ended() || withdrawn; }
};

struct Summary {
  uint64_t total = 0;
  uint64_t compressed = 0;
  uint64_t skipped = 0;
  uint64_t skipped_earlier = 0;  // of the skipped: compressed by an earlier run
  uint64_t failed = 0;
  uint64_t unfinished = 0;  // no outcome (an interrupted run)
  // Error text and count, the most frequent first, then by text.
  std::vector<std::pair<std::string, uint64_t>> failures;
  // Before: every image's original size. After: the result for a compressed
  // image, the untouched original for every other one.
  int64_t bytes_before = 0;
  int64_t bytes_after = 0;
  double wall_seconds = 0;
  // The spread of the distances the compressed images reached, when they
  // were compressed to a look (looks == 0 otherwise).
  uint64_t looks = 0;
  double look_min = 0, look_median = 0, look_max = 0;

  int64_t saved() const { return bytes_before - bytes_after; }
  // Percent of bytes_before saved; 0 when there were no bytes.
  double saved_percent() const;
  // 0 when nothing failed, 1 when some image failed or has no outcome.
  int ExitStatus() const { return failed > 0 || unfinished > 0 ? 1 : 0; }
};

class Tally {
 public:
  // Adds an image to the run. Images that are not added (those of another
  // client of a shared service) are ignored by the events below.
  // `adopted_size` is the service's compressed size of an image it listed as
  // compressed already.
  void Add(uint64_t id, std::string path, int64_t original_size, std::string output, int64_t adopted_size = 0);
  // Marks an image failed before it was queued (it never reaches the service).
  void FailUnqueued(uint64_t id, std::string error);

  // Marks the images that have not started as taken back from the queue.
  // Returns their ids, ascending. One that starts nevertheless (the service
  // had already taken it up) counts as in work again.
  std::vector<uint64_t> WithdrawWaiting();

  // Images counted as compressed although they were withdrawn once: the
  // service may have restored them after it sent their success.
  std::vector<uint64_t> CompressedAfterWithdrawal() const;
  // Takes back the outcome of an image found not compressed after all: it
  // counts as withdrawn.
  void Undo(uint64_t id);
  // The distance a compressed image's result reached (the service's listing
  // says); ignored for an image not compressed in this run.
  void SetLook(uint64_t id, double look);

  // Each returns the image concerned, or null for an id not in the run or an
  // event that repeats an outcome.
  const ImageState* Start(uint64_t id);
  const ImageState* Success(uint64_t id, int64_t compressed_size);
  const ImageState* Failure(uint64_t id, std::string error);

  uint64_t total() const { return images_.size(); }
  uint64_t ended() const { return ended_; }
  bool AllEnded() const { return ended_ == images_.size(); }
  // Every image has ended or was withdrawn.
  bool Settled() const { return ended_ + withdrawn_ == images_.size(); }
  // Bytes of the images that have ended, before and after.
  int64_t ended_before() const { return endedBefore_; }
  int64_t ended_after() const { return endedAfter_; }
  // The image most recently started and still running, or null.
  const ImageState* InWork() const;
  // Images started and not ended.
  uint64_t Running() const;
  // Ids of the images withdrawn now, ascending.
  std::vector<uint64_t> Withdrawn() const;
  const ImageState* Find(uint64_t id) const;

  Summary Summarize(double wall_seconds) const;

 private:
  ImageState* Lookup(uint64_t id);
  void Ended(const ImageState& s);
  void Unwithdraw(ImageState* s);

  std::map<uint64_t, ImageState> images_;
  std::vector<uint64_t> started_;  // in start order
  uint64_t ended_ = 0;
  uint64_t withdrawn_ = 0;
  int64_t endedBefore_ = 0;
  int64_t endedAfter_ = 0;
};

}  // namespace zem::cli
