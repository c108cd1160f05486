// The waiting queue: images a compress request asked for that the scheduler
// has not started yet. First in, first out; a record stands in it at most
// once (compared by identity, not by id or path). Besides the waiting list it
// keeps where each record stands among the runs: taken off the head for a
// worker, in work, or dropped by a removal, so that a removal or a restore
// can call off a run that has not started and leave a running one alone.
//
// Every operation is O(1) per record. A record carries its own ticket
// (`TaskImage::run_`, touched only here and only under this lock): the
// list's entry whose ticket matches is its place; a record taken out leaves
// a stale entry behind, which Pop skips and which goes when stale entries
// outnumber the live ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "task/task_image.h"

namespace zem::task {

// Where a record stands, as a listing shows it.
enum class RunStage : uint8_t {
  kIdle,     // neither waiting nor in work
  kWaiting,  // in the queue, or taken for a worker whose run has not started
  kInWork,   // a worker's run has started and not ended
};

class ImageQueue {
 public:
  // Adds the record at the tail unless it is already waiting (then its place
  // stays), taken for a worker or in work (its run is the one asked for: a
  // second would only find its result), or was dropped.
  void Append(const TaskImagePtr& ti);
  // Append for each record in turn, under one hold of the lock.
  void AppendAll(std::span<const TaskImagePtr> records);
  // Takes the head off, marked taken for a worker; null at once when the
  // queue is empty.
  TaskImagePtr Pop();
  // Takes the record out wherever it stands, keeping the order of the
  // others, and calls off a run that has been taken for it but has not
  // started; nothing when it is neither. A run in work goes on.
  void Remove(const TaskImagePtr& ti);
  // Remove of each record; returns, for each, where it stood before: a
  // waiting one is off the queue now and will not run, one in work runs on.
  std::vector<RunStage> RemoveAll(std::span<const TaskImagePtr> records);
  // Remove, and the records are never queued again (they have left the
  // manager). A run in work goes on.
  void DropAll(std::span<const TaskImagePtr> records);

  // A worker's run of a record it was given by Pop begins: false when the
  // run was called off meanwhile (it must not start at all), else the
  // record is in work until End.
  bool Begin(const TaskImagePtr& ti);
  // The run that Begin let start has ended.
  void End(const TaskImagePtr& ti);

  RunStage StageOf(const TaskImage& ti) const;
  // StageOf of each record, under one hold of the lock.
  std::vector<RunStage> StagesOf(std::span<const TaskImagePtr> records) const;
  // Records waiting in the list (not those taken).
  size_t Len() const;

 private:
  struct Entry {
    TaskImagePtr ti;
    uint64_t ticket;
  };
  // All with the lock held.
  void appendLocked(const TaskImagePtr& ti);
  void removeLocked(TaskImage& ti);
  RunStage stageLocked(const TaskImage& ti) const;
  bool isLive(const Entry& e) const { return e.ti->run_.ticket == e.ticket; }
  void compactIfStale();

  mutable std::mutex mu_;
  std::deque<Entry> list_;
  uint64_t lastTicket_ = 0;
  size_t live_ = 0;  // entries of list_ that are a record's place
};

}  // namespace zem::task
