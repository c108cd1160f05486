#include "task/task_manager.h"

#include <unistd.h>

#include <chrono>

#include "app/log.h"
#include "task/compress.h"
#include "task/errors.h"
#include "task/file_ops.h"
#include "util/files.h"

namespace zem::task {

namespace {

// How long the scheduler sleeps when it finds the queue empty.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

std::mutex managerMu;
std::shared_ptr<Manager> manager;

}  // namespace

int DefaultWorkerSlots() {
  const int n = static_cast<int>(std::thread::hardware_concurrency());
  return n - 1 > 1 ? n - 1 : 1;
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

std::vector<TaskImagePtr> Manager::Include(util::Chan<std::string>& chName, const std::vector<std::string>& paths) {
  return includeLocked(&chName, paths);
}

std::vector<TaskImagePtr> Manager::Include(const std::vector<std::string>& paths) {
  return includeLocked(nullptr, paths);
}

std::vector<TaskImagePtr> Manager::includeLocked(util::Chan<std::string>* chName,
                                                 const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  util::Chan<util::PathFileInfo> found;
  std::thread walk([&] {
    util::GrepImagesChan(found, paths);
    found.Close();
  });
  // Ordered by path, so ids follow path order; a second find of one path
  // replaces the first.
  std::map<std::string, int64_t> fresh;
  for (util::PathFileInfo& f : found) {
    // A compression running in a walked folder has its input, and a budget
    // search its probes, under temporary image names for a moment: they are
    // not images of the user. A file of such a name that is already gone
    // again was one of them as well.
    if (looksTemporary(f.FileInfo.Name) && (isTemporaryInput(f.Path) || ::access(f.Path.c_str(), F_OK) != 0)) {
      continue;
    }
    if (chName != nullptr) chName->Send(f.FileInfo.Name);
    if (has(f.Path)) continue;
    fresh.insert_or_assign(std::move(f.Path), f.FileInfo.Size);
  }
  walk.join();

  std::vector<TaskImagePtr> newTaskImages;
  newTaskImages.reserve(fresh.size());
  for (auto& [p, size] : fresh) {
    TaskImagePtr ti = NewTaskImage(p, size);
    newTaskImages.push_back(ti);
    if (!has(p)) registerImage(ti);
  }
  return newTaskImages;
}

void Manager::Compress(const std::vector<uint64_t>& ids, OptionsPtr option) {
  if (!option) option = std::make_shared<const CompressOptions>();
  std::lock_guard lock(mu_);
  auto queue = [&](const TaskImagePtr& ti) {
    ti->SetOption(option);
    waitingQueue_.Append(ti);
  };
  if (ids.empty()) {
    std::vector<TaskImagePtr> all;
    {
      std::shared_lock l(mapMu_);
      all.reserve(id2image_.size());
      for (const auto& [id, ti] : id2image_) all.push_back(ti);
    }
    for (const TaskImagePtr& ti : all) queue(ti);
    return;
  }
  for (uint64_t id : ids) {
    if (TaskImagePtr ti = lookup(id)) queue(ti);
  }
}

void Manager::Restore(const std::vector<uint64_t>& ids) {
  std::lock_guard lock(mu_);
  for (uint64_t id : ids) {
    TaskImagePtr ti = lookup(id);
    if (!ti) continue;
    ti->Restore();
    waitingQueue_.Remove(ti);
  }
}

void Manager::Remove(const std::vector<uint64_t>& ids) {
  std::lock_guard lock(mu_);
  for (uint64_t id : ids) {
    TaskImagePtr ti = lookup(id);
    if (!ti) continue;
    if (has(ti->Path())) unregister(ti);
    log::Plain("remove " + ti->String() + "\n");
    ti->Forget();
  }
}

TaskImagePtr Manager::GetImage(uint64_t id) const { return lookup(id); }

std::vector<ImageState> Manager::List(uint64_t after_id, size_t max) const {
  std::vector<TaskImagePtr> page;
  {
    std::shared_lock l(mapMu_);
    for (auto it = id2image_.upper_bound(after_id); it != id2image_.end() && page.size() < max; ++it) {
      page.push_back(it->second);
    }
  }
  std::vector<ImageState> out;
  out.reserve(page.size());
  for (const TaskImagePtr& ti : page) {
    ImageState s;
    s.id = ti->ID();
    s.path = ti->Path();
    s.originalSize = ti->OriginalSize();
    s.isCompressed = ti->IsCompressed();
    s.compressedSize = s.isCompressed ? ti->CompressedSize() : 0;
    s.hasBackup = !ti->BackupPath().empty();
    s.queued = waitingQueue_.Contains(ti);
    out.push_back(std::move(s));
  }
  // After the queue: a record popped meanwhile is found here instead. No
  // lock is nested, so this never waits behind the scheduler's order.
  std::lock_guard l(slotMu_);
  for (ImageState& s : out) {
    auto it = taken_.find(s.id);
    if (it == taken_.end()) continue;
    s.queued = s.queued || it->second.waiting > 0;
    s.inWork = it->second.running > 0;
  }
  return out;
}

TaskImagePtr Manager::lookup(uint64_t id) const {
  std::shared_lock l(mapMu_);
  auto it = id2image_.find(id);
  return it == id2image_.end() ? nullptr : it->second;
}

bool Manager::has(const std::string& path) const {
  std::shared_lock l(mapMu_);
  return path2image_.contains(path);
}

void Manager::registerImage(const TaskImagePtr& ti) {
  std::unique_lock l(mapMu_);
  id2image_[ti->ID()] = ti;
  path2image_[ti->Path()] = ti;
}

void Manager::unregister(const TaskImagePtr& ti) {
  {
    std::unique_lock l(mapMu_);
    id2image_.erase(ti->ID());
    path2image_.erase(ti->Path());
  }
  waitingQueue_.Remove(ti);
}

void Manager::WaitIdle() {
  std::unique_lock l(slotMu_);
  // The scheduler counts a record as in flight before it pops it, so a
  // record is always either queued or counted.
  while (!(inflight_ == 0 && waitingQueue_.Len() == 0)) slotCv_.wait_for(l, kPollInterval);
}

void Manager::ForeverDoCompress() {
  for (;;) {
    {
      std::lock_guard l(slotMu_);
      if (stop_) return;
      ++inflight_;
    }
    TaskImagePtr ti = waitingQueue_.Pop();
    if (!ti) {
      std::unique_lock l(slotMu_);
      --inflight_;
      slotCv_.notify_all();
      slotCv_.wait_for(l, kPollInterval, [&] { return stop_; });
      continue;
    }
    {
      std::lock_guard l(slotMu_);
      ++taken_[ti->ID()].waiting;
    }
    acquireSlot();
    std::thread([this, ti = std::move(ti)]() mutable { doCompress(std::move(ti)); }).detach();
  }
}

void Manager::acquireSlot() {
  std::unique_lock l(slotMu_);
  slotCv_.wait(l, [&] { return running_ < slots_; });
  ++running_;
}

void Manager::releaseSlot(uint64_t id) {
  std::lock_guard l(slotMu_);
  if (auto it = taken_.find(id); it != taken_.end() && --it->second.running <= 0 && it->second.waiting <= 0) {
    taken_.erase(it);
  }
  --running_;
  --inflight_;
  slotCv_.notify_all();
}

void Manager::doCompress(TaskImagePtr ti) {
  // The slot goes back however the run ends; nothing of the manager is
  // touched after that.
  struct SlotRelease {
    Manager* m;
    uint64_t id;
    ~SlotRelease() { m->releaseSlot(id); }
  } release{this, ti->ID()};
  {
    std::lock_guard l(slotMu_);
    Taken& t = taken_[ti->ID()];
    --t.waiting;
    ++t.running;
  }

  const std::string& path = ti->Path();
  log::Infof("[task] compress ... %v", path);
  if (OnCompressStart) OnCompressStart(ti);
  if (Error err = ti->Compress()) {
    log::Infof("[task] compress !!! %v %v", path, err);
    if (OnCompressFailed) OnCompressFailed(ti, err);
    return;
  }
  Result<int64_t> size = fileSize(ti->CompressedImagePath());
  if (size.err) {
    log::Infof("[task] compress !!!! %v %v", path, size.err);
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
