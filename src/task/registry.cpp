#include "task/registry.h"

#include <algorithm>
#include <cstdint>

namespace zem::task {

namespace {

// Grown at three quarters full, to twice the records; shrunk below an
// eighth.
constexpr size_t kMinSlots = 64;
bool tooFull(size_t n, size_t slots) { return n * 4 >= slots * 3; }

}  // namespace

uint32_t PathIndex::hashOf(std::string_view path) {
  // std::hash of a text is a full-width hash (murmur-like in libstdc++);
  // both halves fold into the stored part, which also places the record.
  const uint64_t h = std::hash<std::string_view>()(path);
  return static_cast<uint32_t>(h ^ h >> 32);
}

const TaskImage* PathIndex::Find(std::string_view path) const {
  if (live_ == 0) return nullptr;
  const uint32_t h = hashOf(path);
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(h);; i = (i + 1) & mask) {
    const TaskImage* at = slots_[i];
    if (at == nullptr) return nullptr;
    if (hashes_[i] == h && at->Path() == path) return at;
  }
}

bool PathIndex::Insert(const TaskImage* ti) {
  if (slots_.empty() || tooFull(live_ + 1, slots_.size())) rebuild(std::max(kMinSlots, (live_ + 1) * 2));
  const uint32_t h = hashOf(ti->Path());
  const size_t mask = slots_.size() - 1;
  size_t i = home(h);
  for (; slots_[i] != nullptr; i = (i + 1) & mask) {
    if (hashes_[i] == h && slots_[i]->Path() == ti->Path()) return false;
  }
  slots_[i] = ti;
  hashes_[i] = h;
  ++live_;
  return true;
}

void PathIndex::Erase(const TaskImage* ti) {
  if (live_ == 0) return;
  const size_t mask = slots_.size() - 1;
  size_t i = home(hashOf(ti->Path()));
  for (; slots_[i] != ti; i = (i + 1) & mask) {
    if (slots_[i] == nullptr) return;
  }
  // Close the gap: each later record of the run whose home does not lie
  // cyclically in (gap, its slot] moves back into the gap.
  for (size_t j = i;;) {
    j = (j + 1) & mask;
    if (slots_[j] == nullptr) break;
    const size_t k = home(hashes_[j]);
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    hashes_[i] = hashes_[j];
    i = j;
  }
  slots_[i] = nullptr;
  --live_;
  // A library removed gives its room back.
  if (slots_.size() > kMinSlots && live_ * 8 < slots_.size()) rebuild(std::max(kMinSlots, live_ * 2));
}

void PathIndex::Reserve(size_t n) {
  size_t want = kMinSlots;
  while (tooFull(n + 1, want)) want *= 2;
  if (want > slots_.size()) rebuild(want);
}

void PathIndex::Clear() {
  slots_.clear();
  hashes_.clear();
  slots_.shrink_to_fit();
  hashes_.shrink_to_fit();
  live_ = 0;
}

void PathIndex::rebuild(size_t slots) {
  size_t n = kMinSlots;
  while (n < slots) n *= 2;
  std::vector<const TaskImage*> oldSlots(n, nullptr);
  std::vector<uint32_t> oldHashes(n, 0);
  oldSlots.swap(slots_);
  oldHashes.swap(hashes_);
  const size_t mask = n - 1;
  for (size_t k = 0; k < oldSlots.size(); ++k) {
    if (oldSlots[k] == nullptr) continue;
    size_t i = home(oldHashes[k]);
    while (slots_[i] != nullptr) i = (i + 1) & mask;
    slots_[i] = oldSlots[k];
    hashes_[i] = oldHashes[k];
  }
}

const TaskImagePtr* Registry::slotOf(uint64_t id) const {
  const uint64_t b = id / kBlock;
  if (blocks_.empty() || b < firstBlock_ || b - firstBlock_ >= blocks_.size()) return nullptr;
  const std::unique_ptr<Block>& block = blocks_[b - firstBlock_];
  return block ? &block->slots[id % kBlock] : nullptr;
}

TaskImagePtr Registry::Find(uint64_t id) const {
  const TaskImagePtr* slot = slotOf(id);
  return slot ? *slot : nullptr;
}

bool Registry::HasPath(std::string_view path) const { return byPath_.Find(path) != nullptr; }

bool Registry::Add(TaskImagePtr ti) {
  if (!byPath_.Insert(ti.get())) return false;
  if (ti->ID() == 0) numberTaskImage(*ti);
  const uint64_t b = ti->ID() / kBlock;
  if (blocks_.empty()) firstBlock_ = b;
  for (; b < firstBlock_; --firstBlock_) blocks_.emplace_front();
  while (b - firstBlock_ >= blocks_.size()) blocks_.emplace_back();
  std::unique_ptr<Block>& block = blocks_[b - firstBlock_];
  if (!block) block = std::make_unique<Block>();
  TaskImagePtr& slot = block->slots[ti->ID() % kBlock];
  if (!slot) ++block->live;
  slot = std::move(ti);
  return true;
}

TaskImagePtr Registry::takeById(uint64_t id) {
  const uint64_t b = id / kBlock;
  if (blocks_.empty() || b < firstBlock_ || b - firstBlock_ >= blocks_.size()) return nullptr;
  std::unique_ptr<Block>& block = blocks_[b - firstBlock_];
  if (!block || !block->slots[id % kBlock]) return nullptr;
  TaskImagePtr ti = std::move(block->slots[id % kBlock]);
  if (--block->live == 0) block.reset();
  // Blocks without records at either end go, so the array spans only the
  // ids in use.
  while (!blocks_.empty() && !blocks_.front()) {
    blocks_.pop_front();
    ++firstBlock_;
  }
  while (!blocks_.empty() && !blocks_.back()) blocks_.pop_back();
  return ti;
}

TaskImagePtr Registry::Erase(uint64_t id) {
  TaskImagePtr ti = takeById(id);
  if (ti) byPath_.Erase(ti.get());
  return ti;
}

std::vector<TaskImagePtr> Registry::EraseAll(std::span<const uint64_t> ids) {
  std::vector<TaskImagePtr> out;
  out.reserve(ids.size());
  for (uint64_t id : ids) {
    if (TaskImagePtr ti = takeById(id)) out.push_back(std::move(ti));
  }
  const size_t left = byPath_.Size() - out.size();
  if (out.size() > left) {
    // Most of the records go: building the index of those that stay costs
    // less than taking each one out.
    byPath_.Clear();
    byPath_.Reserve(left);
    ForEach([&](const TaskImagePtr& ti) { byPath_.Insert(ti.get()); });
  } else {
    for (const TaskImagePtr& ti : out) byPath_.Erase(ti.get());
  }
  return out;
}

std::vector<TaskImagePtr> Registry::After(uint64_t after, size_t max) const {
  std::vector<TaskImagePtr> out;
  if (blocks_.empty() || max == 0 || after == UINT64_MAX) return out;
  const uint64_t from = after + 1;
  uint64_t b = std::max(from / kBlock, firstBlock_);
  for (; b - firstBlock_ < blocks_.size(); ++b) {
    const std::unique_ptr<Block>& block = blocks_[b - firstBlock_];
    if (!block) continue;
    for (uint64_t i = (b == from / kBlock) ? from % kBlock : 0; i < kBlock; ++i) {
      if (!block->slots[i]) continue;
      out.push_back(block->slots[i]);
      if (out.size() == max) return out;
    }
  }
  return out;
}

}  // namespace zem::task
