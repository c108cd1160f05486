// The catalogue of the backup folder: what each backup is worth now (its
// state), the listing of every backup, pruning, and the restore of one
// without a service; what zem-cli's backups command works with.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "task/backup_index.h"
#include "task/backups.h"

namespace zem::task {

// Whether `p` is one of `roots` or lies below one of them (all absolute and
// clean; lexical).
bool underAny(std::string_view p, std::span<const std::string> roots);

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

}  // namespace zem::task
