#include "task/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "app/settings.h"
#include "util/files.h"
#include "util/paths.h"

namespace zem::task {

Result<struct stat> statFile(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return util::PathError("stat", p, errno);
  return st;
}

Result<int64_t> fileSize(const std::string& p) {
  Result<struct stat> st = statFile(p);
  if (st.err) return st.err;
  return static_cast<int64_t>(st.value.st_size);
}

Error renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return util::PathError("rename", from + " " + to, errno);
  return {};
}

Error removeFile(const std::string& p) {
  if (::unlink(p.c_str()) != 0) return util::PathError("remove", p, errno);
  return {};
}

Error syncFile(const std::string& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::PathError("open", p, errno);
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return util::PathError("sync", p, saved);
  return {};
}

Error makePrivateDir(const std::string& dir) {
  if (Error err = util::MkdirAll(path::Dir(dir), 0777)) return err;
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int saved = errno;
  struct stat st {};
  if (saved != EEXIST || ::stat(dir.c_str(), &st) != 0) return util::PathError("mkdir", dir, saved);
  if (!S_ISDIR(st.st_mode)) return util::PathError("mkdir", dir, ENOTDIR);
  if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);  // best effort: the folder may not be ours
  return {};
}

std::string currentDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

std::string absolutePath(const std::string& p) {
  if (path::IsAbs(p)) return path::Clean(p);
  return path::Join({currentDir(), p});
}

std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> names;
  eachName(dir, [&](std::string_view n) { names.emplace_back(n); });
  return names;
}

void eachName(const std::string& dir, const std::function<void(std::string_view)>& f) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") f(n);
  }
  ::closedir(d);
}

std::string cacheSubdir(const std::string& name) { return path::Join({app::GetSettings().CacheDir, name}); }

std::string thumbnailDir() { return cacheSubdir("thumbnail"); }

}  // namespace zem::task
