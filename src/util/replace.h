// Putting a file in the place of a user's file, and taking one away, only
// while the file at the name is provably the one the caller means. A user
// may save, rename or delete a picture at any moment while the service works
// on it; a check followed by a rename leaves a moment in which a save lands
// and is then lost. renameat2(RENAME_EXCHANGE) swaps two names in one step,
// so whatever was at the name at that instant is still there afterwards,
// under the other name, and can be checked and put back. Every step names
// files relative to a folder held open, so that a folder renamed meanwhile
// takes no stray file of ours along under a name the caller no longer knows.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <string>

#include "app/error.h"
#include "util/fd.h"

namespace zem::util {

// What tells one file from another at a name: the inode, and what changes
// with every write (size, modification and change time; a tool that puts
// back the modification time still moves the change time).
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileIdentity Of(const struct stat& st);
  // The same file, unchanged.
  bool Same(const struct stat& st) const;
  // The same file, unchanged, after a rename of ours moved it: a rename
  // moves the change time, so only the rest can be compared.
  bool SameMoved(const struct stat& st) const;
  // The same inode, whatever happened to its content.
  bool SameInode(const struct stat& st) const { return st.st_dev == dev && st.st_ino == ino; }
};

// A folder held open.
class OpenFolder {
 public:
  OpenFolder() = default;
  // Opens the folder at `path` (a symbolic link to a folder is followed, as
  // any folder of a path is).
  static Result<OpenFolder> Open(const std::string& path);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Whether `path` still names this folder (not moved or renamed).
  bool StillAtPath() const;
  // The metadata of `name` in the folder, a symbolic link not followed.
  Result<struct stat> Lstat(const std::string& name) const;
  // Deletes `name` in the folder.
  Error Remove(const std::string& name) const;
  // Renames `from` to `to` in the folder, replacing what is at `to`. Only for
  // names of the caller's own.
  Error Rename(const std::string& from, const std::string& to) const;
  // Syncs the folder's entries to disk.
  Error Sync() const;
  // `name` joined to the folder's path, for messages.
  std::string PathOf(const std::string& name) const;

 private:
  UniqueFd fd_;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// The refusals below, compared by identity.
extern const Error errFileChanged;  // "the file at the name is not the one expected"
extern const Error errFileGone;     // "nothing is at the name"
extern const Error errNameTaken;    // "a file is already at the name"
// Another program holds the file at the name open for writing: a result put
// in its place would take the program's later writes out of sight with the
// old file, so nothing is replaced.
extern const Error errFileInUse;  // "the file is open for writing in another program"
// A save landed at the name during the exchange and could not be exchanged
// back: `tmp` holds the user's file and `name` the caller's. Nothing is
// lost, but both must stay for someone to sort out.
extern const Error errSwapStuck;

// Puts the caller's file `tmp` at `name`, in place of the file there, only
// while that file is `expected`. On success `name` holds the caller's file
// and the file that was there is deleted. On errFileGone or errFileChanged
// nothing is replaced: `tmp` still holds the caller's file and `name` what
// it held; on errFileInUse too. Where the file system cannot exchange two
// names, the check and a plain rename follow each other as closely as they
// can. Where it grants leases (files of the caller's own, or with
// CAP_LEASE), a file open for writing elsewhere is refused, and one opened
// for writing during the exchange is exchanged back.
Error ReplaceIfUnchanged(const OpenFolder& dir, const std::string& tmp, const std::string& name,
                         const FileIdentity& expected);

// Puts the caller's file `tmp` at `name` only while nothing is there
// (RENAME_NOREPLACE; a hard link and an unlink where the file system lacks
// it). errNameTaken leaves both as they were.
Error InstallNew(const OpenFolder& dir, const std::string& tmp, const std::string& name);

// Deletes the file at `name` only while it is `expected`: it is first moved
// to `aside` (a free name of the caller's) and checked there; deleted when it
// is the expected file, else moved back; a file open for writing elsewhere
// stays (errFileInUse), as for ReplaceIfUnchanged. errFileChanged when it was another
// file; should `name` have been taken meanwhile, too, the other file stays
// at `aside` and the error text names it, so nothing is lost.
Error RemoveIfUnchanged(const OpenFolder& dir, const std::string& name, const FileIdentity& expected,
                        const std::string& aside);

}  // namespace zem::util
