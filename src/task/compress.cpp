#include "task/compress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include "app/log.h"
#include "app/printf.h"
#include "img/decode.h"
#include "img/tools/pipelines.h"
#include "task/backups.h"
#include "task/errors.h"
#include "task/file_ops.h"
#include "task/journal.h"
#include "task/output_claims.h"
#include "task/task_image.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/paths.h"
#include "util/replace.h"
#include "util/text.h"

namespace zem::task {

namespace {

bool hasPipeline(const std::string& format) { return format == "jpg" || format == "png" || format == "gif"; }

std::string optionText(const CompressOptions* option) {
  return option ? option->ShortDebugString() : std::string("<nil>");
}

// The pipeline from `in` to `out`; its bytes are not needed here.
Error runPipeline(const std::string& format, const std::string& toFormat, const std::string& in, const std::string& out,
                  const CompressOptions* option, Finish* finish, int64_t originalSize) {
  if (option != nullptr && option->targetsize() != 0) {
    const int64_t budget = targetBudget(option->targetsize());
    const CompressOption copt = targetOptionFor(format, option);
    // The requested output format is not consulted: the search writes the
    // input's format, and the result path keeps the input's extension.
    if (format == "gif") return CompressGif(in, out, budget, kTargetSizeTolerance, &copt).err;
    if (format == "jpg") return CompressJPEG(in, out, budget, kTargetSizeTolerance, &copt).err;
    if (format == "png") return CompressPNG(in, out, budget, kTargetSizeTolerance, &copt).err;
    return errorFormatNotSupported;
  }
  if (!toFormat.empty()) {
    if (toFormat == "webp_lossy" && finish->lookTarget > 0 && (format == "jpg" || format == "png")) {
      Result<LookOutcome> look = CompressWebpToLook(in, out, finish->lookTarget, originalSize);
      if (look.err) return look.err;
      finish->look = look.value;
      return {};
    }
    if (toFormat == "webp_lossless") return img::CompressWebp(in, out, true).err;
    if (toFormat == "webp_lossy") return img::CompressWebp(in, out, false).err;
    return errorFormatNotSupported;
  }
  if (finish->lookTarget > 0 && (format == "jpg" || format == "png")) {
    Result<LookOutcome> look = format == "jpg" ? CompressJpegToLook(in, out, finish->lookTarget, originalSize)
                                               : CompressPngToLook(in, out, finish->lookTarget, originalSize);
    if (look.err) return look.err;
    finish->look = look.value;
    return {};
  }
  if (format == "gif") return img::Gifsicle(in, out).err;
  if (format == "jpg") return img::Cjpeg(in, out).err;
  if (format == "png") return img::CompressPng(in, out).err;
  return errorFormatNotSupported;
}

// Whether two paths name one folder: the same text once cleaned and made
// absolute, or the same folder on disk (a symbolic link or a bind mount in
// between).
bool sameFolder(const std::string& a, const std::string& b) {
  if (absolutePath(a) == absolutePath(b)) return true;
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Syncs the file `name` of `dir` to disk.
Error syncAt(const util::OpenFolder& dir, const std::string& name) {
  util::UniqueFd fd(::openat(dir.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return util::PathError("open", dir.PathOf(name), errno);
  if (::fsync(fd.get()) != 0) return util::PathError("sync", dir.PathOf(name), errno);
  return {};
}

// Moves the file `name` of the folder `fromDir` (a descriptor; AT_FDCWD
// with a path) to `toName` in `to`, synced: one rename on one file system,
// else a copy under `partName` that is renamed once whole. Mode, owner and
// times do not matter to the callers (the result is measured after this).
Error moveFile(int fromDir, const std::string& from, const util::OpenFolder& to, const std::string& toName,
               const std::string& partName) {
  if (::renameat(fromDir, from.c_str(), to.fd(), toName.c_str()) == 0) return syncAt(to, toName);
  if (errno != EXDEV) return util::PathError("rename", from + " " + to.PathOf(toName), errno);
  util::UniqueFd in(::openat(fromDir, from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return util::PathError("open", from, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return util::PathError("stat", from, errno);
  util::UniqueFd out(::openat(to.fd(), partName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) return util::PathError("open", to.PathOf(partName), errno);
  Error err = util::CopyFd(in.get(), out.get(), nullptr, from, to.PathOf(partName));
  if (!err && ::geteuid() == 0 && ::fchown(out.get(), st.st_uid, st.st_gid) != 0) {
    err = util::PathError("chown", to.PathOf(partName), errno);
  }
  if (!err && ::fchmod(out.get(), st.st_mode & 07777) != 0) err = util::PathError("chmod", to.PathOf(partName), errno);
  if (!err && ::fsync(out.get()) != 0) err = util::PathError("sync", to.PathOf(partName), errno);
  if (!err && out.Close() != 0) err = util::PathError("close", to.PathOf(partName), errno);
  if (!err) err = to.Rename(partName, toName);
  if (err) {
    to.Remove(partName);
    return err;
  }
  ::unlinkat(fromDir, from.c_str(), 0);
  return {};
}

// The refusals of util's replacing steps in the words of the flow.
Error refusalOf(const Error& err, const std::string& outputPath) {
  if (err.Is(util::errFileChanged)) return errorChangedInWork;
  if (err.Is(util::errFileGone)) return errorGoneInWork;
  if (err.Is(util::errFileInUse)) return errorOpenInWork;
  if (err.Is(util::errNameTaken)) return errorOutputExists(outputPath);
  return err;
}

bool isRefusal(const Error& err) {
  return err.Is(errorChangedInWork) || err.Is(errorGoneInWork) || err.Is(errorOpenInWork);
}

// Puts the placed result `installName` at the output path as `finish` says.
Error install(const util::OpenFolder& dest, const TempNames& names, const std::string& inputPath,
              const std::string& outputPath, const util::FileIdentity& original, Install how) {
  // A folder renamed meanwhile took the picture with it: the output path
  // no longer names it.
  if (!dest.StillAtPath()) return errorGoneInWork;
  const std::string outName(path::Base(outputPath));
  switch (how) {
    case Install::Replace: {
      Error err = util::ReplaceIfUnchanged(dest, names.installName, outName, original);
      return err.Is(util::errSwapStuck) ? err : refusalOf(err, outputPath);
    }
    case Install::New:
      return refusalOf(util::InstallNew(dest, names.installName, outName), outputPath);
    case Install::NewThenRemoveInput: {
      if (Error err = util::InstallNew(dest, names.installName, outName)) return refusalOf(err, outputPath);
      Error gone = refusalOf(
          util::RemoveIfUnchanged(dest, std::string(path::Base(inputPath)), original, names.asideName), outputPath);
      if (gone && isRefusal(gone)) {
        // The user's file stays, so the conversion does not: the result
        // goes back to its temporary name, to be kept with the backups.
        if (::renameat2(dest.fd(), outName.c_str(), dest.fd(), names.installName.c_str(), RENAME_NOREPLACE) != 0) {
          log::Warnf("compress: %v stays, beside the changed %v", outputPath, inputPath);
        }
      }
      return gone;
    }
  }
  return {};
}

}  // namespace

bool looksTemporary(std::string_view name) {
  if (name.size() < 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const char c = name[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int64_t targetBudget(uint64_t targetSize) { return targetFileSizeOf(targetSize); }

CompressOption targetOptionFor(const std::string& format, const CompressOptions* option) {
  CompressOption o;
  if (option != nullptr) {
    o.targetWidth = static_cast<int64_t>(option->targetwidth());
    o.targetHeight = static_cast<int64_t>(option->targetheight());
  }
  if (format == "jpg") {
    o.initQuality = img::kJpegQuality;
    o.minQuality = 20;
    o.maxQuality = 100;
  }
  return o;
}

std::string workDir() { return cacheSubdir("work"); }

TempNames tempNamesOf(const std::string& inputPath, const std::string& workFolder, const std::string& uuid) {
  TempNames n;
  n.filename = uuid + std::string(path::Ext(path::Base(inputPath)));
  n.workInput = path::Join({workFolder, n.filename});
  n.workOutput = n.workInput + ".out";
  n.installName = n.filename + ".out";
  n.partName = n.filename + ".part";
  n.asideName = n.filename + ".aside";
  return n;
}

Result<std::string> detectOpenedFormat(int fd, const std::string& path) {
  uint8_t b[4];
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::pread(fd, b + got, sizeof b - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::PathError("read", path, errno);
    if (n == 0) return std::string();
    got += static_cast<size_t>(n);
  }
  return img::DetectBytesFormat(b);
}

Error doCompress(const std::string& format, const std::string& toFormat, const std::string& inputPath,
                 const std::string& outputPath, const CompressOptions* option, Finish* finish) {
  Finish none;
  if (finish == nullptr) finish = &none;
  finish->resultSize = -1;

  // The input, opened by the rule for pictures unless the caller has.
  util::UniqueFd ownSource;
  int source = finish->sourceFd;
  struct stat sourceStat = finish->sourceStat;
  if (source < 0) {
    Result<util::UniqueFd> fd = util::OpenRegular(inputPath, &sourceStat);
    if (fd.err) return fd.err;
    ownSource = std::move(fd.value);
    source = ownSource.get();
  }
  const util::FileIdentity original = util::FileIdentity::Of(sourceStat);

  // The output folder, held, so that every later step names the folder the
  // run began with.
  Result<util::OpenFolder> dest = util::OpenFolder::Open(path::Dir(outputPath));
  if (dest.err) return dest.err;
  // A folder no result can go into fails the run before any work.
  if (::faccessat(dest.value.fd(), ".", W_OK, AT_EACCESS) != 0) {
    log::Errorf("rename error %v", util::PathError("access", path::Dir(outputPath), errno));
    return errorRenameFilename;
  }
  const std::string work = absolutePath(workDir());
  if (Error err = makePrivateDir(work)) return err;

  const std::string uuid = util::NewUUID();
  const TempNames names = tempNamesOf(inputPath, work, uuid);
  const std::string destAbs = absolutePath(path::Dir(outputPath));
  // Journalled before anything is made, so a process killed meanwhile has
  // the next start delete what the run left (and settle its backup).
  JournalEntry entry;
  entry.prefix = uuid;
  entry.sweep = {work, destAbs};
  if (!finish->backup.empty()) {
    entry.backup = finish->backup;
    entry.sweep.push_back(path::Dir(finish->backup));  // a copy cut short, a kept result
  }
  if (finish->install == Install::Replace) {
    entry.guard = path::Join({destAbs, names.installName});
    entry.guarded = path::Join({destAbs, path::Base(outputPath)});
    entry.originalDev = sourceStat.st_dev;
    entry.originalIno = sourceStat.st_ino;
  }
  if (finish->install == Install::NewThenRemoveInput) {
    // The input checked under its aside name before it goes: a start after
    // a kill in between gives it its name back.
    entry.moves.emplace_back(path::Join({destAbs, names.asideName}), absolutePath(inputPath));
  }
  Result<std::unique_ptr<JournalRecord>> journal = JournalRecord::Write(journalDir(), entry);
  if (journal.err) {
    log::Errorf("journal error %v", journal.err);
    return journal.err;
  }
  finish->journal = std::move(journal.value);

  // The tools' copy, with the hash of what it holds. A file that changed
  // while it was read gives no true copy.
  {
    util::UniqueFd copy(::open(names.workInput.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!copy.valid()) return util::PathError("open", names.workInput, errno);
    util::ContentHash hash;
    Error err = util::CopyFd(source, copy.get(), &hash, inputPath, names.workInput);
    if (!err && copy.Close() != 0) err = util::PathError("close", names.workInput, errno);
    struct stat after {};
    if (!err && (::fstat(source, &after) != 0 || !original.Same(after))) err = errorChangedWhileRead;
    if (err) {
      removeFile(names.workInput);
      return err;
    }
    finish->originalHash = hash.HexDigest();
  }
  if (finish->prepare) {
    if (Error err = finish->prepare(uuid, names.workInput)) {
      removeFile(names.workInput);
      return err;
    }
  }

  log::Infof("doCompress option: %v", optionText(option));
  Error err = runPipeline(format, toFormat, names.workInput, names.workOutput, option, finish, sourceStat.st_size);
  removeFile(names.workInput);
  if (!err) {
    Result<struct stat> st = statFile(names.workOutput);
    if (st.err) {
      err = st.err;  // the pipeline claimed success but left no file
    } else {
      finish->resultSize = st.value.st_size;
      if (finish->sizeLimit > 0 && st.value.st_size >= finish->sizeLimit) err = ErrorCompressLarger;
    }
  }
  // The owner first: a change of owner clears the set-user and set-group
  // bits, which the mode then puts back.
  if (!err && finish->owner && ::chown(names.workOutput.c_str(), finish->owner->first, finish->owner->second) != 0) {
    err = util::PathError("chown", names.workOutput, errno);
  }
  if (!err && finish->mode && ::chmod(names.workOutput.c_str(), *finish->mode) != 0) {
    err = util::PathError("chmod", names.workOutput, errno);
  }
  if (!err) {
    Result<std::string> hash = util::HashFile(names.workOutput);
    if (hash.err) err = hash.err;
    finish->resultHash = hash.value;
  }
  if (err) {
    removeFile(names.workOutput);
    return err;
  }

  // Beside the output under its temporary name, whole and on disk, before
  // the index may say it took the file's place.
  const util::OpenFolder& folder = dest.value;
  err = moveFile(AT_FDCWD, names.workOutput, folder, names.installName, names.partName);
  if (err) {
    removeFile(names.workOutput);
    return err;
  }
  Made made;
  made.originalHash = finish->originalHash;
  made.resultHash = finish->resultHash;
  if (finish->look) made.lookMilli = std::max<int64_t>(1, std::llround(finish->look->distance * 1000));
  Result<struct stat> placed = folder.Lstat(names.installName);
  err = placed.err;
  if (!err) made.result = placed.value;
  if (!err && finish->beforeInstall) err = finish->beforeInstall(made);
  bool ours = true;  // whether installName still holds the run's result
  if (!err) {
    err = install(folder, names, inputPath, outputPath, original, finish->install);
    // After an exchange that could not be undone the temporary name holds
    // the user's file.
    ours = !err.Is(util::errSwapStuck);
    finish->unsettled = !ours;
    if (!ours) finish->journal->Keep();
    if (!ours)
      log::Errorf("compress: %v: %v; %v is left for the next start to settle", outputPath, err,
                  folder.PathOf(names.installName));
  }
  if (err && isRefusal(err) && !finish->keepResultIn.empty()) {
    // The user's file stays as it is; the result is kept beside the
    // backup of the original, where the backups' listing shows both.
    Result<util::OpenFolder> keep = util::OpenFolder::Open(finish->keepResultIn);
    const std::string name = "result." + uuid;
    Error kept = keep.err ? keep.err : moveFile(folder.fd(), names.installName, keep.value, name, uuid + ".tmp");
    if (kept) {
      log::Warnf("compress: the result of %v could not be kept: %v", inputPath, kept);
    } else {
      finish->keptResult = name;
    }
  }
  if (!err) {
    // The rename moved the change time: the identity is the one the name
    // holds now, while it is still the inode the run placed.
    Result<struct stat> at = folder.Lstat(std::string(path::Base(outputPath)));
    if (at.ok() && at.value.st_ino == made.result.st_ino && at.value.st_dev == made.result.st_dev) {
      finish->installed = at.value;
    }
  }
  if (err && ours) folder.Remove(names.installName);
  folder.Sync();
  return err;
}

Error TaskImage::Compress() {
  std::lock_guard lock(*this);
  return CompressLocked();
}

Error TaskImage::CompressLocked() {
  // A removal that comes meanwhile is finished when the lock is given back:
  // the removed record keeps no backup, whether this run retains a result
  // (which is final then) or not.
  OptionsPtr option;
  double lookTarget = 0;
  {
    std::lock_guard l(state());
    if (isCompressed_) return errorAlreadyCompressed;
    option = option_;
    lookTarget = lookTarget_;
  }
  if (!option) option = std::make_shared<const CompressOptions>();

  // Opened once: the format, the copy the tools get and the check before
  // the result takes its place all concern this very file.
  struct stat st {};
  Result<util::UniqueFd> source = util::OpenRegular(path_, &st);
  if (source.err) {
    log::Warnf("!!!DetectFileFormat %v", source.err);
    return source.err;
  }
  Result<std::string> format = detectOpenedFormat(source.value.get(), path_);
  if (format.err) return format.err;
  if (!hasPipeline(format.value)) return errorFormatNotSupported;

  const bool inPlace =
      isReplacingIn(path_, option.get(), currentDir()) || sameFolder(path::Dir(path_), option->output_dir());
  // Replacing one name of a file with several would split them: the other
  // names would keep the original.
  if (inPlace && st.st_nlink > 1) return errorHardLinks(st.st_nlink);
  const std::string out = outputPathOf(path_, option.get(), inPlace);
  // Claimed before any file is touched; kept only by a retained result.
  const std::string claim = claimKeyOf(out);
  if (std::optional<std::string> other = outputClaims().Claim(claim, id_, path_)) {
    return errorOutputTaken(out, *other);
  }
  struct ClaimUnlessRetained {
    TaskImage* ti;
    const std::string& key;
    ~ClaimUnlessRetained() {
      bool retained;
      {
        std::lock_guard l(ti->state());
        retained = ti->isCompressed_;
      }
      if (!retained) outputClaims().Release(key, ti->id_);
    }
  } claimGuard{this, claim};

  Finish finish;
  finish.sourceFd = source.value.get();
  finish.sourceStat = st;
  // What the result replaces, or stands for, is the file as it is now.
  finish.sizeLimit = st.st_size;
  finish.lookTarget = lookTarget;
  finish.mode = st.st_mode & 07777;
  bool indexed = false;
  bool outputIndexed = false;
  Made made;  // as recorded in the index
  if (inPlace) {
    // The file the result stands in for keeps its owner (a service run as
    // root would otherwise give a user's picture to root).
    if (::geteuid() == 0) finish.owner = std::make_pair(st.st_uid, st.st_gid);
    finish.install = out == path_ ? Install::Replace : Install::NewThenRemoveInput;
    // No original is overwritten without a copy, and no result takes its
    // place before the index can lead a later start back to that copy.
    finish.backup = absolutePath(path::Join({backupDir(), cacheNameOf(path_)}));
    finish.keepResultIn = absolutePath(backupDir());
    finish.prepare = [&](const std::string& uuid, const std::string& copy) { return backup(uuid, copy, st); };
    finish.beforeInstall = [&](const Made& m) {
      made = m;
      Error err = recordBackup(backupEntryFor(out, option->format(), st, made));
      indexed = !err;
      return err;
    };
  } else {
    // A result in another folder replaces nothing, so it needs no backup;
    // its entry only lets a later start know it again (and a restore tell it
    // by its hash). Written before the result takes its name, so that a kill
    // cannot leave a result nobody knows of; a failed write costs that only.
    finish.beforeInstall = [&](const Made& m) {
      BackupEntry e = backupEntryFor(out, option->format(), st, m);
      e.kind = BackupEntry::Kind::Output;
      e.name = outputEntryName(e.path);
      e.mode = 0;
      outputIndexed = e.path != e.result;
      if (!outputIndexed) return Error{};
      if (Error err = recordBackup(std::move(e))) {
        log::Warnf("backup index: %v; the result in %v will not be known after a restart", err, option->output_dir());
        outputIndexed = false;
      }
      return Error{};
    };
  }
  Error err = doCompress(format.value, option->format(), path_, out, option.get(), &finish);
  if (err && outputIndexed) {
    // The entry of a result that never took its name would lead nowhere.
    if (Error drop = forgetOutputEntry(absolutePath(path_))) log::Warnf("backup index: %v", drop);
  }
  if (isRefusal(err) && indexed) {
    // The original and the unused result stay with the backups, under an
    // entry that says the result never took the file's place. The record
    // lets the backup go: a later run keeps it aside rather than over it.
    BackupEntry e = backupEntryFor(out, option->format(), st, made);
    e.keptResult = finish.keptResult;
    if (finish.keptResult.empty()) e.resultHash.clear();
    if (Error keep = recordBackup(std::move(e))) log::Warnf("backup index: %v", keep);
    std::lock_guard l(state());
    backupPath_.clear();
    backupMode_ = 0;
    return err;
  }
  if (err && finish.unsettled) return err;  // the backup and its entry stay
  if (err && indexed) {
    // The result never took the file's place: the entry would lead to a
    // backup of a file that was never replaced.
    if (Error drop = forgetBackupEntry(BackupPath())) log::Warnf("backup index: %v", drop);
  }
  if (err.Is(ErrorCompressLarger) && finish.resultSize >= 0) {
    // Not smaller: the result was never installed, so the original is
    // untouched wherever the output was to go, and nothing is left behind.
    log::Plain("ti.OutputPath()) " + out + "\n");
    std::string bp;
    {
      std::lock_guard l(state());
      compressedSize_ = finish.resultSize;
      if (inPlace) {
        bp = std::exchange(backupPath_, "");
        backupMode_ = 0;
      }
    }
    if (!bp.empty()) removeFile(bp);
    return ErrorCompressLarger;
  }
  if (err) {
    if (err.Is(errorRenameFilename) || err.Is(errorChangedWhileRead)) {
      // Nothing was replaced: a backup made for the run is of no use.
      std::string bp;
      {
        std::lock_guard l(state());
        bp = std::exchange(backupPath_, "");
        backupMode_ = 0;
      }
      if (!bp.empty()) discardBackup(bp);
    }
    return err;
  }

  log::Plain("ti.OutputPath()) " + out + "\n");
  // A result in another folder is deleted by a restore only while it is the
  // very file this run left there.
  std::unique_ptr<const util::FileIdentity> resultId;
  if (!inPlace && finish.installed)
    resultId = std::make_unique<const util::FileIdentity>(util::FileIdentity::Of(*finish.installed));
  std::lock_guard l(state());
  compressedSize_ = finish.resultSize;
  isCompressed_ = true;
  // A lossless result is at distance 0, which the listing keeps for "not
  // compressed to a look": it is shown as the least distance there is.
  look_ = finish.look ? std::max(finish.look->distance, 0.001) : 0;
  compressedOption_ = option;
  compressedInPlace_ = inPlace;
  resultId_ = std::move(resultId);
  return {};
}

SyncResult CompressSync(const std::string& path, const CompressOptions* option) {
  SyncResult r;
  struct stat st {};
  Result<util::UniqueFd> source = util::OpenRegular(path, &st);
  if (source.err) {
    log::Warnf("!!!DetectFileFormat %v", source.err);
    r.err = source.err;
    return r;
  }
  Result<std::string> format = detectOpenedFormat(source.value.get(), path);
  if (format.err) {
    r.err = format.err;
    return r;
  }
  r.format = format.value;
  if (!hasPipeline(format.value)) {
    r.err = errorFormatNotSupported;
    return r;
  }
  const std::string dir = option ? option->output_dir() : std::string();
  r.outputPath = path::Join({dir, path::Base(path)});

  Finish finish;
  finish.sourceFd = source.value.get();
  finish.sourceStat = st;
  finish.mode = st.st_mode & 07777;
  // Both live as long as the run: its steps below refer to them.
  std::string dst;
  bool madeBackup = false;
  bool indexed = false;
  Made made;  // as recorded in the index
  auto entryOf = [&](const Made& made) {
    BackupEntry e;
    e.name = path::Base(dst);
    e.path = absolutePath(path);
    e.result = absolutePath(r.outputPath);
    e.originalSize = st.st_size;
    e.originalMtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    e.mode = st.st_mode & 07777;
    e.resultSize = made.result.st_size;
    e.resultMtime = int64_t(made.result.st_mtim.tv_sec) * 1000000000 + made.result.st_mtim.tv_nsec;
    e.originalHash = made.originalHash;
    e.resultHash = made.resultHash;
    return e;
  };
  if (sameFolder(path::Dir(path), path::Dir(r.outputPath))) {
    if (st.st_nlink > 1) {
      r.err = errorHardLinks(st.st_nlink);
      return r;
    }
    // The result replaces the file: its original goes into the backup area
    // first, under a name no record's backup can have ("." is not in the
    // Base64 alphabet), and into the index. A result that is not smaller
    // would be a loss, and is not installed.
    finish.install = Install::Replace;
    finish.sizeLimit = st.st_size;
    if (::geteuid() == 0) finish.owner = std::make_pair(st.st_uid, st.st_gid);
    dst = absolutePath(path::Join({backupDir(), "sync." + cacheNameOf(absolutePath(path))}));
    if (Error err = makePrivateDir(path::Dir(dst))) {
      r.err = err;
      return r;
    }
    finish.backup = dst;
    finish.keepResultIn = path::Dir(dst);
    finish.prepare = [&](const std::string& uuid, const std::string& copy) {
      Error err = makeBackup(copy, dst, uuid, true);
      madeBackup = !err;
      return err;
    };
    finish.beforeInstall = [&](const Made& m) {
      made = m;
      Error err = recordBackup(entryOf(made));
      indexed = !err;
      return err;
    };
  }

  // Without a byte budget the input format's own pipeline runs.
  Error err = doCompress(format.value, "", path, r.outputPath, option, &finish);
  if (err && indexed && isRefusal(err)) {
    // As for a record: the original and the unused result stay with the
    // backups, under an entry that says the result never took its place.
    BackupEntry e = entryOf(made);
    e.keptResult = finish.keptResult;
    if (finish.keptResult.empty()) e.resultHash.clear();
    if (Error keep = recordBackup(std::move(e))) log::Warnf("backup index: %v", keep);
  } else if (err && madeBackup && !finish.unsettled) {
    // Nothing was replaced: the copy made for the call is of no use.
    discardBackup(dst);
  }
  if (err) {
    r.err = err;
    return r;
  }
  r.compressedSize = finish.resultSize;
  return r;
}

}  // namespace zem::task
