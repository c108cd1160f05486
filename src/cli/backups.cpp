#include "cli/backups.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include "app/log.h"
#include "app/printf.h"
#include "app/settings.h"
#include "cli/interrupt.h"
#include "cli/render.h"
#include "cli/run.h"
#include "library.pb.h"
#include "task/backup_catalogue.h"
#include "task/backups.h"
#include "task/journal.h"
#include "util/service_lock.h"
#include "util/text.h"
#include "util/walk.h"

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

// A compression or a restore killed with its process leaves its journal
// entries for the next start of a service to settle: until then the backup
// of a picture that was in work looks held by a run that no longer exists,
// and a service started for a restore settles it while the restore goes on
// from its listing. With no service on the cache folder they are settled
// here first, as that start would (the entry of a run that still lives is
// left alone).
void SettleKilledRuns(const std::string& cache) {
  Result<std::optional<util::CacheHolder>> holder = util::FindCacheHolder(cache);
  if (holder.ok() && !holder.value) task::RecoverJournal(task::journalDir());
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
  std::string shared, why;
  auto cancel = [this] { return Cancelled(); };
  if (int rc = ConnectService(inv_.global, cancel, &child, &client, &shared, &why)) {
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
      Done(*b,
           "the service at " + shared + " holds this image already: restore it from the front end that included it");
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
  } else if (err.Is(task::errorFileInUse)) {
    Done(b, err.text() + ": close it there to restore its original");
  } else {
    Done(b, err.text());
  }
}

int RestoreRun::Run() {
  std::string cache;
  if (!UseCacheDir(inv_.global, &cache)) return kExitUsage;
  SettleKilledRuns(cache);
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
  // A service that runs on the cache folder may hold these images: only it
  // may change them and their backups, and for these it has no call. The one
  // this command started has ended by now.
  std::optional<util::CacheHolder> holder;
  if (!direct.empty()) {
    Result<std::optional<util::CacheHolder>> look = util::FindCacheHolder(cache);
    if (look.err) {
      Complain(Format("cannot look at the cache folder %s: %s", cache, look.err.text()));
      return kExitService;
    }
    holder = look.value;
  }
  for (const task::ListedBackup* b : direct) {
    if (Cancelled()) break;
    if (holder) {
      Done(*b, Format("not restored while %s runs on the cache folder: restore it from its page, or stop it and "
                      "run this again",
                      util::DescribeHolder(*holder)));
      continue;
    }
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

// Asks on the terminal for one backup that may be the only copy of an
// original; true when its name was typed back. False without an answer
// (the end of the input) too, and `*ended` says so.
bool ConfirmByName(const task::ListedBackup& b, int64_t now, bool* ended) {
  const std::string q = OnlyCopyQuestion(b, now);
  std::fwrite(q.data(), 1, q.size(), stderr);
  std::fflush(stderr);
  std::string answer;
  if (!std::getline(std::cin, answer)) {
    *ended = true;
    return false;
  }
  return ConfirmsDeletion(answer, b.name);
}

}  // namespace

bool ConfirmsDeletion(std::string_view answer, std::string_view name) {
  answer = util::TrimBlanks(answer);
  if (name.empty()) return false;
  if (answer == name) return true;
  if (!answer.starts_with("yes ")) return false;
  return util::TrimBlanks(answer.substr(4)) == name;
}

int RunRestore(const Invocation& inv) { return RestoreRun(inv).Run(); }

int RunBackups(const Invocation& inv) {
  const BackupsArgs& a = inv.backups;
  const bool json = inv.global.json;
  const bool terminal = ::isatty(STDIN_FILENO) != 0;
  // Deleting originals is never done on nobody's word, and one that may be
  // the only copy of a picture only on a name typed back.
  const bool byName = a.prune_missing || !a.delete_names.empty();
  if (byName && !terminal) {
    Complain(
        Format("%s may be the only copy of a picture: each is deleted only when its name is typed on a terminal "
               "(--yes does not answer for it), and there is no terminal to ask on",
               a.prune_missing ? "the backup of a missing file" : "a backup named with --delete"));
    return kExitUsage;
  }
  if (a.prune_stale && !a.yes && !terminal) {
    Complain("pruning deletes backups: there is no terminal to ask on, so confirm with --yes");
    return kExitUsage;
  }
  std::string cache;
  if (!UseCacheDir(inv.global, &cache)) return kExitUsage;
  if (a.prune_stale || byName) {
    // A running service's records lead to backups that may look stale (a
    // file edited after its compression): deleting them would take its
    // restore away from under it, and there is no call to prune through it.
    // The listing alone only reads, under the index's lock.
    Result<std::optional<util::CacheHolder>> holder = util::FindCacheHolder(cache);
    if (holder.err) {
      Complain(Format("cannot look at the cache folder %s: %s", cache, holder.err.text()));
      return kExitService;
    }
    if (holder.value) {
      Complain(
          Format("%s runs on the cache folder %s: pruning waits until it is stopped (zem-cli backups without "
                 "--prune-* lists them meanwhile)",
                 util::DescribeHolder(*holder.value), cache));
      return kExitService;
    }
    // A run killed with its service holds its backup until a start settles
    // it: settled here, so that its state is what the files say.
    task::RecoverJournal(task::journalDir());
  }
  const std::vector<std::string> roots = Roots(a.paths);
  task::BackupListing listing;
  if (!Listing(roots, &listing)) return 1;
  std::vector<const task::ListedBackup*> named;
  for (const std::string& name : a.delete_names) {
    auto it = std::find_if(listing.backups.begin(), listing.backups.end(),
                           [&](const task::ListedBackup& b) { return b.name == name; });
    if (it == listing.backups.end()) {
      Complain(Format("no backup named %s%s (zem-cli backups lists them)", name,
                      a.paths.empty() ? "" : " below the paths given"));
      return kExitUsage;
    }
    if (std::find(named.begin(), named.end(), &*it) == named.end()) named.push_back(&*it);
  }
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
  if (!a.prune_stale && !byName) return 0;

  // Those asked for by name, and the stale ones that one yes covers.
  std::vector<const task::ListedBackup*> ask;
  for (const task::ListedBackup* b : named) {
    if (b->inUse) {
      Complain(Format("the backup %s is in use by a compression: not deleted", b->name));
      continue;
    }
    ask.push_back(b);
  }
  std::vector<const task::ListedBackup*> stale;
  for (const task::ListedBackup& b : listing.backups) {
    if (b.inUse || std::find(named.begin(), named.end(), &b) != named.end()) continue;
    if (a.prune_missing && b.state == task::BackupState::Missing) ask.push_back(&b);
    if (a.prune_stale && b.state == task::BackupState::Stale) stale.push_back(&b);
  }
  if (ask.empty() && stale.empty()) {
    if (!json) Print("Nothing to prune.\n");
    return 0;
  }

  std::map<std::string, task::BackupState> chosen;
  if (!stale.empty()) {
    int64_t bytes = 0;
    size_t results = 0;
    for (const task::ListedBackup* b : stale) {
      bytes += b->backupSize + std::max<int64_t>(b->keptResultSize, 0);
      results += b->keptResultSize >= 0;
    }
    const std::string what =
        Format("%d stale backup%s%s", stale.size(), stale.size() == 1 ? "" : "s",
               results == 0 ? std::string() : Format(" and %d unused result%s", results, results == 1 ? "" : "s"));
    if (a.yes || Confirm(Format("Delete %s (%s)?", what, FormatBytes(bytes)))) {
      for (const task::ListedBackup* b : stale) chosen[b->name] = b->state;
    }
  }
  size_t declined = 0;
  bool ended = false;
  for (const task::ListedBackup* b : ask) {
    if (ended || !ConfirmByName(*b, now, &ended)) {
      ++declined;
      continue;
    }
    chosen[b->name] = b->state;
  }
  if (ended) std::fputs("\n", stderr);
  if (chosen.empty()) {
    if (json) {
      Print(JsonObject().Str("event", "pruned").Uint("count", 0).Int("bytes", 0).Uint("not_deleted", declined).Text() +
            "\n");
    } else {
      Print("Nothing deleted.\n");
    }
    return 0;
  }
  Result<std::unique_ptr<task::BackupIndex::Locked>> index = task::backupIndex()->Lock();
  if (index.err) {
    Complain("cannot read the backup index: " + index.err.text());
    return 1;
  }
  task::PruneOutcome out = task::PruneBackups(*index.value, chosen);
  index.value.reset();
  for (const std::string& why : out.left) Complain("not deleted: " + why);
  for (const std::string& p : out.problems) Complain(p);
  const size_t notDeleted = declined + out.left.size();
  if (json) {
    Print(JsonObject()
              .Str("event", "pruned")
              .Uint("count", out.deleted.size())
              .Int("bytes", out.bytes)
              .Uint("not_deleted", notDeleted)
              .Text() +
          "\n");
  } else {
    Print(Format("Deleted %d backup%s, %s freed.%s\n", out.deleted.size(), out.deleted.size() == 1 ? "" : "s",
                 FormatBytes(out.bytes), notDeleted == 0 ? std::string() : Format(" %d not deleted.", notDeleted)));
  }
  return out.problems.empty() ? 0 : 1;
}

}  // namespace zem::cli
