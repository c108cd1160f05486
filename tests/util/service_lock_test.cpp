#include "util/service_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace zem::util {
namespace {

namespace fs = std::filesystem;

TEST(ServiceLockText, ReadsOnlyWhatItWrites) {
  const struct {
    const char* text;
    std::optional<CacheHolder> want;
  } cases[] = {
      {"port 8080\npid 12\n", CacheHolder{.pid = 12, .port = 8080}},
      {"pid 12\n", CacheHolder{.pid = 12}},
      {"port 65535\npid 2147483647\n", CacheHolder{.pid = 2147483647, .port = 65535}},
      {"", std::nullopt},
      {"pid 12", std::nullopt},  // cut short
      {"port 8080\npid 12", std::nullopt},
      {"port 0\npid 1\n", std::nullopt},
      {"port 65536\npid 1\n", std::nullopt},
      {"pid 2147483648\n", std::nullopt},
      {"pid 012\n", std::nullopt},
      {"pid -1\n", std::nullopt},
      {"pid 1 \n", std::nullopt},
      {"pid\n", std::nullopt},
      {"pid 1\nport 2\n", std::nullopt},
      {"pid 1\npid 2\n", std::nullopt},
      {"port 1\nport 2\n", std::nullopt},
      {"user 1\n", std::nullopt},
      {"pid 1\n\n", std::nullopt},
      {"pid 1\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHolder(c.text), c.want) << c.text;
  for (const CacheHolder& h : {CacheHolder{.pid = 1}, CacheHolder{.pid = 99999, .port = 1}}) {
    EXPECT_EQ(ParseHolder(FormatHolder(h)), h);
  }
}

class ServiceLock : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zem-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl).string();
    cache_ = root_ + "/a/cache";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static std::optional<CacheHolder> Holder(const std::string& dir) {
    Result<std::optional<CacheHolder>> r = FindCacheHolder(dir);
    EXPECT_TRUE(r.ok()) << r.err.text();
    return r.value;
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string root_, cache_;
};

TEST_F(ServiceLock, OneHolderFoundUnderEverySpellingUntilItLetsGo) {
  // A look creates nothing.
  EXPECT_EQ(Holder(cache_), std::nullopt);
  EXPECT_FALSE(fs::exists(root_ + "/a"));

  CacheHolder other;
  Result<CacheLock> first = CacheLock::Take(cache_, &other);
  ASSERT_TRUE(first.ok()) << first.err.text();
  struct stat st {};
  ASSERT_EQ(::stat(cache_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Held, not listening yet.
  const CacheHolder starting{.pid = ::getpid()};
  EXPECT_EQ(Holder(cache_), starting);

  ASSERT_TRUE(first.value.Announce(4321).ok());
  const CacheHolder listening{.pid = ::getpid(), .port = 4321};
  EXPECT_EQ(Read(cache_ + "/service.port"), "port 4321\npid " + std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(fs::exists(cache_ + "/service.port.new"));
  fs::create_directory_symlink(cache_, root_ + "/link");
  fs::create_directories(root_ + "/a/b");
  const std::string spellings[] = {cache_, cache_ + "/", root_ + "/a/./b/../cache", root_ + "/link",
                                   fs::relative(cache_, fs::current_path()).string()};
  for (const std::string& s : spellings) {
    EXPECT_EQ(Holder(s), listening) << s;
    Result<CacheLock> second = CacheLock::Take(s, &other);
    EXPECT_TRUE(second.err.Is(errCacheHeld)) << s << ": " << second.err.text();
    EXPECT_EQ(other, listening) << s;
  }

  first = Result<CacheLock>();  // lets go, as a process that ends does
  EXPECT_EQ(Holder(cache_), std::nullopt);
  // The next holder's port file is its own, not the one left behind.
  Result<CacheLock> next = CacheLock::Take(root_ + "/link", &other);
  ASSERT_TRUE(next.ok()) << next.err.text();
  EXPECT_FALSE(fs::exists(cache_ + "/service.port"));
  EXPECT_EQ(Holder(cache_), starting);
}

// The lock goes with its process however it ends, and never with a program
// the holder started (the tools a service runs).
TEST_F(ServiceLock, GoesWithAKilledHolderAndStaysWithNoChild) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Result<CacheLock> l = CacheLock::Take(cache_, nullptr);
    if (!l.ok() || !l.value.Announce(1234).ok()) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(Holder(cache_), (CacheHolder{.pid = child, .port = 1234}));
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // The port file stays behind, and means nothing now.
  EXPECT_TRUE(fs::exists(cache_ + "/service.port"));
  EXPECT_EQ(Holder(cache_), std::nullopt);

  Result<CacheLock> mine = CacheLock::Take(cache_, nullptr);
  ASSERT_TRUE(mine.ok()) << mine.err.text();
  pid_t sleeper = -1;
  const char* argv[] = {"/bin/sleep", "60", nullptr};
  ASSERT_EQ(::posix_spawn(&sleeper, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  mine = Result<CacheLock>();
  // A parent that spawned with vfork goes on once the child has left its
  // memory, which execve does before it closes the close-on-exec
  // descriptors: for a moment the child still shares the lock. Once exec is
  // done it holds nothing, for as long as it runs.
  std::optional<CacheHolder> held = Holder(cache_);
  for (int i = 0; i < 500 && held; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held = Holder(cache_);
  }
  EXPECT_EQ(held, std::nullopt) << "a program started by the holder kept the lock";
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

// A look holds the lock file for a moment; a start at that moment must still
// get the folder, and a look while it is held must see the holder.
TEST_F(ServiceLock, LooksNeverTurnAStartAway) {
  ASSERT_TRUE(fs::create_directories(cache_));
  std::atomic<bool> stop{false};
  std::atomic<int> looks{0};
  std::thread looker([&] {
    while (!stop) {
      Result<std::optional<CacheHolder>> r = FindCacheHolder(cache_);
      EXPECT_TRUE(r.ok()) << r.err.text();
      ++looks;
    }
  });
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    CacheHolder other;
    Result<CacheLock> l = CacheLock::Take(cache_, &other);
    if (!l.ok()) {
      ++refused;
      continue;
    }
    // Held: every look now finds this process.
    Result<std::optional<CacheHolder>> seen = FindCacheHolder(cache_);
    EXPECT_TRUE(seen.value.has_value() && seen.value->pid == ::getpid());
  }
  stop = true;
  looker.join();
  EXPECT_EQ(refused, 0) << "of 3000 starts, beside " << looks << " looks";
}

}  // namespace
}  // namespace zem::util
