// The few file-system steps the task code takes, as error values with the
// path in their text ("rename /a/x /a/y: no such file or directory").
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"

namespace zem::task {

Result<struct stat> statFile(const std::string& p);
Result<int64_t> fileSize(const std::string& p);
// rename(2): replaces an existing `to` in one step.
Error renameFile(const std::string& from, const std::string& to);
Error removeFile(const std::string& p);
// fsync(2) of a file's data, or of a folder's entries.
Error syncFile(const std::string& p);
// Creates `dir` readable by the owner only (0700), with any missing parents
// made the ordinary way (0777 before the umask). An existing folder that
// others can read is narrowed to 0700: it holds copies of users' pictures.
Error makePrivateDir(const std::string& dir);
// The service's working folder ("" if it cannot be read).
std::string currentDir();
// `p` cleaned, and made absolute against the working folder when relative.
std::string absolutePath(const std::string& p);
// The names in a folder but "." and ".."; none when it cannot be read.
std::vector<std::string> listNames(const std::string& dir);
// Calls `f` with each of those names, valid during the call only.
void eachName(const std::string& dir, const std::function<void(std::string_view)>& f);
// The cache subfolder `name` ("backup", "thumbnail") under the -cacheDir
// setting; relative to the working folder when that setting is empty.
std::string cacheSubdir(const std::string& name);
// Where the thumbnails are kept, one per image under its cache name.
std::string thumbnailDir();

}  // namespace zem::task
