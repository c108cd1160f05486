// The journal of runs that put users' files under temporary names. A run
// writes its entry (synced) into the cache's "journal" folder before it moves
// anything, holds it locked while it works, and deletes it once every file is
// back under its own name. A process killed in between leaves the entry, and
// the next start-up undoes what it records before serving: a photo never
// stays under a UUID name, and no half-made result stays beside it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/error.h"
#include "util/fd.h"

namespace zem::task {

// What one run may leave behind.
struct JournalEntry {
  // The UUID every temporary name of the run begins with.
  std::string prefix;
  // Files moved away: each first (the temporary name) goes back to second.
  std::vector<std::pair<std::string, std::string>> moves;
  // Folders in which every regular file whose name begins with `prefix` is a
  // leftover of the run (a partial ".out", a probe, a tool's own temporary).
  std::vector<std::string> sweep;
  // The backup the run makes in the backup folder (absolute), or "". A start
  // after a kill keeps it only if the run got as far as putting its result
  // in place (see settleRunBackup).
  std::string backup;
  // A result that takes the place of the user's file does so by one exchange
  // of names: for a moment after it, `guard` (a temporary name beside the
  // file, one of the swept ones) holds what was at `guarded`. That is the
  // original the run started from (device and inode below, whose bytes the
  // backup holds), the run's own result (before the exchange), or, should a
  // save have landed just then, the user's newer file: that one is never
  // swept. Empty for a run that replaces nothing.
  std::string guard;
  std::string guarded;
  uint64_t originalDev = 0;
  uint64_t originalIno = 0;
};

// The entry's text form, and the strict reading of it. An entry is refused
// unless its prefix is a canonical UUID, every path is absolute and clean,
// and every moved-away name begins with the prefix: a damaged entry must not
// be able to sweep or move anybody's files.
std::string FormatJournal(const JournalEntry& e);
Result<JournalEntry> ParseJournal(std::string_view text);

// The journal folder under the -cacheDir setting.
std::string journalDir();

// The backups named by the entries in `dir`: runs in progress, and runs that
// a start has yet to undo.
std::vector<std::string> JournalBackups(const std::string& dir);

// An entry on disk for as long as its run lasts; destroying it deletes the
// entry (the run is over, whatever its outcome).
class JournalRecord {
 public:
  // Writes `e` under `dir` (created 0700 if missing), synced and locked.
  static Result<std::unique_ptr<JournalRecord>> Write(const std::string& dir, const JournalEntry& e);
  ~JournalRecord();
  // Leaves the entry on disk when the run ends, for the next start to
  // settle: the run could not put things in order itself.
  void Keep() { keep_ = true; }
  JournalRecord(const JournalRecord&) = delete;
  JournalRecord& operator=(const JournalRecord&) = delete;

 private:
  JournalRecord(std::string path, util::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  util::UniqueFd fd_;  // holds the entry's lock
  bool keep_ = false;
};

// What start-up recovery did.
struct RecoveryReport {
  std::vector<std::string> recovered;  // files put back under their own names
  std::vector<std::string> removed;    // leftovers deleted
  std::vector<std::string> problems;   // what could not be done (the entry stays)
};

// Undoes every entry in `dir` that no living process holds: moved-away files
// go back under their own names (never over a file that is there now), then
// the leftovers are deleted, then the entry. Logs one info line per file put
// back and a warning per problem.
RecoveryReport RecoverJournal(const std::string& dir);

}  // namespace zem::task
