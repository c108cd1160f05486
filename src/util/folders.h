// Folders for a front end's folder picker and its output folders: making a
// folder with its parents, and listing a folder's subfolders with how many
// pictures lie directly in each, by the walk's rules (names by extension, no
// symbolic link followed) and within a bound on the work, so that a folder
// of a hundred thousand entries answers at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/error.h"

namespace zem::util {

extern const Error errNotAbsolute;  // "the path is not absolute"
extern const Error errNulInPath;    // "the path holds a NUL byte"
extern const Error errNotAFolder;   // "not a folder"

// Makes the folder at the absolute `path` and every missing parent (0777
// before the umask). A folder there already is success; a symbolic link to
// a folder on the way is followed, as any folder of a path is. What stands
// in the way is said in words: "a file is in the way: P", "a symbolic link
// to something that is not a folder is in the way: P", "a symbolic link to
// nothing is in the way: P"; other failures are the system's ("mkdir P:
// permission denied").
Error MakeFolder(const std::string& path);

// The home folder: $HOME (else the password database's), with its links
// resolved, so that a home reached through a link can be listed.
std::string HomeFolder();

// How much a listing may read beyond the folder itself: subfolders are
// counted in name order while these last.
struct FolderBudget {
  size_t folders = 2000;     // subfolders opened
  size_t entries = 200000;   // their entries read, altogether
  size_t perFolder = 10000;  // entries read of any one subfolder
};

struct SubFolder {
  std::string name;
  int64_t imageCount = -1;  // picture names directly in it; -1 when it cannot be read
  bool hasSubfolders = false;
  // The budget ran out before its listing ended (or began): imageCount is
  // what was counted, and hasSubfolders may be false although it has some.
  bool partial = false;
};

struct FolderListing {
  std::string path;                // cleaned
  std::vector<SubFolder> folders;  // by name in byte order; hidden ones left out
  int64_t imageCount = 0;          // picture names directly in `path`
  Error err;                       // the folder cannot be listed: why (then nothing else is set)
};

// Lists the folder at the absolute `path`, never through a symbolic link at
// its last element (errSymbolicLink), and a file there is errNotAFolder.
// Subfolders are the entries that are folders themselves, links not
// followed; a picture is any other entry with an image extension
// (HasImageExtension), hidden or not, as the walk takes them; nothing is
// opened to count it.
FolderListing ListFolder(const std::string& path, const FolderBudget& budget = {});

}  // namespace zem::util
