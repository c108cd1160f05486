// The task manager: the one registry of included images, keyed by id and by
// path, and the scheduler that runs queued compressions on a bounded pool of
// worker threads, reporting each start, success and failure through three
// callbacks.
//
// Locks. No call waits behind a compression, and none holds a lock while it
// waits for a record:
//  - the registry's lock guards the two indexes, held for a lookup, or for
//    one batch of an inclusion's registration; an inclusion walks without it;
//  - the queue's lock (ImageQueue) guards the waiting list and the marks of
//    the runs, held for one request's ids at a time;
//  - a record's lock is held for a whole compression, restore or thumbnail of
//    that record. Restore waits for it holding nothing else; Remove never
//    waits for it (a record removed in work is forgotten when its run ends).
// The three are never held together; the scheduler and the workers take no
// lock but the queue's, the slots' and their record's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/error.h"
#include "task/image_queue.h"
#include "task/registry.h"
#include "task/task_image.h"
#include "util/chan.h"
#include "util/files.h"

namespace zem::task {

// "no image has this id": a restore of an id the registry does not hold.
extern const Error errorUnknownImage;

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
  // Where the retained result is when it is not at `path` (an output
  // folder, or a WebP file beside it); "" otherwise.
  std::string resultPath;
  bool hasBackup = false;  // the cache holds its original (the only one after a run in place)
  bool queued = false;     // waiting in the queue or for a worker slot
  bool inWork = false;     // a worker is compressing it
  // The retained result's measured distance from its original, when it was
  // compressed to a look; 0 otherwise.
  double look = 0;
};

// What an inclusion reports of the image files it has met since its last
// report: how many (those included earlier and those met twice count too),
// and the base name of the last of them.
struct FoundNames {
  uint64_t count = 0;
  std::string last;
};
using FoundReport = std::function<void(FoundNames)>;

// Sorts the records an inclusion made, in the order the walk found their
// files, by path in byte order, and keeps of equal paths the one found last.
void sortFound(std::vector<TaskImagePtr>& found);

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
  // A record that Stop took off the queue: it gets no run, and so no other
  // event for what was asked. Called on the caller's thread of Stop.
  ImageCallback OnCompressStopped;

  // Walks `paths` and registers every image file not registered yet. As the
  // walk goes, what it met is handed to `report` (every image file,
  // registered before or not), on the inclusion's own thread and holding no
  // lock of the manager. Returns the records this call registered, in ascending path
  // order, with ascending ids in that order. Concurrent inclusions register
  // each path once.
  std::vector<TaskImagePtr> Include(const FoundReport& report, const std::vector<std::string>& paths);
  std::vector<TaskImagePtr> Include(const std::vector<std::string>& paths);

  // Stores `option` on each named record (every record for an empty list) and
  // queues it; unknown ids are skipped. All records share the one object. A
  // record waiting keeps its place; one taken for a worker or in work is not
  // queued again (its run is the one asked for).
  // `lookTarget`: a distance to compress to instead of the fixed settings
  // (look_compress.h); 0 keeps them.
  void Compress(const std::vector<uint64_t>& ids, OptionsPtr option, double lookTarget = 0);
  // Takes each named record (every record for an empty list) off the queue
  // when it waits there or for a worker slot, without compressing it; a run
  // in work goes on. Returns the ids taken off, in the order asked (for an
  // empty list, in no particular order), each reported to OnCompressStopped.
  std::vector<uint64_t> Stop(const std::vector<uint64_t>& ids);
  // Takes each named record off the queue (a record waiting for a worker is
  // never compressed) and restores it, waiting for a running compression of
  // that record alone. One outcome per id, in order: no error when the
  // original is back (or the output folder's result gone), else
  // TaskImage::Restore's reason, errorUnknownImage for an id no record has.
  struct RestoreOutcome {
    uint64_t id = 0;
    Error err;
  };
  std::vector<RestoreOutcome> RestoreEach(const std::vector<uint64_t>& ids);
  // The same without the outcomes.
  void Restore(const std::vector<uint64_t>& ids) { RestoreEach(ids); }
  // Takes each named record out of the registry and the queue (it is never
  // compressed if its run has not started) and deletes its backup and
  // thumbnail; its image file and a retained result stay. A record in work
  // is marked instead: its run ends as it would, with its outcome event, and
  // the clean-up follows. Never waits for a compression.
  void Remove(const std::vector<uint64_t>& ids);

  // The record under `id`, or null. Never waits for Include's walk.
  TaskImagePtr GetImage(uint64_t id) const;
  // Where a registered record stands among the runs.
  RunStage StageOf(const TaskImage& ti) const { return waitingQueue_.StageOf(ti); }
  size_t Registered() const;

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
  std::vector<TaskImagePtr> include(const FoundReport* report, const std::vector<std::string>& paths);
  // Registers, in path order, each of an inclusion's new records (sorted by
  // sortFound, not numbered yet) whose path is not registered yet, numbering
  // it as it goes, and taking the registry's lock for one short batch at a
  // time; returns the registered ones. The one place where records enter the
  // registry.
  std::vector<TaskImagePtr> registerFound(std::vector<TaskImagePtr>& found);
  std::vector<TaskImagePtr> lookup(const std::vector<uint64_t>& ids) const;
  // The named records, or every record for an empty list.
  std::vector<TaskImagePtr> namedOrAll(const std::vector<uint64_t>& ids) const;

  void ForeverDoCompress();
  void doCompress(TaskImagePtr ti);
  // False once the manager stops.
  bool acquireSlot();
  void releaseSlot();

  ImageQueue waitingQueue_;

  mutable std::shared_mutex registryMu_;
  Registry registry_;

  const int slots_;
  std::mutex slotMu_;  // guards the counts below
  std::condition_variable slotCv_;
  int running_ = 0;   // workers holding a slot
  int inflight_ = 0;  // records taken by the scheduler and not finished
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
