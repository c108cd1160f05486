// File helpers: opening a picture by one rule, copying, reading and writing
// whole files. The walk that finds image files is in util/walk.h.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "util/fd.h"

namespace zem::util {

// The C library's text for an errno value, thread-safe, with the first letter
// lower-cased ("no such file or directory"), as every error text here reads.
std::string ErrnoText(int errnum);

// An error for a failed system call on a path, in the form
// "open /a/b: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int errnum);

// Pictures are opened by one rule: a symbolic link at the last element of
// the path is never followed (a link may point anywhere the service's user
// can read, and replacing it would replace the link, not the picture), and
// nothing but a regular file is read (a FIFO or a device would block a
// worker, or mean something else entirely). The two refusals, compared by
// identity:
extern const Error errNotRegularFile;  // "not a regular file"
extern const Error errSymbolicLink;    // "a symbolic link, which is not followed"

// Opens the picture at `path` for reading by that rule: O_NOFOLLOW and
// O_NONBLOCK on the open (so a FIFO cannot hold the caller), fstat(2) on
// the descriptor, and blocking reads again for the regular file it then is.
// `st` (when given) receives the file's metadata. Other failures read
// "open p: …".
Result<UniqueFd> OpenRegular(const std::string& path, struct stat* st = nullptr);

class ContentHash;
// Copies what `from` reads from offset 0 to its end (pread: its own offset
// stays) to `to` at `to`'s offset (-1: nowhere), and feeds `hash` (when
// given) the same bytes. `fromWhat` and `toWhat` name the two in error texts
// ("read a: …").
Error CopyFd(int from, int to, ContentHash* hash, std::string_view fromWhat, std::string_view toWhat);

// Creates `dir` and every missing parent with `perm` (before the umask).
// An existing folder is success; an existing non-folder is an error.
Error MkdirAll(const std::string& dir, mode_t perm = 0777);

// Copies the file at `src` to `dst`, creating dst's folder (and its parents)
// when missing. An existing destination is truncated and rewritten and keeps
// its permission bits; a new one gets 0666 before the umask. Neither the
// source's mode nor its times are carried over. A destination that is the
// source file itself is refused before anything is written. A failure part
// way leaves a partial destination.
Error CopyFile(const std::string& src, const std::string& dst);

// The whole content of the file at `p`.
Result<std::vector<uint8_t>> ReadFile(const std::string& p);
// The rest of the file open on `fd`, from its offset to its end; `p` names
// it in the error ("read p: …").
Result<std::vector<uint8_t>> ReadRest(int fd, const std::string& p);

// Creates `p` with `mode` (before the umask), or truncates it when it is
// there, and writes all of `data`. Errors read "open p: …", "write p: …" or
// "close p: …". Nothing is synced: a caller that needs the data on disk, or
// an all-or-nothing replacement, takes those steps itself (see ReplaceFile).
// A failure part way leaves a partial file.
Error WriteFile(const std::string& p, std::span<const uint8_t> data, mode_t mode = 0666);

// How WriteBeside settles the folder once its file has taken the name.
enum class FolderSync {
  kNone,        // the caller syncs it (or needs no sync)
  kBestEffort,  // synced; a failure is not reported (the file is in place)
  kRequired,    // synced; a failure is the routine's error
};

// Where WriteBeside writes and how. The temporary and the target are names in
// one folder, so the rename is a single step of that folder.
struct Beside {
  // The folder: its descriptor when the caller holds one (names are then
  // taken relative to it), or AT_FDCWD and its path. The path also names
  // the files in error texts.
  int folderFd = AT_FDCWD;
  std::string folder;
  std::string name;  // what the temporary is renamed to
  // The temporary's name; empty: a fresh unique ".<name>.XXXXXX".
  std::string tmpName;
  mode_t mode = 0600;  // before the umask; a unique name is always 0600
  // A file left at tmpName by a run cut short is truncated and reused;
  // otherwise one already there fails the open.
  bool reuseTmp = false;
  FolderSync sync = FolderSync::kRequired;
  // How a failed open of the temporary reads (given its errno); unset:
  // "create <folder>: …" for a unique name, "open <tmp>: …" otherwise.
  std::function<Error(int errnum)> openFailed;
};

// Writes a file beside its final name and renames it over that name, so that
// the name holds either what it held or the whole new file: the temporary is
// created, `fill` writes it (and may set its owner, mode, times or a lock,
// given the descriptor and the temporary's path), it is synced and renamed,
// and the folder synced as asked. With `keep`, the descriptor is handed over
// open once the file has its name (also when the folder sync then fails)
// instead of being closed. On a failure before the rename the temporary is
// removed (before its descriptor closes, so a lock on it goes last) and
// nothing is at the name that was not there before. Errors of `fill` come
// back as they are; the routine's own read "sync <tmp>", "close <tmp>",
// "rename <tmp> <target>" and "sync <folder>".
Error WriteBeside(const Beside& where, const std::function<Error(int fd, const std::string& tmpPath)>& fill,
                  UniqueFd* keep = nullptr);

// Replaces the content of the existing file at `p` with `data` so that p
// holds either its old content or all of the new, whatever happens: the data
// goes to a temporary file in p's folder, is synced to disk, takes p's
// permission bits (and its owner and group where the process may set them)
// and is renamed over p; the folder is synced last (best effort: the new
// content is in place by then). A symbolic link at p is
// followed and its target replaced; other hard links to the old file keep
// the old content. On failure p is unchanged and the temporary file removed.
Error ReplaceFile(const std::string& p, std::span<const uint8_t> data);

}  // namespace zem::util
