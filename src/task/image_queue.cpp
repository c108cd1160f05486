#include "task/image_queue.h"

namespace zem::task {

namespace {

// Stale entries are cleared out once they are this many and outnumber the
// live ones, so the list never holds more than about twice the waiting
// records and clearing costs O(1) per removal on average.
constexpr size_t kStaleSlack = 1024;

}  // namespace

void ImageQueue::appendLocked(const TaskImagePtr& ti) {
  TaskImage::RunMarks& run = ti->run_;
  if (run.dropped || stageLocked(*ti) != RunStage::kIdle) return;
  run.ticket = ++lastTicket_;
  list_.push_back(Entry{ti, run.ticket});
  ++live_;
}

void ImageQueue::Append(const TaskImagePtr& ti) {
  std::lock_guard l(mu_);
  appendLocked(ti);
}

void ImageQueue::AppendAll(std::span<const TaskImagePtr> records) {
  std::lock_guard l(mu_);
  for (const TaskImagePtr& ti : records) appendLocked(ti);
}

TaskImagePtr ImageQueue::Pop() {
  std::lock_guard l(mu_);
  while (!list_.empty()) {
    Entry head = std::move(list_.front());
    list_.pop_front();
    if (!isLive(head)) continue;
    --live_;
    head.ti->run_.ticket = 0;
    ++head.ti->run_.taken;
    return std::move(head.ti);
  }
  return nullptr;
}

void ImageQueue::removeLocked(TaskImage& ti) {
  TaskImage::RunMarks& run = ti.run_;
  if (run.ticket != 0) {
    run.ticket = 0;  // its entry is stale from now on
    --live_;
  }
  run.calledOff = run.taken;
}

void ImageQueue::compactIfStale() {
  if (live_ == 0) {
    list_.clear();
    return;
  }
  const size_t stale = list_.size() - live_;
  if (stale < kStaleSlack || stale <= live_) return;
  std::deque<Entry> kept;
  for (Entry& e : list_) {
    if (isLive(e)) kept.push_back(std::move(e));
  }
  list_.swap(kept);
}

void ImageQueue::Remove(const TaskImagePtr& ti) {
  std::lock_guard l(mu_);
  removeLocked(*ti);
  compactIfStale();
}

std::vector<RunStage> ImageQueue::RemoveAll(std::span<const TaskImagePtr> records) {
  std::vector<RunStage> before(records.size());
  std::lock_guard l(mu_);
  for (size_t i = 0; i < records.size(); ++i) {
    before[i] = stageLocked(*records[i]);
    removeLocked(*records[i]);
  }
  compactIfStale();
  return before;
}

void ImageQueue::DropAll(std::span<const TaskImagePtr> records) {
  std::lock_guard l(mu_);
  for (const TaskImagePtr& ti : records) {
    removeLocked(*ti);
    ti->run_.dropped = true;
  }
  compactIfStale();
}

bool ImageQueue::Begin(const TaskImagePtr& ti) {
  std::lock_guard l(mu_);
  TaskImage::RunMarks& run = ti->run_;
  if (run.taken > 0) --run.taken;
  if (run.calledOff > 0) {
    --run.calledOff;
    return false;
  }
  ++run.inWork;
  return true;
}

void ImageQueue::End(const TaskImagePtr& ti) {
  std::lock_guard l(mu_);
  if (ti->run_.inWork > 0) --ti->run_.inWork;
}

RunStage ImageQueue::stageLocked(const TaskImage& ti) const {
  if (ti.run_.inWork > 0) return RunStage::kInWork;
  if (ti.run_.ticket != 0 || ti.run_.taken > ti.run_.calledOff) return RunStage::kWaiting;
  return RunStage::kIdle;
}

RunStage ImageQueue::StageOf(const TaskImage& ti) const {
  std::lock_guard l(mu_);
  return stageLocked(ti);
}

std::vector<RunStage> ImageQueue::StagesOf(std::span<const TaskImagePtr> records) const {
  std::vector<RunStage> out;
  out.reserve(records.size());
  std::lock_guard l(mu_);
  for (const TaskImagePtr& ti : records) out.push_back(stageLocked(*ti));
  return out;
}

size_t ImageQueue::Len() const {
  std::lock_guard l(mu_);
  return live_;
}

}  // namespace zem::task
