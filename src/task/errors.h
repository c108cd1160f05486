// The fixed error values of task management and the compression engine.
// Each is created once and compared by identity (Error::Is); its text is what
// reaches the front end.
#pragma once

#include <string>

#include "app/error.h"

namespace zem::task {

extern const Error errorAlreadyCompressed;   // "ALREADY_COMPRESSED": the image has a retained result
extern const Error errorFormatNotSupported;  // "FORMAT_NOT_SUPPORTED": no pipeline for the format or output format
extern const Error errorRenameFilename;      // "RENAME_FILENAME_FAILED": the input could not take its temporary name
extern const Error ErrorCompressLarger;      // "COMPRESS_LARGER": the result is not smaller than the original
extern const Error ErrorCompressFileFailed;  // "COMPRESS_FILE_FAILED": the result's size can no longer be read
extern const Error errorTargetSizeRequired;  // "TARGET_SIZE_REQUIRED": the byte budget is 0
extern const Error errorNotCompressed;       // "not compressed": restore of an image with no retained result
extern const Error errorNoBackup;            // "no backup": the record has no backup

// "OUTPUT_TAKEN: <out> holds the result of <other>": the output path holds the
// retained result of another image of this process (or is about to), so the
// compression wrote nothing. A new error each time, since it names the image.
inline constexpr const char* kOutputTaken = "OUTPUT_TAKEN";
Error errorOutputTaken(const std::string& out, const std::string& otherImage);

}  // namespace zem::task
