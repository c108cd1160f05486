#include "task/image_queue.h"

namespace zem::task {

std::ptrdiff_t ImageQueue::indexOf(const TaskImagePtr& ti) const {
  for (size_t i = 0; i < list_.size(); ++i) {
    if (list_[i] == ti) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

void ImageQueue::Append(const TaskImagePtr& ti) {
  std::lock_guard l(mu_);
  if (indexOf(ti) == -1) list_.push_back(ti);
}

TaskImagePtr ImageQueue::Pop() {
  std::lock_guard l(mu_);
  if (list_.empty()) return nullptr;
  TaskImagePtr head = std::move(list_.front());
  list_.pop_front();
  return head;
}

void ImageQueue::Remove(const TaskImagePtr& ti) {
  std::lock_guard l(mu_);
  if (const std::ptrdiff_t i = indexOf(ti); i >= 0) list_.erase(list_.begin() + i);
}

bool ImageQueue::Contains(const TaskImagePtr& ti) const {
  std::lock_guard l(mu_);
  return indexOf(ti) >= 0;
}

size_t ImageQueue::Len() const {
  std::lock_guard l(mu_);
  return list_.size();
}

}  // namespace zem::task
