// The index of backups: one entry per compression in place, naming the
// backup file and what the image and its result looked like when the result
// took the image's place. It lets a service started later (or zem-cli) find
// every original again, tell which backups still belong to their files, and
// put them back.
//
// On disk the index is an append-only log of one-line records in the cache's
// "index" folder, every line carrying its own checksum, so that a write cut
// short or a damaged line costs that line only. Every process that uses the
// cache folder (two services, zem-cli) works on it under one file lock, and
// reads what the others appended before it acts. When most records are dead
// the log is rewritten: a temporary file, synced, renamed over the log, and
// the folder synced.
//
// The text form (records, parser, the state they add up to) is pure and apart
// from the file: it is tested, and fuzzed, on bytes alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/error.h"
#include "util/files.h"

namespace zem::task {

// What the index knows of one backup, or of one result in an output folder.
struct BackupEntry {
  std::string name;    // the backup file's name in the backup folder (an output entry's key)
  std::string path;    // the image's path, absolute and clean
  std::string result;  // where the result went: the path itself, the path + ".webp", or an output folder's file
  std::string format;  // the requested output format ("" kept the image's format)
  int64_t originalSize = 0;
  int64_t originalMtime = 0;  // nanoseconds since 1970
  uint32_t mode = 0;          // the original's permission bits
  int64_t resultSize = 0;     // of the finished result, which its rename keeps
  int64_t resultMtime = 0;
  int64_t created = 0;  // when the entry was written, nanoseconds since 1970
  // Content hashes (util::ContentHash) of the original and of the result;
  // "" in entries written before the index held them.
  std::string originalHash;
  std::string resultHash;
  // The run did not put its result in place (the file changed while it was
  // compressed): the result was kept in the backup folder under this name,
  // beside the backup of the original. "" for a result that took the
  // image's place.
  std::string keptResult;
  // The result's distance from its original in thousandths, when it was
  // compressed to a look; 0 otherwise (and in entries written before).
  int64_t lookMilli = 0;
  enum class Kind : uint8_t {
    // A compression in place: `name` is the backup of the original.
    Backup,
    // A compression into another folder, which made no backup: the original
    // stays at `path`, the result is at `result`, and `name` is no file but
    // the entry's key (outputEntryName). It keeps the result's hash so that a
    // later process can tell the result from a file put there since; its
    // mode is 0 and it has no kept result.
    Output,
  };
  Kind kind = Kind::Backup;

  bool operator==(const BackupEntry&) const = default;
};

// One line of the log.
struct IndexRecord {
  enum class Kind {
    Add,   // a new entry (an entry of the same name is replaced)
    Drop,  // the entry `entry.name` is gone: restored, removed or pruned
    Move,  // the backup `entry.name` was renamed to `to` (kept aside)
  };
  Kind kind = Kind::Add;
  BackupEntry entry;  // whole for Add; only the name for Drop and Move
  std::string to;     // Move only

  bool operator==(const IndexRecord&) const = default;
};

// The first line of every log.
inline constexpr std::string_view kIndexHeader = "zem-backup-index 1\n";

// Whether `name` may name a file in the backup folder: not empty, at most
// 255 bytes, no "/" or NUL, not "." or "..".
bool validBackupName(std::string_view name);

// One record as a line, line feed included.
std::string FormatIndexRecord(const IndexRecord& r);

// What a reading of log text found. Never fails: what it cannot read, it
// reports.
struct IndexParse {
  std::vector<IndexRecord> records;  // in log order
  // Lines that are not records (damaged, or written by something else),
  // without their line feed, with their 1-based line numbers counted from
  // the start of the text given.
  std::vector<std::pair<size_t, std::string>> unreadable;
  // Bytes up to and including the last line feed. What follows it is a
  // line whose write was cut short.
  size_t complete = 0;
  // The text began with kIndexHeader (asked for only at the file's start).
  bool header = false;
};
// Reads log text. With `atStart` the text is the whole file and its first
// line is expected to be the header. A record is read only when its line is
// whole, its checksum matches, and every field is valid: paths absolute and
// clean, names valid backup names, sizes not negative.
IndexParse ParseBackupIndex(std::string_view text, bool atStart);

// The entries the records add up to.
class IndexState {
 public:
  void Apply(const IndexRecord& r);
  void Clear();
  const BackupEntry* Find(std::string_view name) const;
  // The entries of an image path, newest first.
  std::vector<const BackupEntry*> ForPath(const std::string& path) const;
  // The newest entry of an image path that `pick` accepts, or null. One
  // lookup and no copy for a path with a single entry or none, which is
  // what an include meets for nearly every image.
  template <typename Pick>
  const BackupEntry* NewestForPath(const std::string& path, Pick&& pick) const {
    auto p = byPath_.find(path);
    if (p == byPath_.end()) return nullptr;
    if (p->second.size() == 1) return pick(p->second.front()->entry) ? &p->second.front()->entry : nullptr;
    for (const BackupEntry* e : ForPath(path)) {
      if (pick(*e)) return e;
    }
    return nullptr;
  }
  // Every entry, oldest first.
  std::vector<const BackupEntry*> All() const;
  size_t size() const { return byName_.size(); }

 private:
  struct Slot {
    uint64_t seq;  // order of the Add
    BackupEntry entry;
  };
  void erase(const std::string& name);

  uint64_t seq_ = 0;
  std::unordered_map<std::string, Slot> byName_;  // its nodes never move
  std::unordered_map<std::string, std::vector<const Slot*>> byPath_;
};

// The index file shared by every process that uses one cache folder.
class BackupIndex {
 public:
  // How many records the log may hold beyond twice the live entries before
  // it is rewritten.
  static constexpr size_t kCompactSlack = 1024;

  // The index kept in `dir` (created 0700 when first written).
  explicit BackupIndex(std::string dir, size_t compactSlack = kCompactSlack);
  BackupIndex(const BackupIndex&) = delete;
  BackupIndex& operator=(const BackupIndex&) = delete;

  // Receives a text for each problem met (a damaged line, a write cut short);
  // each is reported once per object. Set before the first Lock.
  std::function<void(const std::string&)> OnProblem;

  // The index held against every other user of it, in this process and in
  // others, and brought up to date with the file. Writes go to the file at
  // once (an Add or a Move synced) and into the state.
  class Locked {
   public:
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked();

    const IndexState& state() const;
    // Lines of the file that are not records, kept as they are.
    const std::vector<std::string>& unreadable() const;

    Error Add(BackupEntry e);
    Error Drop(const std::string& name);
    Error Move(const std::string& from, const std::string& to);

   private:
    friend class BackupIndex;
    Locked(BackupIndex* index, std::unique_lock<std::mutex> lock, int fd) noexcept;
    BackupIndex* index_;
    std::unique_lock<std::mutex> lock_;
    int fd_;
  };
  Result<std::unique_ptr<Locked>> Lock();

  const std::string& dir() const { return dir_; }
  // The log file.
  std::string logPath() const;

 private:
  Error sync();
  Error append(const IndexRecord& r);
  Error compact();
  // Makes the log hold exactly `text`: written to a file beside it, synced,
  // renamed over it, the folder synced by `sync`.
  Error installLog(std::string_view text, util::FolderSync sync);
  void report(const std::string& text);

  const std::string dir_;
  const size_t compactSlack_;
  std::mutex mu_;  // held by Locked, over the file lock
  IndexState state_;
  std::vector<std::string> unreadable_;
  std::set<std::string> reported_;
  // What of the file is in state_: its identity and how far it was read.
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool known_ = false;
  size_t offset_ = 0;
  size_t lines_ = 0;    // lines read (header, records, unreadable)
  size_t records_ = 0;  // records in the file
};

}  // namespace zem::task
