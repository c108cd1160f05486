#include "cli/backups.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>

#include "app/format.h"
#include "app/log.h"
#include "app/settings.h"
#include "cli/interrupt.h"
#include "cli/render.h"
#include "cli/run.h"
#include "library.pb.h"
#include "task/backups.h"
#include "util/files.h"

namespace zem::cli {
namespace {

void Complain(const std::string& text) {
  std::fprintf(stderr, "zem-cli: %s\n", text.c_str());
  std::fflush(stderr);
}

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Points the task library at the cache folder; false (after saying why)
// when there is none.
bool UseCacheDir(const GlobalOptions& g, std::string* dir) {
  *dir = CacheDirOf(g);
  if (dir->empty()) {
    Complain("no cache folder: set HOME or XDG_CACHE_HOME, or give --cache-dir");
    return false;
  }
  app::MutableSettings().CacheDir = *dir;
  // What the index finds wrong with itself, and anything the task library
  // would log, goes to standard error: standard output is the listing (or
  // JSON) alone.
  task::backupIndex()->OnProblem = [](const std::string& text) { Complain("warning: " + text); };
  log::SetSink([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  });
  return true;
}

// The backups below `roots` (all when empty), read under the index's lock.
bool Listing(const std::vector<std::string>& roots, task::BackupListing* out) {
  Result<std::unique_ptr<task::BackupIndex::Locked>> index = task::backupIndex()->Lock();
  if (index.err) {
    Complain("cannot read the backup index: " + index.err.text());
    return false;
  }
  *out = task::ListBackups(*index.value, roots);
  for (const std::string& p : out->problems) Complain("warning: " + p);
  return true;
}

std::vector<std::string> Roots(const std::vector<std::string>& paths) {
  std::vector<std::string> roots;
  for (const std::string& p : paths) roots.push_back(AbsoluteClean(p));
  return roots;
}

class RestoreRun {
 public:
  explicit RestoreRun(const Invocation& inv) : inv_(inv), args_(inv.restore) {}
  int Run();

 private:
  bool Choose(const task::BackupListing& l);
  int ThroughService(std::vector<const task::ListedBackup*>* direct);
  void Directly(const task::ListedBackup& b);
  void Done(const task::ListedBackup& b, const std::string& error);
  bool Cancelled() const { return Interrupts() > 0; }

  const Invocation& inv_;
  const RestoreArgs& args_;
  std::vector<task::ListedBackup> chosen_;
  int restored_ = 0;
  int failed_ = 0;
};

// The newest backup of each image below the paths, or the one named.
bool RestoreRun::Choose(const task::BackupListing& l) {
  std::set<std::string> seen;
  for (const task::ListedBackup& b : l.backups) {
    if (!args_.backup.empty()) {
      if (b.name == args_.backup) chosen_.push_back(b);
      continue;
    }
    // A name that tells no path, without an entry: nothing to put it back to.
    if (b.path.empty() || !seen.insert(b.path).second) continue;
    chosen_.push_back(b);
  }
  if (!args_.backup.empty() && chosen_.empty()) {
    Complain(Format("no backup named %s%s (zem-cli backups lists them)", args_.backup,
                    args_.paths.empty() ? "" : " below the paths given"));
    return false;
  }
  return true;
}

void RestoreRun::Done(const task::ListedBackup& b, const std::string& error) {
  error.empty() ? ++restored_ : ++failed_;
  const int64_t size = b.entry ? b.entry->originalSize : b.backupSize;
  Print((inv_.global.json ? JsonRestore(error.empty(), b.path, b.name, size, error)
                          : RestoreLine(error.empty(), b.path, size, error)) +
        "\n");
}

// Images whose file is still the compressed result: the service takes them
// up from the index as compressed, and its own restore puts them back, so a
// service that runs on knows they are not compressed any more.
int RestoreRun::ThroughService(std::vector<const task::ListedBackup*>* direct) {
  std::vector<const task::ListedBackup*> mine;
  for (const task::ListedBackup& b : chosen_) {
    const bool adoptable = args_.backup.empty() && b.entry && b.state == task::BackupState::Current &&
                           b.entry->result == b.path && util::HasImageExtension(b.path);
    (adoptable ? mine : *direct).push_back(&b);
  }
  if (mine.empty()) return 0;
  std::unique_ptr<ChildService> child;
  std::unique_ptr<client::Client> client;
  std::string why;
  auto cancel = [this] { return Cancelled(); };
  if (int rc = ConnectService(inv_.global, cancel, &child, &client, &why)) {
    Complain(why);
    return rc;
  }
  std::vector<std::string> paths;
  for (const task::ListedBackup* b : mine) paths.push_back(b->path);
  std::vector<TaskImageInfo> images;
  if (int rc = IncludePaths(*client, paths, cancel, nullptr, &images, &why)) {
    Complain(why);
    return rc;
  }
  std::map<std::string, const TaskImageInfo*> byPath;
  for (const TaskImageInfo& i : images) byPath[i.path()] = &i;
  library::RestoreRequest req;
  std::vector<const task::ListedBackup*> sent;
  for (const task::ListedBackup* b : mine) {
    auto it = byPath.find(b->path);
    if (it == byPath.end()) {
      // A running service that included the image before: its record is its
      // own, and only it may undo it.
      Done(*b, "the service at " + inv_.global.url +
                   " holds this image already: restore it from the front end that included it");
    } else if (it->second->compressed_size() == 0) {
      direct->push_back(b);  // changed since the listing: the direct way checks it again
    } else {
      req.add_ids(it->second->id());
      sent.push_back(b);
    }
  }
  if (sent.empty()) return 0;
  library::RestoreResponse resp;
  client::Status st = client->Unary("/zem.library.Library/Restore", req, &resp, kRestoreTimeout);
  for (size_t i = 0; i < sent.size(); ++i) {
    const task::ListedBackup& b = *sent[i];
    if (!st.ok() || i >= static_cast<size_t>(resp.outcomes_size())) {
      Done(b, "the service did not restore it: " + (st.ok() ? std::string("no answer for it") : st.message));
      continue;
    }
    const library::RestoreOutcome& o = resp.outcomes(static_cast<int>(i));
    if (o.kind() == library::RestoreOutcome::RESTORED) {
      Done(b, "");
    } else if (o.kind() == library::RestoreOutcome::FILE_CHANGED) {
      Done(b, o.error() + ": move it away to restore its original");
    } else {
      Done(b, o.error());
    }
  }
  return 0;
}

void RestoreRun::Directly(const task::ListedBackup& b) {
  const bool named = !args_.backup.empty();
  if (b.damaged()) {
    if (!named) {
      Done(b, Format("the backup holds %d bytes, not the %d recorded for the original: not restored (name it with "
                     "--backup %s to restore it as it is)",
                     b.backupSize, b.entry->originalSize, b.name));
      return;
    }
    Complain(
        Format("warning: the backup %s holds %d bytes, not the %d recorded for the original: restoring it as it is",
               b.name, b.backupSize, b.entry->originalSize));
  }
  Result<std::unique_ptr<task::BackupIndex::Locked>> index = task::backupIndex()->Lock();
  if (index.err) {
    Done(b, "cannot read the backup index: " + index.err.text());
    return;
  }
  Error err = task::RestoreBackup(*index.value, b, named);
  if (err.Is(task::errorFileChanged)) {
    Done(b, err.text() + ": move it away to restore its original");
  } else {
    Done(b, err.text());
  }
}

int RestoreRun::Run() {
  std::string cache;
  if (!UseCacheDir(inv_.global, &cache)) return kExitUsage;
  task::BackupListing listing;
  if (!Listing(Roots(args_.paths), &listing)) return 1;
  if (!Choose(listing)) return kExitUsage;
  if (chosen_.empty()) {
    Print(inv_.global.json ? JsonObject().Str("event", "summary").Int("restored", 0).Int("failed", 0).Text() + "\n"
                           : "Nothing to restore: no backups below the paths given.\n");
    return 0;
  }
  std::vector<const task::ListedBackup*> direct;
  if (int rc = ThroughService(&direct)) return rc;
  for (const task::ListedBackup* b : direct) {
    if (Cancelled()) break;
    Directly(*b);
  }
  const int left = static_cast<int>(chosen_.size()) - restored_ - failed_;
  if (inv_.global.json) {
    Print(JsonObject()
              .Str("event", "summary")
              .Int("restored", restored_)
              .Int("failed", failed_)
              .Int("left", left)
              .Text() +
          "\n");
  } else {
    Print(Format("Restored %d of %d image%s%s.\n", restored_, chosen_.size(), chosen_.size() == 1 ? "" : "s",
                 failed_ ? Format("; %d failed", failed_) : std::string()));
  }
  if (left > 0) return kExitInterrupted;
  return failed_ > 0 ? 1 : 0;
}

// Asks on the terminal; true for yes.
bool Confirm(const std::string& question) {
  std::fprintf(stderr, "%s [y/N] ", question.c_str());
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

}  // namespace

int RunRestore(const Invocation& inv) { return RestoreRun(inv).Run(); }

int RunBackups(const Invocation& inv) {
  const BackupsArgs& a = inv.backups;
  const bool json = inv.global.json;
  const bool prune = a.prune_stale || a.prune_missing;
  // Deleting originals is never done on nobody's word.
  if (prune && !a.yes && ::isatty(STDIN_FILENO) == 0) {
    Complain("pruning deletes backups: there is no terminal to ask on, so confirm with --yes");
    return kExitUsage;
  }
  std::string cache;
  if (!UseCacheDir(inv.global, &cache)) return kExitUsage;
  const std::vector<std::string> roots = Roots(a.paths);
  task::BackupListing listing;
  if (!Listing(roots, &listing)) return 1;
  const int64_t now = NowNanos();
  if (json) {
    for (const task::ListedBackup& b : listing.backups) Print(JsonBackup(b, now) + "\n");
    Print(JsonObject()
              .Str("event", "summary")
              .Uint("count", listing.backups.size())
              .Int("folder_bytes", listing.totalBytes)
              .Text() +
          "\n");
  } else {
    Print(BackupsTable(listing.backups, now) +
          BackupsTotal(listing.backups.size(), listing.totalBytes, task::backupDir()));
  }
  if (!prune) return 0;

  std::set<task::BackupState> states;
  if (a.prune_stale) states.insert(task::BackupState::Stale);
  if (a.prune_missing) states.insert(task::BackupState::Missing);
  std::set<std::string> names;
  int64_t bytes = 0;
  std::map<task::BackupState, int> counts;
  for (const task::ListedBackup& b : listing.backups) {
    if (!states.contains(b.state) || b.inUse) continue;
    names.insert(b.name);
    bytes += b.backupSize;
    ++counts[b.state];
  }
  if (names.empty()) {
    if (!json) Print("Nothing to prune.\n");
    return 0;
  }
  std::string what;
  for (const auto& [state, n] : counts) {
    what += Format("%s%d %s", what.empty() ? "" : " and ", n, task::stateName(state));
  }
  if (!a.yes && !Confirm(Format("Delete %s backup%s (%s)?", what, names.size() == 1 ? "" : "s", FormatBytes(bytes)))) {
    if (!json) Print("Nothing deleted.\n");
    return 0;
  }
  Result<std::unique_ptr<task::BackupIndex::Locked>> index = task::backupIndex()->Lock();
  if (index.err) {
    Complain("cannot read the backup index: " + index.err.text());
    return 1;
  }
  task::PruneOutcome out = task::PruneBackups(*index.value, states, names);
  for (const std::string& p : out.problems) Complain(p);
  if (json) {
    Print(JsonObject().Str("event", "pruned").Uint("count", out.deleted.size()).Int("bytes", out.bytes).Text() + "\n");
  } else {
    Print(Format("Deleted %d backup%s, %s freed.\n", out.deleted.size(), out.deleted.size() == 1 ? "" : "s",
                 FormatBytes(out.bytes)));
  }
  return out.problems.empty() ? 0 : 1;
}

}  // namespace zem::cli
