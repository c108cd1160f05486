// The records of a task manager, by id and by path. Libraries hold a million
// images, so both indexes are lean: ids are handed out one after another,
// so the records by id sit in an array indexed by id, in blocks that go when
// their last record does; the path index (PathIndex) points at the records
// and reads each one's own path as its key, so a path is stored once.
// Iteration is in id order. Not safe for concurrent use: the manager guards
// it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "task/task_image.h"

namespace zem::task {

// Records by path: an open-addressing table (linear probing) of record
// pointers beside each path's hash, so a look-up reads one path in the
// common case. About 20 bytes a record, where a node-based set costs twice
// that. A removal moves the following records of its run back rather than
// leaving a mark, so probes stay short however many records come and go.
class PathIndex {
 public:
  const TaskImage* Find(std::string_view path) const;
  // Enters the record unless its path is in the index already (false).
  bool Insert(const TaskImage* ti);
  // Takes the record out; nothing when it is not in the index.
  void Erase(const TaskImage* ti);
  size_t Size() const { return live_; }
  // Makes room for `n` records in all without growing on the way.
  void Reserve(size_t n);
  void Clear();

 private:
  static uint32_t hashOf(std::string_view path);
  size_t home(uint32_t h) const { return h & (slots_.size() - 1); }
  void rebuild(size_t slots);

  std::vector<const TaskImage*> slots_;  // null: free
  std::vector<uint32_t> hashes_;         // each record's path hash, folded to 32 bits
  size_t live_ = 0;
};

class Registry {
 public:
  TaskImagePtr Find(uint64_t id) const;
  bool HasPath(std::string_view path) const;
  // Enters a record unless its path is registered (false). A record without
  // an id (0) is numbered (numberTaskImage) once its path is known to be
  // new, so ids follow the order of the calls; a numbered one's id must not
  // be registered.
  bool Add(TaskImagePtr ti);
  // Takes the record out of both indexes; null when the id is not registered.
  TaskImagePtr Erase(uint64_t id);
  // Erase of each id, in order; returns the records taken out. When they are
  // many, the path index is built anew from the records that stay.
  std::vector<TaskImagePtr> EraseAll(std::span<const uint64_t> ids);
  size_t Size() const { return byPath_.Size(); }
  // Makes room for `n` more records in the path index.
  void Reserve(size_t n) { byPath_.Reserve(byPath_.Size() + n); }

  // Calls f(record) for every record in id order.
  template <class F>
  void ForEach(F f) const {
    for (const auto& block : blocks_) {
      if (!block) continue;
      for (const TaskImagePtr& ti : block->slots) {
        if (ti) f(ti);
      }
    }
  }
  // Up to `max` records whose id is greater than `after`, in id order.
  std::vector<TaskImagePtr> After(uint64_t after, size_t max) const;

 private:
  static constexpr uint64_t kBlock = 256;
  struct Block {
    std::array<TaskImagePtr, kBlock> slots;
    uint32_t live = 0;
  };
  const TaskImagePtr* slotOf(uint64_t id) const;
  // Takes the record out of the array by id only.
  TaskImagePtr takeById(uint64_t id);

  uint64_t firstBlock_ = 0;                    // the block number of blocks_[0]
  std::deque<std::unique_ptr<Block>> blocks_;  // null: a block without records
  PathIndex byPath_;
};

}  // namespace zem::task
