#include "cli/render.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

#include "app/printf.h"
#include "task/errors.h"
#include "util/paths.h"
#include "util/text.h"

namespace zem::cli {
namespace {

constexpr int kBarCells = 20;

std::string Fixed(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

std::string PhaseWord(ImageState::Phase p) {
  switch (p) {
    case ImageState::Phase::Queued:
      return "queued";
    case ImageState::Phase::Running:
      return "start";
    case ImageState::Phase::Compressed:
      return "compressed";
    case ImageState::Phase::Skipped:
      return "skipped";
    case ImageState::Phase::Failed:
      return "failed";
  }
  return "";
}

// Cuts `s` to `max` characters, the start replaced by "..." when cut, so the
// end of a file name stays readable.
std::string CutLeft(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  if (max <= 3) return std::string(s.substr(s.size() - max));
  return "..." + std::string(s.substr(s.size() - (max - 3)));
}

}  // namespace

std::string FormatBytes(int64_t bytes) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes < 0 ? -bytes : bytes);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  std::string sign = bytes < 0 ? "-" : "";
  if (u == 0) return sign + std::to_string(bytes < 0 ? -bytes : bytes) + " B";
  // Three significant digits, without rounding up into the next unit's range.
  int decimals = v < 10 ? 2 : v < 100 ? 1 : 0;
  std::string num = Fixed(std::floor(v * std::pow(10, decimals)) / std::pow(10, decimals), decimals);
  return sign + num + " " + units[u];
}

std::string FormatDuration(double seconds) {
  if (!(seconds > 0)) seconds = 0;
  auto s = static_cast<uint64_t>(seconds);
  uint64_t h = s / 3600, m = (s / 60) % 60, sec = s % 60;
  char b[64];
  if (h > 0)
    std::snprintf(b, sizeof b, "%llu:%02llu:%02llu", static_cast<unsigned long long>(h),
                  static_cast<unsigned long long>(m), static_cast<unsigned long long>(sec));
  else
    std::snprintf(b, sizeof b, "%llu:%02llu", static_cast<unsigned long long>(m), static_cast<unsigned long long>(sec));
  return b;
}

std::optional<double> EstimateLeft(double elapsed, uint64_t done, uint64_t total) {
  if (done == 0 || total < done) return std::nullopt;
  return elapsed / static_cast<double>(done) * static_cast<double>(total - done);
}

std::string OneLine(std::string_view text, size_t max) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    bool space = static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ';
    if (space) {
      if (!out.empty()) blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  if (out.size() > max) out = out.substr(0, max > 3 ? max - 3 : 0) + "...";
  return out;
}

std::string ErrorWords(std::string_view error) {
  if (error == task::errorFormatNotSupported.text()) return "not a PNG, JPEG or GIF picture";
  return std::string(error);
}

std::string ProgressLine(const BarView& v, int columns) {
  size_t cols = columns > 1 ? static_cast<size_t>(columns) : 1;
  // The cursor must not reach the last column, or the terminal wraps.
  size_t room = cols - 1;
  int cells = room >= 70 ? kBarCells : 10;
  int filled =
      v.total == 0
          ? 0
          : static_cast<int>(static_cast<double>(cells) * static_cast<double>(v.done) / static_cast<double>(v.total));
  std::string line = "[" + std::string(static_cast<size_t>(filled), '#') +
                     std::string(static_cast<size_t>(cells - filled), '-') + "] ";
  line += Format("%d/%d", v.done, v.total);
  line += "  " + FormatBytes(v.bytes_before) + " -> " + FormatBytes(v.bytes_after);
  line += "  " + FormatDuration(v.elapsed);
  auto left = EstimateLeft(v.elapsed, v.done, v.total);
  line += " ETA " + (left ? FormatDuration(*left) : std::string("-:--"));
  if (!v.in_work.empty() && line.size() + 2 < room)
    line += "  " + CutLeft(OneLine(v.in_work, 4096), room - line.size() - 2);
  if (line.size() > room) line.resize(room);
  return line;
}

std::string IncludeLine(uint64_t found, std::string_view latest, int columns) {
  size_t room = columns > 1 ? static_cast<size_t>(columns) - 1 : 0;
  std::string line = Format("Including: %d image files found", found);
  if (!latest.empty() && line.size() + 2 < room) line += "  " + CutLeft(OneLine(latest, 4096), room - line.size() - 2);
  if (line.size() > room) line.resize(room);
  return line;
}

std::string ImageLine(const ImageState& s, uint64_t done, uint64_t total) {
  std::string head = Format("[%d/%d] %-10s %s", done, total, PhaseWord(s.phase), s.path);
  switch (s.phase) {
    case ImageState::Phase::Compressed: {
      double pct = s.original_size > 0 ? 100.0 * static_cast<double>(s.original_size - s.compressed_size) /
                                             static_cast<double>(s.original_size)
                                       : 0;
      return head + "  " + FormatBytes(s.original_size) + " -> " + FormatBytes(s.compressed_size) + " (-" +
             Fixed(pct, 1) + " %)";
    }
    case ImageState::Phase::Skipped:
      if (s.compressed_earlier()) return head + "  compressed in place earlier, left as it is";
      return head + "  not smaller when compressed, left as it was";
    case ImageState::Phase::Failed:
      return head + "  " + OneLine(ErrorWords(s.error), 200);
    default:
      return head;
  }
}

std::string SummaryTable(const Summary& s) {
  auto row = [](std::string_view label, const std::string& value, const std::string& note = "") {
    std::string r = Format("  %-14s %12s", label, value);
    if (!note.empty()) r += "  " + note;
    return r + "\n";
  };
  std::string out = "Summary\n";
  out += row("images", std::to_string(s.total));
  out += row("compressed", std::to_string(s.compressed));
  std::string why;
  if (s.skipped > s.skipped_earlier) why = "result not smaller, left as it was";
  if (s.skipped_earlier > 0) {
    why = (why.empty() ? "" : Format("%d not smaller, ", s.skipped - s.skipped_earlier)) +
          Format("%d compressed in place earlier", s.skipped_earlier);
  }
  out += row("skipped", std::to_string(s.skipped), why);
  out += row("failed", std::to_string(s.failed));
  for (const auto& [text, n] : s.failures) out += Format("  %14s %12d  %s\n", "", n, OneLine(ErrorWords(text), 100));
  if (s.unfinished) out += row("unfinished", std::to_string(s.unfinished), "interrupted");
  out += row("bytes before", FormatBytes(s.bytes_before), Format("%d bytes", s.bytes_before));
  out += row("bytes after", FormatBytes(s.bytes_after), Format("%d bytes", s.bytes_after));
  out += row("saved", FormatBytes(s.saved()), Fixed(s.saved_percent(), 1) + " %");
  if (s.looks > 0) {
    out += row("look", Fixed(s.look_median, 2),
               Format("median distance from the originals, %s to %s over %d", Fixed(s.look_min, 2),
                      Fixed(s.look_max, 2), s.looks));
  }
  out += row("wall time", Fixed(s.wall_seconds, 1) + " s");
  return out;
}

std::string FormatAge(double seconds) {
  const auto s = seconds > 0 ? static_cast<int64_t>(seconds) : 0;
  if (s < 60) return Format("%d s", s);
  if (s < 3600) return Format("%d min", s / 60);
  if (s < 86400) return Format("%d h", s / 3600);
  return Format("%d day%s", s / 86400, s / 86400 == 1 ? "" : "s");
}

namespace {

double AgeOf(const task::ListedBackup& b, int64_t now) { return static_cast<double>(now - b.created) / 1e9; }

std::string Notes(const task::ListedBackup& b) {
  std::string n;
  if (b.inUse) n += "  (in use by a compression)";
  if (b.damaged()) {
    n += Format("  (the backup holds %d bytes, not the %d of the original)", b.backupSize, b.entry->originalSize);
  }
  return n;
}

// The states a backup leaves only by its name: the name is shown for them.
bool DeletedByName(const task::ListedBackup& b) {
  switch (b.state) {
    case task::BackupState::Changed:
    case task::BackupState::Missing:
    case task::BackupState::Kept:
      return true;
    case task::BackupState::Unindexed:
      return !b.path.empty();  // one without a path has its name in the path column
    case task::BackupState::Current:
    case task::BackupState::Stale:
      break;
  }
  return false;
}

std::string KeptResultText(const task::ListedBackup& b) {
  return Format("unused result %s (%s)", b.keptResult,
                b.keptResultSize < 0 ? std::string("gone") : FormatBytes(b.keptResultSize));
}

}  // namespace

std::string BackupsTable(const std::vector<task::ListedBackup>& backups, int64_t now) {
  std::map<std::string, int> per_path;
  for (const auto& b : backups) ++per_path[b.path];
  std::string out = Format("%-9s  %10s  %10s  %-8s  %s\n", "STATE", "ORIGINAL", "NOW", "AGE", "PATH");
  const std::string indent = Format("%-9s  %10s  %10s  %-8s  ", "", "", "", "");
  for (const auto& b : backups) {
    const int64_t original = b.entry ? b.entry->originalSize : b.backupSize;
    const std::string path = b.path.empty() ? "(path unknown: backup " + b.name + ")" : b.path;
    out += Format("%-9s  %10s  %10s  %-8s  %s%s\n", task::stateName(b.state), FormatBytes(original),
                  b.currentSize < 0 ? "-" : FormatBytes(b.currentSize), FormatAge(AgeOf(b, now)), OneLine(path, 4096),
                  Notes(b));
    if (!b.path.empty() && (per_path[b.path] > 1 || DeletedByName(b))) out += indent + "backup " + b.name + "\n";
    if (!b.keptResult.empty()) out += indent + KeptResultText(b) + "\n";
  }
  return out;
}

std::string FormatDate(int64_t nanos) {
  const auto t = static_cast<time_t>(nanos / 1000000000);
  struct tm local {};
  if (::localtime_r(&t, &local) == nullptr) return "?";
  char b[32];
  return std::strftime(b, sizeof b, "%Y-%m-%d %H:%M", &local) > 0 ? std::string(b) : std::string("?");
}

std::string StateMeaning(const task::ListedBackup& b) {
  switch (b.state) {
    case task::BackupState::Current:
      return "the file is still the compressed result: this is its original";
    case task::BackupState::Stale:
      return "the file holds this backup's very bytes";
    case task::BackupState::Changed:
      return "the file is neither the compressed result nor this original";
    case task::BackupState::Missing:
      return "neither the file nor its result is there";
    case task::BackupState::Kept:
      return "a compression could not put its result in place; the file was left as it was";
    case task::BackupState::Unindexed:
      return b.path.empty() ? "no index entry, and its name tells no path"
                            : "no index entry, and the file does not hold this backup's bytes";
  }
  return "";
}

std::string OnlyCopyQuestion(const task::ListedBackup& b, int64_t now) {
  const int64_t original = b.entry ? b.entry->originalSize : b.backupSize;
  std::string q = Format("The backup %s may be the only copy of the original of\n  %s\n", b.name,
                         b.path.empty() ? std::string("(a path its name does not tell)") : OneLine(b.path, 4096));
  q += Format("  %s: %s\n", task::stateName(b.state), StateMeaning(b));
  q += Format("  original %s, backed up %s (%s ago)", FormatBytes(original), FormatDate(b.created),
              FormatAge(AgeOf(b, now)));
  q += b.currentSize < 0 ? "; no file there now\n" : Format("; the file now %s\n", FormatBytes(b.currentSize));
  if (b.damaged()) q += Format("  the backup holds %d bytes, not the %d of the original\n", b.backupSize, original);
  if (!b.keptResult.empty()) q += "  with it goes its " + KeptResultText(b) + "\n";
  q += Format("Type %s (or \"yes %s\") to delete it; anything else keeps it: ", b.name, b.name);
  return q;
}

std::string BackupsTotal(size_t count, int64_t bytes, const std::string& dir) {
  return Format("%d backup%s listed; the backup folder %s holds %s.\n", count, count == 1 ? "" : "s", dir,
                FormatBytes(bytes));
}

std::string RestoreLine(bool restored, const std::string& path, int64_t size, const std::string& error) {
  if (restored) return Format("restored  %s  (%s)", OneLine(path, 4096), FormatBytes(size));
  return Format("failed    %s  %s", OneLine(path, 4096), OneLine(error, 300));
}

std::string JsonBackup(const task::ListedBackup& b, int64_t now) {
  JsonObject o;
  o.Str("event", "backup")
      .Str("state", task::stateName(b.state))
      .Str("path", b.path)
      .Str("backup", b.name)
      .Int("original_size", b.entry ? b.entry->originalSize : b.backupSize)
      .Int("backup_size", b.backupSize)
      .Int("current_size", b.currentSize)
      .Num("age_seconds", AgeOf(b, now))
      .Bool("in_use", b.inUse);
  if (b.entry) o.Str("result", b.entry->result);
  if (!b.keptResult.empty()) o.Str("kept_result", b.keptResult).Int("kept_result_size", b.keptResultSize);
  o.Bool("only_copy", b.onlyCopy());
  return o.Text();
}

std::string JsonRestore(bool restored, const std::string& path, const std::string& backup, int64_t size,
                        const std::string& error) {
  JsonObject o;
  o.Str("event", restored ? "restored" : "failed").Str("path", path).Str("backup", backup);
  if (restored)
    o.Int("size", size);
  else
    o.Str("error", error);
  return o.Text();
}

std::string JsonString(std::string_view raw) {
  std::string s = util::MakeUtf8Valid(raw);
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += b;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

void JsonObject::Key(std::string_view key) {
  if (out_.size() > 1) out_ += ",";
  out_ += JsonString(key) + ":";
}
JsonObject& JsonObject::Str(std::string_view key, std::string_view value) {
  Key(key);
  out_ += JsonString(value);
  return *this;
}
JsonObject& JsonObject::Int(std::string_view key, int64_t value) {
  Key(key);
  out_ += std::to_string(value);
  return *this;
}
JsonObject& JsonObject::Uint(std::string_view key, uint64_t value) {
  Key(key);
  out_ += std::to_string(value);
  return *this;
}
JsonObject& JsonObject::Num(std::string_view key, double value) {
  Key(key);
  out_ += std::isfinite(value) ? Fixed(value, 3) : "null";
  return *this;
}
JsonObject& JsonObject::Bool(std::string_view key, bool value) {
  Key(key);
  out_ += value ? "true" : "false";
  return *this;
}
JsonObject& JsonObject::Raw(std::string_view key, std::string_view json) {
  Key(key);
  out_ += json;
  return *this;
}

std::string JsonIncludeProgress(uint64_t found, std::string_view latest) {
  return JsonObject().Str("event", "include").Uint("found", found).Str("latest", latest).Text();
}

std::string JsonIncluded(const std::vector<const ImageState*>& images) {
  std::string list = "[";
  for (const ImageState* s : images) {
    if (list.size() > 1) list += ",";
    list += JsonObject().Uint("id", s->id).Str("path", s->path).Int("size", s->original_size).Text();
  }
  list += "]";
  return JsonObject().Str("event", "included").Uint("count", images.size()).Raw("images", list).Text();
}

std::string JsonImageEvent(const ImageState& s) {
  JsonObject o;
  o.Str("event", s.withdrawn ? "withdrawn" : PhaseWord(s.phase)).Uint("id", s.id).Str("path", s.path);
  switch (s.phase) {
    case ImageState::Phase::Compressed:
      o.Str("output", s.output).Int("before", s.original_size).Int("after", s.compressed_size);
      break;
    case ImageState::Phase::Skipped:
    case ImageState::Phase::Failed:
      o.Int("before", s.size_before()).Str("error", s.error);
      break;
    default:
      break;
  }
  return o.Text();
}

std::string JsonSummary(const Summary& s, bool interrupted) {
  std::string failures = "[";
  for (const auto& [text, n] : s.failures) {
    if (failures.size() > 1) failures += ",";
    failures += JsonObject().Str("error", text).Uint("count", n).Text();
  }
  failures += "]";
  return JsonObject()
      .Str("event", "summary")
      .Uint("images", s.total)
      .Uint("compressed", s.compressed)
      .Uint("skipped", s.skipped)
      .Uint("failed", s.failed)
      .Raw("failures", failures)
      .Uint("unfinished", s.unfinished)
      .Int("bytes_before", s.bytes_before)
      .Int("bytes_after", s.bytes_after)
      .Int("saved_bytes", s.saved())
      .Num("saved_percent", s.saved_percent())
      .Num("wall_seconds", s.wall_seconds)
      .Uint("looks", s.looks)
      .Num("look_min", s.look_min)
      .Num("look_median", s.look_median)
      .Num("look_max", s.look_max)
      .Bool("interrupted", interrupted)
      .Text();
}

}  // namespace zem::cli
