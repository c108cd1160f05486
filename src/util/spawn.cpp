#include "util/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "util/fd.h"

namespace zem::util {
namespace {

// The child's side of Spawn: writes a failure's errno to `status`
// (close-on-exec: a successful exec closes it unwritten). Plain values only:
// with vfork the child shares this frame until it execs.
__attribute__((noinline)) pid_t SpawnChild(const ChildSetup& s, pid_t parent, int status) {
  const pid_t pid = ::vfork();
  if (pid != 0) return pid;
  auto fail = [status](int errnum) {
    (void)!::write(status, &errnum, sizeof errnum);
    ::_exit(127);
  };
  // A child must not outlive its parent: a tool left running after a kill
  // would write into the user's folder after the next start has cleaned up.
  if (s.deathSignal != 0 && ::prctl(PR_SET_PDEATHSIG, s.deathSignal) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);
  // Its own group, so that a signal to it ends whatever it has started too.
  if (s.ownGroup && ::setpgid(0, 0) != 0) fail(errno);
  if (s.dataLimit != 0) {
    const rlimit r{s.dataLimit, s.dataLimit};
    if (::setrlimit(RLIMIT_DATA, &r) != 0) fail(errno);
  }
  if (s.cpuLimit != 0) {
    // SIGXCPU at the soft limit, SIGKILL a second later for a program that
    // catches it.
    const rlimit r{s.cpuLimit, s.cpuLimit + 1};
    if (::setrlimit(RLIMIT_CPU, &r) != 0) fail(errno);
  }
  if ((s.in >= 0 && ::dup2(s.in, 0) < 0) || (s.out >= 0 && ::dup2(s.out, 1) < 0) ||
      (s.err >= 0 && ::dup2(s.err, 2) < 0)) {
    fail(errno);
  }
  if (s.closeOthers) {
    // Whatever else the parent has open (listening sockets, image files)
    // stays out of the child.
    if (status > 3) ::close_range(3, static_cast<unsigned>(status) - 1, 0);
    ::close_range(static_cast<unsigned>(status) + 1, ~0U, 0);
  }
  if (s.dir != nullptr && ::chdir(s.dir) != 0) fail(errno);
  ::execve(s.program, s.argv, environ);
  fail(errno);
  return -1;
}

}  // namespace

int AboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

Spawned Spawn(const ChildSetup& child) {
  Spawned r;
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    r.errnum = errno;
    r.forkFailed = true;
    return r;
  }
  UniqueFd status_r(status_pipe[0]), status_w(AboveStandard(status_pipe[1]));
  if (!status_w.valid()) {
    r.errnum = EMFILE;
    r.forkFailed = true;
    return r;
  }
  const pid_t pid = SpawnChild(child, ::getpid(), status_w.get());
  if (pid < 0) {
    r.errnum = errno;
    r.forkFailed = true;
    return r;
  }
  // Also here, so that a signal sent to the group right away reaches it.
  if (child.ownGroup) ::setpgid(pid, pid);
  status_w.reset();
  int child_errno = 0;
  ssize_t got;
  while ((got = ::read(status_r.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (got == sizeof child_errno) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    r.errnum = child_errno;
    return r;
  }
  r.pid = pid;
  return r;
}

}  // namespace zem::util
