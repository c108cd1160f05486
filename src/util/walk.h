// The walk that finds image files under a list of files and folders for an
// inclusion, and the rules it shares with the rest: which names are images,
// and what a root is.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "util/chan.h"

namespace zem::util {

// What the walk learned of an entry without following a symbolic link.
struct FileInfo {
  std::string Name;    // last element of the path
  int64_t Size = 0;    // bytes; for a symbolic link, the length of its target text
  mode_t Mode = 0;     // st_mode: type and permission bits
  timespec ModTime{};  // last modification
  bool IsDir = false;
};

// One image file found by the walk; the consumer owns it once received.
struct PathFileInfo {
  std::string Path;
  ::zem::util::FileInfo FileInfo;
};

// Whether `name` ends in one of the image extensions .png .jpg .jpeg .gif,
// in any letter case.
bool HasImageExtension(std::string_view name);

// What the walk below meets at one of its roots, by the same rule: the root
// itself is never followed when it is a symbolic link.
enum class RootKind {
  kMissing,       // nothing there (err says why)
  kFolder,        // a folder the walk can open
  kImageFile,     // sent as it is: a file (or link) with an image extension
  kOtherFile,     // skipped: not an image extension
  kLinkToFolder,  // skipped: a symbolic link whose target is a folder
  kUnreadable,    // its metadata or its listing is refused (err says why)
};
struct RootInfo {
  RootKind kind = RootKind::kMissing;
  Error err;
};
RootInfo InspectRoot(const std::string& root);

// Walks each of `paths` in turn and sends every image file met on `ch`, in
// the order met, in batches (a batch goes when it is full or its first file
// has waited some milliseconds, and the last one when the walk ends), waiting
// at each send for the consumer to take it. Folders are listed in
// byte order of names and walked depth first; symbolic links are never
// followed (a link with an image name is sent as the link itself). Paths
// below a root are joined and cleaned; a root file is sent under the exact
// text given. A missing root is skipped; a folder that cannot be listed or
// an entry whose metadata cannot be read ends the walk of that root. Nothing
// is reported. Does not close `ch`; returns early if the consumer closes it.
void GrepImagesChan(Chan<std::vector<PathFileInfo>>& ch, const std::vector<std::string>& paths);

}  // namespace zem::util
