#include "util/walk.h"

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
#include "util/files.h"
#include "util/paths.h"

namespace zem::util {
namespace {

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
