// The compression flow of one file. The user's file never leaves its name:
// the tools work on a copy in the cache's private work folder and write
// their result there; the finished result is then placed beside the output
// under a temporary name and takes the output path in one step, and only
// while that path holds what the run expects: for a result in place, the
// very file the run started from (same inode, size and times); anywhere
// else, nothing at all. A user who saves, deletes or renames the picture
// meanwhile keeps what they did.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/error.h"
#include "rpc.pb.h"
#include "task/journal.h"
#include "task/look_compress.h"
#include "task/target_size.h"

namespace zem::task {

// The byte budget for a requested target size: 95 % of it, truncated.
int64_t targetBudget(uint64_t targetSize);

// The search options for a format ("jpg" gets the quality bounds 67/20/100,
// the others none).
CompressOption targetOptionFor(const std::string& format, const CompressOptions* option);

// The cache's private folder in which the tools work.
std::string workDir();

// The temporary names of one run. All begin with the run's UUID, which the
// journal sweeps for after a kill.
struct TempNames {
  std::string filename;     // the UUID followed by the input's extension
  std::string workInput;    // the tools' copy of the input, in the work folder
  std::string workOutput;   // the tools' result, in the work folder
  std::string installName;  // the finished result beside the output, until it takes its name (".out")
  std::string partName;     // a result being copied there from another file system (".part")
  std::string asideName;    // the original of a conversion in place, checked before it goes (".aside")
};
TempNames tempNamesOf(const std::string& inputPath, const std::string& workFolder, const std::string& uuid);

// Whether a file name begins the way the temporary names do: a canonical
// UUID (the files a run makes are that name plus suffixes).
bool looksTemporary(std::string_view name);

// What a finished run made, for the index entry written before its result
// takes its place.
struct Made {
  struct stat result {};  // the result beside the output, under its temporary name
  std::string originalHash;
  std::string resultHash;
  // The result's distance from its original in thousandths, when it was
  // compressed to a look; 0 otherwise.
  int64_t lookMilli = 0;
};

// How the result takes the output path.
enum class Install {
  // Only where nothing is: a file there is another's (OUTPUT_TAKEN).
  New,
  // In place of the input itself, only while it is the file the run began
  // with (FILE_CHANGED, FILE_GONE otherwise).
  Replace,
  // Where nothing is, and then the input goes, only while it is the file
  // the run began with: a conversion in place.
  NewThenRemoveInput,
};

// What the caller asks of the run beyond the pipeline.
struct Finish {
  Install install = Install::New;
  // A result of this many bytes or more is not installed: the run ends with
  // ErrorCompressLarger. 0: no limit.
  int64_t sizeLimit = 0;
  // Permission bits the result gets, and its owner and group (set only when
  // the service runs as root, which may give a file away).
  std::optional<mode_t> mode;
  std::optional<std::pair<uid_t, gid_t>> owner;
  // The input as the caller opened it (util::OpenRegular) and its metadata
  // then; -1: the run opens it.
  int sourceFd = -1;
  struct stat sourceStat {};

  // The backup the run makes (absolute), named in its journal entry with the
  // backup folder to sweep, so that a start after a kill settles it; "" for
  // none.
  std::string backup;
  // Runs once the journal entry is on disk, with the run's UUID and the
  // run's copy of the input (whose bytes are the input's when the run
  // began). Its error ends the run.
  std::function<Error(const std::string& uuid, const std::string& copy)> prepare;
  // Runs when the result is finished, checked and placed beside the output,
  // just before it takes the output path. Its error ends the run.
  std::function<Error(const Made& made)> beforeInstall;
  // A look to compress to instead of the fixed settings: a distance
  // (look_compress.h); 0 keeps the fixed settings. A byte budget in the
  // options wins over it; a GIF and a lossless WebP have nothing to search.
  double lookTarget = 0;

  // Where a result goes that could not take its place because the input
  // changed or went (a folder; the file is named "result.<uuid>"); "" lets
  // it go.
  std::string keepResultIn;

  // Out: what the look search made, when it ran.
  std::optional<LookOutcome> look;
  // Out: the size of the result (installed or not); -1 when none was made.
  int64_t resultSize = -1;
  // Out: the hashes of what the run read and made ("" when not reached).
  std::string originalHash;
  std::string resultHash;
  // Out: the name in keepResultIn of a result kept there, or "".
  std::string keptResult;
  // Out: the result at the output path right after it took that name (its
  // identity, for a later restore to tell it from a file put there since);
  // none when the run installed nothing.
  std::optional<struct stat> installed;
  // Out: the last step failed in a way that leaves the two names for the
  // next start to sort out: the backup and its entry must stay.
  bool unsettled = false;
  // Out: the run's journal entry, which stays on disk for as long as the
  // caller keeps it. The caller's own last steps (deleting a backup the run
  // no longer needs, dropping an index entry) then happen under it, so that
  // a kill before they are done is settled by the next start.
  std::unique_ptr<JournalRecord> journal;
};

// The pipeline step. `format` is the detected input format, `toFormat` the
// requested output format ("" keeps the format), `option` may be null.
// The input is read, never written (unless `finish` says to replace or
// remove it); the output folder is not created here.
Error doCompress(const std::string& format, const std::string& toFormat, const std::string& inputPath,
                 const std::string& outputPath, const CompressOptions* option, Finish* finish = nullptr);

// The result of compressing one file by path.
struct SyncResult {
  int64_t compressedSize = 0;
  std::string outputPath;
  std::string format;
  Error err;
};

// Compresses the file at `path` into the options' output folder under its own
// name (no record). Without a byte budget the input format's plain pipeline
// runs. When the output is the input file itself, the original is first
// copied into the backup area as "sync.<name>" (a failed copy stops the
// call; an earlier copy is kept aside) and indexed, and a result that is not
// smaller is not installed (COMPRESS_LARGER).
SyncResult CompressSync(const std::string& path, const CompressOptions* option);

// The first bytes of an opened picture named by their format, as
// img::DetectFileFormat names a file's ("" for fewer than four bytes).
Result<std::string> detectOpenedFormat(int fd, const std::string& path);

}  // namespace zem::task
