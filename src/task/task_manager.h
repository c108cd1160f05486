// The task manager: the one registry of included images, keyed by id and by
// path, and the scheduler that runs queued compressions on a bounded pool of
// worker threads, reporting each start, success and failure through three
// callbacks.
//
// Locks. The manager's lock is held for a whole Include (walk included),
// Compress, Restore or Remove; the record lock or the queue lock is taken
// inside it, never the other way round. The two maps have a lock of their own
// that is held only for a lookup or an update, so GetImage never waits for an
// include's walk. The scheduler and the workers never take the manager's lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/error.h"
#include "task/image_queue.h"
#include "task/task_image.h"
#include "util/chan.h"

namespace zem::task {

// max(1, logical processors - 1): one core stays free for the service itself.
int DefaultWorkerSlots();

// One record as a listing shows it: a copy, taken without waiting for any
// compression.
struct ImageState {
  uint64_t id = 0;
  std::string path;
  int64_t originalSize = 0;
  int64_t compressedSize = 0;  // 0 unless compressed
  bool isCompressed = false;
  bool hasBackup = false;  // the cache holds its original (the only one after a run in place)
  bool queued = false;     // waiting in the queue or for a worker slot
  bool inWork = false;     // a worker is compressing it
};

class Manager {
 public:
  using ImageCallback = std::function<void(const TaskImagePtr&)>;
  using FailureCallback = std::function<void(const TaskImagePtr&, const Error&)>;

  // A manager with `slots` worker slots (at least 1). The scheduler does not
  // run until Start.
  explicit Manager(int slots = DefaultWorkerSlots());
  // Stops the scheduler and waits for the running workers to end. The process
  // never does this; tests and benchmarks do.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the scheduler (ForeverDoCompress) on a thread of its own.
  void Start();

  // Called on worker threads with no lock of the manager held, possibly by
  // several workers at once; empty ones are skipped. Set them before the
  // first Compress.
  ImageCallback OnCompressStart;
  ImageCallback OnCompressSuccess;
  FailureCallback OnCompressFailed;

  // Walks `paths` and registers every image file not registered yet. The
  // base name of every image file met (registered before or not) is sent on
  // `chName`, waiting for the receiver; the channel is not closed. Returns the
  // new records in ascending path order, with ascending ids in that order.
  std::vector<TaskImagePtr> Include(util::Chan<std::string>& chName, const std::vector<std::string>& paths);
  std::vector<TaskImagePtr> Include(const std::vector<std::string>& paths);

  // Stores `option` on each named record (every record for an empty list) and
  // queues it; unknown ids are skipped. All records share the one object.
  void Compress(const std::vector<uint64_t>& ids, OptionsPtr option);
  // Restores each named record (waiting for a running compression of it) and
  // takes it off the queue.
  void Restore(const std::vector<uint64_t>& ids);
  // Takes each named record out of the registry and the queue, deletes its
  // backup and thumbnail; its image file and a retained result stay.
  void Remove(const std::vector<uint64_t>& ids);

  // The record under `id`, or null. Never waits for Include's walk.
  TaskImagePtr GetImage(uint64_t id) const;

  // Up to `max` records with ids above `after_id`, in id order. Never waits
  // for Include's walk or for a compression.
  std::vector<ImageState> List(uint64_t after_id, size_t max) const;

  // Blocks until nothing is queued, waiting for a slot or running. For tests
  // and benchmarks; the service never waits for its workers.
  void WaitIdle();

  int Slots() const { return slots_; }
  // Images in the waiting queue (not yet taken by the scheduler).
  size_t Waiting() const { return waitingQueue_.Len(); }

 private:
  std::vector<TaskImagePtr> includeLocked(util::Chan<std::string>* chName, const std::vector<std::string>& paths);
  TaskImagePtr lookup(uint64_t id) const;
  bool has(const std::string& path) const;
  void registerImage(const TaskImagePtr& ti);
  void unregister(const TaskImagePtr& ti);

  void ForeverDoCompress();
  void doCompress(TaskImagePtr ti);
  void acquireSlot();
  void releaseSlot(uint64_t id);

  std::mutex mu_;  // the manager's lock
  ImageQueue waitingQueue_;

  mutable std::shared_mutex mapMu_;  // guards the two maps
  std::map<uint64_t, TaskImagePtr> id2image_;
  std::unordered_map<std::string, TaskImagePtr> path2image_;

  const int slots_;
  mutable std::mutex slotMu_;  // guards the counts below
  std::condition_variable slotCv_;
  int running_ = 0;   // workers holding a slot
  int inflight_ = 0;  // records taken by the scheduler and not finished
  // Runs of each id taken by the scheduler and not finished (a record asked
  // for again while it runs can have two).
  struct Taken {
    int waiting = 0;  // for a slot
    int running = 0;
  };
  std::unordered_map<uint64_t, Taken> taken_;
  bool stop_ = false;
  std::thread scheduler_;
};

// The process-wide manager: created with its scheduler running, once at
// start-up, before the service accepts requests.
std::shared_ptr<Manager> NewManager(int slots = DefaultWorkerSlots());
// Sets (or, with null, clears) the manager GetManager returns.
void SetManager(std::shared_ptr<Manager> m);
// NewManager, made the process-wide one; returns it.
std::shared_ptr<Manager> InitManager();
// The process-wide manager (null before InitManager/SetManager).
std::shared_ptr<Manager> GetManager();

}  // namespace zem::task
