// The compression flow of one file: the input moves out of the way under a
// random temporary name, the chosen pipeline (or the byte-budget search)
// writes a temporary ".out" file beside the output, and on the way out the
// input gets its name back and the result takes the output path in one
// atomic rename. The pipelines see only the temporary names.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"
#include "rpc.pb.h"
#include "task/journal.h"
#include "task/target_size.h"

namespace zem::task {

// The byte budget for a requested target size: 95 % of it, truncated.
int64_t targetBudget(uint64_t targetSize);

// The search options for a format ("jpg" gets the quality bounds 67/20/100,
// the others none).
CompressOption targetOptionFor(const std::string& format, const CompressOptions* option);

// The temporary names of one run.
struct TempNames {
  std::string filename;           // uuid followed by the input's extension
  std::string renamedInputPath;   // in the input's folder
  std::string renamedOutputPath;  // in the output's folder, ending ".out"
};
TempNames tempNamesOf(const std::string& inputPath, const std::string& outputPath, const std::string& uuid);

// What the caller asks of the final step beyond the pipeline.
struct Finish {
  // A result of this many bytes or more is not installed: it is deleted and
  // the run ends with ErrorCompressLarger. 0: no limit.
  int64_t sizeLimit = 0;
  // Permission bits the result gets before it takes the output path.
  std::optional<mode_t> mode;
  // Out: the size of the result (installed or not); -1 when none was made.
  int64_t resultSize = -1;

  // The backup the run makes (absolute), named in its journal entry with the
  // backup folder to sweep, so that a start after a kill settles it; "" for
  // none.
  std::string backup;
  // Runs once the journal entry is on disk and before the input moves, with
  // the run's UUID (the temporary names begin with it). Its error ends the
  // run.
  std::function<Error(const std::string& uuid)> prepare;
  // Runs when the result is finished and checked, just before it takes the
  // output path, with the result's metadata (which the rename keeps). Its
  // error ends the run; the result is then deleted.
  std::function<Error(const struct stat& result)> beforeInstall;
  // Out: the run's journal entry, which stays on disk for as long as the
  // caller keeps it. The caller's own last steps (deleting a backup the run
  // no longer needs, dropping an index entry) then happen under it, so that
  // a kill before they are done is settled by the next start.
  std::unique_ptr<JournalRecord> journal;
};

// Whether a file name begins the way doCompress's temporary names do: a
// canonical UUID (the files a run makes are that name plus suffixes).
bool looksTemporary(std::string_view name);
// For `path` that is the temporary input name of a run in progress in this
// process: the input's own path, where it goes back when the run ends. For a
// path that only begins with such a name (the probe files of a search): "".
// For any other path: nothing.
std::optional<std::string> temporaryInputOf(const std::string& path);

// The pipeline step. `format` is the detected input format, `toFormat` the
// requested output format ("" keeps the format), `option` may be null.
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
// name (no record, no size rule). Without a byte budget the input format's
// plain pipeline runs. When the output is the input file itself, the original
// is first copied into the backup area as "sync.<name>" (a failed copy stops
// the call; an earlier copy is kept aside) and indexed.
SyncResult CompressSync(const std::string& path, const CompressOptions* option);

}  // namespace zem::task
