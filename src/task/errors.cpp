#include "task/errors.h"

namespace zem::task {

const Error errorAlreadyCompressed = Error::New("ALREADY_COMPRESSED");
const Error errorFormatNotSupported = Error::New("FORMAT_NOT_SUPPORTED");
const Error errorRenameFilename = Error::New("RENAME_FILENAME_FAILED");
const Error ErrorCompressLarger = Error::New("COMPRESS_LARGER");
const Error ErrorCompressFileFailed = Error::New("COMPRESS_FILE_FAILED");
const Error errorTargetSizeRequired = Error::New("TARGET_SIZE_REQUIRED");
const Error errorNotCompressed = Error::New("not compressed");
const Error errorNoBackup = Error::New("no backup");
const Error errorStopped = Error::New("STOPPED: taken off the queue before its compression started");

const Error errorChangedInWork = Error::New(
    "FILE_CHANGED: the file changed while it was compressed and was left as it is; the original and the result are "
    "kept with the backups");
const Error errorGoneInWork = Error::New(
    "FILE_GONE: the file was deleted or moved while it was compressed; the original and the result are kept with "
    "the backups");

const Error errorChangedWhileRead =
    Error::New("FILE_CHANGED: the file changed while it was read and was left as it is");

Error errorHardLinks(uint64_t links) {
  return Error::New("HARD_LINKS: the file has " + std::to_string(links) + " hard links; replacing it would split them");
}

Error errorOutputExists(const std::string& out) {
  return Error::New(std::string(kOutputTaken) + ": " + out + " already exists");
}

Error errorOutputTaken(const std::string& out, const std::string& otherImage) {
  return Error::New(std::string(kOutputTaken) + ": " + out + " holds the result of " + otherImage);
}

}  // namespace zem::task
