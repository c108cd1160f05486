// The commands of zem-cli over a real service: reaching it (or starting it as
// a child), and the compress run with its progress and summary.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/service.h"
#include "client/client.h"
#include "rpc.pb.h"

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

// A unary command is answered once the service has taken it, which takes
// milliseconds; a machine under heavy load can stretch that a long way.
inline constexpr auto kCommandTimeout = std::chrono::seconds(60);
// Restoring images waits for one that a worker has in work.
inline constexpr auto kRestoreTimeout = std::chrono::minutes(10);

// `p` made absolute against the working folder, and cleaned.
std::string AbsoluteClean(const std::string& p);
// The cache folder: --cache-dir made absolute, else the per-user one ("" when
// there is none).
std::string CacheDirOf(const GlobalOptions& g);
// What a service started here runs with: the binary and the tool folder that
// belong to this zem-cli (or the ones the options name), and the cache folder,
// created private to the user. Returns 0, or the exit status to end with and
// in `why` what went wrong.
int OwnServiceOptions(const GlobalOptions& g, ChildService::Options* o, std::string* why);
// Reaches the service at --url, else the one that runs on the cache folder
// (waiting while it starts), else starts one here (in `child`) on the cache
// folder. `shared` gets the address of a service not started here, which
// stays running ("" for one started here). Returns 0, or the exit status to
// end with and in `why` what went wrong.
int ConnectService(const GlobalOptions& g, const client::CancelCheck& cancel, std::unique_ptr<ChildService>* child,
                   std::unique_ptr<client::Client>* client, std::string* shared, std::string* why);
// Includes `paths` and waits for the final list (`images`: the images new to
// the service), passing each progress message on. Returns 0, or the exit
// status to end with and in `why` what went wrong.
int IncludePaths(client::Client& client, const std::vector<std::string>& paths, const client::CancelCheck& cancel,
                 const std::function<void(const IncludeProgressResponse&)>& progress,
                 std::vector<TaskImageInfo>* images, std::string* why);

}  // namespace zem::cli
