#include "util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "util/fd.h"
#include "util/hash.h"
#include "util/paths.h"

namespace zem::util {

// Both flavours of strerror_r, so the code builds against either.
[[maybe_unused]] static const char* StrerrorResult(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] static const char* StrerrorResult(const char* text, const char*) { return text; }

std::string ErrnoText(int errnum) {
  char buf[128] = {0};
  const char* text = StrerrorResult(strerror_r(errnum, buf, sizeof buf), buf);
  if (text == nullptr || *text == '\0') return "errno " + std::to_string(errnum);
  std::string s(text);
  // The C library capitalises its messages; error texts here read as one
  // lower-case sentence after the operation and path.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = char(s[0] - 'A' + 'a');
  return s;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error::New(std::move(text));
}

Error MkdirAll(const std::string& dir, mode_t perm) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, ENOTDIR);
  }
  // Make the parent first, then this folder.
  size_t i = dir.size();
  while (i > 0 && dir[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && dir[j - 1] != '/') --j;
  if (j > 1) {
    if (Error err = MkdirAll(dir.substr(0, j - 1), perm)) return err;
  }
  if (::mkdir(dir.c_str(), perm) != 0) {
    const int saved = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, saved);
  }
  return {};
}

const Error errNotRegularFile = Error::New("not a regular file");
const Error errSymbolicLink = Error::New("a symbolic link, which is not followed");

Result<UniqueFd> OpenRegular(const std::string& path, struct stat* st) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    const int saved = errno;
    // What is there says why, in the rule's words: a link at the last
    // element (ELOOP), a socket (ENXIO), ... A loop of links earlier in the
    // path keeps the system's text.
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0) {
      if (S_ISLNK(lst.st_mode)) return errSymbolicLink;
      if (!S_ISREG(lst.st_mode)) return errNotRegularFile;
    }
    return PathError("open", path, saved);
  }
  struct stat own {};
  struct stat* s = st != nullptr ? st : &own;
  if (::fstat(fd.get(), s) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(s->st_mode)) return errNotRegularFile;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return PathError("fcntl", path, errno);
  return fd;
}

Error CopyFd(int from, int to, ContentHash* hash, std::string_view fromWhat, std::string_view toWhat) {
  constexpr size_t kBufSize = size_t(1) << 17;
  std::unique_ptr<char[]> buf(new char[kBufSize]);
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(from, buf.get(), kBufSize, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", fromWhat, errno);
    }
    if (n == 0) return {};
    if (hash != nullptr) hash->Update(buf.get(), static_cast<size_t>(n));
    if (to >= 0 && !WriteAll(to, buf.get(), static_cast<size_t>(n))) return PathError("write", toWhat, errno);
    at += n;
  }
}

Error CopyFile(const std::string& src, const std::string& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return PathError("open", src, errno);

  const std::string folder = path::Dir(dst);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 && errno == ENOENT) {
    if (Error err = MkdirAll(folder, 0777)) return err;
  }

  // Not truncated on open: a destination that is the source itself must be
  // recognised before its content is thrown away.
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (out.get() < 0) return PathError("open", dst, errno);
  struct stat in_st, out_st;
  if (::fstat(in.get(), &in_st) != 0) return PathError("stat", src, errno);
  if (::fstat(out.get(), &out_st) != 0) return PathError("stat", dst, errno);
  if (in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
    return Error::New("copy " + src + " to " + dst + ": same file");
  }
  if (S_ISREG(out_st.st_mode) && ::ftruncate(out.get(), 0) != 0) return PathError("truncate", dst, errno);

  constexpr size_t kBufSize = size_t(1) << 17;
  std::unique_ptr<char[]> buf(new char[kBufSize]);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.get(), kBufSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", src, errno);
    }
    if (n == 0) break;
    if (!WriteAll(out.get(), buf.get(), size_t(n))) return PathError("write", dst, errno);
  }
  // A failed close of the destination can be the only sign that the data
  // never reached the disk; a copy that may be lost is not a success.
  if (out.Close() != 0) return PathError("close", dst, errno);
  return {};
}

Result<std::vector<uint8_t>> ReadFile(const std::string& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", p, errno);
  return ReadRest(fd.get(), p);
}

Result<std::vector<uint8_t>> ReadRest(int fd, const std::string& p) {
  std::vector<uint8_t> data;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at < st.st_size) data.reserve(static_cast<size_t>(st.st_size - at));
  }
  uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", p, errno);
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  return data;
}

Error WriteFile(const std::string& p, std::span<const uint8_t> data, mode_t mode) {
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return PathError("open", p, errno);
  if (!WriteAll(fd.get(), data.data(), data.size())) return PathError("write", p, errno);
  // A failed close can be the only sign that the data never reached the disk.
  if (fd.Close() != 0) return PathError("close", p, errno);
  return {};
}

Error WriteBeside(const Beside& where, const std::function<Error(int fd, const std::string& tmpPath)>& fill,
                  UniqueFd* keep) {
  const bool atPath = where.folderFd == AT_FDCWD;
  // A name as the *at calls take it: relative to the folder's descriptor, or
  // the whole path.
  auto at = [&](const std::string& name) { return atPath ? path::Join({where.folder, name}) : name; };
  std::string tmpName = where.tmpName;
  UniqueFd out;
  if (tmpName.empty()) {
    std::string tmpl = path::Join({where.folder, "." + where.name + ".XXXXXX"});
    out = UniqueFd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!out.valid()) {
      return where.openFailed ? where.openFailed(errno) : PathError("create", where.folder, errno);
    }
    tmpName = path::Base(tmpl);
  } else {
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (where.reuseTmp ? O_TRUNC : O_EXCL);
    out = UniqueFd(::openat(where.folderFd, at(tmpName).c_str(), flags, where.mode));
    if (!out.valid()) {
      const std::string tmpPath = path::Join({where.folder, tmpName});
      return where.openFailed ? where.openFailed(errno) : PathError("open", tmpPath, errno);
    }
  }
  const std::string tmpPath = path::Join({where.folder, tmpName});
  const std::string target = path::Join({where.folder, where.name});
  auto fail = [&](Error err) {
    ::unlinkat(where.folderFd, at(tmpName).c_str(), 0);
    return err;
  };
  if (Error err = fill(out.get(), tmpPath)) return fail(err);
  if (::fsync(out.get()) != 0) return fail(PathError("sync", tmpPath, errno));
  if (keep == nullptr && out.Close() != 0) return fail(PathError("close", tmpPath, errno));
  if (::renameat(where.folderFd, at(tmpName).c_str(), where.folderFd, at(where.name).c_str()) != 0) {
    return fail(PathError("rename", tmpPath + " " + target, errno));
  }
  if (keep != nullptr) *keep = std::move(out);
  if (where.sync == FolderSync::kNone) return {};
  // The rename is on disk once the folder is.
  Error err;
  if (!atPath) {
    if (::fsync(where.folderFd) != 0) err = PathError("sync", where.folder, errno);
  } else {
    UniqueFd dir(::open(where.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
      err = PathError("open", where.folder, errno);
    } else if (::fsync(dir.get()) != 0) {
      err = PathError("sync", where.folder, errno);
    }
  }
  return where.sync == FolderSync::kRequired ? err : Error();
}

Error ReplaceFile(const std::string& p, std::span<const uint8_t> data) {
  // The link's target is what the caller means to change; a rename over the
  // link itself would turn it into a plain file.
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(p.c_str(), nullptr), std::free);
  if (!resolved) return PathError("open", p, errno);
  const std::string target = resolved.get();
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return PathError("stat", p, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("replace " + p + ": not a regular file");

  Beside where;
  where.folder = path::Dir(target);
  where.name = path::Base(target);
  // By the folder's sync the new content is in place, so a failure there is
  // not reported as a failure to replace.
  where.sync = FolderSync::kBestEffort;
  return WriteBeside(where, [&](int fd, const std::string& tmp) -> Error {
    if (!WriteAll(fd, data.data(), data.size())) return PathError("write", tmp, errno);
    // Owner first: a change of owner clears the set-id bits that fchmod sets.
    // Only a privileged process may give the file away; others keep their own.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) return PathError("chown", tmp, errno);
    if (::fchmod(fd, st.st_mode & 07777) != 0) return PathError("chmod", tmp, errno);
    return {};
  });
}

}  // namespace zem::util
