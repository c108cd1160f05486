// The registry's two indexes against plain std::map models, through many
// random additions and removals: by id (blocks that come and go), by path
// (open addressing whose removals move records back), and in id order.
#include "task/registry.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace zem::task {
namespace {

TaskImagePtr Record(uint64_t id, const std::string& path) { return std::make_shared<TaskImage>(id, path, 1); }

void ExpectSame(const Registry& r, const std::map<uint64_t, TaskImagePtr>& model,
                const std::map<std::string, uint64_t>& paths) {
  ASSERT_EQ(r.Size(), model.size());
  std::vector<uint64_t> order;
  r.ForEach([&](const TaskImagePtr& ti) { order.push_back(ti->ID()); });
  std::vector<uint64_t> want;
  for (const auto& [id, ti] : model) want.push_back(id);
  EXPECT_EQ(order, want);
  for (const auto& [id, ti] : model) {
    EXPECT_EQ(r.Find(id), ti);
    EXPECT_TRUE(r.HasPath(ti->Path()));
  }
  for (const auto& [path, id] : paths) EXPECT_EQ(r.HasPath(path), model.contains(id)) << path;
}

TEST(Registry, MatchesAModelThroughChurn) {
  std::mt19937_64 rng(7);
  Registry r;
  std::map<uint64_t, TaskImagePtr> model;
  std::map<std::string, uint64_t> paths;  // every path ever used, by its last id
  uint64_t next = 1;
  for (int round = 0; round < 40; ++round) {
    // Additions, with paths that repeat earlier ones now and then.
    const int adds = std::uniform_int_distribution<int>(0, 600)(rng);
    for (int k = 0; k < adds; ++k) {
      const std::string path = "/lib/" + std::to_string(std::uniform_int_distribution<int>(0, 3000)(rng)) + ".jpg";
      TaskImagePtr ti = Record(next, path);
      const bool fresh = !r.HasPath(path);
      EXPECT_EQ(r.Add(ti), fresh);
      if (fresh) {
        model[next] = ti;
        paths[path] = next;
      }
      // Ids skip now and then, as records made elsewhere take some.
      next += std::uniform_int_distribution<int>(1, 3)(rng);
    }
    // Removals: one at a time, or a bulk that rebuilds the path index.
    std::vector<uint64_t> ids;
    for (const auto& [id, ti] : model) {
      if (std::bernoulli_distribution(round % 3 == 0 ? 0.9 : 0.2)(rng)) ids.push_back(id);
    }
    ids.push_back(next + 1000);  // unknown: skipped
    if (round % 2 == 0) {
      const std::vector<TaskImagePtr> gone = r.EraseAll(ids);
      EXPECT_EQ(gone.size(), ids.size() - 1);
    } else {
      for (uint64_t id : ids) EXPECT_EQ(r.Erase(id) != nullptr, model.contains(id));
    }
    for (uint64_t id : ids) model.erase(id);
    ExpectSame(r, model, paths);
  }
}

TEST(Registry, AddNumbersAnUnnumberedRecordOnlyWhenItsPathIsNew) {
  Registry r;
  TaskImagePtr a = NewUnnumberedTaskImage("/x/a.png", 1);
  TaskImagePtr again = NewUnnumberedTaskImage("/x/a.png", 1);
  TaskImagePtr b = NewUnnumberedTaskImage("/x/b.png", 1);
  EXPECT_EQ(a->ID(), 0u);
  EXPECT_TRUE(r.Add(a));
  EXPECT_FALSE(r.Add(again));
  EXPECT_TRUE(r.Add(b));
  EXPECT_GT(a->ID(), 0u);
  EXPECT_EQ(again->ID(), 0u);
  EXPECT_EQ(b->ID(), a->ID() + 1);
  EXPECT_EQ(r.Find(b->ID()), b);
}

TEST(Registry, AfterPagesInIdOrder) {
  Registry r;
  std::vector<uint64_t> ids;
  for (uint64_t id = 5; id < 2000; id += 3) {
    r.Add(Record(id, "/p/" + std::to_string(id)));
    ids.push_back(id);
  }
  std::vector<uint64_t> seen;
  for (uint64_t after = 0;;) {
    const std::vector<TaskImagePtr> page = r.After(after, 100);
    if (page.empty()) break;
    EXPECT_LE(page.size(), 100u);
    for (const TaskImagePtr& ti : page) seen.push_back(ti->ID());
    after = page.back()->ID();
  }
  EXPECT_EQ(seen, ids);
  EXPECT_TRUE(r.After(UINT64_MAX, 10).empty());
  EXPECT_TRUE(r.After(0, 0).empty());
  ASSERT_EQ(r.After(6, 1).size(), 1u);
  EXPECT_EQ(r.After(6, 1)[0]->ID(), 8u);
}

}  // namespace
}  // namespace zem::task
