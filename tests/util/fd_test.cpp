#include "util/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

namespace zem::util {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFdTest, OwnsExactlyOneDescriptor) {
  const int a = OpenNull();
  ASSERT_GE(a, 0);
  {
    UniqueFd fd(a);
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(fd.get(), a);
  }
  EXPECT_FALSE(IsOpen(a)) << "closed when the owner goes";

  const int b = OpenNull();
  {
    UniqueFd fd(b);
    EXPECT_EQ(fd.release(), b);
    EXPECT_FALSE(fd.valid());
  }
  EXPECT_TRUE(IsOpen(b)) << "a released descriptor is the caller's";

  const int c = OpenNull();
  {
    UniqueFd fd(b);
    fd.reset(c);
    EXPECT_FALSE(IsOpen(b)) << "reset closes the one held before";
    EXPECT_TRUE(IsOpen(c));
    fd.reset(c);
    EXPECT_TRUE(IsOpen(c)) << "resetting to the same descriptor keeps it";

    UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(moved.get(), c);
    UniqueFd assigned(OpenNull());
    const int d = assigned.get();
    assigned = std::move(moved);
    EXPECT_FALSE(IsOpen(d)) << "move assignment closes the target's own";
    EXPECT_EQ(assigned.get(), c);
  }
  EXPECT_FALSE(IsOpen(c));

  UniqueFd none;
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(none.Close(), 0);
}

TEST(UniqueFdTest, CloseReportsAndLetsGo) {
  const int a = OpenNull();
  UniqueFd fd(a);
  EXPECT_EQ(fd.Close(), 0);
  EXPECT_FALSE(fd.valid());
  EXPECT_FALSE(IsOpen(a));
  EXPECT_EQ(fd.Close(), 0) << "a second Close has nothing to close";

  // A descriptor that is not open: close fails and says why.
  UniqueFd stale(a);
  errno = 0;
  EXPECT_EQ(stale.Close(), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(WriteAllTest, Failures) {
  const int read_only = OpenNull();
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  struct Case {
    const char* name;
    int fd;
    int want_errno;
  } cases[] = {
      {"no descriptor", -1, EBADF},
      {"opened for reading", read_only, EBADF},
      {"device full", full, ENOSPC},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_FALSE(WriteAll(c.fd, "some bytes")) << c.name;
    EXPECT_EQ(errno, c.want_errno) << c.name;
  }
  EXPECT_TRUE(WriteAll(full, "")) << "nothing to write is no write";
  ::close(read_only);
  ::close(full);
}

void OnSignal(int) {}

// A pipe takes a few pages at a time, and a signal without SA_RESTART cuts a
// blocked write short or fails it with EINTR: the bytes must still all arrive,
// in order.
TEST(WriteAllTest, ResumesAfterShortWritesAndInterruptions) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;  // no SA_RESTART
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);

  std::atomic<bool> done{false};
  const pthread_t writer_thread = ::pthread_self();
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    for (;;) {
      if (!done) ::pthread_kill(writer_thread, SIGUSR1);
      const ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  const bool ok = WriteAll(p[1], data);
  done = true;
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_TRUE(ok) << errno;
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace zem::util
