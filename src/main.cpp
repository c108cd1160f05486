// The process entry: settings from the environment and the command line, the
// lock of the cache folder, the start-up report, and the endpoint. The
// process serves until it cannot have its cache folder or listening fails (a
// fatal line, exit status 1), or it is killed.
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/flags.h"
#include "app/log.h"
#include "app/printf.h"
#include "app/settings.h"
#include "task/backups.h"
#include "task/journal.h"
#include "task/task_manager.h"
#include "util/fd.h"
#include "util/service_lock.h"
#include "web/endpoint.h"
#include "web/rpc/progress.h"

int main(int argc, char** argv) {
  using namespace zem;
  // Every connection has a thread of its own, and glibc gives threads up to
  // eight memory arenas per processor, each keeping what its threads freed
  // for their next requests: under a long mixed load the resident memory
  // crept up while the memory in use stayed level. A few arenas hold it
  // level. Before any thread starts; MALLOC_ARENA_MAX in the environment
  // still decides.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) {
    mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
  }
  // Every connection takes a descriptor, and the soft limit is often 1,024
  // where the hard one is far higher: the endpoint's cap of connections is
  // drawn from what this leaves.
  util::RaiseOpenFileLimit();
  auto& settings = app::MutableSettings();

  // The task manager and its scheduler, then the events:
  // all before any request can queue a compression.
  std::shared_ptr<task::Manager> manager = task::InitManager();
  manager->OnCompressStart = rpc::onCompressStart;
  manager->OnCompressSuccess = rpc::onCompressSuccess;
  manager->OnCompressFailed = rpc::onCompressFailed;
  manager->OnCompressStopped = rpc::onCompressStopped;

  // Log output is standard output in the line format of the logger.
  const char* debug = std::getenv("zem_debug");
  settings.Debug = debug != nullptr && *debug != '\0';
  log::SetThreshold(settings.Debug ? log::Level::Debug : log::Level::Info);

  app::FlagSet flags(argc > 0 ? argv[0] : "zem");
  int64_t port = 8080;
  flags.Int(&port, "port", 8080, "server port");
  flags.String(&settings.BinDir, "binDir", "", "dir for image processing executables");
  flags.String(&settings.CacheDir, "cacheDir", "", "dir for image backup and thumbnails");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  app::ParseOutcome parsed = flags.Parse(args);
  if (parsed.status != app::ParseOutcome::Status::Ok) {
    std::string out = parsed.status == app::ParseOutcome::Status::Error ? parsed.message + "\n" : "";
    std::cerr << out << flags.Usage() << std::flush;
    return 2;
  }
  settings.Port = static_cast<int>(port);

  // One service per cache folder, taken before anything touches the cache:
  // a second one would take the same pictures for its own and compress them
  // again. Held until the process ends, however it ends. Without a cache
  // folder nothing is written at start-up, so there is nothing to hold.
  util::CacheLock cacheLock;
  if (!settings.CacheDir.empty()) {
    util::CacheHolder holder;
    Result<util::CacheLock> taken = util::CacheLock::Take(settings.CacheDir, &holder);
    if (taken.err.Is(util::errCacheHeld)) {
      log::Fatalf(
          "the cache folder %v is in use by %v: one service per cache folder (use that one, or give this "
          "one another -cacheDir)",
          settings.CacheDir, util::DescribeHolder(holder));
    }
    if (taken.err) log::Fatalf("cannot lock the cache folder %v: %v", settings.CacheDir, taken.err);
    cacheLock = std::move(taken.value);

    // Pictures that a killed process left under temporary names get their
    // own names back before anything can include or compress them.
    task::RecoverJournal(task::journalDir());
    // Damaged index lines and entries whose backup is gone, in the log once.
    task::CheckBackupIndex();
  }

  std::thread([port] {
    const auto& s = app::GetSettings();
    log::Infof("Debug: %v", s.Debug);
    log::Infof("CacheDir: %v", s.CacheDir);
    log::Infof("BinDir: %v", s.BinDir);
    log::Infof("Server Starting...");
    log::Infof("port=%v", port);
  }).detach();

  // The port file names a port that is bound already.
  Error err = web::startServer(Format("127.0.0.1:%v", port), !settings.Debug, [&](int bound) -> Error {
    if (!cacheLock.held()) return {};
    if (Error e = cacheLock.Announce(bound)) {
      return Error::New(
          Format("cannot say where the service listens in the cache folder %v: %v", settings.CacheDir, e));
    }
    return {};
  });
  log::Fatalf("%v", err);
}
