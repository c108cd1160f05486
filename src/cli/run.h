// The commands of zem-cli over a real service: reaching it (or starting it as
// a child), and the compress run with its progress and summary.
#pragma once

#include <string>
#include <vector>

#include "cli/args.h"

namespace zem::cli {

// Exit statuses besides 0 and 1 (see Summary::ExitStatus).
inline constexpr int kExitUsage = 2;
inline constexpr int kExitService = 3;
inline constexpr int kExitInterrupted = 130;

// The whole program: parses `args` (after the program name), runs the
// command, and returns the exit status.
int Main(const std::vector<std::string>& args);

// The compress command of a parsed invocation.
int RunCompress(const Invocation& inv);
// The serve command: the service in the foreground until Ctrl-C.
int RunServe(const Invocation& inv);

}  // namespace zem::cli
