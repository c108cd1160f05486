#include "task/backups.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include "app/log.h"
#include "app/settings.h"
#include "task/compress.h"
#include "task/file_ops.h"
#include "task/journal.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/paths.h"
#include "util/replace.h"
#include "util/text.h"
#include "util/walk.h"

namespace zem::task {

const Error errorFileChanged = Error::New("the file has changed since it was compressed");
const Error errorFileInUse = Error::New("the file is open for writing in another program");
const Error errorUnknownPath = Error::New("the image's path cannot be told from the backup's name");
const Error errorBackupInUse = Error::New("a compression in progress holds this backup");
const Error errorDamagedBackup = Error::New("the backup's size is not the original size recorded for it");
const Error errorBackupGone = Error::New("the backup of the original is gone");
const Error errorUnindexedBackup =
    Error::New("the backup index holds no entry for this backup, so nothing tells the result from a later edit");

namespace {

int64_t nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Beyond this many records to adopt, their backups are looked for in a
// listing of the backup folder rather than one by one.
constexpr size_t kListBeyond = 64;

bool matches(const FileFacts& f, int64_t size, int64_t mtime) { return f.exists && f.size == size && f.mtime == mtime; }

// Whether two regular files hold the same bytes. Opened by the rule for
// pictures: a FIFO a user named like a picture must not hold a listing.
bool sameContent(const std::string& a, const std::string& b) {
  Result<util::UniqueFd> ra = util::OpenRegular(a);
  if (ra.err) return false;
  Result<util::UniqueFd> rb = util::OpenRegular(b);
  if (rb.err) return false;
  const int fa = ra.value.get(), fb = rb.value.get();
  bool same = true;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    const ssize_t na = ::read(fa, ba.data(), ba.size());
    ssize_t nb = 0;
    // Fill b up to what a gave, so short reads do not count as differences.
    while (na > 0 && nb < na) {
      const ssize_t n = ::read(fb, bb.data() + nb, static_cast<size_t>(na - nb));
      if (n <= 0) break;
      nb += n;
    }
    if (na < 0 || na != nb || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) {
      same = false;
      break;
    }
    if (na == 0) {
      char extra;
      same = ::read(fb, &extra, 1) == 0;
      break;
    }
  }
  return same;
}

// The names of the backups that runs in progress (or runs a start has yet to
// settle) named in their journal entries.
std::set<std::string> backupsInUse() {
  std::set<std::string> names;
  for (const std::string& p : JournalBackups(journalDir())) names.insert(path::Base(p));
  return names;
}

// Moves an existing backup at `p` to the first free name "p.N" (N from 1),
// its entry with it; nothing to do when there is no file. The entry moves
// first: a kill between the two leaves an entry whose file is still under
// the old name, which the next start finishes moving (settleRunBackup).
Error keepAside(const std::string& p) {
  Result<std::unique_ptr<BackupIndex::Locked>> index = backupIndex()->Lock();
  if (index.err) return index.err;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? Error{} : util::PathError("stat", p, errno);
  const std::string name = path::Base(p);
  const bool indexed = index.value->state().Find(name) != nullptr;
  for (int n = 1; n <= 100000; ++n) {
    const std::string aside = p + "." + std::to_string(n);
    if (::lstat(aside.c_str(), &st) == 0) continue;
    if (indexed) {
      if (Error err = index.value->Move(name, path::Base(aside))) return err;
    }
    if (::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int saved = errno;
    // The entry must not say the backup moved when it did not.
    if (indexed) index.value->Move(path::Base(aside), name);
    if (saved != EEXIST) return util::PathError("rename", p + " " + aside, saved);
  }
  return util::PathError("rename", p, EEXIST);
}

// Whether `aside` is `name` followed by "." and a number.
bool isKeptAsideName(std::string_view aside, std::string_view name) {
  if (aside.size() <= name.size() + 1 || !aside.starts_with(name) || aside[name.size()] != '.') return false;
  const std::string_view n = aside.substr(name.size() + 1);
  return std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a file with metadata `st` (and content hash `hash`, when it could
// be read) is the result `r`: its size, and its hash, or its time where
// there is no hash to compare.
bool isResult(const RecordedResult& r, const struct stat& st, const std::string* hash) {
  if (st.st_size != r.size) return false;
  if (!r.hash.empty() && hash != nullptr) return *hash == r.hash;
  return nanos(st.st_mtim) == r.mtime;
}

// What stands at a name of the image's folder, as a restore sees it.
struct AtName {
  enum class Kind {
    Absent,
    Original,  // the original's bytes already
    Known,     // a file the restore may replace (or take away)
    Other,     // anything else: the user's
  };
  Kind kind = Kind::Absent;
  struct stat st {};
  util::FileIdentity id;  // what the replacing steps compare, as it was checked
};

// Looks at `name` in `dir`: opened without following a link, its metadata
// taken from the descriptor, its bytes hashed through it when a size says
// the hash may tell, and its metadata taken again afterwards (a write while
// it was read makes it another file). `original` is the original's hash
// ("" for none to look for).
Result<AtName> lookAt(const util::OpenFolder& dir, const std::string& name, std::span<const RecordedResult> known,
                      bool any, int64_t originalSize, const std::string& original) {
  AtName at;
  auto decide = [&](const std::string* hash) {
    if (!S_ISREG(at.st.st_mode)) return AtName::Kind::Other;
    if (hash != nullptr && !original.empty() && at.st.st_size == originalSize && *hash == original) {
      return AtName::Kind::Original;
    }
    if (any) return AtName::Kind::Known;
    for (const RecordedResult& r : known) {
      if (isResult(r, at.st, hash)) return AtName::Kind::Known;
    }
    return AtName::Kind::Other;
  };
  util::UniqueFd fd(::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    const int e = errno;
    if (e == ENOENT) return at;
    if (e != EACCES && e != ELOOP) return util::PathError("open", dir.PathOf(name), e);
    // A link is nobody's result; a file the service may not read (mode 0000
    // when it is not root) is known by its size and time, as in entries
    // older than the hashes.
    if (::fstatat(dir.fd(), name.c_str(), &at.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return AtName{};
      return util::PathError("stat", dir.PathOf(name), errno);
    }
    at.id = util::FileIdentity::Of(at.st);
    at.kind = decide(nullptr);
    return at;
  }
  if (::fstat(fd.get(), &at.st) != 0) return util::PathError("stat", dir.PathOf(name), errno);
  at.id = util::FileIdentity::Of(at.st);
  bool hashTells = !original.empty() && at.st.st_size == originalSize;
  for (const RecordedResult& r : known) hashTells = hashTells || (!r.hash.empty() && r.size == at.st.st_size);
  if (!S_ISREG(at.st.st_mode) || !hashTells) {
    at.kind = decide(nullptr);
    return at;
  }
  Result<std::string> hash = util::HashFd(fd.get(), dir.PathOf(name));
  if (hash.err) return hash.err;
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0 || !at.id.Same(after)) {
    at.kind = AtName::Kind::Other;  // written while it was read
    return at;
  }
  at.kind = decide(&hash.value);
  return at;
}

// The copy of the original beside the image: made under the part name,
// given its owner, mode and time, synced, and renamed to the install name
// once whole. Nothing of it is left on an error.
Error writeCopy(const util::OpenFolder& dir, int from, const PutBackJob& job, const TempNames& names,
                std::optional<mode_t> mode, std::optional<std::pair<uid_t, gid_t>> owner) {
  util::Beside where;
  where.folderFd = dir.fd();
  where.folder = dir.path();
  where.name = names.installName;
  where.tmpName = names.partName;
  where.mode = mode ? 0600 : 0666;
  // The exchange into the image's place follows, and syncs.
  where.sync = util::FolderSync::kNone;
  where.openFailed = [&](int e) {
    if (e == EACCES || e == EPERM || e == EROFS) {
      return Error::New("the original cannot be written into " + dir.path() + ": " + util::ErrnoText(e));
    }
    return util::PathError("create", dir.PathOf(names.partName), e);
  };
  return util::WriteBeside(where, [&](int out, const std::string& part) -> Error {
    // The room for the whole copy first: a full disk fails here, in words,
    // before anything is written (a file system that cannot reserve space
    // meets it in the copy instead).
    struct stat st {};
    if (::fstat(from, &st) == 0 && st.st_size > 0 && ::fallocate(out, 0, 0, st.st_size) != 0 &&
        (errno == ENOSPC || errno == EDQUOT)) {
      const int e = errno;
      return Error::New("the original cannot be written into " + dir.path() + ": " + util::ErrnoText(e));
    }
    util::ContentHash hash;
    if (Error err = util::CopyFd(from, out, &hash, job.backup, part)) return err;
    if (!job.originalHash.empty() && hash.HexDigest() != job.originalHash && !job.acceptDamaged) {
      log::Warnf("backup %v does not hold the bytes recorded for the original: it is not put back", job.backup);
      return errorDamagedBackup;
    }
    // The owner first: a change of owner clears the set-user and set-group bits.
    if (owner && ::fchown(out, owner->first, owner->second) != 0) return util::PathError("chown", part, errno);
    if (mode && ::fchmod(out, *mode) != 0) return util::PathError("chmod", part, errno);
    if (job.mtime) {
      timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*job.mtime / 1000000000), *job.mtime % 1000000000}};
      if (times[1].tv_nsec < 0) {
        times[1].tv_nsec += 1000000000;
        times[1].tv_sec -= 1;
      }
      if (::futimens(out, times) != 0) return util::PathError("set the times of", part, errno);
    }
    return {};
  });
}

// Puts the whole copy at the image's name: in place of the file checked
// there, or where nothing is.
Error installCopy(const util::OpenFolder& dir, const TempNames& names, const std::string& name, const AtName& at) {
  if (at.kind == AtName::Kind::Known) {
    Error err = util::ReplaceIfUnchanged(dir, names.installName, name, at.id);
    if (err.Is(util::errFileChanged)) return errorFileChanged;
    if (err.Is(util::errFileInUse)) return errorFileInUse;
    if (!err.Is(util::errFileGone)) return err;
    // Deleted since the look: the original goes where nothing is now.
  }
  Error err = util::InstallNew(dir, names.installName, name);
  return err.Is(util::errNameTaken) ? errorFileChanged : err;
}

// Whether the result of an entry took the image's place: an entry whose run
// was refused keeps its result's hash only with a kept result, which never
// stood at the image's name.
bool installedResult(const BackupEntry& e) {
  return e.keptResult.empty() && (!e.resultHash.empty() || e.originalHash.empty());
}

}  // namespace

std::string backupDir() { return cacheSubdir("backup"); }
std::string indexDir() { return cacheSubdir("index"); }

std::shared_ptr<BackupIndex> backupIndex() {
  // One per folder: the service has one cache folder; tests and benchmarks
  // switch between several, each read once.
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<BackupIndex>> indexes;
  const std::string dir = absolutePath(indexDir());
  std::lock_guard l(mu);
  std::shared_ptr<BackupIndex>& index = indexes[dir];
  if (!index) {
    index = std::make_shared<BackupIndex>(dir);
    index->OnProblem = [](const std::string& text) { log::Warnf("%v", text); };
  }
  return index;
}

std::optional<std::string> pathOfBackupName(std::string_view name) {
  if (name.starts_with("sync.")) name.remove_prefix(5);
  if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    const std::string_view n = name.substr(dot + 1);
    if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    name = name.substr(0, dot);
  }
  Result<std::string> p = util::Base64UrlDecode(name);
  if (p.err || p.value.empty() || cacheNameOf(p.value) != name) return std::nullopt;
  return p.value;
}

bool isBackupTemp(std::string_view name) {
  return name.size() == 40 && name.ends_with(".tmp") && looksTemporary(name.substr(0, 36));
}

bool underAny(std::string_view p, std::span<const std::string> roots) {
  for (const std::string& r : roots) {
    if (p == r) return true;
    if (r == "/" || (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/')) return true;
  }
  return false;
}

Error makeBackup(const std::string& src, const std::string& dst, const std::string& uuid, bool keepExisting) {
  if (keepExisting) {
    // A backup this run did not make is an earlier run's copy of an original
    // that may be nowhere else now: kept under a new name, never overwritten.
    if (Error err = keepAside(dst)) return err;
  }
  Result<int64_t> want = fileSize(src);
  if (want.err) return want.err;
  util::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return util::PathError("open", src, errno);
  util::Beside where;
  where.folder = path::Dir(dst);
  where.name = path::Base(dst);
  where.tmpName = uuid + ".tmp";
  where.mode = 0666;
  where.reuseTmp = true;
  // On disk, and its name too, before the result can take the original's
  // place: after a power cut the backup may be the only copy left.
  where.sync = util::FolderSync::kRequired;
  if (Error err = util::MkdirAll(where.folder)) return err;
  return util::WriteBeside(where, [&](int out, const std::string& tmp) -> Error {
    if (Error err = util::CopyFd(in.get(), out, nullptr, src, tmp)) return err;
    // A file that changed while it was copied gives no true backup.
    struct stat st {};
    if (::fstat(out, &st) != 0) return util::PathError("stat", tmp, errno);
    if (st.st_size != want.value) return Error::New("backup " + src + ": the file changed while it was copied");
    return {};
  });
}

Error recordBackup(BackupEntry e) {
  Result<std::unique_ptr<BackupIndex::Locked>> index = backupIndex()->Lock();
  if (index.err) return index.err;
  if (e.created == 0) e.created = nowNanos();
  return index.value->Add(std::move(e));
}

Error forgetBackupEntry(const std::string& backupPath) {
  Result<std::unique_ptr<BackupIndex::Locked>> index = backupIndex()->Lock();
  if (index.err) return index.err;
  return index.value->Drop(path::Base(backupPath));
}

Result<BackupEntry> backupEntryOf(const std::string& backupPath) {
  Result<std::unique_ptr<BackupIndex::Locked>> index = backupIndex()->Lock();
  if (index.err) return index.err;
  const BackupEntry* e = index.value->state().Find(path::Base(backupPath));
  if (e == nullptr) return errorUnindexedBackup;
  return *e;
}

Error discardBackup(const std::string& backupPath) {
  Error err = removeFile(backupPath);
  if (err && ::access(backupPath.c_str(), F_OK) == 0) return err;  // still there: its entry stays
  if (Error drop = forgetBackupEntry(backupPath)) log::Warnf("backup index: %v", drop);
  return err;
}

std::string outputEntryName(const std::string& path) { return "out." + cacheNameOf(path); }

Result<BackupEntry> outputEntryOf(const std::string& path) {
  Result<std::unique_ptr<BackupIndex::Locked>> index = backupIndex()->Lock();
  if (index.err) return index.err;
  const BackupEntry* e = index.value->state().Find(outputEntryName(path));
  if (e == nullptr || e->kind != BackupEntry::Kind::Output || e->path != path) return errorUnindexedBackup;
  return *e;
}

Error forgetOutputEntry(const std::string& path) {
  Result<std::unique_ptr<BackupIndex::Locked>> index = backupIndex()->Lock();
  if (index.err) return index.err;
  const std::string name = outputEntryName(path);
  const BackupEntry* e = index.value->state().Find(name);
  if (e == nullptr || e->kind != BackupEntry::Kind::Output) return {};
  return index.value->Drop(name);
}

Result<std::optional<util::FileIdentity>> recordedResultIn(const util::OpenFolder& dir, const std::string& name,
                                                           const BackupEntry& e) {
  // Only the hash tells: the size and time of a file written over it may
  // well be the same.
  if (e.resultHash.empty()) return errorFileChanged;
  RecordedResult recorded = recordedResultOf(e);
  // A file the service cannot read is never taken for it by its time.
  recorded.mtime = std::numeric_limits<int64_t>::min();
  Result<AtName> at = lookAt(dir, name, {&recorded, 1}, false, -1, "");
  if (at.err) return at.err;
  switch (at.value.kind) {
    case AtName::Kind::Absent:
      return std::optional<util::FileIdentity>();
    case AtName::Kind::Known:
      return std::optional<util::FileIdentity>(at.value.id);
    case AtName::Kind::Original:
    case AtName::Kind::Other:
      break;
  }
  return errorFileChanged;
}

RecordedResult recordedResultOf(const BackupEntry& e) { return {e.resultSize, e.resultMtime, e.resultHash}; }

PutBackJob putBackJobOf(const BackupEntry& e, const std::string& backupPath) {
  PutBackJob job;
  job.backup = backupPath;
  job.path = e.path;
  if (e.result != e.path) job.result = e.result;
  if (installedResult(e)) (job.result.empty() ? job.atPath : job.atResult).push_back(recordedResultOf(e));
  job.originalSize = e.originalSize;
  job.originalHash = e.originalHash;
  job.mtime = e.originalMtime;
  job.mode = static_cast<mode_t>(e.mode);
  job.indexed = true;
  return job;
}

Error PutBackOriginal(const PutBackJob& job) {
  util::UniqueFd backup(::open(job.backup.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!backup.valid()) return errno == ENOENT ? errorBackupGone : util::PathError("open", job.backup, errno);
  struct stat bst {};
  if (::fstat(backup.get(), &bst) != 0) return util::PathError("stat", job.backup, errno);
  if (job.originalSize >= 0 && bst.st_size != job.originalSize && !job.acceptDamaged) {
    // A cut or replaced backup would put a damaged picture over the result.
    log::Warnf("backup %v holds %v bytes, not the %v of the original: it is not put back", job.backup, bst.st_size,
               job.originalSize);
    return errorDamagedBackup;
  }
  if (!job.result.empty() && path::Dir(job.result) != path::Dir(job.path)) {
    return Error::New("the result " + job.result + " is not beside " + job.path);
  }
  Result<util::OpenFolder> dir = util::OpenFolder::Open(path::Dir(job.path));
  if (dir.err) return dir.err;
  const util::OpenFolder& folder = dir.value;

  // Both names are checked before anything is made.
  const std::string name(path::Base(job.path));
  Result<AtName> atPath = lookAt(folder, name, job.atPath, job.anyAtPath, job.originalSize, job.originalHash);
  if (atPath.err) return atPath.err;
  if (atPath.value.kind == AtName::Kind::Other) return errorFileChanged;
  const std::string resultName = job.result.empty() ? std::string() : std::string(path::Base(job.result));
  AtName atResult;
  if (!resultName.empty()) {
    Result<AtName> r = lookAt(folder, resultName, job.atResult, false, -1, "");
    if (r.err) return r.err;
    if (r.value.kind == AtName::Kind::Other) return errorFileChanged;
    atResult = r.value;
  }
  const bool write = atPath.value.kind != AtName::Kind::Original;
  const bool takeResult = atResult.kind == AtName::Kind::Known;
  if (!write && !takeResult) return {};

  // The file the original replaces keeps its owner when a service run as
  // root writes it (the compression gave the result the original's owner);
  // where none is, the folder's owner has it. Without a recorded mode, the
  // file there keeps its permission bits.
  std::optional<std::pair<uid_t, gid_t>> owner;
  if (::geteuid() == 0) {
    const AtName& from = atPath.value.kind == AtName::Kind::Known ? atPath.value : atResult;
    struct stat fst {};
    if (from.kind == AtName::Kind::Known) {
      owner = std::make_pair(from.st.st_uid, from.st.st_gid);
    } else if (::fstat(folder.fd(), &fst) == 0) {
      owner = std::make_pair(fst.st_uid, fst.st_gid);
    }
  }
  std::optional<mode_t> mode = job.mode;
  if (!mode && atPath.value.kind == AtName::Kind::Known) mode = atPath.value.st.st_mode & 07777;

  const std::string uuid = util::NewUUID();
  const TempNames names = tempNamesOf(job.path, "", uuid);
  const std::string abs = absolutePath(folder.path());
  // A kill leaves nothing of the restore beside the picture (the sweep); a
  // result being checked under its aside name gets its name back; a file
  // saved at the image's name during the exchange is never swept (the
  // guard); and the backup is settled by what the image holds then.
  JournalEntry entry;
  entry.prefix = uuid;
  entry.sweep.push_back(abs);
  if (job.indexed) entry.backup = absolutePath(job.backup);
  if (write && atPath.value.kind == AtName::Kind::Known) {
    entry.guard = path::Join({abs, names.installName});
    entry.guarded = path::Join({abs, name});
    entry.originalDev = atPath.value.st.st_dev;
    entry.originalIno = atPath.value.st.st_ino;
  }
  if (takeResult) entry.moves.emplace_back(path::Join({abs, names.asideName}), path::Join({abs, resultName}));
  Result<std::unique_ptr<JournalRecord>> journal = JournalRecord::Write(journalDir(), entry);
  if (journal.err) return journal.err;

  if (write) {
    if (Error err = writeCopy(folder, backup.get(), job, names, mode, owner)) return err;
    if (Error err = installCopy(folder, names, name, atPath.value)) {
      if (err.Is(util::errSwapStuck)) {
        // The install name holds the user's file: it stays for the next
        // start to sort out.
        journal.value->Keep();
        log::Errorf("restore: %v: %v; %v is left for the next start to settle", job.path, err,
                    folder.PathOf(names.installName));
      } else {
        folder.Remove(names.installName);
      }
      return err;
    }
  }
  if (takeResult) {
    // The original is back: a result changed meanwhile stays beside it.
    Error gone = util::RemoveIfUnchanged(folder, resultName, atResult.id, names.asideName);
    if (gone.Is(util::errFileChanged)) {
      log::Warnf("restore: %v changed during the restore; it stays", folder.PathOf(resultName));
    } else if (gone && !gone.Is(util::errFileGone)) {
      log::Warnf("restore: %v", gone);
    }
  }
  // The original must be on disk under its name before its backup can go.
  if (Error err = folder.Sync()) return err;
  return {};
}

BackupFolderListing::BackupFolderListing()
    : thread_([this, dir = absolutePath(backupDir())] {
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr) return;
        while (!stop_.load(std::memory_order_relaxed)) {
          const dirent* e = ::readdir(d);
          if (e == nullptr) break;
          std::string_view n = e->d_name;
          if (n != "." && n != "..") names_.emplace(n);
        }
        ::closedir(d);
      }) {}

BackupFolderListing::~BackupFolderListing() { Stop(); }

const std::unordered_set<std::string>& BackupFolderListing::Names() {
  if (thread_.joinable()) thread_.join();
  return names_;
}

void BackupFolderListing::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

IndexAdoption::IndexAdoption() {
  Result<std::unique_ptr<BackupIndex::Locked>> index = backupIndex()->Lock();
  if (index.err) {
    log::Warnf("backup index: %v", index.err);
    return;
  }
  none_ = index.value->state().size() == 0;
  if (none_) return;
  cwd_ = currentDir();
}

void IndexAdoption::Look(std::span<const TaskImagePtr> images, std::span<const util::FileInfo> seen) {
  if (none_ || images.empty()) return;
  Result<std::unique_ptr<BackupIndex::Locked>> index = backupIndex()->Lock();
  if (index.err) return;  // the start has logged it
  const IndexState& state = index.value->state();
  // What the walk saw of a file answers for it (a link is followed), so an
  // image with no entry costs no more than a lookup.
  std::string made;
  for (size_t i = 0; i < images.size(); ++i) {
    const std::string& p = images[i]->Path();
    // The walk's paths are absolute and clean as a rule: looked up as they
    // are, with no copy made.
    const bool clean = path::IsAbs(p) && p.find("//") == std::string::npos && p.find("/.") == std::string::npos &&
                       (p.size() == 1 || p.back() != '/');
    if (!clean) made = path::IsAbs(p) || cwd_.empty() ? path::Clean(p) : path::Join({cwd_, p});
    const std::string& abs = clean ? p : made;
    std::optional<BackupEntry> touched;
    const BackupEntry* e = state.NewestForPath(abs, [&](const BackupEntry& c) {
      // A result that never took the file's place is no compressed image.
      if (!c.keptResult.empty()) return false;
      const bool walked = c.result == abs && i < seen.size() && S_ISREG(seen[i].Mode);
      const FileFacts f = walked ? FileFacts{true, seen[i].Size, nanos(seen[i].ModTime)} : factsOf(c.result);
      if (matches(f, c.resultSize, c.resultMtime)) return true;
      // Of the right size but touched since: its bytes will tell, once
      // the index is let go.
      if (!touched && f.exists && f.size == c.resultSize && !c.resultHash.empty()) touched = c;
      return false;
    });
    // A copy: the lock goes with this batch.
    if (e != nullptr) {
      found_.emplace_back(images[i].get(), *e);
    } else if (touched) {
      touched_.emplace_back(images[i].get(), std::move(*touched));
    }
  }
  index.value.reset();
  for (auto& [ti, entry] : touched_) {
    Result<std::string> hash = util::HashFile(entry.result);
    if (hash.ok() && hash.value == entry.resultHash) found_.emplace_back(ti, std::move(entry));
  }
  touched_.clear();
  // Many records to check: their backups are checked against one listing
  // of the folder, made while the walk goes on. An include that matches few
  // (most of them) lists nothing.
  if (!listing_ && found_.size() > kListBeyond) listing_.emplace();
}

void IndexAdoption::Adopt() {
  if (found_.empty()) return;
  // An entry whose backup is gone is never adopted (start-up logged it).
  // Many are checked against the listing, a few one by one.
  std::vector<bool> there(found_.size(), false);
  const std::string dir = absolutePath(backupDir());
  // A result in an output folder has no backup: its entry is all it needs.
  auto output = [&](size_t k) { return found_[k].second.kind == BackupEntry::Kind::Output; };
  if (found_.size() > kListBeyond) {
    const std::unordered_set<std::string>& names = listing_->Names();
    for (size_t k = 0; k < found_.size(); ++k) there[k] = output(k) || names.contains(found_[k].second.name);
  } else {
    for (size_t k = 0; k < found_.size(); ++k) {
      there[k] = output(k) || ::access(path::Join({dir, found_[k].second.name}).c_str(), F_OK) == 0;
    }
  }
  // The folder is absolute and clean and a name holds no "/": the joined
  // path is clean as it stands.
  for (size_t k = 0; k < found_.size(); ++k) {
    if (!there[k]) continue;
    if (output(k)) {
      found_[k].first->adoptResult(found_[k].second);
    } else {
      found_[k].first->adoptBackup(found_[k].second, dir + "/" + found_[k].second.name);
    }
  }
}

bool settleRunBackup(const std::string& backupPath, std::vector<std::string>* removed,
                     std::vector<std::string>* problems) {
  if (::access(backupPath.c_str(), F_OK) != 0) return true;
  // Only a file of the backup folder: a damaged journal must not name
  // anything else.
  if (path::Dir(backupPath) != absolutePath(backupDir())) {
    problems->push_back("recovery: " + backupPath + " is not in the backup folder; left alone");
    log::Warnf("recovery: %v is not in the backup folder; left alone", backupPath);
    return true;
  }
  Result<std::unique_ptr<BackupIndex::Locked>> index = backupIndex()->Lock();
  if (index.err) {
    problems->push_back(index.err.text());
    log::Warnf("recovery: %v", index.err);
    return false;
  }
  const std::string name = path::Base(backupPath);
  const BackupEntry* e = index.value->state().Find(name);
  if (e == nullptr) {
    // Killed while an earlier backup was kept aside: its entry says "name.N"
    // already, the file did not move yet. The move is finished.
    const Result<int64_t> size = fileSize(backupPath);
    for (const BackupEntry* moved : index.value->state().All()) {
      const std::string aside = path::Join({path::Dir(backupPath), moved->name});
      if (!isKeptAsideName(moved->name, name) || ::access(aside.c_str(), F_OK) == 0 || size.err ||
          moved->originalSize != size.value) {
        continue;
      }
      if (::renameat2(AT_FDCWD, backupPath.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
        log::Infof("recovery: kept %v aside as %v", backupPath, aside);
        return true;
      }
    }
    // A damaged line of the index may be this backup's entry: keep it.
    for (const std::string& line : index.value->unreadable()) {
      if (line.find(name) != std::string::npos) return true;
    }
  } else {
    if (matches(factsOf(e->result), e->resultSize, e->resultMtime)) return true;  // the run put its result in place
    // The entry was written, the result never took the file's place: the
    // image still holds the original, and the backup is no longer needed.
    if (!sameContent(e->path, backupPath)) return true;
  }
  if (Error err = removeFile(backupPath)) {
    problems->push_back(err.text());
    log::Warnf("recovery: %v", err);
    return false;
  }
  removed->push_back(backupPath);
  log::Debugf("recovery: removed the backup %v of a run that did not end", backupPath);
  if (e != nullptr) {
    if (Error err = index.value->Drop(name)) log::Warnf("recovery: %v", err);
  }
  return true;
}

bool hasRecordedResult(const std::string& backupPath) {
  Result<std::unique_ptr<BackupIndex::Locked>> index = backupIndex()->Lock();
  if (index.err) return false;
  const BackupEntry* e = index.value->state().Find(path::Base(backupPath));
  return e != nullptr && !e->resultHash.empty();
}

bool isRecordedResult(const std::string& backupPath, const std::string& p) {
  std::string want;
  int64_t size = 0;
  {
    Result<std::unique_ptr<BackupIndex::Locked>> index = backupIndex()->Lock();
    if (index.err) return false;
    const BackupEntry* e = index.value->state().Find(path::Base(backupPath));
    if (e == nullptr || e->resultHash.empty()) return false;
    want = e->resultHash;
    size = e->resultSize;
  }
  const FileFacts f = factsOf(p);
  if (!f.exists || f.size != size) return false;
  Result<std::string> got = util::HashFile(p);
  return got.ok() && got.value == want;
}

void CheckBackupIndex() {
  Result<std::unique_ptr<BackupIndex::Locked>> index = backupIndex()->Lock();
  if (index.err) {
    log::Warnf("backup index: %v", index.err);
    return;
  }
  const std::string dir = backupDir();
  for (const BackupEntry* e : index.value->state().All()) {
    if (e->kind == BackupEntry::Kind::Output) continue;  // no backup to miss
    if (::access(path::Join({dir, e->name}).c_str(), F_OK) != 0 && errno == ENOENT) {
      log::Warnf("backup index: the backup %v of %v is gone; its entry is not used", e->name, e->path);
    }
  }
}

std::string_view stateName(BackupState s) {
  switch (s) {
    case BackupState::Current:
      return "current";
    case BackupState::Stale:
      return "stale";
    case BackupState::Changed:
      return "changed";
    case BackupState::Missing:
      return "missing";
    case BackupState::Kept:
      return "kept";
    case BackupState::Unindexed:
      return "unindexed";
  }
  return "";
}

FileFacts factsOf(const std::string& p) {
  FileFacts f;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return f;
  f.exists = true;
  f.size = st.st_size;
  f.mtime = nanos(st.st_mtim);
  return f;
}

BackupState classify(const BackupEntry& e, const FileFacts& image, const FileFacts& result,
                     const ContentQuestions& ask) {
  const bool originalSized = image.exists && image.size == e.originalSize;
  if (!e.keptResult.empty()) {
    // The result never took the file's place: whatever is there is the
    // user's, and the backup is needed unless the file is the original.
    return originalSized && ask.imageIsOriginal() ? BackupState::Stale : BackupState::Kept;
  }
  if (result.exists && result.size == e.resultSize) {
    if (result.mtime == e.resultMtime) return BackupState::Current;
    // Touched, or copied with a new time: the bytes tell.
    if (!e.resultHash.empty() && ask.resultIsRecorded()) return BackupState::Current;
  }
  if (originalSized && ask.imageIsOriginal()) return BackupState::Stale;
  // A deleted file, a moved folder, an unmounted disk: never "stale", so that
  // pruning stale backups cannot take these by accident.
  if (!image.exists && !result.exists) return BackupState::Missing;
  return BackupState::Changed;
}

namespace {

// One indexed backup as listed. With `direct` the image is compared with
// the backup's own bytes, never judged by the recorded hash: what a
// deletion relies on, in case the file under the entry's name is not the
// original the entry recorded.
ListedBackup describeIndexed(const BackupEntry& e, const std::string& dir, const FileFacts& file,
                             const std::set<std::string>& inUse, bool direct) {
  ListedBackup b;
  b.name = e.name;
  b.path = e.path;
  b.entry = e;
  b.backupSize = file.size;
  b.created = e.created;
  b.inUse = inUse.contains(e.name);
  const std::string backupPath = path::Join({dir, e.name});
  const FileFacts image = factsOf(e.path);
  const FileFacts result = e.result == e.path ? image : factsOf(e.result);
  ContentQuestions ask;
  ask.resultIsRecorded = [&] {
    Result<std::string> h = util::HashFile(e.result);
    return h.ok() && h.value == e.resultHash;
  };
  ask.imageIsOriginal = [&] {
    if (image.size != file.size) return false;
    if (!direct && !e.originalHash.empty() && file.size == e.originalSize) {
      Result<std::string> h = util::HashFile(e.path);
      return h.ok() && h.value == e.originalHash;
    }
    return sameContent(e.path, backupPath);
  };
  b.state = classify(e, image, result, ask);
  if (!e.keptResult.empty()) {
    b.keptResult = e.keptResult;
    const FileFacts kept = factsOf(path::Join({dir, e.keptResult}));
    b.keptResultSize = kept.exists ? kept.size : -1;
    // Its result never was at the path: the file there is the image's.
    b.currentSize = image.exists ? image.size : -1;
  } else {
    b.currentSize = result.exists ? result.size : image.exists ? image.size : -1;
  }
  return b;
}

// A backup without an entry: its path is read from its name.
ListedBackup describeUnindexed(const std::string& name, const std::string& dir, const FileFacts& file,
                               const std::set<std::string>& inUse) {
  ListedBackup b;
  b.name = name;
  b.path = pathOfBackupName(name).value_or("");
  b.backupSize = file.size;
  b.created = file.mtime;  // copies are new files: the time the backup was made
  b.inUse = inUse.contains(name);
  const FileFacts image = b.path.empty() ? FileFacts{} : factsOf(b.path);
  b.currentSize = image.exists ? image.size : -1;
  // A failed compression's backup, or one left by a restore: the file
  // holds the very same bytes, so the backup keeps nothing the file lacks.
  if (image.exists && image.size == file.size && sameContent(b.path, path::Join({dir, name}))) {
    b.state = BackupState::Stale;
  }
  return b;
}

}  // namespace

BackupListing ListBackups(const BackupIndex::Locked& index, std::span<const std::string> roots) {
  BackupListing out;
  const std::string dir = backupDir();
  const std::set<std::string> inUse = backupsInUse();
  std::map<std::string, FileFacts> files;  // name -> facts of the backup file
  for (const std::string& name : listNames(dir)) {
    if (isBackupTemp(name)) continue;
    const FileFacts f = factsOf(path::Join({dir, name}));
    if (!f.exists) continue;
    files.emplace(name, f);
    out.totalBytes += f.size;
  }
  const IndexState& state = index.state();
  // The unused results of listed entries go with them. One whose entry's
  // backup is gone is listed on its own (as a backup of unknown path), so
  // that it can still be deleted.
  std::set<std::string> keptResults;
  for (const BackupEntry* e : state.All()) {
    // A result in an output folder keeps no original: nothing to list.
    if (e->kind == BackupEntry::Kind::Output) continue;
    auto file = files.find(e->name);
    if (file == files.end()) {
      out.problems.push_back("the backup " + e->name + " of " + e->path + " is gone");
      continue;
    }
    if (!e->keptResult.empty()) keptResults.insert(e->keptResult);
    if (!roots.empty() && !underAny(e->path, roots)) continue;
    out.backups.push_back(describeIndexed(*e, dir, file->second, inUse, false));
  }
  for (const auto& [name, f] : files) {
    if (state.Find(name) || keptResults.contains(name)) continue;
    if (!roots.empty()) {
      const std::optional<std::string> p = pathOfBackupName(name);
      if (!p || !underAny(*p, roots)) continue;
    }
    out.backups.push_back(describeUnindexed(name, dir, f, inUse));
  }
  std::stable_sort(out.backups.begin(), out.backups.end(), [](const ListedBackup& a, const ListedBackup& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.created > b.created;
  });
  return out;
}

PruneOutcome PruneBackups(BackupIndex::Locked& index, const std::map<std::string, BackupState>& chosen) {
  PruneOutcome out;
  const std::string dir = backupDir();
  const std::set<std::string> inUse = backupsInUse();
  // As the listing has them: the unused result of an entry whose backup is
  // there goes only with it.
  std::set<std::string> keptResults;
  for (const BackupEntry* e : index.state().All()) {
    if (!e->keptResult.empty() && factsOf(path::Join({dir, e->name})).exists) keptResults.insert(e->keptResult);
  }
  for (const auto& [name, seen] : chosen) {
    const std::string p = path::Join({dir, name});
    const FileFacts file = validBackupName(name) && !isBackupTemp(name) ? factsOf(p) : FileFacts{};
    if (!file.exists) {
      out.left.push_back(name + ": not in the backup folder");
      continue;
    }
    const BackupEntry* e = index.state().Find(name);
    if (e != nullptr && e->kind == BackupEntry::Kind::Output) e = nullptr;  // no backup's entry
    if (e == nullptr && keptResults.contains(name)) {
      out.left.push_back(name + ": the unused result of another backup's run, which goes only with that backup");
      continue;
    }
    // Decided again under the lock, and only for the backups chosen: a file
    // may have changed since the listing the user confirmed.
    const ListedBackup b =
        e != nullptr ? describeIndexed(*e, dir, file, inUse, true) : describeUnindexed(name, dir, file, inUse);
    if (b.inUse) {
      out.left.push_back(name + ": a compression in progress holds it");
      continue;
    }
    if (b.state != seen && b.state != BackupState::Stale) {
      out.left.push_back(name + ": it is " + std::string(stateName(b.state)) + " now, not " +
                         std::string(stateName(seen)));
      continue;
    }
    // The unused result first: a kill after it leaves the entry and its
    // original, listed as before.
    if (!b.keptResult.empty() && b.keptResultSize >= 0) {
      if (Error err = removeFile(path::Join({dir, b.keptResult}))) {
        out.problems.push_back(err.text());
        continue;
      }
      out.bytes += b.keptResultSize;
    }
    if (Error err = removeFile(p)) {
      out.problems.push_back(err.text());
      continue;
    }
    out.deleted.push_back(name);
    out.bytes += file.size;
    if (b.entry) {
      if (Error err = index.Drop(name)) out.problems.push_back(err.text());
    }
  }
  syncFile(dir);
  return out;
}

Error RestoreBackup(BackupIndex::Locked& index, const ListedBackup& b, bool acceptDamaged) {
  if (!path::IsAbs(b.path)) return errorUnknownPath;
  if (backupsInUse().contains(b.name)) return errorBackupInUse;
  const std::string dir = absolutePath(backupDir());
  const std::string bp = path::Join({dir, b.name});
  const BackupEntry* e = index.state().Find(b.name);
  if (e != nullptr && e->kind == BackupEntry::Kind::Output) e = nullptr;  // no backup's entry
  PutBackJob job;
  if (e != nullptr) {
    job = putBackJobOf(*e, bp);
    // A later compression's result may stand there too, while its backup
    // still holds the file that one replaced.
    for (const BackupEntry* later : index.state().ForPath(b.path)) {
      if (later == e || later->kind == BackupEntry::Kind::Output || !installedResult(*later) ||
          ::access(path::Join({dir, later->name}).c_str(), F_OK) != 0) {
        continue;
      }
      if (later->result == b.path) job.atPath.push_back(recordedResultOf(*later));
      if (!job.result.empty() && later->result == job.result) job.atResult.push_back(recordedResultOf(*later));
    }
  } else {
    // Without an entry nothing tells a result from a later edit: the
    // original goes back only where nothing is (or where its bytes are
    // already), never over a file that may be the user's.
    job.backup = bp;
    job.path = b.path;
    Result<std::string> hash = util::HashFile(bp);
    if (hash.err) return hash.err;
    job.originalHash = hash.value;
    job.originalSize = factsOf(bp).size;
  }
  job.acceptDamaged = acceptDamaged;
  if (Error err = PutBackOriginal(job)) return e == nullptr && err.Is(errorFileChanged) ? errorUnindexedBackup : err;
  if (Error err = removeFile(bp)) return err;
  return e != nullptr ? index.Drop(b.name) : Error{};
}

}  // namespace zem::task
