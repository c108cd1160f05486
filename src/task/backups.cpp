#include "task/backups.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/uuid/name_generator_sha1.hpp>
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

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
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
  return nanosOf(st.st_mtim) == r.mtime;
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

}  // namespace

// The longest name made from a path's Base64: "sync." before it and ".NNNNNN"
// after it still fit in 255 bytes.
constexpr size_t kMaxPlainCacheName = 240;

std::string cacheNameOf(const std::string& path) {
  std::string name = util::Base64UrlEncode(path);
  if (name.size() <= kMaxPlainCacheName) return name;
  // 33 characters: never a padded Base64 text (whose length is a multiple
  // of 4), so it cannot be taken for a name made from a path.
  static const boost::uuids::name_generator_sha1 hash(boost::uuids::ns::url());
  const boost::uuids::uuid u = hash(path.data(), path.size());
  static constexpr char kHex[] = "0123456789abcdef";
  name = "h";
  for (uint8_t b : u) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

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

std::set<std::string> backupsInUse() {
  std::set<std::string> names;
  for (const std::string& p : JournalBackups(journalDir())) names.insert(path::Base(p));
  return names;
}

bool installedResult(const BackupEntry& e) {
  return e.keptResult.empty() && (!e.resultHash.empty() || e.originalHash.empty());
}

int64_t nanosOf(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

bool matches(const FileFacts& f, int64_t size, int64_t mtime) { return f.exists && f.size == size && f.mtime == mtime; }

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

FileFacts factsOf(const std::string& p) {
  FileFacts f;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return f;
  f.exists = true;
  f.size = st.st_size;
  f.mtime = nanosOf(st.st_mtim);
  return f;
}

}  // namespace zem::task
