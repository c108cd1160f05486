#include "task/index_adoption.h"

#include <dirent.h>
#include <unistd.h>

#include "app/log.h"
#include "app/settings.h"
#include "task/file_ops.h"
#include "util/hash.h"
#include "util/paths.h"

namespace zem::task {
namespace {

// Beyond this many records to adopt, their backups are looked for in a
// listing of the backup folder rather than one by one.
constexpr size_t kListBeyond = 64;

}  // namespace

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
      const FileFacts f = walked ? FileFacts{true, seen[i].Size, nanosOf(seen[i].ModTime)} : factsOf(c.result);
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

}  // namespace zem::task
