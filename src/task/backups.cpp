#include "task/backups.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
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
#include "util/text.h"

namespace zem::task {

const Error errorFileChanged = Error::New("the file has changed since it was compressed");
const Error errorUnknownPath = Error::New("the image's path cannot be told from the backup's name");
const Error errorBackupInUse = Error::New("a compression in progress holds this backup");
const Error errorDamagedBackup = Error::New("the backup's size is not the original size recorded for it");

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

// Whether two files hold the same bytes.
bool sameContent(const std::string& a, const std::string& b) {
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  if (fa < 0) return false;
  const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  if (fb < 0) {
    ::close(fa);
    return false;
  }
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
  ::close(fa);
  ::close(fb);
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

// Whether the file at the image's path is safe to replace with `b`'s
// original: gone, a result whose original a backup still holds, or already
// those bytes.
bool replaceable(const IndexState& state, const ListedBackup& b, const std::string& backupPath) {
  const FileFacts now = factsOf(b.path);
  if (!now.exists) return true;
  for (const BackupEntry* e : state.ForPath(b.path)) {
    if (e->result == b.path && matches(now, e->resultSize, e->resultMtime) &&
        ::access(path::Join({backupDir(), e->name}).c_str(), F_OK) == 0) {
      return true;
    }
  }
  return sameContent(b.path, backupPath);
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
  const std::string dir = path::Dir(dst);
  const std::string tmp = path::Join({dir, uuid + ".tmp"});
  Result<int64_t> want = fileSize(src);
  if (want.err) return want.err;
  Error err = util::CopyFile(src, tmp);
  if (!err) {
    // A file that changed while it was copied gives no true backup.
    Result<int64_t> got = fileSize(tmp);
    if (got.err)
      err = got.err;
    else if (got.value != want.value)
      err = Error::New("backup " + src + ": the file changed while it was copied");
  }
  // On disk before the result can take the original's place: after a power
  // cut the backup may be the only copy left.
  if (!err) err = syncFile(tmp);
  if (!err) err = renameFile(tmp, dst);
  if (err) {
    removeFile(tmp);
    return err;
  }
  return syncFile(dir);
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

std::optional<int64_t> recordedOriginalSize(const std::string& backupPath) {
  Result<std::unique_ptr<BackupIndex::Locked>> index = backupIndex()->Lock();
  if (index.err) return std::nullopt;
  const BackupEntry* e = index.value->state().Find(path::Base(backupPath));
  if (e == nullptr) return std::nullopt;
  return e->originalSize;
}

Error discardBackup(const std::string& backupPath) {
  Error err = removeFile(backupPath);
  if (err && ::access(backupPath.c_str(), F_OK) == 0) return err;  // still there: its entry stays
  if (Error drop = forgetBackupEntry(backupPath)) log::Warnf("backup index: %v", drop);
  return err;
}

Error putBack(const std::string& src, const std::string& dst, mode_t mode) {
  const std::string uuid = util::NewUUID();
  const std::string tmp = path::Join({path::Dir(dst), uuid + std::string(path::Ext(dst)) + ".out"});
  // A process killed during the copy leaves a partial file beside the
  // picture: the journal has the next start delete it.
  JournalEntry entry;
  entry.prefix = uuid;
  entry.sweep.push_back(absolutePath(path::Dir(dst)));
  Result<std::unique_ptr<JournalRecord>> journal = JournalRecord::Write(journalDir(), entry);
  if (journal.err) return journal.err;
  if (Error err = util::CopyFile(src, tmp)) {
    removeFile(tmp);
    return util::CopyFile(src, dst);
  }
  if (mode != 0) ::chmod(tmp.c_str(), mode);
  // The original must be on disk under its name before its backup can go.
  Error err = syncFile(tmp);
  if (!err) err = renameFile(tmp, dst);
  if (err) {
    removeFile(tmp);
    return err;
  }
  syncFile(path::Dir(dst));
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
  if (found_.size() > kListBeyond) {
    const std::unordered_set<std::string>& names = listing_->Names();
    for (size_t k = 0; k < found_.size(); ++k) there[k] = names.contains(found_[k].second.name);
  } else {
    for (size_t k = 0; k < found_.size(); ++k) {
      there[k] = ::access(path::Join({dir, found_[k].second.name}).c_str(), F_OK) == 0;
    }
  }
  // The folder is absolute and clean and a name holds no "/": the joined
  // path is clean as it stands.
  for (size_t k = 0; k < found_.size(); ++k) {
    if (there[k]) found_[k].first->adoptBackup(found_[k].second, dir + "/" + found_[k].second.name);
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
  const std::string bp = path::Join({backupDir(), b.name});
  const FileFacts backup = factsOf(bp);
  if (!backup.exists) return util::PathError("stat", bp, ENOENT);
  const BackupEntry* e = index.state().Find(b.name);
  if (e != nullptr && backup.size != e->originalSize && !acceptDamaged) return errorDamagedBackup;
  mode_t mode = e != nullptr ? static_cast<mode_t>(e->mode) : 0;
  if (e != nullptr) {
    if (!replaceable(index.state(), b, bp)) return errorFileChanged;
  } else {
    // Without an entry nothing tells a result from a later edit: the file
    // is what an older service's restore would have replaced as well. It
    // keeps its permission bits.
    Result<struct stat> st = statFile(b.path);
    if (st.ok()) mode = st.value.st_mode & 07777;
  }
  if (Error err = putBack(bp, b.path, mode)) return err;
  if (e != nullptr && e->result != e->path && matches(factsOf(e->result), e->resultSize, e->resultMtime)) {
    removeFile(e->result);  // the converted result beside the original
  }
  if (Error err = removeFile(bp)) return err;
  return index.Drop(b.name);
}

}  // namespace zem::task
