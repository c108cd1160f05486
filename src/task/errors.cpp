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

Error errorOutputTaken(const std::string& out, const std::string& otherImage) {
  return Error::New(std::string(kOutputTaken) + ": " + out + " holds the result of " + otherImage);
}

}  // namespace zem::task
