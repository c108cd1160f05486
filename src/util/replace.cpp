#include "util/replace.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "util/files.h"
#include "util/paths.h"

namespace zem::util {

const Error errFileChanged = Error::New("the file at the name is not the one expected");
const Error errFileGone = Error::New("nothing is at the name");
const Error errNameTaken = Error::New("a file is already at the name");
const Error errFileInUse = Error::New("the file is open for writing in another program");
const Error errSwapStuck = Error::New("a file saved at the name during the exchange could not be put back");

namespace {

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The file system cannot do what renameat2 was asked (an older kernel, a
// network or FUSE file system).
bool unsupported(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP; }

// A read lease on the file at a name, held while it is replaced or removed.
// The kernel grants it only while no process has the file open for writing,
// and breaks it when one opens the file for writing meanwhile; that opener
// waits until the lease is let go. An editor that keeps a picture open would
// otherwise go on writing into a file that no longer has a name.
class WriterFence {
 public:
  // errFileInUse when a writer has the file open; no error, and no fence,
  // where the file system or the file's owner grants no lease.
  static Error Take(const OpenFolder& dir, const std::string& name, WriterFence* fence) {
    static std::once_flag quiet;
    // A broken lease is announced with SIGIO, whose default ends the
    // process; the lease's state is all that is read here.
    std::call_once(quiet, [] {
      struct sigaction old {};
      if (::sigaction(SIGIO, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGIO, SIG_IGN);
    });
    UniqueFd fd(::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return {};  // the callers' own checks tell what is at the name
    if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) != 0) return errno == EAGAIN ? errFileInUse : Error{};
    fence->fd_ = std::move(fd);
    return {};
  }
  // A writer opened the file since the lease was taken.
  bool Broken() const { return fd_.valid() && ::fcntl(fd_.get(), F_GETLEASE) != F_RDLCK; }
  ~WriterFence() {
    if (fd_.valid()) ::fcntl(fd_.get(), F_SETLEASE, F_UNLCK);
  }

 private:
  UniqueFd fd_;
};

}  // namespace

FileIdentity FileIdentity::Of(const struct stat& st) {
  FileIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  id.ctime = st.st_ctim;
  return id;
}

bool FileIdentity::Same(const struct stat& st) const { return SameMoved(st) && sameTime(st.st_ctim, ctime); }

bool FileIdentity::SameMoved(const struct stat& st) const {
  return SameInode(st) && st.st_size == size && sameTime(st.st_mtim, mtime);
}

Result<OpenFolder> OpenFolder::Open(const std::string& path) {
  OpenFolder f;
  f.fd_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!f.fd_.valid()) return PathError("open", path, errno);
  struct stat st {};
  if (::fstat(f.fd_.get(), &st) != 0) return PathError("stat", path, errno);
  f.path_ = path;
  f.dev_ = st.st_dev;
  f.ino_ = st.st_ino;
  return f;
}

bool OpenFolder::StillAtPath() const {
  struct stat st {};
  return ::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

Result<struct stat> OpenFolder::Lstat(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return PathError("stat", PathOf(name), errno);
  return st;
}

Error OpenFolder::Remove(const std::string& name) const {
  if (::unlinkat(fd(), name.c_str(), 0) != 0) return PathError("remove", PathOf(name), errno);
  return {};
}

Error OpenFolder::Rename(const std::string& from, const std::string& to) const {
  if (::renameat(fd(), from.c_str(), fd(), to.c_str()) != 0) {
    return PathError("rename", PathOf(from) + " " + PathOf(to), errno);
  }
  return {};
}

Error OpenFolder::Sync() const {
  if (::fsync(fd()) != 0) return PathError("sync", path_, errno);
  return {};
}

std::string OpenFolder::PathOf(const std::string& name) const { return path::Join({path_, name}); }

Error ReplaceIfUnchanged(const OpenFolder& dir, const std::string& tmp, const std::string& name,
                         const FileIdentity& expected) {
  Result<struct stat> ours = dir.Lstat(tmp);
  if (ours.err) return ours.err;
  Result<struct stat> there = dir.Lstat(name);
  if (there.err) return errno == ENOENT ? errFileGone : there.err;
  if (!expected.Same(there.value)) return errFileChanged;
  WriterFence fence;
  if (Error err = WriterFence::Take(dir, name, &fence)) return err;
  if (::renameat2(dir.fd(), tmp.c_str(), dir.fd(), name.c_str(), RENAME_EXCHANGE) != 0) {
    const int e = errno;
    if (e == ENOENT) return errFileGone;  // deleted since the look above
    if (!unsupported(e)) return PathError("rename", dir.PathOf(tmp) + " " + dir.PathOf(name), e);
    // No exchange here: the look above was the check.
    return dir.Rename(tmp, name);
  }
  // What was at the name at the instant of the exchange is now at tmp.
  Result<struct stat> was = dir.Lstat(tmp);
  const bool same = was.ok() && expected.SameMoved(was.value);
  if (same && !fence.Broken()) {
    dir.Remove(tmp);  // the expected file: the caller holds its bytes elsewhere
    return {};
  }
  // A save landed between the look and the exchange, or a writer opened the
  // file: it goes back, before the writer is let go.
  if (::renameat2(dir.fd(), tmp.c_str(), dir.fd(), name.c_str(), RENAME_EXCHANGE) != 0) return errSwapStuck;
  return same ? errFileInUse : errFileChanged;
}

Error InstallNew(const OpenFolder& dir, const std::string& tmp, const std::string& name) {
  if (::renameat2(dir.fd(), tmp.c_str(), dir.fd(), name.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int e = errno;
  if (e == EEXIST) return errNameTaken;
  if (!unsupported(e)) return PathError("rename", dir.PathOf(tmp) + " " + dir.PathOf(name), e);
  // A hard link never replaces what is at its name.
  if (::linkat(dir.fd(), tmp.c_str(), dir.fd(), name.c_str(), 0) != 0) {
    return errno == EEXIST ? errNameTaken : PathError("link", dir.PathOf(tmp) + " " + dir.PathOf(name), errno);
  }
  dir.Remove(tmp);
  return {};
}

Error RemoveIfUnchanged(const OpenFolder& dir, const std::string& name, const FileIdentity& expected,
                        const std::string& aside) {
  Result<struct stat> there = dir.Lstat(name);
  if (there.err) return errno == ENOENT ? errFileGone : there.err;
  if (!expected.Same(there.value)) return errFileChanged;
  WriterFence fence;
  if (Error err = WriterFence::Take(dir, name, &fence)) return err;
  if (::renameat2(dir.fd(), name.c_str(), dir.fd(), aside.c_str(), RENAME_NOREPLACE) != 0) {
    const int e = errno;
    if (e == ENOENT) return errFileGone;
    if (!unsupported(e)) return PathError("rename", dir.PathOf(name) + " " + dir.PathOf(aside), e);
    // Without a second name to check at, the look above was the check.
    return dir.Remove(name);
  }
  Result<struct stat> moved = dir.Lstat(aside);
  const bool same = moved.ok() && expected.SameMoved(moved.value);
  if (same && !fence.Broken()) return dir.Remove(aside);
  if (Error back = InstallNew(dir, aside, name); back) {
    if (back.Is(errNameTaken)) {
      return Error::New("the file at " + dir.PathOf(name) + " changed twice at once; the earlier one is at " +
                        dir.PathOf(aside));
    }
    return back;
  }
  return same ? errFileInUse : errFileChanged;
}

}  // namespace zem::util
