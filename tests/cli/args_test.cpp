#include "cli/args.h"

#include <gtest/gtest.h>

namespace zem::cli {
namespace {

using Args = std::vector<std::string>;

TEST(ParseSize, Table) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"1234", 1234},
      {"1234b", 1234},
      {"100KB", 100 * 1024},
      {"100kb", 100 * 1024},
      {"100k", 100 * 1024},
      {"2MB", 2 * 1024 * 1024},
      {"2m", 2 * 1024 * 1024},
      {"1.5MB", 1572864},
      {"0.5k", 512},
      {".5k", 512},
      {"1.0001k", 1024},  // fractions of a byte are cut
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"17592186044416MB", std::nullopt},  // 2^44 MB overflows
      {"", std::nullopt},
      {"KB", std::nullopt},
      {".", std::nullopt},
      {"-5", std::nullopt},
      {"5 KB", std::nullopt},
      {"5GB", std::nullopt},
      {"5KBs", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSize(c.text), c.want) << c.text;
}

TEST(ParseArgs, CompressForms) {
  ParseResult r = ParseArgs({"--json", "compress", "a", "b/c", "--out=/tmp/o", "--target-size", "10KB", "--width",
                             "800", "--height=600", "--cache-dir", "/c"});
  ASSERT_EQ(r.error, "");
  const Invocation& inv = r.inv;
  EXPECT_EQ(inv.command, Command::Compress);
  EXPECT_EQ(inv.compress.paths, (Args{"a", "b/c"}));
  EXPECT_EQ(inv.compress.out, "/tmp/o");
  EXPECT_EQ(inv.compress.target_size, 10240u);
  EXPECT_EQ(inv.compress.width, 800u);
  EXPECT_EQ(inv.compress.height, 600u);
  EXPECT_TRUE(inv.global.json);
  EXPECT_EQ(inv.global.cache_dir, "/c");
  EXPECT_EQ(inv.global.url, "");

  struct LookCase {
    const char* arg;
    Look look;
    double distance;
  };
  for (const LookCase& c : {LookCase{"standard", Look::Standard, 0}, LookCase{"high", Look::High, 0},
                            LookCase{"balanced", Look::Balanced, 0}, LookCase{"small", Look::Small, 0},
                            LookCase{"1.25", Look::Distance, 1.25}, LookCase{"0.3", Look::Distance, 0.3}}) {
    r = ParseArgs({"compress", "a", "--quality", c.arg});
    ASSERT_EQ(r.error, "") << c.arg;
    EXPECT_EQ(r.inv.compress.look, c.look) << c.arg;
    EXPECT_EQ(r.inv.compress.look_distance, c.distance) << c.arg;
  }
  EXPECT_EQ(ParseArgs({"compress", "a"}).inv.compress.look, Look::Standard);

  r = ParseArgs({"compress", "--format", "webp_lossless", "--", "--odd-name", "x"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.inv.compress.paths, (Args{"--odd-name", "x"}));
  EXPECT_EQ(r.inv.compress.format, "webp_lossless");

  r = ParseArgs({"--url", "http://127.0.0.1:8080", "compress", "p"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.inv.global.url, "http://127.0.0.1:8080");

  r = ParseArgs({"compress", "p", "--port", "9000", "--service", "/s", "--bin-dir", "/b"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.inv.global.port, 9000);
  EXPECT_EQ(r.inv.global.service, "/s");
  EXPECT_EQ(r.inv.global.bin_dir, "/b");
}

TEST(ParseArgs, ServeForms) {
  ParseResult r = ParseArgs({"serve"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.inv.command, Command::Serve);
  EXPECT_EQ(r.inv.global.port, 0);  // the serve default applies later

  r = ParseArgs({"--cache-dir", "/c", "serve", "--port", "8090", "--bin-dir=/b"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.inv.command, Command::Serve);
  EXPECT_EQ(r.inv.global.port, 8090);
  EXPECT_EQ(r.inv.global.cache_dir, "/c");
  EXPECT_EQ(r.inv.global.bin_dir, "/b");

  r = ParseArgs({"--service-log", "/tmp/l", "compress", "p"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.inv.global.service_log, "/tmp/l");
}

TEST(ParseArgs, RestoreAndBackupsForms) {
  ParseResult r = ParseArgs({"restore", "a", "b", "--backup", "L2EvYi5wbmc=.1", "--cache-dir", "/c"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.inv.command, Command::Restore);
  EXPECT_EQ(r.inv.restore.paths, (Args{"a", "b"}));
  EXPECT_EQ(r.inv.restore.backup, "L2EvYi5wbmc=.1");
  // The cache folder of a running service is where its backups are.
  r = ParseArgs({"--url", "http://127.0.0.1:8080", "--cache-dir", "/c", "restore", "a"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.inv.global.cache_dir, "/c");
  r = ParseArgs({"restore", "--backup=h0123"});
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.inv.restore.paths.empty());

  r = ParseArgs({"backups"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.inv.command, Command::Backups);
  EXPECT_FALSE(r.inv.backups.prune_stale || r.inv.backups.prune_missing || r.inv.backups.yes);
  r = ParseArgs({"--json", "backups", "p", "--prune-stale", "--prune-missing", "--yes"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.inv.backups.paths, Args{"p"});
  EXPECT_TRUE(r.inv.backups.prune_stale && r.inv.backups.prune_missing && r.inv.backups.yes);
  EXPECT_TRUE(r.inv.global.json);
  r = ParseArgs({"backups", "--delete", "L2EvYi5wbmc=.1", "p", "--delete=h0123", "--prune-stale", "--yes"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.inv.backups.delete_names, (Args{"L2EvYi5wbmc=.1", "h0123"}));
  EXPECT_EQ(r.inv.backups.paths, Args{"p"});
}

TEST(ParseArgs, Help) {
  struct Case {
    Args args;
    std::string topic;
  } cases[] = {
      {{"--help"}, ""},
      {{"-h"}, ""},
      {{"help"}, ""},
      {{"help", "compress"}, "compress"},
      {{"compress", "--help"}, "compress"},
      {{"--json", "compress", "-h"}, "compress"},
      {{"help", "serve"}, "serve"},
      {{"serve", "--help"}, "serve"},
      {{"help", "restore"}, "restore"},
      {{"backups", "-h"}, "backups"},
  };
  for (const auto& c : cases) {
    ParseResult r = ParseArgs(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    ASSERT_EQ(r.error, "") << joined;
    EXPECT_EQ(r.inv.command, Command::Help) << joined;
    EXPECT_EQ(r.inv.help_topic, c.topic) << joined;
  }
  EXPECT_NE(ProgramHelp().find("compress"), std::string::npos);
  EXPECT_NE(CompressHelp().find("--target-size"), std::string::npos);
  EXPECT_EQ(HelpOf("serve"), ServeHelp());
  EXPECT_EQ(HelpOf("restore"), RestoreHelp());
  EXPECT_EQ(HelpOf("backups"), BackupsHelp());
  EXPECT_EQ(HelpOf(""), ProgramHelp());
}

TEST(ParseArgs, UsageErrors) {
  struct Case {
    Args args;
    const char* says;  // a piece of the message
  } cases[] = {
      {{}, "no command"},
      {{"--json"}, "no command"},
      {{"shrink", "a"}, "unknown command"},
      {{"help", "shrink"}, "unknown command"},
      {{"compress"}, "at least one"},
      {{"compress", ""}, "empty path"},
      {{"compress", "a", "--bogus"}, "unknown option --bogus"},
      {{"compress", "a", "-h", "--bogus"}, "unknown option --bogus"},
      {{"compress", "a", "--out"}, "--out needs a value"},
      {{"compress", "a", "--out="}, "non-empty"},
      {{"compress", "a", "--json=yes"}, "takes no value"},
      {{"compress", "a", "--format", "avif"}, "webp_lossy and webp_lossless"},
      {{"compress", "a", "--format", "png"}, "webp_lossy and webp_lossless"},
      {{"compress", "a", "--quality", "best"}, "standard, high, balanced, small, or a distance"},
      {{"compress", "a", "--quality", "0.1"}, "a distance from 0.3 to 6"},
      {{"compress", "a", "--quality", "7"}, "a distance from 0.3 to 6"},
      {{"compress", "a", "--quality", "1.2x"}, "a distance from 0.3 to 6"},
      {{"compress", "a", "--quality", "nan"}, "a distance from 0.3 to 6"},
      {{"serve", "--quality", "high"}, "applies to compress only"},
      {{"compress", "a", "--target-size", "ten"}, "not a size"},
      {{"compress", "a", "--target-size", "0"}, "more than 0"},
      {{"compress", "a", "--width", "10"}, "go together"},
      {{"compress", "a", "--height", "10"}, "go together"},
      {{"compress", "a", "--width", "10", "--height", "10"}, "with --target-size only"},
      {{"compress", "a", "--width", "0", "--height", "10", "--target-size", "1k"}, "not a number of pixels"},
      {{"compress", "a", "--width", "-1", "--height", "10", "--target-size", "1k"}, "not a number of pixels"},
      {{"compress", "a", "--target-size", "1k", "--format", "webp_lossy"}, "cannot be combined"},
      {{"compress", "a", "--port", "0"}, "not a port"},
      {{"compress", "a", "--port", "70000"}, "not a port"},
      {{"compress", "a", "--port", "80x"}, "not a port"},
      {{"compress", "a", "--url", "localhost"}, "http://HOST:PORT"},
      {{"compress", "a", "--url", "http://127.0.0.1:1", "--port", "5"}, "only apply"},
      {{"compress", "a", "--url", "http://127.0.0.1:1", "--cache-dir", "/c"}, "only apply"},
      {{"compress", "a", "--url", "http://127.0.0.1:1", "--service-log", "/l"}, "only apply"},
      {{"serve", "a"}, "takes no paths"},
      {{"serve", "--url", "http://127.0.0.1:1"}, "--url does not apply"},
      {{"serve", "--out", "/o"}, "applies to compress only"},
      {{"restore"}, "--backup NAME"},
      {{"restore", ""}, "empty path"},
      {{"restore", "a", "--backup", "a/b"}, "not a backup's name"},
      {{"restore", "a", "--backup="}, "not a backup's name"},
      {{"restore", "a", "--prune-stale"}, "applies to backups only"},
      {{"restore", "a", "--url", "http://127.0.0.1:1", "--port", "5"}, "only apply"},
      {{"compress", "a", "--backup", "x"}, "applies to restore only"},
      {{"backups", "--yes"}, "with --prune-stale or --prune-missing only"},
      {{"backups", "--delete", "x", "--yes"}, "deleted only when its name is typed"},
      {{"backups", "--delete", "a/b"}, "not a backup's name"},
      {{"backups", "--delete="}, "not a backup's name"},
      {{"backups", "--delete"}, "--delete needs a value"},
      {{"restore", "a", "--delete", "x"}, "applies to backups only"},
      {{"backups", "--url", "http://127.0.0.1:1"}, "needs no service"},
      {{"backups", "--format", "webp_lossy"}, "applies to compress only"},
      {{"serve", "--target-size", "1k"}, "applies to compress only"},
      {{"serve", "--json"}, "does not apply to serve"},
      {{"serve", "--port", "0"}, "not a port"},
  };
  for (const auto& c : cases) {
    ParseResult r = ParseArgs(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_NE(r.error.find(c.says), std::string::npos) << "[" << joined << "] gave: " << r.error;
  }
}

}  // namespace
}  // namespace zem::cli
