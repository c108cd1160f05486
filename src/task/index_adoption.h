// The taking up of what the backup index knows at an include: the manager's
// include walks the new records and hands them here batch by batch.
#pragma once

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "task/backup_index.h"
#include "task/backups.h"
#include "task/task_image.h"
#include "util/walk.h"

namespace zem::task {

// The names in the backup folder, listed on a thread of its own from the
// moment this is made. Destroying it stops the listing.
class BackupFolderListing {
 public:
  BackupFolderListing();
  ~BackupFolderListing();
  BackupFolderListing(const BackupFolderListing&) = delete;
  BackupFolderListing& operator=(const BackupFolderListing&) = delete;

  // The folder's names, once the listing has ended.
  const std::unordered_set<std::string>& Names();
  // Ends the listing early; its names are then incomplete.
  void Stop();

 private:
  std::atomic<bool> stop_{false};
  std::unordered_set<std::string> names_;
  std::thread thread_;
};

// Takes up what the index knows for the new records of one include: each
// record whose file is still the result an index entry recorded becomes the
// compressed image of that entry, its backup the original; and each whose
// output entry's result is still the recorded file in its output folder
// becomes compressed into that folder, its file the original. Records are looked
// up batch by batch while the walk goes on, with what the walk saw of each
// file, and their backups are checked against a listing of the backup folder
// that runs beside the walk: the three wait for the file system together.
// The records must not be shared before Adopt. A backup whose size is not the
// recorded one is taken up all the same: a restore then warns and leaves it
// (see unbackup).
class IndexAdoption {
 public:
  IndexAdoption();
  // `seen[i]` is what the walk saw of the file of `images[i]`.
  void Look(std::span<const TaskImagePtr> images, std::span<const util::FileInfo> seen);
  void Adopt();

 private:
  bool none_ = true;  // the index holds no entry (or cannot be read)
  std::string cwd_;
  std::optional<BackupFolderListing> listing_;
  std::vector<std::pair<TaskImage*, BackupEntry>> found_;
  // Of one batch: records whose file is the size of a recorded result but
  // was touched since, to be told by their hash.
  std::vector<std::pair<TaskImage*, BackupEntry>> touched_;
};

}  // namespace zem::task
