// Several threads drive one manager at once over a few hundred small images:
// includes and re-includes, compress requests with changing options,
// restores, removals, thumbnail requests and record reads, while the workers
// compress with the real tools. Afterwards every original is intact, or its
// retained result and backup agree with what the record says; no temporary
// file is left; and every start event has exactly one end event.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "task/backups.h"
#include "task/task_manager.h"
#include "task_fixture.h"

namespace zem::task {
namespace {

namespace fs = std::filesystem;
using zem::testing::Exists;
using zem::testing::Listing;
using zem::testing::Options;
using zem::testing::ReadFile;

constexpr int kFolders = 6;
constexpr int kPerFolder = 50;     // 300 images
constexpr int kRemovedFolder = 5;  // included once; the only folder removals touch

const char* const kSources[] = {
    "png/sk-phantom.png",      "png/sk-microaneurysms.png",      "png/sk-bw_text.png",
    "jpeg/goexif-f1-exif.jpg", "jpeg/imaging-orientation_3.jpg", "jpeg/goexif-geodegrees_as_string.jpg",
    "gif/tk-tcllogo.gif",      "gif/go-triangle-001.gif",        "gif/tk-earthris.gif",
};

class ManagerStress : public zem::testing::TaskTree {
 protected:
  void SetUp() override {
    TaskTree::SetUp();
    if (!NeedCorpus()) GTEST_SKIP() << "corpus or tool folder missing";
    // Silence the per-run log lines; they are not under test here.
    log::SetSink([](std::string_view) {});
  }
  void TearDown() override {
    log::SetSink(nullptr);
    TaskTree::TearDown();
  }
};

TEST_F(ManagerStress, ConcurrentRequestsKeepEveryOriginalSafe) {
  // Unique base names everywhere, so results in a shared output folder
  // never collide.
  std::map<std::string, std::string> original;  // path -> content
  std::vector<std::string> folders;
  std::vector<std::string> firstFile;  // per folder
  for (int f = 0; f < kFolders; ++f) {
    folders.push_back(in_ + "/f" + std::to_string(f));
    for (int i = 0; i < kPerFolder; ++i) {
      const std::string src = kSources[(f * kPerFolder + i) % std::size(kSources)];
      const std::string name = "f" + std::to_string(f) + "_" + std::to_string(i) + fs::path(src).extension().string();
      const std::string p = Put(src, name, folders.back());
      original[p] = ReadFile(p);
      if (i == 0) firstFile.push_back(p);
    }
  }
  const std::vector<OptionsPtr> options = {Options(), Options(out_ + "/a"), Options("", "webp_lossy"),
                                           Options(out_ + "/b", "webp_lossless"), Options(out_ + "/a/../a/")};

  Manager m(3);
  std::mutex evMu;
  std::map<uint64_t, std::pair<int, int>> starts_ends;
  m.OnCompressStart = [&](const TaskImagePtr& ti) {
    std::lock_guard l(evMu);
    ++starts_ends[ti->ID()].first;
  };
  m.OnCompressSuccess = [&](const TaskImagePtr& ti) {
    std::lock_guard l(evMu);
    ++starts_ends[ti->ID()].second;
  };
  m.OnCompressFailed = [&](const TaskImagePtr& ti, const Error&) {
    std::lock_guard l(evMu);
    ++starts_ends[ti->ID()].second;
  };
  m.Start();

  std::mutex idsMu;
  std::vector<TaskImagePtr> all;    // every record ever returned
  std::vector<uint64_t> ids;        // ids to pick requests from
  std::vector<uint64_t> removable;  // ids of the removal folder
  std::atomic<bool> includesDone{false};
  auto pick = [&](std::mt19937& rng) -> uint64_t {
    std::lock_guard l(idsMu);
    if (ids.empty()) return 0;
    return ids[rng() % ids.size()];
  };

  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // includes, then re-includes of all but the removal folder
    for (int round = 0; round < 3; ++round) {
      for (int f = 0; f < kFolders; ++f) {
        if (round > 0 && f == kRemovedFolder) continue;
        std::vector<std::string> paths = {folders[f]};
        if (round > 0) paths.push_back(firstFile[f]);
        std::vector<TaskImagePtr> got = m.Include(paths);
        std::lock_guard l(idsMu);
        for (const auto& ti : got) {
          all.push_back(ti);
          ids.push_back(ti->ID());
          if (f == kRemovedFolder) removable.push_back(ti->ID());
        }
        if (round > 0) {
          EXPECT_TRUE(got.empty());
        }
      }
    }
    includesDone = true;
  });
  threads.emplace_back([&] {  // compress requests
    std::mt19937 rng(1);
    for (int sent = 0; sent < 300;) {
      std::vector<uint64_t> req;
      for (int k = 1 + int(rng() % 4); k > 0; --k) {
        if (uint64_t id = pick(rng)) req.push_back(id);
      }
      if (req.empty()) {
        std::this_thread::yield();
        continue;
      }
      m.Compress(req, options[rng() % options.size()]);
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  threads.emplace_back([&] {  // restores
    std::mt19937 rng(2);
    for (int sent = 0; sent < 120;) {
      if (uint64_t id = pick(rng)) {
        m.Restore({id});
        ++sent;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  threads.emplace_back([&] {  // removals, from one folder only
    std::mt19937 rng(3);
    int removed = 0;
    while (removed < 25) {
      uint64_t id = 0;
      {
        std::lock_guard l(idsMu);
        if (!removable.empty()) id = removable[rng() % removable.size()];
      }
      if (id == 0) {
        if (includesDone) break;
        std::this_thread::yield();
        continue;
      }
      m.Remove({id});
      ++removed;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  threads.emplace_back([&] {  // listings in pages, as the page's reload does
    for (int pass = 0; pass < 50 || !includesDone; ++pass) {
      uint64_t after = 0;
      for (;;) {
        const std::vector<ImageState> page = m.List(after, 16);
        for (const ImageState& s : page) {
          EXPECT_GT(s.id, after);
          after = s.id;
          EXPECT_FALSE(s.queued && s.inWork) << s.path;
          if (!s.isCompressed) {
            EXPECT_EQ(s.compressedSize, 0) << s.path;
          }
        }
        if (page.size() < 16) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  threads.emplace_back([&] {  // thumbnails and reads, as the image route does
    std::mt19937 rng(4);
    for (int i = 0; i < 400;) {
      TaskImagePtr ti = m.GetImage(pick(rng));
      if (!ti) {
        std::this_thread::yield();
        continue;
      }
      ++i;
      if (i % 4 == 0) (void)ti->ThumbnailImagePath();
      (void)ti->OriginalImagePath();
      (void)ti->CompressedImagePath();
      (void)ti->OutputPath();
      (void)ti->IsCompressed();
      (void)ti->CompressedSize();
    }
  });
  for (auto& t : threads) t.join();
  m.WaitIdle();

  // Every run that started has ended once.
  {
    std::lock_guard l(evMu);
    int runs = 0;
    for (const auto& [id, se] : starts_ends) runs += se.first;
    // The requests above queue well over a hundred runs; fewer would mean
    // the threads never overlapped with the workers.
    EXPECT_GT(runs, 100);
    for (const auto& [id, se] : starts_ends) EXPECT_EQ(se.first, se.second) << "id " << id;
  }

  const std::regex temporary("(^|/)[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}[^/]*$");
  for (const std::string& dir : {in_, out_}) {
    for (const std::string& f : Listing(dir)) EXPECT_FALSE(std::regex_search(f, temporary)) << f;
  }

  ASSERT_EQ(all.size(), size_t(kFolders * kPerFolder));
  std::vector<uint64_t> registered;
  for (const TaskImagePtr& ti : all) {
    const std::string& p = ti->Path();
    SCOPED_TRACE(p);
    const bool kept = m.GetImage(ti->ID()) == ti;
    if (kept) registered.push_back(ti->ID());
    if (!ti->IsCompressed()) {
      EXPECT_EQ(ReadFile(p), original[p]);
      continue;
    }
    const std::string result = ti->CompressedImagePath();
    ASSERT_TRUE(Exists(result));
    EXPECT_EQ(int64_t(fs::file_size(result)), ti->CompressedSize());
    EXPECT_LT(ti->CompressedSize(), ti->OriginalSize());
    if (!ti->isReplacing()) {
      EXPECT_EQ(ReadFile(p), original[p]);  // never touched
    } else if (kept) {
      EXPECT_EQ(ReadFile(ti->BackupPath()), original[p]);
      if (ti->isReplacingWithDifferentFormat()) {
        EXPECT_FALSE(Exists(p));
      }
    } else {
      EXPECT_EQ(ti->BackupPath(), "");  // a removal made the compression final
    }
  }
  for (const TaskImagePtr& ti : all) {
    if (m.GetImage(ti->ID()) != ti) {
      EXPECT_FALSE(Exists(cache_ + "/backup/" + cacheNameOf(ti->Path())));
    }
  }

  // Restoring everything still registered brings every original back.
  m.Restore(registered);
  for (uint64_t id : registered) {
    TaskImagePtr ti = m.GetImage(id);
    SCOPED_TRACE(ti->Path());
    EXPECT_FALSE(ti->IsCompressed());
    EXPECT_EQ(ReadFile(ti->Path()), original[ti->Path()]);
    EXPECT_FALSE(Exists(ti->Path() + ".webp"));
    EXPECT_FALSE(Exists(cache_ + "/backup/" + cacheNameOf(ti->Path())));
  }
}

}  // namespace
}  // namespace zem::task
