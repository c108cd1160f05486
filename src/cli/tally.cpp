#include "cli/tally.h"

#include <algorithm>

namespace zem::cli {

double Summary::saved_percent() const {
  if (bytes_before <= 0) return 0;
  return 100.0 * static_cast<double>(saved()) / static_cast<double>(bytes_before);
}

void Tally::Add(uint64_t id, std::string path, int64_t original_size, std::string output, int64_t adopted_size) {
  ImageState s;
  s.id = id;
  s.path = std::move(path);
  s.original_size = original_size;
  s.output = std::move(output);
  s.adopted_size = adopted_size;
  images_[id] = std::move(s);
}

ImageState* Tally::Lookup(uint64_t id) {
  auto it = images_.find(id);
  return it == images_.end() ? nullptr : &it->second;
}

const ImageState* Tally::Find(uint64_t id) const {
  auto it = images_.find(id);
  return it == images_.end() ? nullptr : &it->second;
}

void Tally::Ended(const ImageState& s) {
  ++ended_;
  endedBefore_ += s.size_before();
  endedAfter_ += s.size_after();
}

void Tally::Unwithdraw(ImageState* s) {
  if (!s->withdrawn) return;
  s->withdrawn = false;
  --withdrawn_;
}

std::vector<uint64_t> Tally::Withdrawn() const {
  std::vector<uint64_t> ids;
  for (const auto& [id, s] : images_)
    if (s.withdrawn) ids.push_back(id);
  return ids;
}

std::vector<uint64_t> Tally::CompressedAfterWithdrawal() const {
  std::vector<uint64_t> ids;
  for (const auto& [id, s] : images_)
    if (s.ever_withdrawn && s.phase == ImageState::Phase::Compressed) ids.push_back(id);
  return ids;
}

void Tally::Undo(uint64_t id) {
  ImageState* s = Lookup(id);
  if (!s || s->phase != ImageState::Phase::Compressed) return;
  --ended_;
  endedBefore_ -= s->original_size;
  endedAfter_ -= s->compressed_size;
  s->phase = ImageState::Phase::Queued;
  s->compressed_size = 0;
  s->withdrawn = true;
  ++withdrawn_;
}

void Tally::SetLook(uint64_t id, double look) {
  ImageState* s = Lookup(id);
  if (s && s->phase == ImageState::Phase::Compressed) s->look = look;
}

void Tally::FailUnqueued(uint64_t id, std::string error) { Failure(id, std::move(error)); }

const ImageState* Tally::Start(uint64_t id) {
  ImageState* s = Lookup(id);
  if (!s || s->phase != ImageState::Phase::Queued) return nullptr;
  Unwithdraw(s);
  s->phase = ImageState::Phase::Running;
  started_.push_back(id);
  return s;
}

const ImageState* Tally::Success(uint64_t id, int64_t compressed_size) {
  ImageState* s = Lookup(id);
  // An outcome may arrive without its start (a subscription made late), but
  // never twice.
  if (!s || s->ended()) return nullptr;
  Unwithdraw(s);
  s->phase = ImageState::Phase::Compressed;
  s->compressed_size = compressed_size;
  Ended(*s);
  return s;
}

const ImageState* Tally::Failure(uint64_t id, std::string error) {
  ImageState* s = Lookup(id);
  if (!s || s->ended()) return nullptr;
  Unwithdraw(s);
  const bool skip = error == kNotSmaller || (error == kAlreadyCompressed && s->adopted_size > 0);
  s->phase = skip ? ImageState::Phase::Skipped : ImageState::Phase::Failed;
  s->error = std::move(error);
  Ended(*s);
  return s;
}

const ImageState* Tally::InWork() const {
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
    const ImageState* s = Find(*it);
    if (s && s->phase == ImageState::Phase::Running) return s;
  }
  return nullptr;
}

std::vector<uint64_t> Tally::WithdrawWaiting() {
  std::vector<uint64_t> ids;
  for (auto& [id, s] : images_) {
    if (s.phase != ImageState::Phase::Queued || s.withdrawn) continue;
    s.withdrawn = true;
    s.ever_withdrawn = true;
    ++withdrawn_;
    ids.push_back(id);
  }
  return ids;
}

uint64_t Tally::Running() const {
  uint64_t n = 0;
  for (const auto& [id, s] : images_)
    if (s.phase == ImageState::Phase::Running) ++n;
  return n;
}

Summary Tally::Summarize(double wall_seconds) const {
  Summary sum;
  sum.total = images_.size();
  sum.wall_seconds = wall_seconds;
  std::map<std::string, uint64_t> failures;
  for (const auto& [id, s] : images_) {
    sum.bytes_before += s.size_before();
    sum.bytes_after += s.size_after();
    switch (s.phase) {
      case ImageState::Phase::Compressed:
        ++sum.compressed;
        break;
      case ImageState::Phase::Skipped:
        ++sum.skipped;
        if (s.compressed_earlier()) ++sum.skipped_earlier;
        break;
      case ImageState::Phase::Failed:
        ++sum.failed;
        ++failures[s.error];
        break;
      default:
        ++sum.unfinished;
        break;
    }
  }
  std::vector<double> looks;
  for (const auto& [id, s] : images_) {
    if (s.phase == ImageState::Phase::Compressed && s.look > 0) looks.push_back(s.look);
  }
  if (!looks.empty()) {
    std::sort(looks.begin(), looks.end());
    sum.looks = looks.size();
    sum.look_min = looks.front();
    sum.look_max = looks.back();
    const size_t mid = looks.size() / 2;
    sum.look_median = looks.size() % 2 ? looks[mid] : (looks[mid - 1] + looks[mid]) / 2;
  }
  sum.failures.assign(failures.begin(), failures.end());
  std::stable_sort(sum.failures.begin(), sum.failures.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return sum;
}

}  // namespace zem::cli
