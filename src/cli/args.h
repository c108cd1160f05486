// The command line of zem-cli, as pure functions over the argument list: the
// global options, the commands and their options, sizes with a KB/MB suffix,
// and the help texts. Nothing here touches the disk or the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zem::cli {

// Options that apply to every command: how the service is reached.
struct GlobalOptions {
  std::string url;          // a running service; empty: start one as a child
  std::string service;      // the service binary; empty: "zem" beside zem-cli
  std::string bin_dir;      // the tool folder; empty: "toolbin" of the build folder
  std::string cache_dir;    // the cache folder; empty: the per-user one
  std::string service_log;  // a file that gets the started service's output too
  int port = 0;             // the child's port; 0: the command's default
  bool json = false;        // one JSON object per line on standard output
};

// The look a compression aims at (--quality): the service's fixed settings,
// a named look, or a distance.
enum class Look { Standard, High, Balanced, Small, Distance };

struct CompressArgs {
  std::vector<std::string> paths;
  std::string out;     // empty: in place
  std::string format;  // "", "webp_lossy" or "webp_lossless"
  uint64_t target_size = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  Look look = Look::Standard;
  double look_distance = 0;  // with Look::Distance
};

// The distances --quality takes.
inline constexpr double kMinLookDistance = 0.3;
inline constexpr double kMaxLookDistance = 6.0;

struct RestoreArgs {
  std::vector<std::string> paths;  // may be empty with --backup
  std::string backup;              // one backup by its name; empty: the newest of each image
};

struct BackupsArgs {
  std::vector<std::string> paths;  // empty: every backup
  bool prune_stale = false;
  bool prune_missing = false;
  // Backups to delete by name (--delete, repeatable), whatever their state.
  std::vector<std::string> delete_names;
  // No question before deleting stale backups. Never covers one that may be
  // the only copy of an original: that is deleted only when its name is
  // typed.
  bool yes = false;
};

enum class Command { Help, Compress, Serve, Restore, Backups };

struct Invocation {
  Command command = Command::Help;
  // For Help: the command whose help is asked for, empty for the program's.
  std::string help_topic;
  GlobalOptions global;
  CompressArgs compress;
  RestoreArgs restore;
  BackupsArgs backups;
};

struct ParseResult {
  Invocation inv;
  // Non-empty for a usage error: what is wrong, in one line.
  std::string error;
  // The command the error belongs to, for pointing at its help.
  std::string command;
};

// Parses the arguments after the program name. Options may come before or
// after the command and its paths, as `--name value` or `--name=value`; "--"
// ends the options.
ParseResult ParseArgs(const std::vector<std::string>& args);

// A byte count: digits with an optional fraction, then an optional unit B, K,
// KB, M or MB in any case (1 KB = 1024 bytes). nullopt when malformed or out
// of range.
std::optional<uint64_t> ParseSize(std::string_view text);

std::string ProgramHelp();
std::string CompressHelp();
std::string ServeHelp();
std::string RestoreHelp();
std::string BackupsHelp();
// The help of a command by its name ("" for the program's own).
std::string HelpOf(const std::string& topic);

// The port `zem-cli serve` listens on unless --port says otherwise.
inline constexpr int kServePort = 8080;

}  // namespace zem::cli
