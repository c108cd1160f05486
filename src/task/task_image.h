// One included image: its identity, its sizes, where its result, its backup
// and its thumbnail lie, and the options of the latest compress request. The
// record derives every path the rest of the service asks for from these few
// fields, and keeps the original safe while a compression in place runs.
//
// Locks. A library can hold a million records, so a record holds no lock
// object of its own; its locks live in a small table shared by all records
// (each record maps to one entry by its address):
//  - the record's lock (Lock/Unlock), held for a whole compression, restore
//    or thumbnail making, so these never overlap on one record. Whoever waits
//    for it waits for this record alone, and holds no other lock meanwhile;
//  - the state lock, which guards the fields for a moment only, so the
//    readers below never wait for a running compression and never see a
//    half-written value.
// Removal (Forget) never waits for the record's lock: a record removed while
// someone holds it is cleaned up when that holder gives the lock back.
// Every public reader is safe from any thread. Order: the record's lock,
// then a thumbnail slot, then the state lock.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/error.h"
#include "rpc.pb.h"
#include "task/backup_index.h"
#include "util/replace.h"

namespace zem::task {

class TaskImage;
using TaskImagePtr = std::shared_ptr<TaskImage>;
using OptionsPtr = std::shared_ptr<const CompressOptions>;

// A new record with the next id of the process-wide counter (the first is 1).
TaskImagePtr NewTaskImage(std::string path, int64_t originalSize);
// A record without an id yet (ID 0): an inclusion makes its records as the
// walk finds them, and numbers them in path order as it registers them.
TaskImagePtr NewUnnumberedTaskImage(std::string path, int64_t originalSize);
// Gives an unnumbered record the next id of the process-wide counter; only
// before any other thread can see the record.
void numberTaskImage(TaskImage& ti);

// The result path of the image at `path` under `option` (null counts as all
// empty). In place (`inPlace`) the result is `path` itself, otherwise the
// output folder joined with the last element of `path`; ".webp" is appended
// for the two WebP formats, unless a byte budget is given: the budget search
// writes the input's own format, so the name keeps the input's extension.
std::string outputPathOf(const std::string& path, const CompressOptions* option, bool inPlace);

// Whether `option` (null counts as all empty) keeps the result in the folder
// of the image at `path`: no output folder, or one that names the image's own
// folder in any spelling. Both folders are compared cleaned and, when
// relative, resolved against `cwd`; nothing touches the disk.
bool isReplacingIn(const std::string& path, const CompressOptions* option, const std::string& cwd);

// The key of an output path among the claims of results (OutputClaims):
// absolute and cleaned, against the working folder.
std::string claimKeyOf(const std::string& out);

class ImageQueue;
struct Made;

// The one-line text of options objects, each made once in a row: a removal
// of a whole library prints the same options object for every record.
class OptionsText {
 public:
  // "{<options in the one-line text form>}", or "<nil>" for none.
  const std::string& Of(const OptionsPtr& option);

 private:
  OptionsPtr last_;  // held, so no other object takes its address meanwhile
  bool made_ = false;
  std::string text_;
};

// Thumbnails being made at once in the whole process: at most one per
// logical processor. A request takes a slot only once it holds its record.
class ThumbnailSlots {
 public:
  explicit ThumbnailSlots(int slots);
  void Acquire();
  void Release();
  int Slots() const { return slots_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const int slots_;
  int taken_ = 0;
};
ThumbnailSlots& thumbnailSlots();

class TaskImage {
 public:
  TaskImage(uint64_t id, std::string path, int64_t originalSize);
  ~TaskImage();
  TaskImage(const TaskImage&) = delete;
  TaskImage& operator=(const TaskImage&) = delete;

  uint64_t ID() const { return id_; }
  const std::string& Path() const { return path_; }
  int64_t OriginalSize() const { return originalSize_; }
  // The size of the latest result, also of one not retained; 0 after a restore.
  int64_t CompressedSize() const;
  // True while a compressed result is retained.
  bool IsCompressed() const;

  // Stores the options of a compress request; a null pointer stores all-empty
  // options. A compression already running keeps the options it started
  // with, and a retained result keeps the options that produced it until it
  // is restored: the paths below follow those.
  void SetOption(OptionsPtr option, double lookTarget = 0);
  // The options the paths below derive from: those of the retained result
  // while IsCompressed, else those of the latest request (null before the
  // first).
  OptionsPtr Option() const;

  // Where the result of compressing this image goes (see outputPathOf).
  std::string OutputPath() const;
  // The compression happens (or happened) in the image's own folder.
  bool isReplacing() const;
  // In place, and the result lies beside the original under another name.
  bool isReplacingWithDifferentFormat() const;
  // The file that holds the original content now: the backup while a result
  // of a compression in place is retained, else Path.
  std::string OriginalImagePath() const;
  // OutputPath while IsCompressed, else "".
  std::string CompressedImagePath() const;
  // The backup copy of the original, "" when there is none.
  std::string BackupPath() const;
  // The cached thumbnail, "" until one is made.
  std::string ThumbnailPath() const;
  // The retained result's size and the distance from its original measured
  // of it (0 for one made at the fixed settings), none when no result is
  // retained: one look at the state for what IsCompressed and
  // CompressedSize tell together.
  struct Retained {
    int64_t size = 0;
    double look = 0;
  };
  std::optional<Retained> RetainedResult() const;
  // The text of the last failed compression, "" when the last one did not
  // fail (or none ran). The manager's worker sets it: cleared as a run
  // starts, the error's text when it fails.
  std::string LastError() const;
  void SetLastError(const Error& err);

  // Compresses the image under its stored options (takes the record's lock).
  // Success means a smaller result is retained and the record says so. When
  // the output path holds the retained result of another record of this
  // process, the run fails with errorOutputTaken and touches no file.
  Error Compress();
  // The same, for a caller that holds the record's lock already (the
  // manager's worker takes it before it reports the run's start, so that a
  // restore that comes after the start waits for the run).
  Error CompressLocked();
  // Undoes a compression whose result is retained (takes the record's lock),
  // only over the very result it made: in place, the original goes back
  // while the file is still the result its backup's index entry recorded
  // (or nothing is there), and a converted result beside it goes while it
  // is still that result; into an output folder, the result goes while it
  // is the file its run left there. Refusals, after which the record stays
  // compressed with its backup: errorFileChanged, errorDamagedBackup,
  // errorUnindexedBackup, and disk errors (nothing written over a file).
  // errorBackupGone: nothing is left to put back, and the record lets its
  // result be. errorNotCompressed without a retained result.
  Error Restore();
  // The path of the cached thumbnail, made on first use. Returns at once,
  // without any lock wait, when the thumbnail exists.
  Result<std::string> ThumbnailImagePath();

  // The end of the record in the task manager: deletes its backup and its
  // cached thumbnail and forgets both, and its result is no longer guarded
  // against other records' results. Never waits: while someone holds the
  // record's lock (a compression under way), that holder does this when it
  // gives the lock back, so the compression keeps its result for good. No
  // thumbnail is made for it afterwards.
  void Forget();

  // Makes a new record the compressed image of an index entry of its path:
  // the entry's result is its file, the entry's backup its original. Only
  // before the record is shared (the sizes are read without a lock). False
  // when the entry's result is not where this record's paths would put it.
  bool adoptBackup(const BackupEntry& e, const std::string& backupPath);
  // The same for an output entry of its path: the entry's result, in its
  // output folder, is the record's; the original stays at Path. A restore
  // deletes that result while it still holds the hash the entry recorded.
  bool adoptResult(const BackupEntry& e);

  // The field values on one line, for the removal line; `texts` makes the
  // text of options shared by many records once.
  std::string String(OptionsText* texts = nullptr) const;
  void AppendString(std::string* out, OptionsText* texts) const;

  // The record's lock.
  void Lock();
  void Unlock();
  // BasicLockable, for std::lock_guard / std::unique_lock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  friend class ImageQueue;

  // Where the record stands among the manager's runs; guarded by the lock of
  // the manager's queue and touched by ImageQueue alone.
  struct RunMarks {
    uint64_t ticket = 0;     // its entry in the waiting list; 0 when not waiting
    uint16_t taken = 0;      // runs taken off the list whose worker has not begun
    uint16_t calledOff = 0;  // of those, runs that must not begin
    uint16_t inWork = 0;     // runs begun and not ended
    bool dropped = false;    // removed from the manager: never queued again
  };

  // The state lock of this record.
  std::mutex& state() const;

  // Everything below runs with the record's lock held.
  // Copies the run `uuid`'s copy of the original (`copy`, made from the file
  // as `source` describes it) into the backup folder.
  Error backup(const std::string& uuid, const std::string& copy, const struct stat& source);
  // The index entry of this record's backup of `source`, for the finished
  // result `made` that is to go to `result`.
  BackupEntry backupEntryFor(const std::string& result, const std::string& format, const struct stat& source,
                             const Made& made) const;
  Error unbackup(const CompressOptions* option, bool inPlace);
  // Deletes the retained result in an output folder while it is the file
  // its run left there.
  Error removeResult(const CompressOptions* option);
  Error initThumbnailPath();
  std::string originalImagePathLocked() const;
  // With the state lock held: the removed record's backup and thumbnail,
  // taken off the record for deletion ("" for none).
  void takeLeftoversLocked(std::string* backup, bool* thumbnail);
  // Deletes what takeLeftoversLocked took, and gives up the record's claim
  // on its result.
  void dropLeftovers(const std::string& backup, bool thumbnail);

  friend void numberTaskImage(TaskImage& ti);

  uint64_t id_;  // set once, before the record is shared
  const std::string path_;
  int64_t originalSize_;  // written before the record is shared only

  RunMarks run_;

  // Guarded by the state lock.
  int64_t compressedSize_ = 0;
  std::string backupPath_;
  OptionsPtr option_;            // the latest request's options
  OptionsPtr compressedOption_;  // the retained result's options (while compressed)
  double lookTarget_ = 0;        // the latest request's look (a distance; 0: the fixed settings)
  double look_ = 0;              // the retained result's measured distance (0: not measured)
  mode_t backupMode_ = 0;        // permission bits of the original when backed up
  // The retained result in an output folder as its run left it; null when
  // it is not known (a library holds mostly records without one), as for a
  // result an earlier process made, which its output entry tells by hash.
  std::unique_ptr<const util::FileIdentity> resultId_;
  // The last failed compression's text; null while there is none (most
  // records never fail).
  std::unique_ptr<const std::string> lastError_;
  bool isCompressed_ = false;
  bool compressedInPlace_ = false;
  bool hasThumbnail_ = false;  // the cache file is made (its name follows from the path)
  bool removed_ = false;
  bool busy_ = false;  // someone holds the record's lock
};

}  // namespace zem::task
