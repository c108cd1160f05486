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
namespace {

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

// An entry's metadata, looked up ahead of its turn.
struct Ahead {
  bool looked = false;
  int rc = -1;  // fstatat's result
  struct stat st {};
};

// A folder with this many image names has their metadata looked up on
// several threads before the walk goes through it: each look-up is a system
// call of a few microseconds and nothing else, so they spread well over the
// processors, while waking a helper costs about as much as a few of them.
constexpr size_t kParallelLookups = 256;

// Helper threads for those look-ups, started at the first folder that needs
// them and ended with the walk. The walk's own thread takes a share too.
class Lookups {
 public:
  Lookups() {
    const unsigned n = std::thread::hardware_concurrency();
    helpers_ = n > 1 ? std::min(n - 1, 3u) : 0;
  }
  ~Lookups() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Lookups(const Lookups&) = delete;
  Lookups& operator=(const Lookups&) = delete;

  // results[i] = the metadata of names[i] below `at`, links not followed;
  // a null name is skipped (its result is marked not looked up).
  void Run(int at, std::span<const char* const> names, std::span<Ahead> results) {
    if (helpers_ == 0) return Share(at, names, results, 0, 1);
    std::unique_lock l(mu_);
    if (threads_.empty()) {
      for (unsigned k = 0; k < helpers_; ++k) threads_.emplace_back([this, k] { Loop(k + 1); });
    }
    at_ = at;
    names_ = names;
    results_ = results;
    pending_ = helpers_;
    ++round_;
    l.unlock();
    work_.notify_all();
    Share(at, names, results, 0, helpers_ + 1);
    l.lock();
    done_.wait(l, [&] { return pending_ == 0; });
  }

 private:
  static void Share(int at, std::span<const char* const> names, std::span<Ahead> results, unsigned k, unsigned parts) {
    const size_t from = names.size() * k / parts, to = names.size() * (k + 1) / parts;
    for (size_t i = from; i < to; ++i) {
      results[i].looked = names[i] != nullptr;
      if (results[i].looked) results[i].rc = ::fstatat(at, names[i], &results[i].st, AT_SYMLINK_NOFOLLOW);
    }
  }

  void Loop(unsigned k) {
    uint64_t seen = 0;
    std::unique_lock l(mu_);
    for (;;) {
      work_.wait(l, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
      const int at = at_;
      const std::span<const char* const> names = names_;
      const std::span<Ahead> results = results_;
      l.unlock();
      Share(at, names, results, k, helpers_ + 1);
      l.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }

  unsigned helpers_;
  std::mutex mu_;
  std::condition_variable work_, done_;
  uint64_t round_ = 0;  // the job below, counted
  int at_ = -1;
  std::span<const char* const> names_;
  std::span<Ahead> results_;
  unsigned pending_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The walk hands its finds over in batches: one hand-over per file would
// cost more than the file's own look-up. A batch goes when it is full, or
// when its first find has waited this long, so a slow walk still reports
// what it found as it goes.
constexpr size_t kWalkBatch = 512;
constexpr auto kWalkBatchAge = std::chrono::milliseconds(10);
constexpr size_t kAgeCheckEvery = 16;

class Walker {
 public:
  explicit Walker(Chan<std::vector<PathFileInfo>>& ch) : ch_(ch) {}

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

  // Hands over what the batch holds; false when the consumer has gone.
  bool Flush() {
    if (batch_.empty()) return true;
    if (!ch_.Send(std::move(batch_))) stopped_ = true;
    batch_ = {};
    return !stopped_;
  }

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

    // The metadata of a large folder's images, ahead of their turn (entries
    // of unknown type and folders are looked at in turn, as before). The
    // buffers are kept per depth for the next folder, so a large library
    // does not map fresh memory for each of its folders.
    std::span<const Ahead> ahead;
    if (at != AT_FDCWD && listing.entries.size() >= kParallelLookups) {
      if (aheadByDepth_.size() <= size_t(depth)) {
        aheadByDepth_.resize(size_t(depth) + 1);
        namesByDepth_.resize(size_t(depth) + 1);
      }
      std::vector<const char*>& names = namesByDepth_[size_t(depth)];
      names.assign(listing.entries.size(), nullptr);
      size_t images = 0;
      for (size_t i = 0; i < listing.entries.size(); ++i) {
        const Listing::Entry& e = listing.entries[i];
        if (e.type == DT_UNKNOWN || e.type == DT_DIR || !HasImageExtension(listing.Name(e))) continue;
        names[i] = listing.names.data() + e.offset;
        ++images;
      }
      if (images >= kParallelLookups) {
        std::vector<Ahead>& found = aheadByDepth_[size_t(depth)];
        found.resize(names.size());
        lookups_.Run(at, names, found);
        ahead = found;
      }
    }

    // The folder's path is clean and a listed name holds no separator and is
    // neither "." nor "..", so joining needs no further cleaning.
    std::string prefix;
    if (path_ == "/") {
      prefix = "/";
    } else if (path_ != ".") {
      prefix = path_ + "/";
    }
    for (size_t i = 0; i < listing.entries.size(); ++i) {
      const Listing::Entry& entry = listing.entries[i];
      const std::string_view entry_name = listing.Name(entry);
      path_.assign(prefix).append(entry_name);
      const char* name = at == AT_FDCWD ? path_.c_str() : entry_name.data();
      const Ahead* early = !ahead.empty() && ahead[i].looked ? &ahead[i] : nullptr;
      Flow flow = Entry(at, name, entry_name, entry.type, depth, early);
      if (flow != Flow::kGoOn) return flow;
    }
    return Flow::kGoOn;
  }

  // One listed entry: `name` reaches it from `at`, `entry_name` is its name;
  // `early` its metadata when that was looked up ahead.
  Flow Entry(int at, const char* name, std::string_view entry_name, unsigned char type, int depth, const Ahead* early) {
    struct stat st;
    bool have_stat = false;
    if (early != nullptr) {
      // The look-up that failed ahead fails the walk of the root here, at
      // the entry's own turn, as one made now would.
      if (early->rc != 0) return Flow::kStopRoot;
      st = early->st;
      have_stat = true;
    }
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
    if (batch_.empty()) {
      batch_.reserve(kWalkBatch);
      batchStart_ = std::chrono::steady_clock::now();
    }
    PathFileInfo& info = batch_.emplace_back();
    info.Path = p;
    info.FileInfo.Name = std::move(name);
    info.FileInfo.Size = int64_t(st.st_size);
    info.FileInfo.Mode = st.st_mode;
    info.FileInfo.ModTime = st.st_mtim;
    info.FileInfo.IsDir = S_ISDIR(st.st_mode);
    // The clock is read every few finds only: in a virtual machine a read
    // can cost as much as a find.
    if (batch_.size() < kWalkBatch &&
        (batch_.size() % kAgeCheckEvery != 0 || std::chrono::steady_clock::now() - batchStart_ < kWalkBatchAge)) {
      return true;
    }
    return Flush();
  }

  Chan<std::vector<PathFileInfo>>& ch_;
  Lookups lookups_;
  std::vector<std::vector<const char*>> namesByDepth_;
  std::vector<std::vector<Ahead>> aheadByDepth_;
  std::vector<PathFileInfo> batch_;
  std::chrono::steady_clock::time_point batchStart_;
  std::string path_;  // the path of the entry being walked; Folder overwrites it
  bool stopped_ = false;
};

}  // namespace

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

Error ReplaceFile(const std::string& p, std::span<const uint8_t> data) {
  // The link's target is what the caller means to change; a rename over the
  // link itself would turn it into a plain file.
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(p.c_str(), nullptr), std::free);
  if (!resolved) return PathError("open", p, errno);
  const std::string target = resolved.get();
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return PathError("stat", p, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("replace " + p + ": not a regular file");

  const std::string folder = path::Dir(target);
  std::string tmp = folder + "/." + path::Base(target) + ".XXXXXX";
  UniqueFd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (out.get() < 0) return PathError("create", folder, errno);
  auto fail = [&](std::string_view op, int errnum) {
    ::unlink(tmp.c_str());
    return PathError(op, tmp, errnum);
  };
  if (!WriteAll(out.get(), data.data(), data.size())) return fail("write", errno);
  // Owner first: a change of owner clears the set-id bits that fchmod sets.
  // Only a privileged process may give the file away; others keep their own.
  if (::fchown(out.get(), st.st_uid, st.st_gid) != 0 && errno != EPERM) return fail("chown", errno);
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail("chmod", errno);
  if (::fsync(out.get()) != 0) return fail("sync", errno);
  if (out.Close() != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    return PathError("rename", tmp + " " + target, saved);
  }
  // The rename is on disk once the folder is. By now the new content is in
  // place, so a failure here is not reported as a failure to replace.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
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
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return {RootKind::kUnreadable, PathError("open", root, errno)};
  return {RootKind::kFolder, {}};
}

void GrepImagesChan(Chan<std::vector<PathFileInfo>>& ch, const std::vector<std::string>& paths) {
  Walker walker(ch);
  for (const std::string& root : paths) {
    walker.Root(root);
    if (walker.stopped()) return;
  }
  walker.Flush();
}

}  // namespace zem::util
