#include "task/backup_index.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "task/file_ops.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/paths.h"

namespace zem::task {

namespace {

constexpr std::string_view kLogName = "backups";
constexpr std::string_view kLockName = "lock";
constexpr std::string_view kTmpName = "backups.tmp";

// Text fields are written with every byte that could split a line or a
// field (controls, blank, DEL) and "%" itself as "%XX", so that any path a
// file system allows reads back unchanged.
bool needsEscape(unsigned char c) { return c <= 0x20 || c == 0x7f || c == '%'; }

void putText(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (needsEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The one spelling putText writes, nothing else: a damaged field is refused
// rather than read as some other name.
bool takeText(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c != '%') {
      if (needsEscape(c)) return false;
      *out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = hexValue(in[i + 1]);
    const int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    const auto decoded = static_cast<unsigned char>(hi * 16 + lo);
    if (!needsEscape(decoded)) return false;
    *out += static_cast<char>(decoded);
    i += 2;
  }
  return true;
}

// Only the spelling std::to_chars writes: no sign but "-", no leading zero.
template <class T>
bool takeNumber(std::string_view in, T* v, int base = 10) {
  const std::string_view digits = in.starts_with('-') ? in.substr(1) : in;
  if (digits.empty() || in.size() > 24 || (digits.front() == '0' && (digits.size() > 1 || in != digits))) {
    return false;
  }
  auto [ptr, ec] = std::from_chars(in.data(), in.data() + in.size(), *v, base);
  return ec == std::errc() && ptr == in.data() + in.size();
}

// A content hash as ContentHash writes it, or none.
bool validHash(std::string_view h) {
  if (h.empty()) return true;
  return h.size() == 64 &&
         std::all_of(h.begin(), h.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool cleanAbsolute(std::string_view p) {
  return path::IsAbs(p) && path::Clean(p) == p && p.find('\0') == std::string_view::npos;
}

uint32_t checksum(std::string_view s) {
  return static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

std::string hex8(uint32_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(8, '0');
  for (int i = 7; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = kHex[v & 15];
  return s;
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> f;
  size_t start = 0;
  for (;;) {
    const size_t sp = line.find(' ', start);
    f.push_back(line.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) return f;
    start = sp + 1;
  }
}

std::optional<IndexRecord> parseLine(std::string_view line) {
  const size_t last = line.rfind(' ');
  if (last == std::string_view::npos) return std::nullopt;
  uint32_t sum = 0;
  const std::string_view sumText = line.substr(last + 1);
  if (sumText.size() != 8) return std::nullopt;
  auto [end, ec] = std::from_chars(sumText.data(), sumText.data() + 8, sum, 16);
  if (ec != std::errc() || end != sumText.data() + 8 || hex8(sum) != sumText) return std::nullopt;
  const std::string_view body = line.substr(0, last);
  if (checksum(body) != sum) return std::nullopt;
  const std::vector<std::string_view> f = splitFields(body);
  IndexRecord r;
  BackupEntry& e = r.entry;
  if (f[0] == "+" && (f.size() == 11 || f.size() == 14 || f.size() == 15)) {
    r.kind = IndexRecord::Kind::Add;
    if (!takeText(f[1], &e.name) || !takeText(f[2], &e.path) || !takeText(f[3], &e.result) ||
        !takeText(f[4], &e.format) || !takeNumber(f[5], &e.originalSize) || !takeNumber(f[6], &e.originalMtime) ||
        !takeNumber(f[7], &e.mode, 8) || !takeNumber(f[8], &e.resultSize) || !takeNumber(f[9], &e.resultMtime) ||
        !takeNumber(f[10], &e.created)) {
      return std::nullopt;
    }
    if (f.size() == 15 && (!takeNumber(f[14], &e.lookMilli) || e.lookMilli <= 0)) return std::nullopt;
    if (f.size() >= 14 && (!takeText(f[11], &e.originalHash) || !takeText(f[12], &e.resultHash) ||
                           !takeText(f[13], &e.keptResult) || !validHash(e.originalHash) || !validHash(e.resultHash) ||
                           (!e.keptResult.empty() && !validBackupName(e.keptResult)) ||
                           (e.originalHash.empty() && e.resultHash.empty() && e.keptResult.empty()))) {
      return std::nullopt;
    }
    if (!cleanAbsolute(e.path) || !cleanAbsolute(e.result) || e.originalSize < 0 || e.resultSize < 0 ||
        e.mode > 07777) {
      return std::nullopt;
    }
  } else if (f[0] == "=" && (f.size() == 12 || f.size() == 13)) {
    // An output entry: the fields of an addition without mode and kept
    // result; both hashes are required, since only the result's tells it
    // from a file put there later.
    r.kind = IndexRecord::Kind::Add;
    e.kind = BackupEntry::Kind::Output;
    if (!takeText(f[1], &e.name) || !takeText(f[2], &e.path) || !takeText(f[3], &e.result) ||
        !takeText(f[4], &e.format) || !takeNumber(f[5], &e.originalSize) || !takeNumber(f[6], &e.originalMtime) ||
        !takeNumber(f[7], &e.resultSize) || !takeNumber(f[8], &e.resultMtime) || !takeNumber(f[9], &e.created) ||
        !takeText(f[10], &e.originalHash) || !takeText(f[11], &e.resultHash) ||
        (f.size() == 13 && (!takeNumber(f[12], &e.lookMilli) || e.lookMilli <= 0))) {
      return std::nullopt;
    }
    if (!cleanAbsolute(e.path) || !cleanAbsolute(e.result) || e.result == e.path || e.originalSize < 0 ||
        e.resultSize < 0 || e.originalHash.empty() || e.resultHash.empty() || !validHash(e.originalHash) ||
        !validHash(e.resultHash)) {
      return std::nullopt;
    }
  } else if (f[0] == "-" && f.size() == 2) {
    r.kind = IndexRecord::Kind::Drop;
    if (!takeText(f[1], &e.name)) return std::nullopt;
  } else if (f[0] == ">" && f.size() == 3) {
    r.kind = IndexRecord::Kind::Move;
    if (!takeText(f[1], &e.name) || !takeText(f[2], &r.to) || !validBackupName(r.to) || r.to == e.name) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (!validBackupName(e.name)) return std::nullopt;
  return r;
}

Result<std::string> readFrom(const std::string& p, size_t offset, size_t size) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::PathError("open", p, errno);
  std::string text(size - offset, '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      return util::PathError("read", p, saved);
    }
    if (n == 0) break;  // shortened meanwhile: what is there is what counts
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(done);
  return text;
}

}  // namespace

bool validBackupName(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string FormatIndexRecord(const IndexRecord& r) {
  std::string line;
  const BackupEntry& e = r.entry;
  auto num = [&](auto v) {
    line += ' ';
    line += std::to_string(v);
  };
  auto text = [&](std::string_view v) {
    line += ' ';
    putText(line, v);
  };
  switch (r.kind) {
    case IndexRecord::Kind::Add: {
      // An output entry is a line of its own kind: a version that does not
      // know it keeps it as a line it cannot read, rather than take it for a
      // backup. It has no backup file, so no mode.
      const bool output = e.kind == BackupEntry::Kind::Output;
      line = output ? "=" : "+";
      text(e.name);
      text(e.path);
      text(e.result);
      text(e.format);
      num(e.originalSize);
      num(e.originalMtime);
      if (!output) {
        char mode[16];
        auto [end, ec] = std::to_chars(mode, mode + sizeof mode, e.mode, 8);
        (void)ec;
        line += ' ';
        line.append(mode, end);
      }
      num(e.resultSize);
      num(e.resultMtime);
      num(e.created);
      if (output) {
        text(e.originalHash);
        text(e.resultHash);
        if (e.lookMilli > 0) num(e.lookMilli);
        break;
      }
      // The fields added later go last, and only when one is set: an entry
      // without them reads the same in every version.
      if (!e.originalHash.empty() || !e.resultHash.empty() || !e.keptResult.empty() || e.lookMilli > 0) {
        text(e.originalHash);
        text(e.resultHash);
        text(e.keptResult);
      }
      if (e.lookMilli > 0) num(e.lookMilli);
      break;
    }
    case IndexRecord::Kind::Drop:
      line = "-";
      text(e.name);
      break;
    case IndexRecord::Kind::Move:
      line = ">";
      text(e.name);
      text(r.to);
      break;
  }
  const uint32_t sum = checksum(line);
  line += ' ';
  line += hex8(sum);
  line += '\n';
  return line;
}

IndexParse ParseBackupIndex(std::string_view text, bool atStart) {
  IndexParse out;
  size_t pos = 0;
  size_t lineNo = 0;
  for (;;) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    const std::string_view line = text.substr(pos, nl - pos);
    ++lineNo;
    if (atStart && lineNo == 1 && line == kIndexHeader.substr(0, kIndexHeader.size() - 1)) {
      out.header = true;
    } else if (std::optional<IndexRecord> r = parseLine(line)) {
      out.records.push_back(std::move(*r));
    } else {
      out.unreadable.emplace_back(lineNo, std::string(line));
    }
    pos = nl + 1;
  }
  out.complete = pos;
  return out;
}

void IndexState::erase(const std::string& name) {
  auto it = byName_.find(name);
  if (it == byName_.end()) return;
  auto p = byPath_.find(it->second.entry.path);
  if (p != byPath_.end()) {
    std::erase(p->second, &it->second);
    if (p->second.empty()) byPath_.erase(p);
  }
  byName_.erase(it);
}

void IndexState::Apply(const IndexRecord& r) {
  const std::string& name = r.entry.name;
  switch (r.kind) {
    case IndexRecord::Kind::Add: {
      erase(name);
      const Slot& slot = byName_.emplace(name, Slot{++seq_, r.entry}).first->second;
      byPath_[slot.entry.path].push_back(&slot);
      break;
    }
    case IndexRecord::Kind::Drop:
      erase(name);
      break;
    case IndexRecord::Kind::Move: {
      auto it = byName_.find(name);
      if (it == byName_.end()) break;
      Slot moved = it->second;
      erase(name);
      erase(r.to);
      moved.entry.name = r.to;
      // It keeps its age among the path's backups.
      const Slot& slot = byName_.emplace(r.to, std::move(moved)).first->second;
      byPath_[slot.entry.path].push_back(&slot);
      break;
    }
  }
}

void IndexState::Clear() {
  byName_.clear();
  byPath_.clear();
}

const BackupEntry* IndexState::Find(std::string_view name) const {
  auto it = byName_.find(std::string(name));
  return it == byName_.end() ? nullptr : &it->second.entry;
}

std::vector<const BackupEntry*> IndexState::ForPath(const std::string& path) const {
  std::vector<const BackupEntry*> out;
  auto p = byPath_.find(path);
  if (p == byPath_.end()) return out;
  std::vector<const Slot*> slots = p->second;
  if (slots.size() > 1) {
    std::sort(slots.begin(), slots.end(), [](const Slot* a, const Slot* b) { return a->seq > b->seq; });
  }
  out.reserve(slots.size());
  for (const Slot* s : slots) out.push_back(&s->entry);
  return out;
}

std::vector<const BackupEntry*> IndexState::All() const {
  std::vector<const Slot*> slots;
  slots.reserve(byName_.size());
  for (const auto& [name, slot] : byName_) slots.push_back(&slot);
  std::sort(slots.begin(), slots.end(), [](const Slot* a, const Slot* b) { return a->seq < b->seq; });
  std::vector<const BackupEntry*> out;
  out.reserve(slots.size());
  for (const Slot* s : slots) out.push_back(&s->entry);
  return out;
}

BackupIndex::BackupIndex(std::string dir, size_t compactSlack) : dir_(std::move(dir)), compactSlack_(compactSlack) {}

std::string BackupIndex::logPath() const { return path::Join({dir_, kLogName}); }

void BackupIndex::report(const std::string& text) {
  if (!reported_.insert(text).second) return;
  if (OnProblem) OnProblem(text);
}

Result<std::unique_ptr<BackupIndex::Locked>> BackupIndex::Lock() {
  std::unique_lock lock(mu_);
  if (Error err = makePrivateDir(dir_)) return err;
  const std::string lockPath = path::Join({dir_, kLockName});
  // Close-on-exec: a tool started meanwhile must not carry the lock along.
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return util::PathError("open", lockPath, errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int saved = errno;
    ::close(fd);
    return util::PathError("lock", lockPath, saved);
  }
  if (Error err = sync()) {
    ::close(fd);
    return err;
  }
  return std::unique_ptr<Locked>(new Locked(this, std::move(lock), fd));
}

Error BackupIndex::sync() {
  const std::string log = logPath();
  // Under the lock no compaction is under way: a temporary file is what
  // one that was cut short left.
  ::unlink(path::Join({dir_, kTmpName}).c_str());
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) {
    if (errno != ENOENT) return util::PathError("stat", log, errno);
    state_.Clear();
    unreadable_.clear();
    known_ = false;
    offset_ = lines_ = records_ = 0;
    return {};
  }
  const auto size = static_cast<size_t>(st.st_size);
  if (!known_ || st.st_dev != dev_ || st.st_ino != ino_ || size < offset_) {
    // New, or rewritten by another process's compaction: read it all.
    state_.Clear();
    unreadable_.clear();
    offset_ = lines_ = records_ = 0;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    known_ = true;
  }
  if (size == offset_) return {};
  Result<std::string> text = readFrom(log, offset_, size);
  if (text.err) return text.err;
  const IndexParse parsed = ParseBackupIndex(text.value, offset_ == 0);
  if (offset_ == 0 && !parsed.header && parsed.complete > 0) {
    report("backup index " + log + ": the first line is not the index header");
  }
  for (const IndexRecord& r : parsed.records) state_.Apply(r);
  for (const auto& [n, line] : parsed.unreadable) {
    report("backup index " + log + ": line " + std::to_string(lines_ + n) + " cannot be read; it is left as it is");
    unreadable_.push_back(line);
  }
  lines_ += static_cast<size_t>(std::count(text.value.begin(), text.value.begin() + parsed.complete, '\n'));
  records_ += parsed.records.size();
  offset_ += parsed.complete;
  if (parsed.complete < text.value.size()) {
    // A line without its line feed: its writer died in the middle of it
    // (every writer holds the lock), so its run never went on to replace a
    // picture. It goes, or the next record would be glued to it.
    report("backup index " + log + ": an unfinished last line (" + std::to_string(text.value.size() - parsed.complete) +
           " bytes) from a write cut short was dropped");
    if (::truncate(log.c_str(), static_cast<off_t>(offset_)) != 0) return util::PathError("truncate", log, errno);
  }
  return {};
}

Error BackupIndex::append(const IndexRecord& r) {
  const std::string log = logPath();
  if (!known_) {
    // A new log is whole from its first moment: header, synced, renamed.
    if (Error err = installLog(kIndexHeader, util::FolderSync::kRequired)) return err;
    struct stat st {};
    if (::stat(log.c_str(), &st) != 0) return util::PathError("stat", log, errno);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    known_ = true;
    offset_ = kIndexHeader.size();
    lines_ = 1;
    records_ = 0;
  }
  const std::string line = FormatIndexRecord(r);
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return util::PathError("open", log, errno);
  Error err = util::WriteAll(fd, line) ? Error() : util::PathError("write", log, errno);
  // A drop lost to a power cut leaves an entry whose backup is gone, which
  // is never used: it is not worth a sync each, which a removal of a whole
  // library would pay for every image. The next synced record takes it
  // along.
  if (!err && r.kind != IndexRecord::Kind::Drop && ::fdatasync(fd) != 0) err = util::PathError("sync", log, errno);
  if (err) {
    // A part of the line (a full disk) must not stay to be glued to the next.
    if (::ftruncate(fd, static_cast<off_t>(offset_)) == 0) ::fdatasync(fd);
    ::close(fd);
    return err;
  }
  ::close(fd);
  state_.Apply(r);
  offset_ += line.size();
  ++lines_;
  ++records_;
  if (records_ > 2 * state_.size() + compactSlack_) {
    // The record is in; a compaction that fails leaves the longer log.
    if (Error cerr = compact()) report("backup index " + log + ": not compacted: " + cerr.text());
  }
  return {};
}

Error BackupIndex::installLog(std::string_view text, util::FolderSync sync) {
  util::Beside where;
  where.folder = dir_;
  where.name = std::string(kLogName);
  // One name: a temporary left by a compaction cut short is written over.
  where.tmpName = kTmpName;
  where.reuseTmp = true;
  where.sync = sync;
  return util::WriteBeside(where, [&](int fd, const std::string& tmp) {
    return util::WriteAll(fd, text) ? Error() : util::PathError("write", tmp, errno);
  });
}

Error BackupIndex::compact() {
  std::string text(kIndexHeader);
  for (const BackupEntry* e : state_.All()) {
    IndexRecord r;
    r.entry = *e;
    text += FormatIndexRecord(r);
  }
  // Lines nobody can read are not ours to drop.
  for (const std::string& line : unreadable_) {
    text += line;
    text += '\n';
  }
  const std::string log = logPath();
  if (Error err = installLog(text, util::FolderSync::kBestEffort)) return err;
  struct stat st {};
  if (::stat(log.c_str(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  } else {
    known_ = false;
  }
  offset_ = text.size();
  lines_ = 1 + state_.size() + unreadable_.size();
  records_ = state_.size();
  return {};
}

BackupIndex::Locked::Locked(BackupIndex* index, std::unique_lock<std::mutex> lock, int fd) noexcept
    : index_(index), lock_(std::move(lock)), fd_(fd) {}

BackupIndex::Locked::~Locked() { ::close(fd_); }

const IndexState& BackupIndex::Locked::state() const { return index_->state_; }
const std::vector<std::string>& BackupIndex::Locked::unreadable() const { return index_->unreadable_; }

Error BackupIndex::Locked::Add(BackupEntry e) {
  IndexRecord r;
  r.entry = std::move(e);
  return index_->append(r);
}

Error BackupIndex::Locked::Drop(const std::string& name) {
  if (!index_->state_.Find(name)) return {};
  IndexRecord r;
  r.kind = IndexRecord::Kind::Drop;
  r.entry.name = name;
  return index_->append(r);
}

Error BackupIndex::Locked::Move(const std::string& from, const std::string& to) {
  if (!index_->state_.Find(from)) return {};
  IndexRecord r;
  r.kind = IndexRecord::Kind::Move;
  r.entry.name = from;
  r.to = to;
  return index_->append(r);
}

}  // namespace zem::task
