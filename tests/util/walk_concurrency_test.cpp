// The walk looks up a large folder's metadata on helper threads; two walks
// at once over folders large enough for that (run under ThreadSanitizer)
// each get every image once, in order, with its own metadata.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "util/walk.h"

namespace zem::util {
namespace {

namespace fs = std::filesystem;

TEST(WalkConcurrency, LargeFoldersWalkedTwiceAtOnce) {
  const fs::path root = fs::temp_directory_path() / ("zem-walk-race-" + std::to_string(::getpid()));
  fs::remove_all(root);
  std::vector<std::string> want;
  for (int d = 0; d < 3; ++d) {
    const fs::path dir = root / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int i = 0; i < 400; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "%03d.png", i);
      std::ofstream(dir / name) << std::string(static_cast<size_t>(i % 50), 'x');
      want.push_back((dir / name).string());
    }
  }
  auto walk = [&](std::vector<PathFileInfo>* got) {
    Chan<std::vector<PathFileInfo>> ch;
    std::thread walker([&] {
      GrepImagesChan(ch, {root.string()});
      ch.Close();
    });
    for (auto& batch : ch) {
      for (auto& info : batch) got->push_back(std::move(info));
    }
    walker.join();
  };
  std::vector<PathFileInfo> a, b;
  std::thread other([&] { walk(&b); });
  walk(&a);
  other.join();
  for (const auto* got : {&a, &b}) {
    ASSERT_EQ(got->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*got)[i].Path, want[i]);
      struct stat st {};
      ASSERT_EQ(::lstat(want[i].c_str(), &st), 0);
      EXPECT_EQ((*got)[i].FileInfo.Size, int64_t(st.st_size)) << want[i];
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace zem::util
