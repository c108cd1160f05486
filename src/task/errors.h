// The fixed error values of task management and the compression engine.
// Each is created once and compared by identity (Error::Is); its text is what
// reaches the front end.
#pragma once

#include <cstdint>
#include <string>

#include "app/error.h"

namespace zem::task {

// The error values of the contract, under the names it gives them: "error"
// before an internal one, "Error" before one callers outside the flow compare
// against. They keep that form beside our own errorX and ErrX names.
extern const Error errorAlreadyCompressed;   // "ALREADY_COMPRESSED": the image has a retained result
extern const Error errorFormatNotSupported;  // "FORMAT_NOT_SUPPORTED": no pipeline for the format or output format
extern const Error errorRenameFilename;      // "RENAME_FILENAME_FAILED": the input could not take its temporary name
extern const Error ErrorCompressLarger;      // "COMPRESS_LARGER": the result is not smaller than the original
extern const Error ErrorCompressFileFailed;  // "COMPRESS_FILE_FAILED": the result's size can no longer be read
extern const Error errorTargetSizeRequired;  // "TARGET_SIZE_REQUIRED": the byte budget is 0
extern const Error errorNotCompressed;       // "not compressed": restore of an image with no retained result
extern const Error errorNoBackup;            // "no backup": the record has no backup
// "STOPPED: taken off the queue before its compression started": the final
// event of an image that a stop took off the queue (it stays uncompressed).
extern const Error errorStopped;
inline constexpr const char* kStopped = "STOPPED";

// A run whose result did not take the file's place because the user's file
// changed, or went, while it was compressed. The user's file stays as it is;
// the original and the unused result are kept with the backups.
extern const Error errorChangedInWork;  // "FILE_CHANGED: ..."
extern const Error errorGoneInWork;     // "FILE_GONE: ..."
// The same, because another program had the file open for writing.
extern const Error errorOpenInWork;  // "FILE_CHANGED: ..."
// The file changed while the run read it: nothing was made.
extern const Error errorChangedWhileRead;  // "FILE_CHANGED: ..."
// Texts that begin with these are those errors (front ends match them).
inline constexpr const char* kFileChanged = "FILE_CHANGED";
inline constexpr const char* kFileGone = "FILE_GONE";

// "HARD_LINKS: the file has N hard links; replacing it would split them":
// a file with other names is never compressed in place.
Error errorHardLinks(uint64_t links);

// "OUTPUT_TAKEN: <out> holds the result of <other>": the output path holds the
// retained result of another image of this process (or is about to), so the
// compression wrote nothing. A new error each time, since it names the image.
inline constexpr const char* kOutputTaken = "OUTPUT_TAKEN";
Error errorOutputTaken(const std::string& out, const std::string& otherImage);
// "OUTPUT_TAKEN: <out> already exists": a file this image's run did not
// make is at the output path, and a result never replaces it.
Error errorOutputExists(const std::string& out);

}  // namespace zem::task
