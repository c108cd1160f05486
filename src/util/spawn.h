// Starting a program as a child process: the one way the service starts its
// tools and zem-cli starts the service.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

namespace zem::util {

// A descriptor moved above the three standard ones (the original closed), so
// that a child's dup2 onto 0, 1 and 2 can never overwrite one it still has to
// copy: a process started with a standard descriptor closed gets its pipes
// there. -1 when none is free.
int AboveStandard(int fd);

// What the child is started with. Plain values only: the child runs on the
// caller's stack until it execs (vfork).
struct ChildSetup {
  const char* program = nullptr;  // run by execve with this process's environment
  char* const* argv = nullptr;
  const char* dir = nullptr;  // its working folder; nullptr: this one
  // Its standard descriptors (above the standard ones: AboveStandard); -1
  // keeps what it inherits.
  int in = -1;
  int out = -1;
  int err = -1;
  bool ownGroup = false;  // it leads a process group of its own
  int deathSignal = 0;    // sent to it when this thread's process ends; 0: none
  // Nothing but its standard descriptors open in it, close-on-exec or not.
  bool closeOthers = false;
  rlim_t dataLimit = 0;  // RLIMIT_DATA in bytes; 0: none
  rlim_t cpuLimit = 0;   // RLIMIT_CPU in seconds (SIGKILL a second later); 0: none
};

struct Spawned {
  pid_t pid = -1;  // the running child
  // The errno of a failure before the program runs (the fork, a pipe, or a
  // step of the child's set-up or its exec), when there was one; such a
  // child has been reaped and pid is -1.
  int errnum = 0;
  bool forkFailed = false;  // errnum is the fork's (or the status pipe's)
};
Spawned Spawn(const ChildSetup& child);

}  // namespace zem::util
