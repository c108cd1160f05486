#include "util/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "util/fd.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/walk.h"

namespace zem::util {

const Error errNotAbsolute = Error::New("the path is not absolute");
const Error errNulInPath = Error::New("the path holds a NUL byte");
const Error errNotAFolder = Error::New("not a folder");

namespace {

// What stands in the way of making `path`: the first element of it that
// exists and is no folder, in words; none when every one is a folder or
// missing (the system's error then says why).
Error inTheWay(const std::string& path) {
  std::string prefix;
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    prefix.assign(path, 0, at);
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISLNK(st.st_mode)) return Error::New("a file is in the way: " + prefix);
    struct stat target {};
    if (::stat(prefix.c_str(), &target) != 0) {
      if (errno == ENOENT) return Error::New("a symbolic link to nothing is in the way: " + prefix);
      return {};
    }
    if (!S_ISDIR(target.st_mode)) {
      return Error::New("a symbolic link to something that is not a folder is in the way: " + prefix);
    }
  }
  return {};
}

// Reads the folder open on `fd` (taken over), up to `max` entries (*cut
// when more were there), calling `each` with each name and whether it is a
// folder; links are never followed. Returns 0, or the errno of a listing
// that failed.
template <class Each>
int readFolder(int fd, size_t max, size_t* read, bool* cut, Each each) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  *read = 0;
  *cut = false;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) return errno;
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    if (*read == max) {
      *cut = true;
      return 0;
    }
    ++*read;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      // A file system that does not say: one look, links not followed.
      struct stat st {};
      if (::fstatat(::dirfd(dir), n, &st, AT_SYMLINK_NOFOLLOW) == 0) type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    each(std::string_view(n), type == DT_DIR);
  }
}

bool hidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

}  // namespace

Error MakeFolder(const std::string& path) {
  if (path.find('\0') != std::string::npos) return errNulInPath;
  if (!path::IsAbs(path)) return errNotAbsolute;
  const std::string p = path::Clean(path);
  Error err = MkdirAll(p, 0777);
  if (!err) return {};
  if (Error why = inTheWay(p)) return why;
  return err;
}

std::string HomeFolder() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && path::IsAbs(h)) {
    home = h;
  } else {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        path::IsAbs(found->pw_dir)) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return "/";
  char resolved[PATH_MAX];
  if (::realpath(home.c_str(), resolved) != nullptr) return resolved;
  return path::Clean(home);
}

FolderListing ListFolder(const std::string& path, const FolderBudget& budget) {
  FolderListing out;
  if (path.find('\0') != std::string::npos) {
    out.err = errNulInPath;
    return out;
  }
  if (!path::IsAbs(path)) {
    out.err = errNotAbsolute;
    return out;
  }
  out.path = path::Clean(path);
  const int fd = ::open(out.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    struct stat st {};
    if ((e == ELOOP || e == ENOTDIR) && ::lstat(out.path.c_str(), &st) == 0) {
      out.err = S_ISLNK(st.st_mode) ? errSymbolicLink : errNotAFolder;
    } else {
      out.err = PathError("open", out.path, e);
    }
    return out;
  }
  // The folder stays open for its subfolders once its listing is closed.
  UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own.valid()) {
    out.err = PathError("open", out.path, errno);
    ::close(fd);
    return out;
  }
  size_t read = 0;
  bool cut = false;
  std::vector<std::string> names;
  const int failed = readFolder(fd, SIZE_MAX, &read, &cut, [&](std::string_view name, bool folder) {
    if (folder) {
      if (!hidden(name)) names.emplace_back(name);
    } else if (HasImageExtension(name)) {
      ++out.imageCount;
    }
  });
  if (failed != 0) {
    out.err = PathError("read", out.path, failed);
    out.imageCount = 0;
    return out;
  }
  std::sort(names.begin(), names.end());
  out.folders.reserve(names.size());
  size_t opened = 0, left = budget.entries;
  for (std::string& name : names) {
    SubFolder& f = out.folders.emplace_back();
    f.name = std::move(name);
    if (opened == budget.folders || left == 0) {
      f.imageCount = 0;
      f.partial = true;
      continue;
    }
    ++opened;
    const int sub = ::openat(own.get(), f.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;  // -1: it cannot be read
    int64_t images = 0;
    bool subfolders = false;
    const int subFailed =
        readFolder(sub, std::min(left, budget.perFolder), &read, &cut, [&](std::string_view n, bool folder) {
          if (folder) {
            subfolders = subfolders || !hidden(n);
          } else if (HasImageExtension(n)) {
            ++images;
          }
        });
    left -= read;
    if (subFailed != 0) continue;
    f.imageCount = images;
    f.hasSubfolders = subfolders;
    f.partial = cut;
  }
  return out;
}

}  // namespace zem::util
