#include "cli/args.h"

#include <charconv>
#include <limits>

#include "app/format.h"
#include "client/client.h"

namespace zem::cli {
namespace {

enum class Scope { Global, Compress, Restore, Backups };

// The commands by name; help is handled apart.
struct CommandSpec {
  std::string_view name;
  Command command;
};
constexpr CommandSpec kCommands[] = {{"compress", Command::Compress},
                                     {"serve", Command::Serve},
                                     {"restore", Command::Restore},
                                     {"backups", Command::Backups}};

const CommandSpec* FindCommand(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

struct OptionDef {
  std::string_view name;
  bool takes_value;
  Scope scope;
};

constexpr OptionDef kOptions[] = {
    {"url", true, Scope::Global},           {"service", true, Scope::Global},
    {"bin-dir", true, Scope::Global},       {"cache-dir", true, Scope::Global},
    {"port", true, Scope::Global},          {"json", false, Scope::Global},
    {"service-log", true, Scope::Global},   {"help", false, Scope::Global},
    {"out", true, Scope::Compress},         {"format", true, Scope::Compress},
    {"target-size", true, Scope::Compress}, {"width", true, Scope::Compress},
    {"height", true, Scope::Compress},      {"backup", true, Scope::Restore},
    {"prune-stale", false, Scope::Backups}, {"prune-missing", false, Scope::Backups},
    {"yes", false, Scope::Backups},         {"delete", true, Scope::Backups},
};

// The command an option of a scope belongs to.
const char* ScopeCommand(Scope s) {
  switch (s) {
    case Scope::Compress:
      return "compress";
    case Scope::Restore:
      return "restore";
    case Scope::Backups:
      return "backups";
    case Scope::Global:
      break;
  }
  return "";
}

Scope ScopeOf(Command c) {
  return c == Command::Compress  ? Scope::Compress
         : c == Command::Restore ? Scope::Restore
         : c == Command::Backups ? Scope::Backups
                                 : Scope::Global;
}

const OptionDef* FindOption(std::string_view name) {
  for (const auto& o : kOptions)
    if (o.name == name) return &o;
  return nullptr;
}

std::optional<uint64_t> ParseCount(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool IsOption(const std::string& a) { return a.size() > 1 && a[0] == '-'; }

}  // namespace

std::optional<uint64_t> ParseSize(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  std::string_view whole = text.substr(0, i), frac;
  if (i < text.size() && text[i] == '.') {
    size_t start = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    frac = text.substr(start, i - start);
  }
  if (whole.empty() && frac.empty()) return std::nullopt;
  std::string unit;
  for (char c : text.substr(i)) unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  uint64_t mult;
  if (unit.empty() || unit == "b")
    mult = 1;
  else if (unit == "k" || unit == "kb")
    mult = 1024;
  else if (unit == "m" || unit == "mb")
    mult = 1024 * 1024;
  else
    return std::nullopt;

  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t w = 0;
  if (!whole.empty()) {
    auto v = ParseCount(whole);
    if (!v || *v > kMax / mult) return std::nullopt;
    w = *v * mult;
  }
  // The fraction in whole bytes, truncated: frac digits / 10^n * mult.
  uint64_t f = 0, scale = 1;
  for (char c : frac.substr(0, 12)) {
    f = f * 10 + static_cast<uint64_t>(c - '0');
    scale *= 10;
  }
  // At most 12 digits times at most 2^20 stays below 2^64.
  uint64_t part = f * mult / scale;
  if (w > kMax - part) return std::nullopt;
  return w + part;
}

ParseResult ParseArgs(const std::vector<std::string>& args) {
  ParseResult r;
  Invocation& inv = r.inv;
  std::vector<std::string> positional;
  struct Given {
    const OptionDef* def;
    std::string value;
  };
  std::vector<Given> given;
  bool help = false;
  bool options_done = false;

  auto fail = [&](std::string msg) {
    r.error = std::move(msg);
    return r;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_done || !IsOption(a)) {
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a == "-h") {
      help = true;
      continue;
    }
    std::string_view body = a;
    body.remove_prefix(body.substr(0, 2) == "--" ? 2 : 1);
    std::string_view name = body;
    std::optional<std::string> value;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    const OptionDef* def = FindOption(name);
    if (!def) return fail(Format("unknown option %s", a));
    if (!def->takes_value) {
      if (value) return fail(Format("--%s takes no value", name));
      if (def->name == "help")
        help = true;
      else
        given.push_back({def, ""});
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail(Format("--%s needs a value", name));
      value = args[++i];
    }
    given.push_back({def, *value});
  }

  std::string command = positional.empty() ? "" : positional.front();
  const CommandSpec* cmd = FindCommand(command);
  if (command == "help") {
    inv.command = Command::Help;
    inv.help_topic = positional.size() > 1 ? positional[1] : "";
    if (!inv.help_topic.empty() && !FindCommand(inv.help_topic)) {
      return fail(Format("unknown command %q", inv.help_topic));
    }
    return r;
  }
  if (cmd) r.command = command;
  if (help) {
    inv.command = Command::Help;
    inv.help_topic = cmd ? command : "";
    return r;
  }
  if (command.empty()) return fail("no command given");
  if (!cmd) return fail(Format("unknown command %q", command));

  inv.command = cmd->command;
  CompressArgs& c = inv.compress;
  GlobalOptions& g = inv.global;
  bool local_service_option = false;
  bool cache_dir = false;
  for (const Given& o : given) {
    std::string_view n = o.def->name;
    const std::string& v = o.value;
    if (o.def->scope != Scope::Global && o.def->scope != ScopeOf(inv.command)) {
      return fail(Format("--%s applies to %s only", n, ScopeCommand(o.def->scope)));
    }
    if (n == "url") {
      std::string host;
      int port = 0;
      if (!client::ParseHttpUrl(v, &host, &port)) {
        return fail(Format("--url %q is not of the form http://HOST:PORT", v));
      }
      g.url = v;
    } else if (n == "service" || n == "bin-dir" || n == "cache-dir" || n == "service-log" || n == "out") {
      if (v.empty()) return fail(Format("--%s needs a non-empty value", n));
      if (n == "out")
        c.out = v;
      else
        (n == "service"       ? g.service
         : n == "bin-dir"     ? g.bin_dir
         : n == "service-log" ? g.service_log
                              : g.cache_dir) = v;
      if (n == "cache-dir") {
        cache_dir = true;
      } else if (n != "out") {
        local_service_option = true;
      }
    } else if (n == "port") {
      auto p = ParseCount(v);
      if (!p || *p < 1 || *p > 65535) return fail(Format("--port %q is not a port number (1 to 65535)", v));
      g.port = static_cast<int>(*p);
      local_service_option = true;
    } else if (n == "json") {
      g.json = true;
    } else if (n == "format") {
      if (v != "webp_lossy" && v != "webp_lossless") {
        return fail(Format("--format %q: the formats are webp_lossy and webp_lossless", v));
      }
      c.format = v;
    } else if (n == "target-size") {
      auto s = ParseSize(v);
      if (!s) return fail(Format("--target-size %q is not a size (bytes, or a number with KB or MB)", v));
      if (*s == 0) return fail("--target-size must be more than 0 bytes");
      c.target_size = *s;
    } else if (n == "width" || n == "height") {
      auto p = ParseCount(v);
      if (!p || *p == 0 || *p > (1u << 20)) return fail(Format("--%s %q is not a number of pixels", n, v));
      (n == "width" ? c.width : c.height) = *p;
    } else if (n == "backup") {
      if (v.empty() || v.find('/') != std::string::npos) {
        return fail(Format("--backup %q is not a backup's name (as zem-cli backups lists it)", v));
      }
      inv.restore.backup = v;
    } else if (n == "delete") {
      if (v.empty() || v.find('/') != std::string::npos) {
        return fail(Format("--delete %q is not a backup's name (as zem-cli backups lists it)", v));
      }
      inv.backups.delete_names.push_back(v);
    } else if (n == "prune-stale" || n == "prune-missing" || n == "yes") {
      (n == "prune-stale"     ? inv.backups.prune_stale
       : n == "prune-missing" ? inv.backups.prune_missing
                              : inv.backups.yes) = true;
    }
  }
  for (size_t i = 1; i < positional.size(); ++i)
    if (positional[i].empty()) return fail("an empty path was given");
  if (inv.command == Command::Restore || inv.command == Command::Backups) {
    // These work on the cache folder itself: --cache-dir names it also
    // beside --url (where the running service keeps it).
    if (inv.command == Command::Backups && !g.url.empty()) {
      return fail(
          "backups reads the cache folder itself and needs no service: give --cache-dir if it is not the default");
    }
    if (!g.url.empty() && local_service_option) {
      return fail(
          "--url uses a running service: --service, --bin-dir, --service-log and --port only apply to one "
          "started here");
    }
    std::vector<std::string> paths(positional.begin() + 1, positional.end());
    if (inv.command == Command::Restore) {
      inv.restore.paths = std::move(paths);
      if (inv.restore.paths.empty() && inv.restore.backup.empty()) {
        return fail("restore needs at least one file or folder, or --backup NAME");
      }
      return r;
    }
    inv.backups.paths = std::move(paths);
    if (inv.backups.yes && !inv.backups.prune_stale && !inv.backups.prune_missing) {
      return fail(inv.backups.delete_names.empty()
                      ? "--yes applies with --prune-stale or --prune-missing only"
                      : "--yes applies with --prune-stale or --prune-missing only: a backup named with --delete is "
                        "deleted only when its name is typed");
    }
    return r;
  }
  if (inv.command == Command::Serve) {
    if (positional.size() > 1) return fail(Format("serve takes no paths (%q given)", positional[1]));
    if (!g.url.empty()) return fail("serve starts a service of its own: --url does not apply");
    if (g.json) return fail("--json does not apply to serve");
    return r;
  }
  c.paths.assign(positional.begin() + 1, positional.end());
  if (c.paths.empty()) return fail("compress needs at least one file or folder");
  if (!g.url.empty() && (local_service_option || cache_dir)) {
    return fail(
        "--url uses a running service: --service, --bin-dir, --cache-dir, --service-log and --port only apply to one "
        "started here");
  }
  if ((c.width != 0) != (c.height != 0)) return fail("--width and --height go together");
  if (c.width != 0 && c.target_size == 0) return fail("--width and --height apply with --target-size only");
  if (!c.format.empty() && c.target_size != 0) {
    return fail("--format cannot be combined with --target-size: a budgeted result keeps the image's own format");
  }
  return r;
}

std::string ProgramHelp() {
  return R"(zem-cli: compress images from the terminal through the zem service

Usage:
  zem-cli [options] compress PATH... [compress options]
  zem-cli [options] serve [--port N]
  zem-cli [options] restore PATH... [--backup NAME]
  zem-cli [options] backups [PATH...] [--prune-stale] [--prune-missing]
                    [--delete NAME]... [--yes]
  zem-cli help [COMMAND]

Commands:
  compress          include files and folders and compress every image in them
  serve             run the service in the foreground until Ctrl-C
  restore           put the originals of images compressed in place back
  backups           list the originals kept in the cache folder, and prune them

compress starts the service as a child process on a free port of 127.0.0.1
and stops it when it ends (also on Ctrl-C), unless --url names one running
or a service already runs on the cache folder (zem-cli serve, for one): then
it works through that one and leaves it running. One service runs per cache
folder.

Options:
  --url URL         use the service already running at URL
                    (http://127.0.0.1:PORT) instead of starting one
  --service FILE    the service binary to start (default: zem beside zem-cli)
  --bin-dir DIR     the tool folder of the started service (default: the one
                    installed with zem-cli, ../lib/zem/tools, or toolbin in
                    the build folder of zem-cli)
  --cache-dir DIR   the cache folder of the started service, where originals
                    replaced in place are backed up
                    (default: $XDG_CACHE_HOME/zem, or ~/.cache/zem)
  --port N          the port of the started service (default: a free one;
                    8080 for serve)
  --service-log FILE
                    append what the started service prints to FILE
  --json            one JSON object per line for each event, then a summary
  -h, --help        this help; with a command, the help of that command

Exit status: 0 when no image failed, 1 when some image failed, 2 for a usage
error, 3 when the service could not be started or reached, 130 when
interrupted.
)";
}

std::string ServeHelp() {
  return R"(Usage: zem-cli [options] serve [--port N]

Runs the service in the foreground on 127.0.0.1 (port 8080 unless --port
says otherwise), with the tool folder that belongs to zem-cli and the
per-user cache folder, the same ones compress uses, so originals backed up by
one are found by the other. Prints the address to open once the service
answers; the service's log follows on standard output. Ctrl-C stops it.

When a service already runs on the cache folder, serve says where it is and
exits with status 3: one service runs per cache folder. When the port is
taken, serve says so and exits with status 3 too: stop what holds it, or
pick another port with --port.

Global options (--bin-dir, --cache-dir, ...) are listed by zem-cli --help.
)";
}

std::string RestoreHelp() {
  return R"(Usage: zem-cli [options] restore PATH... [--backup NAME]

Puts back the original of every image below the PATHs (files or folders)
that was compressed in place and whose original is in the backup area of the
cache folder, and shows what was restored. This also brings back an image
converted to WebP in place, whose own name was gone, and originals kept by
versions of zem older than the backup index.

An image whose file is still the compressed result is restored through the
service (the one at --url, the one that runs on the cache folder, or one
started here), which then knows it is not compressed any more. Others are
restored directly: the original is copied beside the image under a
temporary name and renamed over it, and the backup goes. An image that was
changed after its compression is not overwritten: move it away first. While
a service runs on the cache folder, these others are not restored (only that
service may change what it holds): restore them from its page, or stop it
first.

Options:
  --backup NAME   restore this backup (a name that zem-cli backups lists),
                  for an image with several; by default the newest original
                  of each image is put back
  --cache-dir DIR the cache folder (also beside --url: where the running
                  service keeps its backups)

Exit status: 0 when every image found was restored, 1 when some could not
be, 2 for a usage error, 3 when the service could not be started or reached.
)";
}

std::string BackupsHelp() {
  return R"(Usage: zem-cli [options] backups [PATH...] [--prune-stale] [--prune-missing]
         [--delete NAME]... [--yes]

Lists the originals kept in the backup area of the cache folder (those of
images below the PATHs, or all): the image's path, the original's size, the
size of the file now, the backup's age and its state, and the space they take.
A backup that is deleted only by its name shows that name.

States:
  current    the file is still the compressed result (also when only its
             time changed): the backup is its original, and zem-cli restore
             puts it back
  stale      the file holds the very bytes of the backup (restored by hand,
             or a compression that failed): the backup is not needed
  changed    the file is neither the compressed result nor the original
             (edited, replaced, or compressed again): the backup may be the
             only copy of the original
  missing    neither the file nor its result is there any more: deleted,
             moved with its folder, or on a disk that is not mounted
  kept       a compression could not put its result in place (the file
             changed or went meanwhile): the original and the unused result
             are both kept, and listed together
  unindexed  kept by an older version of zem; its path is read from its name

Options:
  --prune-stale     delete the stale backups (one question for all of them)
  --prune-missing   delete the backups of missing files, each only when its
                    name is typed
  --delete NAME     delete the backup NAME (as the listing or --json names
                    it), whatever its state, only when its name is typed; may
                    be given several times
  --yes             do not ask before deleting stale backups; without a
                    terminal, --prune-stale needs it (exit status 2 otherwise)
  --cache-dir DIR   the cache folder (default: $XDG_CACHE_HOME/zem, or
                    ~/.cache/zem)

Only a stale backup goes on a plain yes: its original's bytes are at the
image's path. Any other may be the only copy of a picture: --prune-missing
and --delete show each one (the image's path, the original's size and the
backup's date) and delete it only when its name, or "yes NAME", is typed
back; Enter, "y" or anything else keeps it, and --yes never answers for it.
That needs a terminal: without one they exit with status 2 and delete
nothing. Nothing is deleted before the last answer, and a backup whose state
changed meanwhile stays. A kept entry goes with its unused result. Backups
that a running compression holds are never deleted, and current and
unindexed ones only by --delete.
While a service runs on the cache folder, pruning refuses (exit status 3): its
records may lead to backups that look stale. The listing works meanwhile.
)";
}

std::string HelpOf(const std::string& topic) {
  if (topic == "compress") return CompressHelp();
  if (topic == "serve") return ServeHelp();
  if (topic == "restore") return RestoreHelp();
  if (topic == "backups") return BackupsHelp();
  return ProgramHelp();
}

std::string CompressHelp() {
  return R"(Usage: zem-cli [options] compress PATH... [--out DIR]
         [--format webp_lossy|webp_lossless]
         [--target-size SIZE [--width W --height H]]

Includes each PATH (an image file, or a folder walked for .png, .jpg, .jpeg
and .gif files), then compresses every image found, showing the progress:
a progress bar on a terminal, one line per image otherwise, one JSON object
per event with --json. A summary follows: images compressed, skipped because
the result was not smaller (not a failure), failed (grouped by error), bytes
before and after, and the wall time.

Options:
  --out DIR           write the results into DIR (created when missing);
                      without it each result replaces its image in place and
                      the original is kept in the backup area of the cache
                      folder
  --format FORMAT     webp_lossy or webp_lossless: convert to WebP (the
                      result's name gets ".webp" appended); by default each
                      image keeps its format
  --target-size SIZE  compress each image to at most SIZE: bytes, or a number
                      with a KB or MB suffix (1 KB = 1024 bytes); the result
                      keeps the image's format
  --width W --height H
                      with --target-size: resize to W x H pixels first

An image compressed in place earlier whose file is still that result comes
back as already compressed and is counted as skipped. Every original kept in
the backup area stays there: a new compression in place keeps the earlier
one beside it (zem-cli backups lists them).

Ctrl-C leaves the images not yet started as they were and waits for those in
work; a second Ctrl-C stops at once.

Global options (--url, --json, ...) are listed by zem-cli --help.
)";
}

}  // namespace zem::cli
