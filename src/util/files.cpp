#include "util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "util/paths.h"

namespace zem::util {
namespace {

// Closes the descriptor on every way out of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and returns close's result (0, or -1 with errno set).
  int Close() {
    int fd = std::exchange(fd_, -1);
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_;
};

// Both flavours of strerror_r, so the code builds against either.
[[maybe_unused]] const char* StrerrorResult(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char* StrerrorResult(const char* text, const char*) { return text; }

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

// Writes all of `n` bytes, resuming after interruptions and short writes.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

// ---- the walk ----

constexpr char kImageExtensions[][6] = {".png", ".jpg", ".jpeg", ".gif"};

// Below this depth children are reached through their folder's open
// descriptor; deeper down descriptors are released and full paths used, so a
// freakishly deep tree cannot exhaust the process's descriptors.
constexpr int kMaxOpenDepth = 64;

// A folder's listing: the names back to back in one buffer, so that a large
// folder costs two allocations rather than one per entry.
struct Listing {
  struct Entry {
    uint32_t offset;
    uint32_t size;
    unsigned char type;  // d_type, DT_UNKNOWN when the file system does not say
  };
  std::string names;
  std::vector<Entry> entries;

  std::string_view Name(const Entry& e) const { return std::string_view(names).substr(e.offset, e.size); }
};

enum class Flow { kGoOn, kStopRoot, kStopAll };

class Walker {
 public:
  explicit Walker(Chan<PathFileInfo>& ch) : ch_(ch) {}

  void Root(const std::string& root) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
      if (HasImageExtension(path::Ext(root))) Send(root, path::Base(root), st);
      return;
    }
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // The folder opened must be the one looked at, not something swapped in.
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      ::close(fd);
      return;
    }
    path_ = path::Clean(root);
    Folder(fd, 0);
  }

  bool stopped() const { return stopped_; }

 private:
  // Lists the folder open on `fd`, whose cleaned path is path_, and walks its
  // entries; takes ownership of `fd`.
  Flow Folder(int fd, int depth) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return Flow::kStopRoot;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    Listing listing;
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(dir);
      if (e == nullptr) {
        if (errno != 0) return Flow::kStopRoot;
        break;
      }
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      const size_t len = std::strlen(n);
      listing.entries.push_back(Listing::Entry{uint32_t(listing.names.size()), uint32_t(len), e->d_type});
      // Each name ends in a NUL so that it can be passed to the system as is.
      listing.names.append(n, len + 1);
    }
    std::sort(listing.entries.begin(), listing.entries.end(),
              [&](const Listing::Entry& a, const Listing::Entry& b) { return listing.Name(a) < listing.Name(b); });

    int at = ::dirfd(dir);
    if (depth >= kMaxOpenDepth) {
      closer.reset();
      at = AT_FDCWD;
    }

    // The folder's path is clean and a listed name holds no separator and is
    // neither "." nor "..", so joining needs no further cleaning.
    std::string prefix;
    if (path_ == "/") {
      prefix = "/";
    } else if (path_ != ".") {
      prefix = path_ + "/";
    }
    for (const Listing::Entry& entry : listing.entries) {
      const std::string_view entry_name = listing.Name(entry);
      path_.assign(prefix).append(entry_name);
      const char* name = at == AT_FDCWD ? path_.c_str() : entry_name.data();
      Flow flow = Entry(at, name, entry_name, entry.type, depth);
      if (flow != Flow::kGoOn) return flow;
    }
    return Flow::kGoOn;
  }

  // One listed entry: `name` reaches it from `at`, `entry_name` is its name.
  Flow Entry(int at, const char* name, std::string_view entry_name, unsigned char type, int depth) {
    struct stat st;
    bool have_stat = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Flow::kStopRoot;
      have_stat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return Flow::kStopRoot;
      return Folder(fd, depth + 1);
    }
    // Only image names need their metadata: skipping the look-up for the
    // rest changes nothing that is sent, and most entries are not images.
    if (!HasImageExtension(entry_name)) return Flow::kGoOn;
    if (!have_stat && ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Flow::kStopRoot;
    if (S_ISDIR(st.st_mode)) {
      // The folder changed type under us; walk it as what it now is.
      int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return Flow::kStopRoot;
      return Folder(fd, depth + 1);
    }
    return Send(path_, std::string(entry_name), st) ? Flow::kGoOn : Flow::kStopAll;
  }

  bool Send(const std::string& p, std::string name, const struct stat& st) {
    PathFileInfo info;
    info.Path = p;
    info.FileInfo.Name = std::move(name);
    info.FileInfo.Size = int64_t(st.st_size);
    info.FileInfo.Mode = st.st_mode;
    info.FileInfo.ModTime = st.st_mtim;
    info.FileInfo.IsDir = S_ISDIR(st.st_mode);
    if (ch_.Send(std::move(info))) return true;
    stopped_ = true;
    return false;
  }

  Chan<PathFileInfo>& ch_;
  std::string path_;  // the path of the entry being walked; Folder overwrites it
  bool stopped_ = false;
};

}  // namespace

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

Error CopyFile(const std::string& src, const std::string& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return PathError("open", src, errno);

  const std::string folder = path::Dir(dst);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 && errno == ENOENT) {
    if (Error err = MkdirAll(folder, 0777)) return err;
  }

  // Not truncated on open: a destination that is the source itself must be
  // recognised before its content is thrown away.
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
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

bool HasImageExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot);
  if (ext.size() < 4 || ext.size() > 5 || ext.find('/') != std::string_view::npos) return false;
  char lower[6] = {0};
  for (size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  for (const char* known : kImageExtensions) {
    if (std::strcmp(lower, known) == 0) return true;
  }
  return false;
}

RootInfo InspectRoot(const std::string& root) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    const int e = errno;
    const RootKind kind = (e == ENOENT || e == ENOTDIR) ? RootKind::kMissing : RootKind::kUnreadable;
    return {kind, PathError("lstat", root, e)};
  }
  if (!S_ISDIR(st.st_mode)) {
    if (HasImageExtension(path::Ext(root))) return {RootKind::kImageFile, {}};
    struct stat target;
    if (S_ISLNK(st.st_mode) && ::stat(root.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
      return {RootKind::kLinkToFolder, {}};
    }
    return {RootKind::kOtherFile, {}};
  }
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return {RootKind::kUnreadable, PathError("open", root, errno)};
  return {RootKind::kFolder, {}};
}

void GrepImagesChan(Chan<PathFileInfo>& ch, const std::vector<std::string>& paths) {
  Walker walker(ch);
  for (const std::string& root : paths) {
    walker.Root(root);
    if (walker.stopped()) return;
  }
}

}  // namespace zem::util
