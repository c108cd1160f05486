#include "cli/args.h"

#include <charconv>
#include <limits>
#include <utility>

#include "app/printf.h"
#include "client/client.h"

namespace zem::cli {
namespace {

enum class Scope { Global, Compress, Restore, Backups };

// What the options set, and what the checks of a command read besides the
// invocation.
struct Parsed {
  Invocation& inv;
  // --service, --bin-dir, --service-log or --port: options of a service
  // started here.
  bool localServiceOption = false;
  bool cacheDir = false;
  std::vector<std::string> positional;  // the command, then its paths
};

// Takes an option's value into `p`; a usage error's text, or "" when the value
// is good.
using Setter = std::string (*)(Parsed& p, const std::string& v);

std::optional<uint64_t> ParseCount(std::string_view s);

std::string NeedsNonEmpty(std::string_view name) { return Format("--%s needs a non-empty value", name); }

std::string BackupName(std::string_view name, const std::string& v) {
  if (v.empty() || v.find('/') != std::string::npos) {
    return Format("--%s %q is not a backup's name (as zem-cli backups lists it)", name, v);
  }
  return "";
}

std::string Pixels(std::string_view name, const std::string& v, uint64_t* out) {
  auto n = ParseCount(v);
  if (!n || *n == 0 || *n > (1u << 20)) return Format("--%s %q is not a number of pixels", name, v);
  *out = *n;
  return "";
}

// The names of the options that name a file or folder of the service.
constexpr char kService[] = "service";
constexpr char kBinDir[] = "bin-dir";
constexpr char kCacheDir[] = "cache-dir";
constexpr char kServiceLog[] = "service-log";

// Such an option: a non-empty text into its field of the global options,
// marked as one of a service started here (or as the cache folder, which
// restore and backups also read themselves).
template <const char* kName, std::string GlobalOptions::*kField, bool kLocal>
std::string SetServicePath(Parsed& p, const std::string& v) {
  if (v.empty()) return NeedsNonEmpty(kName);
  p.inv.global.*kField = v;
  (kLocal ? p.localServiceOption : p.cacheDir) = true;
  return "";
}

// An option without a value: it sets its flag, in its part of the invocation.
template <auto kPart, auto kFlag>
std::string SetFlag(Parsed& p, const std::string&) {
  (p.inv.*kPart).*kFlag = true;
  return "";
}

struct OptionDef {
  std::string_view name;
  bool takes_value;
  Scope scope;
  Setter set;  // nullptr for --help, which is taken before any command is known
};

constexpr OptionDef kOptions[] = {
    {"url", true, Scope::Global,
     [](Parsed& p, const std::string& v) -> std::string {
       std::string host;
       int port = 0;
       if (!client::ParseHttpUrl(v, &host, &port)) return Format("--url %q is not of the form http://HOST:PORT", v);
       p.inv.global.url = v;
       return "";
     }},
    {kService, true, Scope::Global, SetServicePath<kService, &GlobalOptions::service, true>},
    {kBinDir, true, Scope::Global, SetServicePath<kBinDir, &GlobalOptions::bin_dir, true>},
    {kCacheDir, true, Scope::Global, SetServicePath<kCacheDir, &GlobalOptions::cache_dir, false>},
    {"port", true, Scope::Global,
     [](Parsed& p, const std::string& v) -> std::string {
       auto n = ParseCount(v);
       if (!n || *n < 1 || *n > 65535) return Format("--port %q is not a port number (1 to 65535)", v);
       p.inv.global.port = static_cast<int>(*n);
       p.localServiceOption = true;
       return "";
     }},
    {"json", false, Scope::Global, SetFlag<&Invocation::global, &GlobalOptions::json>},
    {kServiceLog, true, Scope::Global, SetServicePath<kServiceLog, &GlobalOptions::service_log, true>},
    {"help", false, Scope::Global, nullptr},
    {"out", true, Scope::Compress,
     [](Parsed& p, const std::string& v) -> std::string {
       if (v.empty()) return NeedsNonEmpty("out");
       p.inv.compress.out = v;
       return "";
     }},
    {"format", true, Scope::Compress,
     [](Parsed& p, const std::string& v) -> std::string {
       if (v != "webp_lossy" && v != "webp_lossless") {
         return Format("--format %q: the formats are webp_lossy and webp_lossless", v);
       }
       p.inv.compress.format = v;
       return "";
     }},
    {"target-size", true, Scope::Compress,
     [](Parsed& p, const std::string& v) -> std::string {
       auto s = ParseSize(v);
       if (!s) return Format("--target-size %q is not a size (bytes, or a number with KB or MB)", v);
       if (*s == 0) return "--target-size must be more than 0 bytes";
       p.inv.compress.target_size = *s;
       return "";
     }},
    {"quality", true, Scope::Compress,
     [](Parsed& p, const std::string& v) -> std::string {
       static constexpr std::pair<std::string_view, Look> kNamed[] = {
           {"standard", Look::Standard}, {"high", Look::High}, {"balanced", Look::Balanced}, {"small", Look::Small}};
       for (const auto& [name, look] : kNamed) {
         if (v == name) {
           p.inv.compress.look = look;
           return "";
         }
       }
       double d = 0;
       const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
       if (ec != std::errc() || end != v.data() + v.size() || !(d >= kMinLookDistance && d <= kMaxLookDistance)) {
         return Format("--quality %q: standard, high, balanced, small, or a distance from 0.3 to 6", v);
       }
       p.inv.compress.look = Look::Distance;
       p.inv.compress.look_distance = d;
       return "";
     }},
    {"width", true, Scope::Compress,
     [](Parsed& p, const std::string& v) { return Pixels("width", v, &p.inv.compress.width); }},
    {"height", true, Scope::Compress,
     [](Parsed& p, const std::string& v) { return Pixels("height", v, &p.inv.compress.height); }},
    {"backup", true, Scope::Restore,
     [](Parsed& p, const std::string& v) {
       std::string e = BackupName("backup", v);
       if (e.empty()) p.inv.restore.backup = v;
       return e;
     }},
    {"prune-stale", false, Scope::Backups, SetFlag<&Invocation::backups, &BackupsArgs::prune_stale>},
    {"prune-missing", false, Scope::Backups, SetFlag<&Invocation::backups, &BackupsArgs::prune_missing>},
    {"yes", false, Scope::Backups, SetFlag<&Invocation::backups, &BackupsArgs::yes>},
    {"delete", true, Scope::Backups,
     [](Parsed& p, const std::string& v) {
       std::string e = BackupName("delete", v);
       if (e.empty()) p.inv.backups.delete_names.push_back(v);
       return e;
     }},
};

// The paths after the command.
std::vector<std::string> PathsOf(const Parsed& p) { return {p.positional.begin() + 1, p.positional.end()}; }

std::string CheckCompress(Parsed& p) {
  CompressArgs& c = p.inv.compress;
  c.paths = PathsOf(p);
  if (c.paths.empty()) return "compress needs at least one file or folder";
  if (!p.inv.global.url.empty() && (p.localServiceOption || p.cacheDir)) {
    return "--url uses a running service: --service, --bin-dir, --cache-dir, --service-log and --port only apply to "
           "one started here";
  }
  if ((c.width != 0) != (c.height != 0)) return "--width and --height go together";
  if (c.width != 0 && c.target_size == 0) return "--width and --height apply with --target-size only";
  if (!c.format.empty() && c.target_size != 0) {
    return "--format cannot be combined with --target-size: a budgeted result keeps the image's own format";
  }
  return "";
}

std::string CheckServe(Parsed& p) {
  if (p.positional.size() > 1) return Format("serve takes no paths (%q given)", p.positional[1]);
  if (!p.inv.global.url.empty()) return "serve starts a service of its own: --url does not apply";
  if (p.inv.global.json) return "--json does not apply to serve";
  return "";
}

// Restore and backups work on the cache folder itself: --cache-dir names it
// also beside --url (where the running service keeps it).
std::string CheckLocalOptionsBesideUrl(const Parsed& p) {
  if (!p.inv.global.url.empty() && p.localServiceOption) {
    return "--url uses a running service: --service, --bin-dir, --service-log and --port only apply to one started "
           "here";
  }
  return "";
}

std::string CheckRestore(Parsed& p) {
  if (std::string e = CheckLocalOptionsBesideUrl(p); !e.empty()) return e;
  RestoreArgs& r = p.inv.restore;
  r.paths = PathsOf(p);
  if (r.paths.empty() && r.backup.empty()) return "restore needs at least one file or folder, or --backup NAME";
  return "";
}

std::string CheckBackups(Parsed& p) {
  if (!p.inv.global.url.empty()) {
    return "backups reads the cache folder itself and needs no service: give --cache-dir if it is not the default";
  }
  if (std::string e = CheckLocalOptionsBesideUrl(p); !e.empty()) return e;
  BackupsArgs& b = p.inv.backups;
  b.paths = PathsOf(p);
  if (b.yes && !b.prune_stale && !b.prune_missing) {
    return b.delete_names.empty() ? "--yes applies with --prune-stale or --prune-missing only"
                                  : "--yes applies with --prune-stale or --prune-missing only: a backup named with "
                                    "--delete is deleted only when its name is typed";
  }
  return "";
}

// The commands by name, each with the scope of its own options and its
// check of the whole invocation; help is handled apart.
struct CommandDef {
  std::string_view name;
  Command command;
  Scope scope;
  std::string (*check)(Parsed& p);
};
constexpr CommandDef kCommands[] = {{"compress", Command::Compress, Scope::Compress, CheckCompress},
                                    {"serve", Command::Serve, Scope::Global, CheckServe},
                                    {"restore", Command::Restore, Scope::Restore, CheckRestore},
                                    {"backups", Command::Backups, Scope::Backups, CheckBackups}};

const CommandDef* FindCommand(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// The command an option of a scope belongs to.
std::string_view ScopeCommand(Scope s) {
  for (const auto& c : kCommands)
    if (c.scope == s) return c.name;
  return "";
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
  Parsed p{r.inv};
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
      p.positional.push_back(a);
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
      if (def->set == nullptr)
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

  const std::vector<std::string>& positional = p.positional;
  std::string command = positional.empty() ? "" : positional.front();
  const CommandDef* cmd = FindCommand(command);
  if (command == "help") {
    p.inv.command = Command::Help;
    p.inv.help_topic = positional.size() > 1 ? positional[1] : "";
    if (!p.inv.help_topic.empty() && !FindCommand(p.inv.help_topic)) {
      return fail(Format("unknown command %q", p.inv.help_topic));
    }
    return r;
  }
  if (cmd) r.command = command;
  if (help) {
    p.inv.command = Command::Help;
    p.inv.help_topic = cmd ? command : "";
    return r;
  }
  if (command.empty()) return fail("no command given");
  if (!cmd) return fail(Format("unknown command %q", command));

  p.inv.command = cmd->command;
  for (const Given& o : given) {
    if (o.def->scope != Scope::Global && o.def->scope != cmd->scope) {
      return fail(Format("--%s applies to %s only", o.def->name, ScopeCommand(o.def->scope)));
    }
    if (std::string e = o.def->set(p, o.value); !e.empty()) return fail(std::move(e));
  }
  for (size_t i = 1; i < positional.size(); ++i)
    if (positional[i].empty()) return fail("an empty path was given");
  if (std::string e = cmd->check(p); !e.empty()) return fail(std::move(e));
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
         [--quality standard|high|balanced|small|DISTANCE]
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
  --quality LOOK      standard (the default): the service's fixed settings;
                      high, balanced or small: each JPEG, PNG and lossy
                      WebP gets the fewest bytes that keep a look (balanced
                      is about what the fixed settings give an average
                      photo, high about quality 80 to 85, small about
                      quality 50 to 55); or a DISTANCE from 0.3 to 6
                      (butteraugli's 3-norm, lower looks closer to the
                      original). A picture that cannot keep the look with
                      fewer bytes keeps its original. The summary gives the
                      distances reached. A GIF keeps the fixed settings
  --target-size SIZE  compress each image to at most SIZE: bytes, or a number
                      with a KB or MB suffix (1 KB = 1024 bytes); the result
                      keeps the image's format; it wins over --quality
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
