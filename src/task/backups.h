// The backup folder as a whole: where it and its index are, how a backup is
// made and recorded, how one is put back or let go, what each backup is
// worth now (its state), and what the start after a kill does with the backup
// of a run that never ended. The service and zem-cli both work through these,
// on the one index of the cache folder.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "app/error.h"
#include "task/backup_index.h"
#include "task/task_image.h"
#include "util/replace.h"
#include "util/walk.h"

namespace zem::task {

// The backup folder and the index folder under the -cacheDir setting.
std::string backupDir();
std::string indexDir();

// The index of the cache folder in the settings, one object per folder and
// process. Its problems go to the log as warnings.
std::shared_ptr<BackupIndex> backupIndex();

// The path a backup name stands for: the decoded Base64 of a name made from
// the path itself (with a "sync." prefix or a ".N" suffix taken off). None
// for a hashed name (only the index knows its path) or a name that is not a
// backup's.
std::optional<std::string> pathOfBackupName(std::string_view name);
// Whether a name in the backup folder is a copy still being written: the
// run's UUID followed by ".tmp".
bool isBackupTemp(std::string_view name);
// Whether `p` is one of `roots` or lies below one of them (all absolute and
// clean; lexical).
bool underAny(std::string_view p, std::span<const std::string> roots);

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

// The names in the backup folder, listed on a thread of its own from the
// moment this is made. Destroying it stops the listing.
class BackupFolderListing {
 public:
  BackupFolderListing();
  ~BackupFolderListing();
  BackupFolderListing(const BackupFolderListing&) = delete;
  BackupFolderListing& operator=(const BackupFolderListing&) = delete;

  // The folder's names, once the listing has ended.
  const std::unordered_set<std::string>& Names();
  // Ends the listing early; its names are then incomplete.
  void Stop();

 private:
  std::atomic<bool> stop_{false};
  std::unordered_set<std::string> names_;
  std::thread thread_;
};

// Takes up what the index knows for the new records of one include: each
// record whose file is still the result an index entry recorded becomes the
// compressed image of that entry, its backup the original; and each whose
// output entry's result is still the recorded file in its output folder
// becomes compressed into that folder, its file the original. Records are looked
// up batch by batch while the walk goes on, with what the walk saw of each
// file, and their backups are checked against a listing of the backup folder
// that runs beside the walk: the three wait for the file system together.
// The records must not be shared before Adopt. A backup whose size is not the
// recorded one is taken up all the same: a restore then warns and leaves it
// (see unbackup).
class IndexAdoption {
 public:
  IndexAdoption();
  // `seen[i]` is what the walk saw of the file of `images[i]`.
  void Look(std::span<const TaskImagePtr> images, std::span<const util::FileInfo> seen);
  void Adopt();

 private:
  bool none_ = true;  // the index holds no entry (or cannot be read)
  std::string cwd_;
  std::optional<BackupFolderListing> listing_;
  std::vector<std::pair<TaskImage*, BackupEntry>> found_;
  // Of one batch: records whose file is the size of a recorded result but
  // was touched since, to be told by their hash.
  std::vector<std::pair<TaskImage*, BackupEntry>> touched_;
};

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

// What a backup is worth now. Only a stale backup is provably not needed:
// its original's bytes are at the image's path. Every other state may hold
// the only copy of an original.
enum class BackupState {
  Current,    // the file is still the recorded result: the backup is its original
  Stale,      // the file holds the backup's very bytes (restored, or a compression that failed)
  Changed,    // the file is neither the recorded result nor the backup's bytes (edited, compressed again)
  Missing,    // neither the image nor its result is there (deleted, moved, unmounted)
  Kept,       // a run could not put its result in place: the original and the unused result
  Unindexed,  // no entry (a cache older than the index), and the file is not the backup's bytes
};
std::string_view stateName(BackupState s);

// A file as the states see it.
struct FileFacts {
  bool exists = false;
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds
};
FileFacts factsOf(const std::string& p);

// What only reading files can tell about an indexed backup. classify asks
// each only when the sizes leave it open: a listing reads no file whose size
// already answers.
struct ContentQuestions {
  // Whether the file at the entry's result holds the recorded result
  // (asked only with a recorded result hash).
  std::function<bool()> resultIsRecorded;
  // Whether the file at the image's path holds the backup's bytes.
  std::function<bool()> imageIsOriginal;
};
// The state of an indexed backup from the image's and the result's facts,
// and the contents where the facts do not decide: a result whose size is
// the recorded one but whose time is not (a touch) is judged by its hash,
// and a file of the original's size by its bytes.
BackupState classify(const BackupEntry& e, const FileFacts& image, const FileFacts& result,
                     const ContentQuestions& ask);

// One backup as listed.
struct ListedBackup {
  std::string name;
  std::string path;  // the image's; "" when unknown (a hashed name without entry)
  std::optional<BackupEntry> entry;
  BackupState state = BackupState::Unindexed;
  int64_t backupSize = 0;
  int64_t currentSize = -1;  // the result (or the image) now; -1 when neither is there
  int64_t created = 0;       // nanoseconds since 1970
  // A run in progress (or one a start has yet to settle) names this backup:
  // nothing may touch it.
  bool inUse = false;
  // The unused result of a run that could not put it in place, in the
  // backup folder, and its size (-1 when it is gone). "" for other entries.
  std::string keptResult;
  int64_t keptResultSize = -1;
  // The backup's size is not the original size recorded for it.
  bool damaged() const { return entry && backupSize != entry->originalSize; }
  // Whether the backup may hold the only copy of an original: all but stale.
  bool onlyCopy() const { return state != BackupState::Stale; }
};

struct BackupListing {
  std::vector<ListedBackup> backups;  // by path, the newest of a path first
  std::vector<std::string> problems;  // entries whose backup is gone, ...
  int64_t totalBytes = 0;             // of every file in the backup folder, kept results included
};
// Every backup of the folder, indexed or not; with `roots`, only those of
// images below them. A kept result is listed with its entry, never as a
// backup of its own.
BackupListing ListBackups(const BackupIndex::Locked& index, std::span<const std::string> roots);

// Deletes each backup of `chosen` (its name, and the state the user saw it
// in) with its entry and its kept result, when it is not in use and its
// state, decided again by the backup's own bytes, is still the one seen, or
// stale. Returns the names deleted, the bytes freed, and why each other
// one stays.
struct PruneOutcome {
  std::vector<std::string> deleted;
  int64_t bytes = 0;
  std::vector<std::string> left;  // "NAME: why it stays"
  std::vector<std::string> problems;
};
PruneOutcome PruneBackups(BackupIndex::Locked& index, const std::map<std::string, BackupState>& chosen);

// Puts one backup back at its image's path without a service, through
// PutBackOriginal: the file there may be the result of this backup's entry
// or of a later one whose backup still holds that one's original (or
// nothing); then the backup goes and its entry. A backup without entry goes
// back over whatever regular file is at its path, as an older service's
// restore would have done. A backup whose size is not the recorded original
// size is put back only with `acceptDamaged` (the caller has warned).
Error RestoreBackup(BackupIndex::Locked& index, const ListedBackup& b, bool acceptDamaged);

// The error texts of the restores that callers tell apart.
extern const Error errorFileChanged;      // the file is neither the result nor the original
extern const Error errorFileInUse;        // another program has the file open for writing
extern const Error errorUnknownPath;      // a hashed name without entry
extern const Error errorBackupInUse;      // a run in progress holds it
extern const Error errorDamagedBackup;    // the backup's size (or hash) is not the original's
extern const Error errorBackupGone;       // the backup file is not there
extern const Error errorUnindexedBackup;  // a record's backup has no entry to check the file against

}  // namespace zem::task
