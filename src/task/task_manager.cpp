#include "task/task_manager.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "app/log.h"
#include "task/backups.h"
#include "task/compress.h"
#include "task/errors.h"
#include "task/file_ops.h"
#include "task/index_adoption.h"
#include "util/paths.h"
#include "util/walk.h"

namespace zem::task {

const Error errorUnknownImage = Error::New("no image has this id");

namespace {

// How long the scheduler sleeps when it finds the queue empty.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// Records an inclusion registers per hold of the registry's lock: short
// enough that lookups and other calls hardly notice, long enough that the
// lock costs little.
constexpr size_t kRegisterBatch = 1024;
// The removal lines go out in writes of about this size.
constexpr size_t kRemoveLinesChunk = 64 << 10;

std::mutex managerMu;
std::shared_ptr<Manager> manager;

}  // namespace

int DefaultWorkerSlots() {
  const int n = static_cast<int>(std::thread::hardware_concurrency());
  return n - 1 > 1 ? n - 1 : 1;
}

void sortFound(std::vector<TaskImagePtr>& found) {
  auto before = [](const TaskImagePtr& a, const TaskImagePtr& b) {
    return a->Path().compare(b->Path()) < 0;  // byte order
  };
  // A walk of one root meets paths almost in this order already. Stable:
  // finds of one path keep the walk's order.
  if (!std::is_sorted(found.begin(), found.end(), before)) std::stable_sort(found.begin(), found.end(), before);
  size_t kept = 0;
  for (size_t i = 0; i < found.size(); ++i) {
    // A later find of the same path follows: it wins.
    if (i + 1 < found.size() && found[i + 1]->Path() == found[i]->Path()) continue;
    if (kept != i) found[kept] = std::move(found[i]);
    ++kept;
  }
  found.resize(kept);
}

Manager::Manager(int slots) : slots_(slots > 1 ? slots : 1) {}

Manager::~Manager() {
  {
    std::lock_guard l(slotMu_);
    stop_ = true;
  }
  slotCv_.notify_all();
  if (scheduler_.joinable()) scheduler_.join();
  // Workers touch the manager until their last step; wait for them.
  std::unique_lock l(slotMu_);
  slotCv_.wait(l, [&] { return inflight_ == 0; });
}

void Manager::Start() {
  if (!scheduler_.joinable()) scheduler_ = std::thread([this] { ForeverDoCompress(); });
}

std::vector<TaskImagePtr> Manager::Include(const FoundReport& report, const std::vector<std::string>& paths) {
  return include(&report, paths);
}

std::vector<TaskImagePtr> Manager::Include(const std::vector<std::string>& paths) { return include(nullptr, paths); }

std::vector<TaskImagePtr> Manager::include(const FoundReport* report, const std::vector<std::string>& paths) {
  // Images an earlier process compressed in place come back compressed,
  // before anyone else can see them.
  IndexAdoption adoption;
  util::Chan<std::vector<util::PathFileInfo>> walked;
  std::thread walk([&] {
    util::GrepImagesChan(walked, paths);
    walked.Close();
  });
  // The records are made as the walk goes, while it waits for the file
  // system; they are numbered and registered once it has ended.
  std::vector<TaskImagePtr> found;
  std::vector<util::FileInfo> seen;  // what the walk saw of each record's file in a batch
  std::vector<util::PathFileInfo*> images;
  for (std::vector<util::PathFileInfo>& batch : walked) {
    images.clear();
    FoundNames names;
    for (util::PathFileInfo& f : batch) {
      ++names.count;
      images.push_back(&f);
    }
    if (!images.empty()) names.last = images.back()->FileInfo.Name;
    {
      std::shared_lock l(registryMu_);
      for (util::PathFileInfo*& f : images) {
        if (registry_.HasPath(f->Path)) f = nullptr;
      }
    }
    const size_t first = found.size();
    seen.clear();
    for (util::PathFileInfo* f : images) {
      if (f == nullptr) continue;
      found.push_back(NewUnnumberedTaskImage(std::move(f->Path), f->FileInfo.Size));
      seen.push_back(std::move(f->FileInfo));
    }
    adoption.Look(std::span(found).subspan(first), seen);
    if (report != nullptr && names.count > 0) (*report)(std::move(names));
  }
  walk.join();
  adoption.Adopt();
  sortFound(found);
  return registerFound(found);
}

std::vector<TaskImagePtr> Manager::registerFound(std::vector<TaskImagePtr>& found) {
  {
    std::unique_lock l(registryMu_);
    registry_.Reserve(found.size());
  }
  // The registered ones move to the front of `found`, which becomes the
  // result.
  size_t kept = 0;
  for (size_t at = 0; at < found.size(); at += kRegisterBatch) {
    const size_t end = std::min(found.size(), at + kRegisterBatch);
    std::unique_lock l(registryMu_);
    for (size_t i = at; i < end; ++i) {
      TaskImagePtr& ti = found[i];
      // Numbered as it is added, under the lock, so that ids follow path
      // order; a path another inclusion registered since the walk met it is
      // left out.
      if (!registry_.Add(ti)) continue;
      if (kept != i) found[kept] = std::move(ti);
      ++kept;
    }
  }
  found.resize(kept);
  return std::move(found);
}

std::vector<TaskImagePtr> Manager::lookup(const std::vector<uint64_t>& ids) const {
  std::vector<TaskImagePtr> records;
  records.reserve(ids.size());
  std::shared_lock l(registryMu_);
  for (uint64_t id : ids) {
    if (TaskImagePtr ti = registry_.Find(id)) records.push_back(std::move(ti));
  }
  return records;
}

std::vector<TaskImagePtr> Manager::namedOrAll(const std::vector<uint64_t>& ids) const {
  if (!ids.empty()) return lookup(ids);
  std::vector<TaskImagePtr> records;
  std::shared_lock l(registryMu_);
  records.reserve(registry_.Size());
  registry_.ForEach([&](const TaskImagePtr& ti) { records.push_back(ti); });
  return records;
}

void Manager::Compress(const std::vector<uint64_t>& ids, OptionsPtr option, double lookTarget) {
  if (!option) option = std::make_shared<const CompressOptions>();
  const std::vector<TaskImagePtr> records = namedOrAll(ids);
  for (const TaskImagePtr& ti : records) ti->SetOption(option, lookTarget);
  waitingQueue_.AppendAll(records);
}

std::vector<uint64_t> Manager::Stop(const std::vector<uint64_t>& ids) {
  const std::vector<TaskImagePtr> records = namedOrAll(ids);
  // The path a restore takes: a record waiting for a worker is called off
  // there, and its worker reports nothing.
  const std::vector<RunStage> before = waitingQueue_.RemoveAll(records);
  std::vector<uint64_t> stopped;
  for (size_t k = 0; k < records.size(); ++k) {
    if (before[k] != RunStage::kWaiting) continue;
    stopped.push_back(records[k]->ID());
    if (OnCompressStopped) OnCompressStopped(records[k]);
  }
  return stopped;
}

std::vector<Manager::RestoreOutcome> Manager::RestoreEach(const std::vector<uint64_t>& ids) {
  std::vector<RestoreOutcome> out(ids.size());
  std::vector<TaskImagePtr> records;
  std::vector<size_t> at;  // the outcome of each record
  records.reserve(ids.size());
  {
    std::shared_lock l(registryMu_);
    for (size_t i = 0; i < ids.size(); ++i) {
      out[i].id = ids[i];
      if (TaskImagePtr ti = registry_.Find(ids[i])) {
        records.push_back(std::move(ti));
        at.push_back(i);
      } else {
        out[i].err = errorUnknownImage;
      }
    }
  }
  // Off the queue first, so that a record waiting for a worker is not
  // compressed after its restore.
  const std::vector<RunStage> before = waitingQueue_.RemoveAll(records);
  for (size_t k = 0; k < records.size(); ++k) {
    // Neither compressed nor in work: nothing to restore and nothing to
    // wait for (most of a library, which this spares a lock round each).
    const bool inWork = before[k] == RunStage::kInWork;
    out[at[k]].err = inWork || records[k]->IsCompressed() ? records[k]->Restore() : errorNotCompressed;
  }
  return out;
}

void Manager::Remove(const std::vector<uint64_t>& ids) {
  std::vector<TaskImagePtr> removed;
  {
    std::unique_lock l(registryMu_);
    removed = registry_.EraseAll(ids);
  }
  waitingQueue_.DropAll(removed);
  // The removal lines, a few large writes rather than one per record.
  std::string lines;
  OptionsText texts;
  for (const TaskImagePtr& ti : removed) {
    lines.append("remove ");
    ti->AppendString(&lines, &texts);
    lines.push_back('\n');
    if (lines.size() >= kRemoveLinesChunk) log::Plain(std::exchange(lines, {}));
  }
  if (!lines.empty()) log::Plain(lines);
  for (const TaskImagePtr& ti : removed) ti->Forget();
}

TaskImagePtr Manager::GetImage(uint64_t id) const {
  std::shared_lock l(registryMu_);
  return registry_.Find(id);
}

std::vector<ImageState> Manager::List(uint64_t after_id, size_t max) const {
  std::vector<TaskImagePtr> page;
  {
    std::shared_lock l(registryMu_);
    page = registry_.After(after_id, max);
  }
  // One hold of the queue's lock for the whole page; the stage of a record
  // taken for a worker meanwhile is read there too, so it shows as queued
  // or in work, never as neither.
  const std::vector<RunStage> stages = waitingQueue_.StagesOf(page);
  std::vector<ImageState> out;
  out.reserve(page.size());
  for (size_t i = 0; i < page.size(); ++i) {
    const TaskImage& ti = *page[i];
    ImageState s;
    s.id = ti.ID();
    s.path = ti.Path();
    s.originalSize = ti.OriginalSize();
    // Both from one look at the record: a restore in between must not show
    // a compressed image of size 0.
    const std::optional<TaskImage::Retained> retained = ti.RetainedResult();
    s.isCompressed = retained.has_value();
    s.compressedSize = retained ? retained->size : 0;
    s.look = retained ? retained->look : 0;
    if (s.isCompressed) {
      // Read after the size: a restore in between leaves "" (nothing to
      // show), never a path for a record shown uncompressed.
      std::string result = ti.CompressedImagePath();
      if (result != s.path) s.resultPath = std::move(result);
    }
    s.hasBackup = !ti.BackupPath().empty();
    s.queued = stages[i] == RunStage::kWaiting;
    s.inWork = stages[i] == RunStage::kInWork;
    out.push_back(std::move(s));
  }
  return out;
}

size_t Manager::Registered() const {
  std::shared_lock l(registryMu_);
  return registry_.Size();
}

void Manager::WaitIdle() {
  std::unique_lock l(slotMu_);
  // The scheduler counts a record as in flight before it pops it, so a
  // record is always either queued or counted.
  while (!(inflight_ == 0 && waitingQueue_.Len() == 0)) slotCv_.wait_for(l, kPollInterval);
}

void Manager::ForeverDoCompress() {
  for (;;) {
    // A slot first, then the head: a record waits in the queue, where a
    // removal or a restore finds it, until a worker is free for it.
    if (!acquireSlot()) return;
    TaskImagePtr ti = waitingQueue_.Pop();
    if (!ti) {
      std::unique_lock l(slotMu_);
      --running_;
      --inflight_;
      slotCv_.notify_all();
      slotCv_.wait_for(l, kPollInterval, [&] { return stop_; });
      continue;
    }
    std::thread([this, ti = std::move(ti)]() mutable { doCompress(std::move(ti)); }).detach();
  }
}

bool Manager::acquireSlot() {
  std::unique_lock l(slotMu_);
  slotCv_.wait(l, [&] { return stop_ || running_ < slots_; });
  if (stop_) return false;
  ++running_;
  ++inflight_;
  return true;
}

void Manager::releaseSlot() {
  std::lock_guard l(slotMu_);
  --running_;
  --inflight_;
  slotCv_.notify_all();
}

void Manager::doCompress(TaskImagePtr ti) {
  // The slot goes back however the run ends; nothing of the manager is
  // touched after that.
  struct SlotRelease {
    Manager* m;
    ~SlotRelease() { m->releaseSlot(); }
  } release{this};

  // Removed or restored since the scheduler took it: it is not compressed,
  // and nothing is reported.
  if (!waitingQueue_.Begin(ti)) return;
  struct RunEnd {
    ImageQueue& q;
    const TaskImagePtr& ti;
    ~RunEnd() { q.End(ti); }
  } runEnd{waitingQueue_, ti};

  const std::string& path = ti->Path();
  log::Infof("[task] compress ... %v", path);
  Error err;
  {
    // Held from before the start is reported: a restore that comes after
    // the start waits for the run and then undoes it, rather than finding
    // nothing to restore and the picture compressed afterwards.
    std::lock_guard lock(*ti);
    ti->SetLastError({});
    if (OnCompressStart) OnCompressStart(ti);
    err = ti->CompressLocked();
  }
  if (err) {
    log::Infof("[task] compress !!! %v %v", path, err);
    ti->SetLastError(err);
    if (OnCompressFailed) OnCompressFailed(ti, err);
    return;
  }
  Result<int64_t> size = fileSize(ti->CompressedImagePath());
  if (size.err) {
    log::Infof("[task] compress !!!! %v %v", path, size.err);
    ti->SetLastError(ErrorCompressFileFailed);
    if (OnCompressFailed) OnCompressFailed(ti, ErrorCompressFileFailed);
    return;
  }
  log::Infof("[task] compress >>> %v %v", path, size.value);
  if (OnCompressSuccess) OnCompressSuccess(ti);
}

std::shared_ptr<Manager> NewManager(int slots) {
  auto m = std::make_shared<Manager>(slots);
  m->Start();
  return m;
}

void SetManager(std::shared_ptr<Manager> m) {
  std::lock_guard l(managerMu);
  manager = std::move(m);
}

std::shared_ptr<Manager> InitManager() {
  std::shared_ptr<Manager> m = NewManager();
  SetManager(m);
  return m;
}

std::shared_ptr<Manager> GetManager() {
  std::lock_guard l(managerMu);
  return manager;
}

}  // namespace zem::task
