#include "task/backup_catalogue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "app/log.h"
#include "app/settings.h"
#include "task/file_ops.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/paths.h"

namespace zem::task {

bool underAny(std::string_view p, std::span<const std::string> roots) {
  for (const std::string& r : roots) {
    if (p == r) return true;
    if (r == "/" || (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/')) return true;
  }
  return false;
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
