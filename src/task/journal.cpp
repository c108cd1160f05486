#include "task/journal.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "app/log.h"
#include "task/backups.h"
#include "task/compress.h"
#include "task/file_ops.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/paths.h"

namespace zem::task {

namespace {

constexpr std::string_view kMagic = "zem-journal 1\n";
constexpr std::string_view kTmpSuffix = ".tmp";

const Error errorMalformedJournal = Error::New("malformed journal entry");

// Paths are written as "<length>:<bytes>" so that any byte a file name may
// hold (blanks, line feeds) reads back unchanged.
void putField(std::string& out, std::string_view v) {
  out += std::to_string(v.size());
  out += ':';
  out += v;
}

bool takeField(std::string_view& in, std::string* v) {
  size_t colon = in.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 9) return false;
  size_t len = 0;
  auto [ptr, ec] = std::from_chars(in.data(), in.data() + colon, len);
  if (ec != std::errc() || ptr != in.data() + colon || len > in.size() - colon - 1) return false;
  *v = std::string(in.substr(colon + 1, len));
  in.remove_prefix(colon + 1 + len);
  return true;
}

// A decimal number up to the next blank or line feed.
bool takeNumber(std::string_view& in, uint64_t* v) {
  const size_t end = in.find_first_of(" \n");
  if (end == 0 || end == std::string_view::npos || end > 20) return false;
  auto [ptr, ec] = std::from_chars(in.data(), in.data() + end, *v);
  if (ec != std::errc() || ptr != in.data() + end) return false;
  in.remove_prefix(end);
  return true;
}

bool takeWord(std::string_view& in, std::string_view word) {
  if (in.substr(0, word.size()) != word) return false;
  in.remove_prefix(word.size());
  return true;
}

bool cleanAbsolute(const std::string& p) {
  return path::IsAbs(p) && path::Clean(p) == p && p.find('\0') == std::string::npos;
}

bool isUUID(std::string_view s) { return s.size() == 36 && looksTemporary(s); }

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

Result<std::string> readAll(int fd) {
  std::string text;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::PathError("read", "journal entry", errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > (1u << 20)) return errorMalformedJournal;
  }
  return text;
}

// What was at the guarded name when a run was killed around the exchange
// that put its result there: none when the guard is the run's own (its
// result, or the original it replaced), which the sweep then deletes; a
// problem to report when it is a file of the user's that could not go back.
std::optional<std::string> settleGuard(const JournalEntry& e) {
  struct stat st {};
  if (::lstat(e.guard.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_dev == e.originalDev && st.st_ino == e.originalIno) return std::nullopt;  // the original: backed up
  // Before the result was recorded nothing was exchanged: the guard is the
  // run's result. After, its hash tells.
  if (e.backup.empty() || !hasRecordedResult(e.backup) || isRecordedResult(e.backup, e.guard)) return std::nullopt;
  // A save landed at the exchange: it goes back to its name, over the
  // run's result, and the result goes with the sweep.
  if (isRecordedResult(e.backup, e.guarded) &&
      ::renameat2(AT_FDCWD, e.guard.c_str(), AT_FDCWD, e.guarded.c_str(), RENAME_EXCHANGE) == 0) {
    log::Infof("recovered %v", e.guarded);
    return std::nullopt;
  }
  return e.guard + " holds a file saved at " + e.guarded + " during a compression; left for you";
}

// Undoes one entry whose run is over. True when nothing is left to do.
bool undo(const JournalEntry& e, RecoveryReport& report) {
  bool done = true;
  std::vector<std::string> keep;  // moved-away files that must not be swept
  for (const auto& [from, to] : e.moves) {
    if (!exists(from)) continue;
    if (exists(to)) {
      // Somebody has put a file there since; neither is ours to overwrite.
      report.problems.push_back("cannot put " + from + " back: " + to + " exists");
      log::Warnf("recovery: cannot put %v back: %v exists", from, to);
      keep.push_back(from);
      done = false;
      continue;
    }
    if (Error err = renameFile(from, to)) {
      report.problems.push_back(err.text());
      log::Warnf("recovery: %v", err);
      keep.push_back(from);
      done = false;
      continue;
    }
    report.recovered.push_back(to);
    log::Infof("recovered %v", to);
  }
  if (!e.guard.empty()) {
    if (std::optional<std::string> problem = settleGuard(e)) {
      report.problems.push_back(*problem);
      log::Warnf("recovery: %v", *problem);
      keep.push_back(e.guard);
      done = false;
    }
  }
  for (const std::string& dir : e.sweep) {
    for (const std::string& name : listNames(dir)) {
      if (name.compare(0, e.prefix.size(), e.prefix) != 0) continue;
      const std::string p = path::Join({dir, name});
      bool kept = false;
      for (const std::string& k : keep) kept = kept || k == p;
      struct stat st {};
      if (kept || ::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (Error err = removeFile(p)) {
        report.problems.push_back(err.text());
        log::Warnf("recovery: %v", err);
        done = false;
        continue;
      }
      report.removed.push_back(p);
      log::Debugf("recovery: removed leftover %v", p);
    }
  }
  // After the moves: whether the image holds its original again decides.
  if (done && !e.backup.empty()) done = settleRunBackup(e.backup, &report.removed, &report.problems);
  return done;
}

// The entry in the file `p`, read whole; an error for one that cannot be read.
Result<JournalEntry> readEntry(int fd) {
  Result<std::string> text = readAll(fd);
  if (text.err) return text.err;
  return ParseJournal(text.value);
}

}  // namespace

std::string FormatJournal(const JournalEntry& e) {
  std::string out(kMagic);
  out += "prefix ";
  putField(out, e.prefix);
  out += '\n';
  for (const auto& [from, to] : e.moves) {
    out += "move ";
    putField(out, from);
    out += ' ';
    putField(out, to);
    out += '\n';
  }
  for (const std::string& d : e.sweep) {
    out += "sweep ";
    putField(out, d);
    out += '\n';
  }
  if (!e.backup.empty()) {
    out += "backup ";
    putField(out, e.backup);
    out += '\n';
  }
  if (!e.guard.empty()) {
    out += "guard ";
    putField(out, e.guard);
    out += ' ';
    putField(out, e.guarded);
    out += ' ' + std::to_string(e.originalDev) + ' ' + std::to_string(e.originalIno) + '\n';
  }
  out += "end\n";
  return out;
}

Result<JournalEntry> ParseJournal(std::string_view in) {
  JournalEntry e;
  if (!takeWord(in, kMagic) || !takeWord(in, "prefix ") || !takeField(in, &e.prefix) || !takeWord(in, "\n")) {
    return errorMalformedJournal;
  }
  if (!isUUID(e.prefix)) return errorMalformedJournal;
  while (!takeWord(in, "end\n")) {
    if (takeWord(in, "move ")) {
      std::string from, to;
      if (!takeField(in, &from) || !takeWord(in, " ") || !takeField(in, &to) || !takeWord(in, "\n")) {
        return errorMalformedJournal;
      }
      if (!cleanAbsolute(from) || !cleanAbsolute(to) || path::Base(from).substr(0, 36) != e.prefix || from == to) {
        return errorMalformedJournal;
      }
      e.moves.emplace_back(std::move(from), std::move(to));
    } else if (takeWord(in, "sweep ")) {
      std::string dir;
      if (!takeField(in, &dir) || !takeWord(in, "\n") || !cleanAbsolute(dir)) return errorMalformedJournal;
      e.sweep.push_back(std::move(dir));
    } else if (e.backup.empty() && takeWord(in, "backup ")) {
      if (!takeField(in, &e.backup) || !takeWord(in, "\n") || !cleanAbsolute(e.backup)) return errorMalformedJournal;
    } else if (e.guard.empty() && takeWord(in, "guard ")) {
      if (!takeField(in, &e.guard) || !takeWord(in, " ") || !takeField(in, &e.guarded) || !takeWord(in, " ") ||
          !takeNumber(in, &e.originalDev) || !takeWord(in, " ") || !takeNumber(in, &e.originalIno) ||
          !takeWord(in, "\n")) {
        return errorMalformedJournal;
      }
      if (!cleanAbsolute(e.guard) || !cleanAbsolute(e.guarded) || path::Base(e.guard).substr(0, 36) != e.prefix ||
          path::Dir(e.guard) != path::Dir(e.guarded) || e.guard == e.guarded) {
        return errorMalformedJournal;
      }
    } else {
      return errorMalformedJournal;
    }
  }
  if (!in.empty()) return errorMalformedJournal;
  return e;
}

std::string journalDir() { return cacheSubdir("journal"); }

std::vector<std::string> JournalBackups(const std::string& dir) {
  std::vector<std::string> backups;
  for (const std::string& name : listNames(dir)) {
    if (name.ends_with(kTmpSuffix)) continue;  // not renamed yet: its run has made nothing
    const std::string p = path::Join({dir, name});
    const util::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) continue;
    Result<JournalEntry> entry = readEntry(fd.get());
    if (entry.ok() && !entry.value.backup.empty()) backups.push_back(entry.value.backup);
  }
  return backups;
}

Result<std::unique_ptr<JournalRecord>> JournalRecord::Write(const std::string& dir, const JournalEntry& e) {
  const std::string text = FormatJournal(e);
  // An entry the next start would refuse to read (a relative path when the
  // working folder is unknown) is no way back: the run must not start.
  if (Error err = ParseJournal(text).err) return err;
  if (Error err = makePrivateDir(dir)) return err;
  util::Beside where;
  where.folder = dir;
  where.name = e.prefix;
  where.tmpName = e.prefix + std::string(kTmpSuffix);
  util::UniqueFd fd;
  Error err = util::WriteBeside(
      where,
      [&](int out, const std::string& tmp) -> Error {
        // Locked before it can be seen under its final name: recovery in
        // another process started meanwhile leaves a locked entry alone. On a
        // failure the file goes before the descriptor (and with it the lock).
        if (::flock(out, LOCK_EX) != 0) return util::PathError("lock", tmp, errno);
        if (!util::WriteAll(out, text)) return util::PathError("write", tmp, errno);
        return {};
      },
      &fd);
  const std::string final = path::Join({dir, e.prefix});
  if (err) {
    // In place but not on disk: no way back to rely on.
    if (fd.valid()) ::unlink(final.c_str());
    return err;
  }
  return std::unique_ptr<JournalRecord>(new JournalRecord(final, std::move(fd)));
}

JournalRecord::~JournalRecord() {
  // Deleted before the lock goes with the descriptor (closed after this
  // body), so no other process can take the entry of a finished run for one
  // to undo.
  if (!keep_) ::unlink(path_.c_str());
}

RecoveryReport RecoverJournal(const std::string& dir) {
  RecoveryReport report;
  for (const std::string& name : listNames(dir)) {
    const std::string p = path::Join({dir, name});
    const util::UniqueFd owned(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    const int fd = owned.get();
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A run in a living process (another instance on the same cache).
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
    // Its run ended between the open and the lock: it deleted the entry
    // before it let the lock go, and there is nothing to undo.
    if (::fstat(fd, &st) != 0 || st.st_nlink == 0) continue;
    if (name.size() > kTmpSuffix.size() && name.ends_with(kTmpSuffix)) {
      // Killed while writing the entry: nothing had been moved yet.
      ::unlink(p.c_str());
      continue;
    }
    Result<JournalEntry> entry = readEntry(fd);
    if (entry.err) {
      report.problems.push_back(p + ": " + entry.err.text());
      log::Warnf("recovery: %v: %v", p, entry.err);
      continue;
    }
    if (undo(entry.value, report)) ::unlink(p.c_str());
  }
  if (!report.recovered.empty() || !report.removed.empty()) syncFile(dir);
  return report;
}

}  // namespace zem::task
