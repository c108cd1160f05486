// The backup store: where the backup folder and its index are, how a backup
// is named, made and recorded, how one is put back or let go, and what the
// start after a kill does with the backup of a run that never ended. The
// service and zem-cli both work through these, on the one index of the cache
// folder. What each backup is worth now, and the listing and pruning built
// on that, are the catalogue (backup_catalogue.h); the taking up of the index
// at an include is the manager's (index_adoption.h).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "task/backup_index.h"
#include "util/replace.h"

namespace zem::task {

// The backup folder and the index folder under the -cacheDir setting.
std::string backupDir();
std::string indexDir();

// The index of the cache folder in the settings, one object per folder and
// process. Its problems go to the log as warnings.
std::shared_ptr<BackupIndex> backupIndex();

// The backup (or thumbnail) file name of `path`: the padded URL-safe Base64
// of its bytes while that leaves room for the ".N" of a kept-aside backup
// and the "sync." of a synchronous one within a file name's 255 bytes (paths
// up to 180 bytes); for a longer path, "h" and 32 hexadecimal digits of a
// SHA-1 name-based UUID of it, which only the index maps back.
std::string cacheNameOf(const std::string& path);

// The path a backup name stands for: the decoded Base64 of a name made from
// the path itself (with a "sync." prefix or a ".N" suffix taken off). None
// for a hashed name (only the index knows its path) or a name that is not a
// backup's.
std::optional<std::string> pathOfBackupName(std::string_view name);
// Whether a name in the backup folder is a copy still being written: the
// run's UUID followed by ".tmp".
bool isBackupTemp(std::string_view name);
// Copies `src` to `dst` in the backup folder: under a temporary name that
// begins with the run's `uuid`, synced, then renamed, so that nothing under a
// backup's name is ever a partial copy. With `keepExisting`, a file already
// at `dst` (an earlier run's original) is first kept aside as "dst.N" and its
// index entry follows it.
Error makeBackup(const std::string& src, const std::string& dst, const std::string& uuid, bool keepExisting);

// Writes the entry of a backup whose result is about to take the image's
// place.
Error recordBackup(BackupEntry e);
// Deletes a backup file and then its entry (a kill in between leaves an
// entry whose backup is gone, which is never used).
Error discardBackup(const std::string& backupPath);
// Drops the entry of a backup that stays on disk (its run did not install).
Error forgetBackupEntry(const std::string& backupPath);
// The entry of a backup, copied: errorUnindexedBackup without one, the
// index's error when it cannot be read.
Result<BackupEntry> backupEntryOf(const std::string& backupPath);

// The key of the output entry of the image at `path` (absolute and clean):
// a record retains one result at a time, so an image has one such entry at
// most. Never a backup's name: a backup's holds no "." but after "sync." or
// before a number.
std::string outputEntryName(const std::string& path);
// The output entry of the image at `path` (absolute and clean), copied:
// errorUnindexedBackup without one, the index's error when it cannot be read.
Result<BackupEntry> outputEntryOf(const std::string& path);
// Drops the output entry of the image at `path` (absolute and clean), if
// there is one: its result is gone, or no longer this service's concern.
Error forgetOutputEntry(const std::string& path);
// The identity of the file at the name `name` of `dir` while it holds the
// result `e` recorded (by its size and content hash, read through a
// descriptor that follows no link); none when nothing is there;
// errorFileChanged for anything else.
Result<std::optional<util::FileIdentity>> recordedResultIn(const util::OpenFolder& dir, const std::string& name,
                                                           const BackupEntry& e);

// A file a restore may put an original over: a result the index recorded,
// known by its size and content hash (in entries older than the hashes, by
// its size and modification time).
struct RecordedResult {
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since 1970
  std::string hash;   // "" in older entries
};
RecordedResult recordedResultOf(const BackupEntry& e);

// One original to put back, and what may stand where it goes.
struct PutBackJob {
  std::string backup;  // the backup file
  std::string path;    // the image's path, where the original goes
  // A result beside the image (a conversion in place), to be taken away
  // while it is still one of `atResult`; "" when the result took the path.
  std::string result;
  // What the file at `path` may be for the original to take its place
  // (nothing at all may be there too). With `anyAtPath` it may be anything
  // regular: a backup without entry, for which nothing tells a result from
  // an edit.
  std::vector<RecordedResult> atPath;
  std::vector<RecordedResult> atResult;
  bool anyAtPath = false;
  // What the index knows of the original: its size (-1: unknown), its hash
  // ("" unknown), its modification time and permission bits.
  int64_t originalSize = -1;
  std::string originalHash;
  std::optional<int64_t> mtime;
  std::optional<mode_t> mode;
  // A backup whose size or hash is not the original's is put back all the
  // same (the caller has warned).
  bool acceptDamaged = false;
  // The backup is named in the journal entry of the restore, so that a
  // start after a kill settles it (only a backup with an index entry: the
  // settling decides by the entry).
  bool indexed = false;
};

// The job that puts the original of `e`, kept in `backupPath`, back over the
// result `e` recorded.
PutBackJob putBackJobOf(const BackupEntry& e, const std::string& backupPath);

// Puts the original back at the image's path through a copy beside it: made
// under a temporary name (in the journal, so a kill leaves nothing), given
// the original's mode, time and (as root) the owner of the file it replaces,
// synced, then put in place only while the name holds what was checked (a
// result of `atPath`, or nothing: util::ReplaceIfUnchanged, util::InstallNew);
// then a converted result goes, only while it is still that result
// (util::RemoveIfUnchanged). A file at the path that already holds the
// original's bytes stays as it is. The backup is left for the caller to
// drop. Refusals: errorFileChanged (nothing was written), errorBackupGone,
// errorDamagedBackup; a disk error (no room for the copy, a folder that
// cannot be written) leaves every file as it was.
Error PutBackOriginal(const PutBackJob& job);

// What start-up does with the backup a killed run named in its journal: it
// stays when its entry says the run put its result in place, and goes
// otherwise (with its entry, when the image still holds the backup's bytes).
// False when something could not be decided or done (the journal entry then
// stays for the next start).
bool settleRunBackup(const std::string& backupPath, std::vector<std::string>* removed,
                     std::vector<std::string>* problems);

// Whether the entry of `backupPath` records its result's content hash, and
// whether the file at `p` holds exactly that result.
bool hasRecordedResult(const std::string& backupPath);
bool isRecordedResult(const std::string& backupPath, const std::string& p);

// Reads the index at start-up and logs every problem: damaged lines, entries
// whose backup is gone.
void CheckBackupIndex();

// What the catalogue shares with the store.
// A file as the states see it.
struct FileFacts {
  bool exists = false;
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds
};
FileFacts factsOf(const std::string& p);

// Nanoseconds since 1970 of a file time.
int64_t nanosOf(const timespec& t);
// Whether the file is there with the size and modification time an entry
// recorded.
bool matches(const FileFacts& f, int64_t size, int64_t mtime);
// Whether two regular files hold the same bytes, both opened by the rule for
// pictures (a FIFO named like a picture must not hold the caller).
bool sameContent(const std::string& a, const std::string& b);
// The names of the backups that runs in progress (or runs a start has yet
// to settle) named in their journal entries.
std::set<std::string> backupsInUse();
// Whether the result of an entry took the image's place: an entry whose run
// was refused keeps its result's hash only with a kept result, which never
// stood at the image's name.
bool installedResult(const BackupEntry& e);

// The error texts of the restores that callers tell apart.
extern const Error errorFileChanged;      // the file is neither the result nor the original
extern const Error errorFileInUse;        // another program has the file open for writing
extern const Error errorUnknownPath;      // a hashed name without entry
extern const Error errorBackupInUse;      // a run in progress holds it
extern const Error errorDamagedBackup;    // the backup's size (or hash) is not the original's
extern const Error errorBackupGone;       // the backup file is not there
extern const Error errorUnindexedBackup;  // a record's backup has no entry to check the file against

}  // namespace zem::task
