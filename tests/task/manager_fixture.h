// Shared ground for the task manager's tests: the events its callbacks
// report, a bounded wait, and fake PNG tools held at a gate so that a
// compression stays in work until the test lets it finish.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "task/task_manager.h"
#include "task_fixture.h"

namespace zem::testing {

// Polls `done` until it holds; a bound on a hang, not a speed check.
template <class F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What the callbacks reported, in order.
class Events {
 public:
  struct Event {
    char kind;  // 'S' start, 'O' success, 'F' failure, 'X' stopped
    uint64_t id;
    Error err;
    int64_t compressedSize;
  };
  void Attach(task::Manager& m) {
    m.OnCompressStart = [this](const task::TaskImagePtr& ti) { Add({'S', ti->ID(), {}, 0}); };
    m.OnCompressSuccess = [this](const task::TaskImagePtr& ti) { Add({'O', ti->ID(), {}, ti->CompressedSize()}); };
    m.OnCompressFailed = [this](const task::TaskImagePtr& ti, const Error& e) { Add({'F', ti->ID(), e, 0}); };
    m.OnCompressStopped = [this](const task::TaskImagePtr& ti) { Add({'X', ti->ID(), {}, 0}); };
  }
  std::vector<Event> For(uint64_t id) const {
    std::lock_guard l(mu_);
    std::vector<Event> out;
    for (const Event& e : list_) {
      if (e.id == id) out.push_back(e);
    }
    return out;
  }
  std::string Kinds(uint64_t id) const {
    std::string s;
    for (const Event& e : For(id)) s += e.kind;
    return s;
  }
  // The ids of the start events, in order.
  std::vector<uint64_t> Starts() const {
    std::lock_guard l(mu_);
    std::vector<uint64_t> out;
    for (const Event& e : list_) {
      if (e.kind == 'S') out.push_back(e.id);
    }
    return out;
  }
  size_t Count() const {
    std::lock_guard l(mu_);
    return list_.size();
  }
  int running = 0, maxRunning = 0;  // guarded by mu_

 private:
  void Add(Event e) {
    std::lock_guard l(mu_);
    if (e.kind == 'S') maxRunning = std::max(maxRunning, ++running);
    if (e.kind == 'O' || e.kind == 'F') --running;
    list_.push_back(std::move(e));
  }

 public:
  mutable std::mutex mu_;

 private:
  std::vector<Event> list_;
};

class ManagerTree : public TaskTree {
 protected:
  void SetUp() override {
    TaskTree::SetUp();
    if (!NeedCorpus()) GTEST_SKIP() << "corpus or tool folder missing";
  }

  // Fake PNG tools that wait for the gate file, then write the first 40
  // bytes of the input as the (smaller) result.
  void GatedPngTools() {
    gate_ = root_ + "/gate";
    app::MutableSettings().BinDir = FakeTools({{"pngquant-mod", "while [ ! -e " + gate_ +
                                                                    " ]; do sleep 0.02; done\n"
                                                                    "out=${2#--output=}; head -c 40 \"$1\" > \"$out\""},
                                               {"advpng", "exit 0"},
                                               {"advdef", "exit 0"}});
  }
  void OpenGate() { WriteFile(gate_, ""); }

  static std::vector<uint64_t> Ids(const std::vector<task::TaskImagePtr>& v) {
    std::vector<uint64_t> ids;
    for (const auto& ti : v) ids.push_back(ti->ID());
    return ids;
  }

  std::string gate_;
};

}  // namespace zem::testing
