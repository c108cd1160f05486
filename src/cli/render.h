// The texts zem-cli shows: sizes and durations, the progress bar of a
// terminal, the one line per image of plain output, the summary table, and
// the JSON objects of --json. Pure: state in, text out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tally.h"
#include "task/backup_catalogue.h"
#include "task/backups.h"

namespace zem::cli {

// "512 B", "12.3 KB", "4.56 MB" (1 KB = 1024 bytes, as --target-size reads it).
std::string FormatBytes(int64_t bytes);
// "0:05", "12:34", "1:02:03" (whole seconds, rounded down).
std::string FormatDuration(double seconds);
// What is left, from the pace so far; nullopt before the first image ends.
std::optional<double> EstimateLeft(double elapsed, uint64_t done, uint64_t total);
// One line of display: control characters become blanks, runs of blanks
// shrink to one, and a text longer than `max` ends in "...".
std::string OneLine(std::string_view text, size_t max);

// An image's error text from the service as zem-cli shows it: the service's
// codes in words ("FORMAT_NOT_SUPPORTED" -> "not a PNG, JPEG or GIF
// picture"); the texts that are words already ("not a regular file", "a
// symbolic link, which is not followed", "the picture is too large: …",
// "cjpeg-mod was stopped after 120 s") as they are. --json keeps the
// service's texts.
std::string ErrorWords(std::string_view error);

struct BarView {
  uint64_t done = 0;
  uint64_t total = 0;
  int64_t bytes_before = 0;  // of the images done
  int64_t bytes_after = 0;
  std::string in_work;  // base name of the image in work, may be empty
  double elapsed = 0;
};
// The progress bar line, at most `columns` characters wide (no line feed).
std::string ProgressLine(const BarView& v, int columns);
// The live line of an inclusion on a terminal.
std::string IncludeLine(uint64_t found, std::string_view latest, int columns);
// The plain-output line of an image that has ended: "[3/40] compressed ...".
std::string ImageLine(const ImageState& s, uint64_t done, uint64_t total);
// The summary table, lines ending in "\n".
std::string SummaryTable(const Summary& s);

// An age: "12 s", "5 min", "3 h", "2 days" (rounded down; 0 for the future).
std::string FormatAge(double seconds);

// The listing of zem-cli backups: a header, one line per backup (and, for an
// image with several, a line naming each backup, which restore --backup
// takes; the name also of each backup deleted only by name, and the unused
// result of a kept entry), lines ending in "\n". `now` is nanoseconds since
// 1970.
std::string BackupsTable(const std::vector<task::ListedBackup>& backups, int64_t now);
// A moment as local date and time: "2026-12-14 10:22". `nanos` since 1970.
std::string FormatDate(int64_t nanos);
// What a backup's state says, in a few words, for the question below.
std::string StateMeaning(const task::ListedBackup& b);
// The question for one backup that may be the only copy of an original:
// its name, its image's path, state, sizes and date, its unused result, and
// what to type (no line feed at its end).
std::string OnlyCopyQuestion(const task::ListedBackup& b, int64_t now);
// The closing line: how many, and the space the backup folder takes.
std::string BackupsTotal(size_t count, int64_t bytes, const std::string& dir);
// The line of one image of zem-cli restore.
std::string RestoreLine(bool restored, const std::string& path, int64_t size, const std::string& error);

// The JSON objects of --json, one line each, without the line feed.
class JsonObject {
 public:
  JsonObject& Str(std::string_view key, std::string_view value);
  JsonObject& Int(std::string_view key, int64_t value);
  JsonObject& Uint(std::string_view key, uint64_t value);
  JsonObject& Num(std::string_view key, double value);
  JsonObject& Bool(std::string_view key, bool value);
  // A value that is already JSON text (an array or object).
  JsonObject& Raw(std::string_view key, std::string_view json);
  std::string Text() const { return out_ + "}"; }

 private:
  void Key(std::string_view key);
  std::string out_ = "{";
};
// A JSON string literal; bytes that are not UTF-8 become "?".
std::string JsonString(std::string_view s);

std::string JsonIncludeProgress(uint64_t found, std::string_view latest);
std::string JsonIncluded(const std::vector<const ImageState*>& images);
// "start", "compressed", "skipped", "failed", or "withdrawn" (taken back
// from the queue after an interrupt), for the state the image is in.
std::string JsonImageEvent(const ImageState& s);
std::string JsonSummary(const Summary& s, bool interrupted);
std::string JsonBackup(const task::ListedBackup& b, int64_t now);
std::string JsonRestore(bool restored, const std::string& path, const std::string& backup, int64_t size,
                        const std::string& error);

}  // namespace zem::cli
