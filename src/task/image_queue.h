// The waiting queue: images a compress request asked for that the scheduler
// has not taken yet. First in, first out; a record stands in it at most once
// (compared by identity, not by id or path).
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include "task/task_image.h"

namespace zem::task {

class ImageQueue {
 public:
  // Adds the record at the tail unless it is already waiting (then its place
  // stays).
  void Append(const TaskImagePtr& ti);
  // Takes the head off; null at once when the queue is empty.
  TaskImagePtr Pop();
  // Takes the record out wherever it stands; nothing when it is not queued.
  void Remove(const TaskImagePtr& ti);
  size_t Len() const;
  // Whether the record is waiting in the queue.
  bool Contains(const TaskImagePtr& ti) const;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  // Position from the head, -1 when absent; with the lock held.
  std::ptrdiff_t indexOf(const TaskImagePtr& ti) const;

  mutable std::mutex mu_;
  std::deque<TaskImagePtr> list_;
};

}  // namespace zem::task
