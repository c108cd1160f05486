#include "task/task_image.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "app/log.h"
#include "task/backups.h"
#include "task/compress.h"
#include "task/errors.h"
#include "task/file_ops.h"
#include "task/journal.h"
#include "task/output_claims.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/text.h"

namespace zem::task {

namespace {

std::atomic<uint64_t> lastID{0};

// The table of the records' locks (see the header). 64 entries: a record's
// state is held for moments, so two records that share an entry seldom
// meet; a waiter for one record's lock may wake for another of its entry and
// looks again.
struct alignas(64) RecordLocks {
  std::mutex state;
  std::condition_variable released;
};
constexpr size_t kRecordLockBits = 6;

RecordLocks& recordLocksOf(const void* record) {
  static RecordLocks table[size_t(1) << kRecordLockBits];
  // Fibonacci hashing of the address spreads records made one after another.
  const uint64_t h = uint64_t(reinterpret_cast<uintptr_t>(record)) * 0x9E3779B97F4A7C15ull;
  return table[h >> (64 - kRecordLockBits)];
}

const CompressOptions& orEmpty(const CompressOptions* option) {
  static const CompressOptions empty;
  return option ? *option : empty;
}

bool isWebp(const std::string& format) { return format == "webp_lossy" || format == "webp_lossless"; }

// `p` cleaned, and made absolute against `cwd` when relative and cwd is known.
std::string absClean(std::string_view p, const std::string& cwd) {
  if (path::IsAbs(p) || cwd.empty()) return path::Clean(p);
  return path::Join({cwd, p});
}

}  // namespace

std::string claimKeyOf(const std::string& out) { return absClean(out, currentDir()); }

TaskImagePtr NewTaskImage(std::string path, int64_t originalSize) {
  TaskImagePtr ti = NewUnnumberedTaskImage(std::move(path), originalSize);
  numberTaskImage(*ti);
  return ti;
}

TaskImagePtr NewUnnumberedTaskImage(std::string path, int64_t originalSize) {
  return std::make_shared<TaskImage>(0, std::move(path), originalSize);
}

void numberTaskImage(TaskImage& ti) { ti.id_ = lastID.fetch_add(1, std::memory_order_relaxed) + 1; }

std::string outputPathOf(const std::string& path, const CompressOptions* option, bool inPlace) {
  const CompressOptions& o = orEmpty(option);
  std::string out = inPlace ? path : path::Join({o.output_dir(), path::Base(path)});
  if (isWebp(o.format()) && o.targetsize() == 0) out += ".webp";
  return out;
}

bool isReplacingIn(const std::string& path, const CompressOptions* option, const std::string& cwd) {
  const std::string& dir = orEmpty(option).output_dir();
  if (dir.empty()) return true;
  return absClean(path::Dir(path), cwd) == absClean(dir, cwd);
}

TaskImage::TaskImage(uint64_t id, std::string path, int64_t originalSize)
    : id_(id), path_(std::move(path)), originalSize_(originalSize) {}

TaskImage::~TaskImage() {
  // Nobody can reach the record any more: its result needs no guard.
  if (isCompressed_)
    outputClaims().Release(claimKeyOf(outputPathOf(path_, compressedOption_.get(), compressedInPlace_)), id_);
}

std::mutex& TaskImage::state() const { return recordLocksOf(this).state; }

void TaskImage::Lock() {
  RecordLocks& locks = recordLocksOf(this);
  std::unique_lock l(locks.state);
  locks.released.wait(l, [&] { return !busy_; });
  busy_ = true;
}

void TaskImage::Unlock() {
  RecordLocks& locks = recordLocksOf(this);
  std::string bp;
  bool thumbnail = false;
  bool removed;
  {
    std::lock_guard l(locks.state);
    busy_ = false;
    removed = removed_;
    if (removed) takeLeftoversLocked(&bp, &thumbnail);
  }
  locks.released.notify_all();
  // A removal came while this holder had the record: its clean-up is ours.
  if (removed) dropLeftovers(bp, thumbnail);
}

void TaskImage::takeLeftoversLocked(std::string* backup, bool* thumbnail) {
  *backup = std::exchange(backupPath_, "");
  backupMode_ = 0;
  *thumbnail = std::exchange(hasThumbnail_, false);
}

void TaskImage::dropLeftovers(const std::string& backup, bool thumbnail) {
  if (!backup.empty()) discardBackup(backup);
  if (thumbnail) removeFile(path::Join({thumbnailDir(), cacheNameOf(path_)}));
  std::string claimed;
  bool output = false;
  {
    std::lock_guard l(state());
    if (isCompressed_) claimed = outputPathOf(path_, compressedOption_.get(), compressedInPlace_);
    output = isCompressed_ && !compressedInPlace_;
  }
  if (!claimed.empty()) outputClaims().Release(claimKeyOf(claimed), id_);
  // A result in an output folder stays where it is, no longer this
  // service's: a later start must not take it up as a compressed image.
  if (output) {
    if (Error drop = forgetOutputEntry(absClean(path_, currentDir()))) log::Warnf("backup index: %v", drop);
  }
}

int64_t TaskImage::CompressedSize() const {
  std::lock_guard l(state());
  return compressedSize_;
}

bool TaskImage::IsCompressed() const {
  std::lock_guard l(state());
  return isCompressed_;
}

void TaskImage::SetOption(OptionsPtr option, double lookTarget) {
  if (!option) option = std::make_shared<const CompressOptions>();
  std::lock_guard l(state());
  option_ = std::move(option);
  lookTarget_ = lookTarget;
}

OptionsPtr TaskImage::Option() const {
  std::lock_guard l(state());
  return isCompressed_ ? compressedOption_ : option_;
}

std::string TaskImage::OutputPath() const {
  std::lock_guard l(state());
  if (isCompressed_) return outputPathOf(path_, compressedOption_.get(), compressedInPlace_);
  return outputPathOf(path_, option_.get(), isReplacingIn(path_, option_.get(), currentDir()));
}

bool TaskImage::isReplacing() const {
  std::lock_guard l(state());
  if (isCompressed_) return compressedInPlace_;
  return isReplacingIn(path_, option_.get(), currentDir());
}

bool TaskImage::isReplacingWithDifferentFormat() const {
  std::lock_guard l(state());
  const CompressOptions* o = isCompressed_ ? compressedOption_.get() : option_.get();
  const bool inPlace = isCompressed_ ? compressedInPlace_ : isReplacingIn(path_, o, currentDir());
  return inPlace && outputPathOf(path_, o, inPlace) != path_;
}

std::string TaskImage::OriginalImagePath() const {
  std::lock_guard l(state());
  return originalImagePathLocked();
}

std::string TaskImage::originalImagePathLocked() const {
  return (isCompressed_ && compressedInPlace_) ? backupPath_ : path_;
}

std::string TaskImage::CompressedImagePath() const {
  std::lock_guard l(state());
  if (!isCompressed_) return "";
  return outputPathOf(path_, compressedOption_.get(), compressedInPlace_);
}

std::string TaskImage::BackupPath() const {
  std::lock_guard l(state());
  return backupPath_;
}

std::string TaskImage::ThumbnailPath() const {
  {
    std::lock_guard l(state());
    if (!hasThumbnail_) return "";
  }
  return path::Join({thumbnailDir(), cacheNameOf(path_)});
}

std::optional<TaskImage::Retained> TaskImage::RetainedResult() const {
  std::lock_guard l(state());
  if (!isCompressed_) return std::nullopt;
  return Retained{compressedSize_, look_};
}

std::string TaskImage::LastError() const {
  std::lock_guard l(state());
  return lastError_ ? *lastError_ : std::string();
}

void TaskImage::SetLastError(const Error& err) {
  std::unique_ptr<const std::string> text;
  if (err) text = std::make_unique<const std::string>(err.text());
  std::lock_guard l(state());
  lastError_ = std::move(text);
}

Error TaskImage::backup(const std::string& uuid, const std::string& copy, const struct stat& source) {
  const std::string dir = backupDir();
  if (Error err = makePrivateDir(dir)) return err;
  const std::string dst = absClean(path::Join({dir, cacheNameOf(path_)}), currentDir());
  std::string own;
  {
    std::lock_guard l(state());
    own = backupPath_;
  }
  if (Error err = makeBackup(copy, dst, uuid, own != dst)) return err;
  std::lock_guard l(state());
  backupPath_ = dst;
  backupMode_ = source.st_mode & 07777;
  return {};
}

BackupEntry TaskImage::backupEntryFor(const std::string& result, const std::string& format, const struct stat& source,
                                      const Made& made) const {
  const std::string cwd = currentDir();
  BackupEntry e;
  std::lock_guard l(state());
  e.name = path::Base(backupPath_);
  e.path = absClean(path_, cwd);
  e.result = absClean(result, cwd);
  e.format = format;
  e.originalSize = source.st_size;
  e.originalMtime = int64_t(source.st_mtim.tv_sec) * 1000000000 + source.st_mtim.tv_nsec;
  e.mode = backupMode_;
  e.resultSize = made.result.st_size;
  e.resultMtime = int64_t(made.result.st_mtim.tv_sec) * 1000000000 + made.result.st_mtim.tv_nsec;
  e.originalHash = made.originalHash;
  e.resultHash = made.resultHash;
  e.lookMilli = made.lookMilli;
  return e;
}

bool TaskImage::adoptBackup(const BackupEntry& e, const std::string& backupPath) {
  // The format only decides whether the result's name ends in ".webp". Options
  // are never changed once stored, so the records of one include share one.
  static const OptionsPtr sameFormat = std::make_shared<const CompressOptions>();
  OptionsPtr option = sameFormat;
  if (e.result != e.path) {
    auto webp = std::make_shared<CompressOptions>();
    webp->set_format(e.format);
    if (outputPathOf(e.path, webp.get(), true) != e.result) return false;
    option = std::move(webp);
  }
  originalSize_ = e.originalSize;
  std::lock_guard l(state());
  compressedSize_ = e.resultSize;
  isCompressed_ = true;
  look_ = double(e.lookMilli) / 1000;
  compressedOption_ = std::move(option);
  compressedInPlace_ = true;
  backupPath_ = backupPath;
  backupMode_ = static_cast<mode_t>(e.mode);
  return true;
}

bool TaskImage::adoptResult(const BackupEntry& e) {
  // The output folder is the result's; the format decides whether its name
  // ends in ".webp" (a byte budget keeps the input's format whatever was
  // asked, and the name with it).
  auto option = std::make_shared<CompressOptions>();
  option->set_output_dir(std::string(path::Dir(e.result)));
  option->set_format(e.format);
  if (outputPathOf(e.path, option.get(), false) != e.result) {
    option->set_format("");
    if (outputPathOf(e.path, option.get(), false) != e.result) return false;
  }
  if (isReplacingIn(e.path, option.get(), "")) return false;  // a result in place has a backup
  std::lock_guard l(state());
  compressedSize_ = e.resultSize;
  isCompressed_ = true;
  look_ = double(e.lookMilli) / 1000;
  compressedOption_ = std::move(option);
  compressedInPlace_ = false;
  return true;
}

Error TaskImage::unbackup(const CompressOptions* option, bool inPlace) {
  std::string bp;
  {
    std::lock_guard l(state());
    bp = backupPath_;
  }
  if (bp.empty()) return errorBackupGone;
  // What the file must be comes from the index (a record keeps no copy of
  // it, since a library holds many records).
  Result<BackupEntry> e = backupEntryOf(bp);
  if (e.err) {
    if (::access(bp.c_str(), F_OK) != 0 && errno == ENOENT) return errorBackupGone;
    return e.err;
  }
  const std::string cwd = currentDir();
  if (e.value.path != absClean(path_, cwd) || e.value.result != absClean(outputPathOf(path_, option, inPlace), cwd)) {
    return errorUnindexedBackup;  // the entry is another image's
  }
  // On a refusal or a failed copy the record keeps the backup, its path and
  // a converted result: the original then lives only there.
  if (Error err = PutBackOriginal(putBackJobOf(e.value, bp))) return err;
  // The original is back: a backup that cannot be deleted costs space only.
  if (Error err = discardBackup(bp)) log::Warnf("restore: %v", err);
  std::lock_guard l(state());
  backupPath_.clear();
  backupMode_ = 0;
  return {};
}

Error TaskImage::removeResult(const CompressOptions* option) {
  const std::string out = outputPathOf(path_, option, false);
  std::optional<util::FileIdentity> made;
  {
    std::lock_guard l(state());
    if (resultId_) made = *resultId_;
  }
  struct stat st {};
  if (::lstat(out.c_str(), &st) != 0) {
    // Deleted, or its folder went: nothing is left to take away.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return util::PathError("stat", out, errno);
  }
  Result<util::OpenFolder> dir = util::OpenFolder::Open(path::Dir(out));
  if (dir.err) return dir.err;
  if (!made) {
    // Made by an earlier process: its output entry's hash tells the result
    // from anything put there since, and nothing else does.
    const std::string cwd = currentDir();
    Result<BackupEntry> e = outputEntryOf(absClean(path_, cwd));
    if (e.err || e.value.result != absClean(out, cwd)) return errorFileChanged;
    Result<std::optional<util::FileIdentity>> at = recordedResultIn(dir.value, std::string(path::Base(out)), e.value);
    if (at.err) return at.err;
    if (!at.value) return {};
    made = *at.value;
  }
  const std::string uuid = util::NewUUID();
  const TempNames names = tempNamesOf(out, "", uuid);
  const std::string abs = absolutePath(path::Dir(out));
  // The result is checked under its aside name before it goes: a start
  // after a kill in between gives it its name back.
  JournalEntry entry;
  entry.prefix = uuid;
  entry.moves.emplace_back(path::Join({abs, names.asideName}), path::Join({abs, path::Base(out)}));
  Result<std::unique_ptr<JournalRecord>> journal = JournalRecord::Write(journalDir(), entry);
  if (journal.err) return journal.err;
  Error err = util::RemoveIfUnchanged(dir.value, std::string(path::Base(out)), *made, names.asideName);
  if (err.Is(util::errFileGone)) return {};
  if (err.Is(util::errFileChanged)) return errorFileChanged;
  if (err.Is(util::errFileInUse)) return errorFileInUse;
  if (!err) dir.value.Sync();
  return err;
}

Error TaskImage::Restore() {
  std::lock_guard lock(*this);
  OptionsPtr option;
  bool inPlace;
  std::string bp;
  {
    std::lock_guard l(state());
    if (!isCompressed_) return errorNotCompressed;
    option = compressedOption_;
    inPlace = compressedInPlace_;
    bp = backupPath_;
  }
  Error err = inPlace ? unbackup(option.get(), inPlace) : removeResult(option.get());
  if (!inPlace && !err) {
    // The result is gone: its entry would lead a later start to nothing.
    if (Error drop = forgetOutputEntry(absClean(path_, currentDir()))) log::Warnf("backup index: %v", drop);
  }
  if (err.Is(errorBackupGone)) {
    // Nothing is left to put back: the record lets its result be.
    if (!bp.empty()) forgetBackupEntry(bp);
    std::lock_guard l(state());
    backupPath_.clear();
    backupMode_ = 0;
  } else if (err) {
    // The original is still in the backup and not back at Path (or the
    // result is no longer the one made): stay compressed, so that a later
    // restore can try again and no later backup overwrites the only copy.
    return err;
  }
  {
    std::lock_guard l(state());
    isCompressed_ = false;
    compressedSize_ = 0;
    look_ = 0;
    compressedOption_.reset();
    compressedInPlace_ = false;
    resultId_.reset();
  }
  outputClaims().Release(claimKeyOf(outputPathOf(path_, option.get(), inPlace)), id_);
  return err;
}

void TaskImage::Forget() {
  std::string bp;
  bool thumbnail = false;
  {
    std::lock_guard l(state());
    removed_ = true;
    // The holder of the record's lock cleans up when it gives the lock back.
    if (busy_) return;
    takeLeftoversLocked(&bp, &thumbnail);
  }
  dropLeftovers(bp, thumbnail);
}

const std::string& OptionsText::Of(const OptionsPtr& option) {
  if (!made_ || option != last_) {
    text_ = option ? "{" + option->ShortDebugString() + "}" : std::string("<nil>");
    last_ = option;
    made_ = true;
  }
  return text_;
}

std::string TaskImage::String(OptionsText* texts) const {
  std::string out;
  AppendString(&out, texts);
  return out;
}

void TaskImage::AppendString(std::string* out, OptionsText* texts) const {
  OptionsPtr o;
  char digits[24];
  auto number = [&](auto v) {
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    out->append(digits, r.ptr);
  };
  {
    std::lock_guard l(state());
    o = isCompressed_ ? compressedOption_ : option_;
    out->append("&{");
    number(id_);
    out->append(" ").append(path_).append(" ");
    number(originalSize_);
    out->append(" ");
    number(compressedSize_);
    out->append(isCompressed_ ? " true " : " false ").append(backupPath_).append(" ");
    if (hasThumbnail_) out->append(path::Join({thumbnailDir(), cacheNameOf(path_)}));
  }
  OptionsText own;
  out->append(" ").append((texts != nullptr ? texts : &own)->Of(o)).append("}");
}

}  // namespace zem::task
