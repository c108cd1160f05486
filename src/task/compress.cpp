#include "task/compress.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/log.h"
#include "img/format.h"
#include "img/tools/pipelines.h"
#include "task/backups.h"
#include "task/errors.h"
#include "task/file_ops.h"
#include "task/journal.h"
#include "task/output_claims.h"
#include "task/task_image.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/text.h"

namespace zem::task {

namespace {

bool hasPipeline(const std::string& format) { return format == "jpg" || format == "png" || format == "gif"; }

std::string optionText(const CompressOptions* option) {
  return option ? option->ShortDebugString() : std::string("<nil>");
}

// The pipeline from `in` to `out`; its bytes are not needed here.
Error runPipeline(const std::string& format, const std::string& toFormat, const std::string& in, const std::string& out,
                  const CompressOptions* option) {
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
    if (toFormat == "webp_lossless") return img::CompressWebp(in, out, true).err;
    if (toFormat == "webp_lossy") return img::CompressWebp(in, out, false).err;
    return errorFormatNotSupported;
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

// The temporary input names of the runs in progress, each with the path the
// input has when it is back.
std::mutex temporaryMu;
std::vector<std::pair<std::string, std::string>> temporaryInputs;

// Lists a temporary input name for as long as it may exist on disk.
class TemporaryInput {
 public:
  TemporaryInput(std::string temporary, std::string input) : path_(std::move(temporary)) {
    std::lock_guard l(temporaryMu);
    temporaryInputs.emplace_back(path_, std::move(input));
  }
  ~TemporaryInput() {
    std::lock_guard l(temporaryMu);
    auto it =
        std::find_if(temporaryInputs.begin(), temporaryInputs.end(), [&](const auto& t) { return t.first == path_; });
    if (it != temporaryInputs.end()) temporaryInputs.erase(it);
  }
  TemporaryInput(const TemporaryInput&) = delete;
  TemporaryInput& operator=(const TemporaryInput&) = delete;

 private:
  std::string path_;
};

std::optional<mode_t> permissionsOf(const std::string& p) {
  Result<struct stat> st = statFile(p);
  if (st.err) return std::nullopt;
  return st.value.st_mode & 0777;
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

std::optional<std::string> temporaryInputOf(const std::string& path) {
  const std::string p = path::Clean(path);
  std::lock_guard l(temporaryMu);
  for (const auto& [temporary, input] : temporaryInputs) {
    if (p == temporary) return input;
    if (p.starts_with(temporary)) return std::string();
  }
  return std::nullopt;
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

TempNames tempNamesOf(const std::string& inputPath, const std::string& outputPath, const std::string& uuid) {
  TempNames n;
  n.filename = uuid + std::string(path::Ext(path::Base(inputPath)));
  n.renamedInputPath = path::Join({path::Dir(inputPath), n.filename});
  n.renamedOutputPath = path::Join({path::Dir(outputPath), n.filename}) + ".out";
  return n;
}

Error doCompress(const std::string& format, const std::string& toFormat, const std::string& inputPath,
                 const std::string& outputPath, const CompressOptions* option, Finish* finish) {
  Finish none;
  if (finish == nullptr) finish = &none;
  finish->resultSize = -1;

  const std::string uuid = util::NewUUID();
  const TempNames names = tempNamesOf(inputPath, outputPath, uuid);
  // Journalled before the input leaves its name, so a process killed
  // meanwhile has it put back at the next start (and the leftovers deleted).
  JournalEntry entry;
  entry.prefix = uuid;
  entry.moves.emplace_back(absolutePath(names.renamedInputPath), absolutePath(inputPath));
  entry.sweep.push_back(absolutePath(path::Dir(inputPath)));
  if (const std::string outDir = absolutePath(path::Dir(outputPath)); outDir != entry.sweep.front()) {
    entry.sweep.push_back(outDir);
  }
  if (!finish->backup.empty()) {
    entry.backup = finish->backup;
    entry.sweep.push_back(path::Dir(finish->backup));  // a copy cut short
  }
  Result<std::unique_ptr<JournalRecord>> journal = JournalRecord::Write(journalDir(), entry);
  if (journal.err) {
    log::Errorf("journal error %v", journal.err);
    return journal.err;
  }
  finish->journal = std::move(journal.value);
  if (finish->prepare) {
    if (Error err = finish->prepare(uuid)) return err;
  }
  // Listed before the input takes the name and until it has given it back,
  // so an inclusion walking this folder meanwhile finds the image under its
  // own name (and a search's probes not at all).
  const TemporaryInput listed(path::Clean(names.renamedInputPath), path::Clean(inputPath));
  if (Error err = renameFile(inputPath, names.renamedInputPath)) {
    log::Errorf("rename error %v", err);
    return errorRenameFilename;
  }

  log::Infof("doCompress option: %v", optionText(option));
  Error err = runPipeline(format, toFormat, names.renamedInputPath, names.renamedOutputPath, option);

  // The finishing step. The input gets its name back first; a result is
  // installed only while the input is back in place.
  if (Error back = renameFile(names.renamedInputPath, inputPath)) {
    log::Errorf("rename error %v", back);
    if (!err) err = back;
  }
  if (!err) {
    Result<int64_t> size = fileSize(names.renamedOutputPath);
    if (size.err) {
      err = size.err;  // the pipeline claimed success but left no file
    } else {
      finish->resultSize = size.value;
      if (finish->sizeLimit > 0 && size.value >= finish->sizeLimit) err = ErrorCompressLarger;
    }
  }
  if (!err) {
    if (finish->mode) ::chmod(names.renamedOutputPath.c_str(), *finish->mode);
    if (finish->beforeInstall) {
      Result<struct stat> st = statFile(names.renamedOutputPath);
      err = st.err ? st.err : finish->beforeInstall(st.value);
    }
  }
  if (!err) {
    // One rename over the old file: there is no moment at which the output
    // path holds neither the old file nor the result.
    err = renameFile(names.renamedOutputPath, outputPath);
  }
  if (err) removeFile(names.renamedOutputPath);
  return err;
}

Error TaskImage::Compress() {
  // A removal that comes meanwhile is finished when the lock is given back:
  // the removed record keeps no backup, whether this run retains a result
  // (which is final then) or not.
  std::lock_guard lock(*this);
  OptionsPtr option;
  {
    std::lock_guard l(state());
    if (isCompressed_) return errorAlreadyCompressed;
    option = option_;
  }
  if (!option) option = std::make_shared<const CompressOptions>();

  Result<std::string> format = img::DetectFileFormat(path_);
  if (format.err) return format.err;
  if (!hasPipeline(format.value)) return errorFormatNotSupported;

  const bool inPlace =
      isReplacingIn(path_, option.get(), currentDir()) || sameFolder(path::Dir(path_), option->output_dir());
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
  finish.sizeLimit = originalSize_;
  finish.mode = permissionsOf(path_);
  bool indexed = false;
  struct stat source {};  // the original as it was backed up
  if (inPlace) {
    // No original is overwritten without a copy, and no result takes its
    // place before the index can lead a later start back to that copy.
    finish.backup = absolutePath(path::Join({backupDir(), cacheNameOf(path_)}));
    finish.prepare = [&](const std::string& uuid) { return backup(uuid, &source); };
    finish.beforeInstall = [&](const struct stat& result) {
      Error err = recordBackup(backupEntryFor(out, option->format(), source, result));
      indexed = !err;
      return err;
    };
  }
  Error err = doCompress(format.value, option->format(), path_, out, option.get(), &finish);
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
  if (err) return err;

  log::Plain("ti.OutputPath()) " + out + "\n");
  Result<int64_t> size = fileSize(out);
  if (size.err || size.value >= originalSize_) {
    // The installed result vanished or grew since: put the original back.
    Error result = size.err ? size.err : ErrorCompressLarger;
    if (size.ok()) {
      std::lock_guard l(state());
      compressedSize_ = size.value;
    }
    if (!inPlace) {
      removeFile(out);
      return result;
    }
    if (Error back = unbackup(option.get(), inPlace); back && !back.Is(errorNoBackup)) {
      // The original could not be put back: it lives in the backup and the
      // record must say so, as it does for a retained result.
      std::lock_guard l(state());
      isCompressed_ = true;
      compressedOption_ = option;
      compressedInPlace_ = inPlace;
      return back;
    }
    return result;
  }

  {
    std::lock_guard l(state());
    compressedSize_ = size.value;
    isCompressed_ = true;
    compressedOption_ = option;
    compressedInPlace_ = inPlace;
  }
  if (inPlace && out != path_) removeFile(path_);  // its content lives on in the backup
  return {};
}

SyncResult CompressSync(const std::string& path, const CompressOptions* option) {
  SyncResult r;
  Result<std::string> format = img::DetectFileFormat(path);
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
  finish.mode = permissionsOf(path);
  // Both live as long as the run: its steps below refer to them.
  struct stat source {};
  std::string dst;
  if (sameFolder(path::Dir(path), path::Dir(r.outputPath))) {
    // The result replaces the file: its original goes into the backup area
    // first, under a name no record's backup can have ("." is not in the
    // Base64 alphabet), and into the index.
    dst = absolutePath(path::Join({backupDir(), "sync." + cacheNameOf(absolutePath(path))}));
    if (Error err = makePrivateDir(path::Dir(dst))) {
      r.err = err;
      return r;
    }
    finish.backup = dst;
    finish.prepare = [&](const std::string& uuid) {
      Result<struct stat> st = statFile(path);
      if (st.err) return st.err;
      source = st.value;
      return makeBackup(path, dst, uuid, true);
    };
    finish.beforeInstall = [&](const struct stat& result) {
      BackupEntry e;
      e.name = path::Base(dst);
      e.path = absolutePath(path);
      e.result = absolutePath(r.outputPath);
      e.originalSize = source.st_size;
      e.originalMtime = int64_t(source.st_mtim.tv_sec) * 1000000000 + source.st_mtim.tv_nsec;
      e.mode = source.st_mode & 07777;
      e.resultSize = result.st_size;
      e.resultMtime = int64_t(result.st_mtim.tv_sec) * 1000000000 + result.st_mtim.tv_nsec;
      return recordBackup(std::move(e));
    };
  }

  // Without a byte budget the input format's own pipeline runs.
  if (Error err = doCompress(format.value, "", path, r.outputPath, option, &finish)) {
    r.err = err;
    return r;
  }
  Result<int64_t> size = fileSize(r.outputPath);
  if (size.err) {
    r.err = size.err;
    return r;
  }
  r.compressedSize = size.value;
  return r;
}

}  // namespace zem::task
