// The waiting queue's cases through a real manager, its scheduler and its
// workers on their own threads (the suite runs under ThreadSanitizer): the
// order of the runs, no image twice, and removal or restore of an image
// while it is queued, while it waits for the only worker, and while it is in
// work. The tools wait at a gate, so "in work" lasts until the case opens it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <random>
#include <set>

#include "manager_fixture.h"
#include "task/backups.h"
#include "task/errors.h"

namespace zem::task {
namespace {

namespace fs = std::filesystem;
using zem::testing::Events;
using zem::testing::Eventually;
using zem::testing::Exists;
using zem::testing::Options;
using zem::testing::ReadFile;

using namespace std::chrono_literals;

// A call that is not to wait for the compression at the gate: it must have
// returned long before the gate opens (the bound only guards against a hang).
template <class F>
bool ReturnsWhileInWork(F call) {
  auto done = std::async(std::launch::async, call);
  return done.wait_for(60s) == std::future_status::ready;
}

class QueueCases : public zem::testing::ManagerTree {
 protected:
  // Three copies of one PNG (a, b, c) in one folder, compressed in place
  // by gated tools on a manager with one worker.
  void SetUp() override {
    ManagerTree::SetUp();
    if (IsSkipped()) return;
    GatedPngTools();
    for (const char* n : {"a.png", "b.png", "c.png"}) paths_.push_back(Put("png/sk-horse.png", n));
    original_ = ReadFile(paths_[0]);
  }

  std::vector<std::string> paths_;
  std::string original_;
};

struct QueueCase {
  const char* name;
  // Runs the case on the manager (not started yet) and the records a, b, c;
  // `gate` opens the tools' gate.
  std::function<void(Manager& m, const std::vector<TaskImagePtr>& r, const std::function<void()>& gate,
                     const Events& ev)>
      run;
  const char* kinds[3];  // the events of a, b, c
  const char* order;     // the records in the order their runs started
  bool compressed[3];    // what each record says afterwards
  bool backupKept[3];    // whether each keeps a backup
};

const QueueCase kCases[] = {
    {"runs start in queue order",
     [](Manager& m, const std::vector<TaskImagePtr>& r, const std::function<void()>& gate, const Events&) {
       m.Compress({r[2]->ID(), r[0]->ID(), r[1]->ID()}, Options());
       m.Start();
       gate();
     },
     {"SO", "SO", "SO"},
     "cab",
     {true, true, true},
     {true, true, true}},
    {"an image asked for twice runs once, at its first place",
     [](Manager& m, const std::vector<TaskImagePtr>& r, const std::function<void()>& gate, const Events&) {
       m.Compress({r[1]->ID(), r[1]->ID(), r[0]->ID()}, Options());
       m.Compress({r[0]->ID(), r[1]->ID()}, Options());
       m.Start();
       gate();
     },
     {"SO", "SO", ""},
     "ba",
     {true, true, false},
     {true, true, false}},
    {"removed while queued: never compressed",
     [](Manager& m, const std::vector<TaskImagePtr>& r, const std::function<void()>& gate, const Events&) {
       m.Compress({r[0]->ID(), r[1]->ID(), r[2]->ID()}, Options());
       m.Remove({r[1]->ID()});
       m.Start();
       gate();
     },
     {"SO", "", "SO"},
     "ac",
     {true, false, true},
     {true, false, true}},
    {"removed while waiting for the worker: never compressed",
     [](Manager& m, const std::vector<TaskImagePtr>& r, const std::function<void()>& gate, const Events& ev) {
       m.Start();
       m.Compress({r[0]->ID(), r[1]->ID(), r[2]->ID()}, Options());
       ASSERT_TRUE(Eventually([&] { return ev.Kinds(r[0]->ID()) == "S"; }));
       EXPECT_EQ(m.StageOf(*r[1]), RunStage::kWaiting);
       EXPECT_TRUE(ReturnsWhileInWork([&] { m.Remove({r[1]->ID()}); }));
       gate();
     },
     {"SO", "", "SO"},
     "ac",
     {true, false, true},
     {true, false, true}},
    {"removed while in work: the run ends with its own event, the record is forgotten",
     [](Manager& m, const std::vector<TaskImagePtr>& r, const std::function<void()>& gate, const Events& ev) {
       m.Start();
       m.Compress({r[0]->ID(), r[1]->ID()}, Options());
       ASSERT_TRUE(Eventually([&] { return ev.Kinds(r[0]->ID()) == "S"; }));
       EXPECT_EQ(m.StageOf(*r[0]), RunStage::kInWork);
       EXPECT_TRUE(ReturnsWhileInWork([&] { m.Remove({r[0]->ID()}); }));
       EXPECT_EQ(m.GetImage(r[0]->ID()), nullptr);
       m.Compress({r[0]->ID()}, Options());  // unknown now: not queued again
       gate();
     },
     {"SO", "SO", ""},
     "ab",
     {true, true, false},
     {false, true, false}},  // a's compression in place is final: no backup
    {"restored while waiting for the worker: never compressed",
     [](Manager& m, const std::vector<TaskImagePtr>& r, const std::function<void()>& gate, const Events& ev) {
       m.Start();
       m.Compress({r[0]->ID(), r[1]->ID()}, Options());
       ASSERT_TRUE(Eventually([&] { return ev.Kinds(r[0]->ID()) == "S"; }));
       EXPECT_TRUE(ReturnsWhileInWork([&] { m.Restore({r[1]->ID()}); }));
       gate();
     },
     {"SO", "", ""},
     "a",
     {true, false, false},
     {true, false, false}},
    {"restored while in work: waits for that image alone, then puts the original back",
     [](Manager& m, const std::vector<TaskImagePtr>& r, const std::function<void()>& gate, const Events& ev) {
       m.Start();
       m.Compress({r[0]->ID()}, Options());
       ASSERT_TRUE(Eventually([&] { return ev.Kinds(r[0]->ID()) == "S"; }));
       auto restore = std::async(std::launch::async, [&] { m.Restore({r[0]->ID()}); });
       EXPECT_EQ(restore.wait_for(300ms), std::future_status::timeout);
       // Meanwhile the other calls go on.
       EXPECT_TRUE(ReturnsWhileInWork([&] {
         m.Compress({r[1]->ID()}, Options());
         m.Restore({r[2]->ID()});
         m.Remove({r[2]->ID()});
       }));
       gate();
       restore.get();
     },
     {"SO", "SO", ""},
     "ab",
     {false, true, false},
     {false, true, false}},
};

TEST_F(QueueCases, Table) {
  for (const QueueCase& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : paths_) {
      fs::copy_file(zem::testing::CorpusDir() + "/png/sk-horse.png", p, fs::copy_options::overwrite_existing);
    }
    fs::remove(gate_);
    fs::remove_all(cache_);
    Manager m(1);
    Events ev;
    ev.Attach(m);
    std::vector<TaskImagePtr> r = m.Include({in_});
    ASSERT_EQ(r.size(), 3u);
    c.run(
        m, r, [&] { OpenGate(); }, ev);
    m.WaitIdle();

    std::string order;
    for (uint64_t id : ev.Starts()) order += static_cast<char>('a' + (id - r[0]->ID()));
    EXPECT_EQ(order, c.order);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(paths_[i]);
      EXPECT_EQ(ev.Kinds(r[i]->ID()), c.kinds[i]);
      EXPECT_EQ(r[i]->IsCompressed(), c.compressed[i]);
      EXPECT_EQ(Exists(cache_ + "/backup/" + cacheNameOf(paths_[i])), c.backupKept[i]);
      // The original, unless a run of it retained a result in place.
      if (c.compressed[i]) {
        EXPECT_EQ(fs::file_size(paths_[i]), 40u);
      } else {
        EXPECT_EQ(ReadFile(paths_[i]), original_);
      }
    }
  }
}

// Appends, removals, drops, pops and runs from several threads at once keep
// the queue's rules: each record waits at most once, a run begins only for a
// record taken and not called off, and every taken record is accounted for.
TEST(QueueRace, RulesHoldUnderConcurrentUse) {
  constexpr int kRecords = 64;
  std::vector<TaskImagePtr> recs;
  for (int i = 0; i < kRecords; ++i) recs.push_back(NewTaskImage("/r/" + std::to_string(i) + ".png", 1));
  ImageQueue q;
  std::atomic<bool> stop{false};
  std::atomic<int> begun{0}, calledOff{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      while (!stop) {
        const auto& ti = recs[rng() % kRecords];
        switch (rng() % 4) {
          case 0:
            q.Append(ti);
            break;
          case 1:
            q.AppendAll(recs);
            break;
          case 2:
            q.Remove(ti);
            break;
          default:
            q.RemoveAll({&ti, 1});
            break;
        }
      }
    });
  }
  threads.emplace_back([&] {  // the scheduler and its workers, in one
    while (!stop) {
      if (TaskImagePtr ti = q.Pop()) {
        if (q.Begin(ti)) {
          ++begun;
          q.End(ti);
        } else {
          ++calledOff;
        }
      }
    }
  });
  std::this_thread::sleep_for(500ms);
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(begun.load(), 0);
  EXPECT_LE(q.Len(), static_cast<size_t>(kRecords));
  // Whatever is left waits once each, and then nothing is in work.
  std::set<TaskImage*> left;
  while (TaskImagePtr ti = q.Pop()) {
    EXPECT_TRUE(left.insert(ti.get()).second);
    EXPECT_TRUE(q.Begin(ti));
    q.End(ti);
  }
  for (const auto& ti : recs) EXPECT_EQ(q.StageOf(*ti), RunStage::kIdle);
}

}  // namespace
}  // namespace zem::task
