// The waiting queue as sequences of operations: what Pop yields, whether a
// worker's run may begin, and where each record stands.
#include "task/image_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zem::task {
namespace {

// One step on record i: 'A' appends, 'R' removes, 'D' drops (a removal from
// the manager), 'P' pops and expects record i (-1: none), 'B' begins a
// worker's run and expects `want` (1: it may run, 0: called off), 'E' ends
// the run, 'S' expects the stage `want` (0 idle, 1 waiting, 2 in work).
struct Op {
  char what;
  int i;
  int want = 0;
};

struct QueueCase {
  const char* name;
  std::vector<Op> ops;
};

const QueueCase kCases[] = {
    {"pop on empty returns none", {{'P', -1}, {'P', -1}}},
    {"first in, first out", {{'A', 0}, {'A', 1}, {'A', 2}, {'P', 0}, {'P', 1}, {'P', 2}, {'P', -1}}},
    {"appending a waiting record keeps its first place", {{'A', 0}, {'A', 1}, {'A', 0}, {'P', 0}, {'P', 1}, {'P', -1}}},
    {"removing from the middle keeps the order of the rest",
     {{'A', 0}, {'A', 1}, {'A', 2}, {'A', 3}, {'R', 2}, {'P', 0}, {'P', 1}, {'P', 3}, {'P', -1}}},
    {"removing head and tail", {{'A', 0}, {'A', 1}, {'A', 2}, {'R', 0}, {'R', 2}, {'P', 1}, {'P', -1}}},
    {"removing a record not queued changes nothing", {{'A', 0}, {'R', 1}, {'R', 1}, {'P', 0}, {'P', -1}}},
    {"a record taken for a worker is not queued again", {{'A', 0}, {'A', 1}, {'P', 0}, {'A', 0}, {'P', 1}, {'P', -1}}},
    {"a record in work is not queued again",
     {{'A', 0}, {'P', 0}, {'B', 0, 1}, {'A', 0}, {'S', 0, 2}, {'P', -1}, {'E', 0}, {'S', 0, 0}}},
    {"a record whose run ended goes to the tail",
     {{'A', 0}, {'A', 1}, {'P', 0}, {'B', 0, 1}, {'E', 0}, {'A', 0}, {'P', 1}, {'P', 0}, {'P', -1}}},
    {"a removed record appended again goes to the tail, once",
     {{'A', 0}, {'A', 1}, {'R', 0}, {'A', 0}, {'R', 0}, {'A', 0}, {'P', 1}, {'P', 0}, {'P', -1}}},
    {"stages of a run",
     {{'S', 0, 0}, {'A', 0}, {'S', 0, 1}, {'P', 0}, {'S', 0, 1}, {'B', 0, 1}, {'S', 0, 2}, {'E', 0}, {'S', 0, 0}}},
    {"removed while taken for a worker: its run never begins",
     {{'A', 0}, {'P', 0}, {'R', 0}, {'S', 0, 0}, {'B', 0, 0}, {'S', 0, 0}}},
    {"removed while in work: the run goes on", {{'A', 0}, {'P', 0}, {'B', 0, 1}, {'R', 0}, {'S', 0, 2}, {'E', 0}}},
    {"removed while taken, queued and taken again: the called-off worker does nothing, the next one runs",
     {{'A', 0},
      {'P', 0},
      {'R', 0},
      {'A', 0},
      {'S', 0, 1},
      {'P', 0},
      {'B', 0, 0},
      {'S', 0, 1},
      {'B', 0, 1},
      {'E', 0},
      {'S', 0, 0}}},
    {"a dropped record is never queued again",
     {{'A', 0}, {'A', 1}, {'D', 0}, {'A', 0}, {'P', 1}, {'P', -1}, {'S', 0, 0}}},
    {"dropped while taken: its run never begins", {{'A', 0}, {'P', 0}, {'D', 0}, {'B', 0, 0}, {'A', 0}, {'P', -1}}},
    {"dropped in work: the run goes on", {{'A', 0}, {'P', 0}, {'B', 0, 1}, {'D', 0}, {'S', 0, 2}, {'E', 0}}},
};

TEST(ImageQueue, Sequences) {
  for (const QueueCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<TaskImagePtr> recs;
    // Same path for all: records are told apart by identity alone.
    for (int i = 0; i < 4; ++i) recs.push_back(NewTaskImage("/same/path.png", 1));
    ImageQueue q;
    for (size_t k = 0; k < c.ops.size(); ++k) {
      const Op& op = c.ops[k];
      SCOPED_TRACE(k);
      switch (op.what) {
        case 'A':
          q.Append(recs[op.i]);
          break;
        case 'R':
          q.Remove(recs[op.i]);
          break;
        case 'D':
          q.DropAll({&recs[op.i], 1});
          break;
        case 'P': {
          TaskImagePtr got = q.Pop();
          if (op.i < 0) {
            EXPECT_EQ(got, nullptr);
          } else {
            EXPECT_EQ(got, recs[op.i]);
          }
          break;
        }
        case 'B':
          EXPECT_EQ(q.Begin(recs[op.i]), op.want == 1);
          break;
        case 'E':
          q.End(recs[op.i]);
          break;
        case 'S':
          EXPECT_EQ(static_cast<int>(q.StageOf(*recs[op.i])), op.want);
          break;
      }
    }
    EXPECT_EQ(q.Len(), 0u);
  }
}

// A library queued and taken off again and again, in one request each: the
// list keeps its rules however many stale entries it sheds.
TEST(ImageQueue, WholeLibraryInAndOut) {
  std::vector<TaskImagePtr> recs;
  for (int i = 0; i < 5000; ++i) recs.push_back(NewTaskImage("/p/" + std::to_string(i) + ".png", 1));
  ImageQueue q;
  for (int round = 0; round < 20; ++round) {
    q.AppendAll(recs);
    EXPECT_EQ(q.Len(), recs.size());
    const std::vector<RunStage> before = q.RemoveAll(recs);
    EXPECT_EQ(q.Len(), 0u);
    for (RunStage s : before) EXPECT_EQ(s, RunStage::kWaiting);
  }
  q.AppendAll(recs);
  q.RemoveAll({recs.data(), recs.size() - 1});
  EXPECT_EQ(q.Pop(), recs.back());
  EXPECT_EQ(q.Pop(), nullptr);
}

}  // namespace
}  // namespace zem::task
