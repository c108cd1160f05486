#include "cli/render.h"

#include <gtest/gtest.h>

#include "cli/json_value.h"

namespace zem::cli {
namespace {

using zem::testing::Json;
using zem::testing::JsonParser;

TEST(Render, Bytes) {
  struct Case {
    int64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 B"},          {1023, "1023 B"},       {1024, "1.00 KB"},      {1536, "1.50 KB"},
      {10239, "9.99 KB"},  {102400, "100 KB"},     {1048575, "1023 KB"},   {1048576, "1.00 MB"},
      {-2048, "-2.00 KB"}, {5LL << 30, "5.00 GB"}, {3LL << 40, "3.00 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.want) << c.bytes;
}

TEST(Render, Durations) {
  struct Case {
    double s;
    const char* want;
  } cases[] = {{0, "0:00"}, {5.9, "0:05"}, {61, "1:01"}, {3599, "59:59"}, {3600, "1:00:00"}, {-3, "0:00"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.s), c.want) << c.s;
}

TEST(Render, Ages) {
  struct Case {
    double s;
    const char* want;
  } cases[] = {{0, "0 s"},      {59.9, "59 s"},   {60, "1 min"},           {3599, "59 min"}, {3600, "1 h"},
               {86399, "23 h"}, {86400, "1 day"}, {86400 * 9.5, "9 days"}, {-5, "0 s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatAge(c.s), c.want) << c.s;
}

// A path with several backups names each, so restore --backup can be given
// one; a path that cannot be told says so, with the name.
TEST(Render, BackupsTable) {
  const int64_t now = 1700000000000000000;
  auto backup = [&](std::string name, std::string path, task::BackupState state, int64_t age_s) {
    task::ListedBackup b;
    b.name = std::move(name);
    b.path = std::move(path);
    b.state = state;
    b.backupSize = 2048;
    b.currentSize = 1024;
    b.created = now - age_s * 1000000000;
    return b;
  };
  std::vector<task::ListedBackup> list = {
      backup("A", "/p/a.jpg", task::BackupState::Current, 90),
      backup("A.1", "/p/a.jpg", task::BackupState::Stale, 3 * 86400),
      backup("B", "/p/b.png", task::BackupState::Missing, 10),
      backup("C", "/p/c.png", task::BackupState::Changed, 10),
      backup("D", "/p/d.png", task::BackupState::Stale, 10),
      backup("K", "/p/k.png", task::BackupState::Kept, 60),
      backup("K.1", "/p/l.png", task::BackupState::Kept, 60),
      backup("old", "/p/o.png", task::BackupState::Unindexed, 7200),
      backup("hx", "", task::BackupState::Unindexed, 7200),
  };
  list[2].currentSize = -1;
  list[0].entry = task::BackupEntry{"A", "/p/a.jpg", "/p/a.jpg", "", 2000, 0, 0644, 1024, 0, list[0].created};
  list[5].keptResult = "result.0e5751c0-26e5-43b2-a8ab-2eb06099daa1";
  list[5].keptResultSize = 700;
  list[6].keptResult = "result.1e5751c0-26e5-43b2-a8ab-2eb06099daa1";
  const std::string table = BackupsTable(list, now);
  // The names of those deleted only by name are shown; a kept entry shows
  // its unused result.
  EXPECT_EQ(table,
            "STATE        ORIGINAL         NOW  AGE       PATH\n"
            "current       1.95 KB     1.00 KB  1 min     /p/a.jpg  (the backup holds 2048 bytes, not the 2000 of the "
            "original)\n"
            "                                             backup A\n"
            "stale         2.00 KB     1.00 KB  3 days    /p/a.jpg\n"
            "                                             backup A.1\n"
            "missing       2.00 KB           -  10 s      /p/b.png\n"
            "                                             backup B\n"
            "changed       2.00 KB     1.00 KB  10 s      /p/c.png\n"
            "                                             backup C\n"
            "stale         2.00 KB     1.00 KB  10 s      /p/d.png\n"
            "kept          2.00 KB     1.00 KB  1 min     /p/k.png\n"
            "                                             backup K\n"
            "                                             unused result "
            "result.0e5751c0-26e5-43b2-a8ab-2eb06099daa1 (700 B)\n"
            "kept          2.00 KB     1.00 KB  1 min     /p/l.png\n"
            "                                             backup K.1\n"
            "                                             unused result "
            "result.1e5751c0-26e5-43b2-a8ab-2eb06099daa1 (gone)\n"
            "unindexed     2.00 KB     1.00 KB  2 h       /p/o.png\n"
            "                                             backup old\n"
            "unindexed     2.00 KB     1.00 KB  2 h       (path unknown: backup hx)\n");
  EXPECT_EQ(BackupsTotal(4, 8192, "/c/backup"), "4 backups listed; the backup folder /c/backup holds 8.00 KB.\n");
  auto j = JsonParser::Parse(JsonBackup(list[1], now));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["state"].str, "stale");
  EXPECT_EQ((*j)["backup"].str, "A.1");
  EXPECT_EQ((*j)["current_size"].Int(), 1024);
  EXPECT_FALSE((*j)["only_copy"].b);
  EXPECT_FALSE(j->Has("kept_result"));
  j = JsonParser::Parse(JsonBackup(list[5], now));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["state"].str, "kept");
  EXPECT_EQ((*j)["kept_result"].str, "result.0e5751c0-26e5-43b2-a8ab-2eb06099daa1");
  EXPECT_EQ((*j)["kept_result_size"].Int(), 700);
  EXPECT_TRUE((*j)["only_copy"].b);
}

// The question for a backup that may be the only copy of an original shows
// what the user is about to lose and what to type.
TEST(Render, OnlyCopyQuestion) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const int64_t created = 1765707720LL * 1000000000;  // 2025-12-14 10:22 UTC
  EXPECT_EQ(FormatDate(created), "2025-12-14 10:22");
  task::ListedBackup b;
  b.name = "L3AvYS5qcGc=";
  b.path = "/p/a.jpg";
  b.state = task::BackupState::Kept;
  b.backupSize = 2048;
  b.currentSize = -1;
  b.created = created;
  b.keptResult = "result.0e5751c0-26e5-43b2-a8ab-2eb06099daa1";
  b.keptResultSize = 700;
  EXPECT_EQ(OnlyCopyQuestion(b, created + 3 * 86400 * 1000000000LL),
            "The backup L3AvYS5qcGc= may be the only copy of the original of\n"
            "  /p/a.jpg\n"
            "  kept: a compression could not put its result in place; the file was left as it was\n"
            "  original 2.00 KB, backed up 2025-12-14 10:22 (3 days ago); no file there now\n"
            "  with it goes its unused result result.0e5751c0-26e5-43b2-a8ab-2eb06099daa1 (700 B)\n"
            "Type L3AvYS5qcGc= (or \"yes L3AvYS5qcGc=\") to delete it; anything else keeps it: ");
}

TEST(Render, EstimateLeft) {
  EXPECT_EQ(EstimateLeft(10, 0, 5), std::nullopt);
  EXPECT_DOUBLE_EQ(*EstimateLeft(10, 2, 5), 15);
  EXPECT_DOUBLE_EQ(*EstimateLeft(10, 5, 5), 0);
}

TEST(Render, OneLine) {
  EXPECT_EQ(OneLine("stderr line\n\tsecond  line\r\n|exit status 1", 100), "stderr line second line |exit status 1");
  EXPECT_EQ(OneLine("  abcdefghij", 8), "abcde...");
}

TEST(Render, ProgressLineFitsAndSays) {
  BarView v;
  v.done = 3;
  v.total = 12;
  v.bytes_before = 3 << 20;
  v.bytes_after = 1 << 20;
  v.in_work = "a-rather-long-name-of-an-image-that-is-in-work.jpg";
  v.elapsed = 30;
  for (int cols : {1, 10, 40, 60, 80, 200}) {
    std::string line = ProgressLine(v, cols);
    EXPECT_LE(line.size(), static_cast<size_t>(std::max(cols - 1, 0))) << cols;
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
  std::string wide = ProgressLine(v, 200);
  EXPECT_EQ(wide.substr(0, 22), "[#####---------------]");
  for (const char* piece : {"3/12", "3.00 MB -> 1.00 MB", "0:30", "ETA 1:30", v.in_work.c_str()}) {
    EXPECT_NE(wide.find(piece), std::string::npos) << piece << " in " << wide;
  }
  // A narrow terminal keeps the end of the name.
  std::string narrow = ProgressLine(v, 80);
  EXPECT_NE(narrow.find("in-work.jpg"), std::string::npos) << narrow;
  EXPECT_NE(narrow.find("..."), std::string::npos) << narrow;

  v.done = 0;
  EXPECT_NE(ProgressLine(v, 200).find("ETA -:--"), std::string::npos);
  v.total = 0;
  EXPECT_EQ(ProgressLine(v, 200).substr(0, 22), "[--------------------]");
}

TEST(Render, IncludeLineFits) {
  for (int cols : {1, 20, 80}) {
    EXPECT_LE(IncludeLine(1234, "name-of-the-latest-file.png", cols).size(),
              static_cast<size_t>(std::max(cols - 1, 0)));
  }
  EXPECT_EQ(IncludeLine(3, "x.png", 80), "Including: 3 image files found  x.png");
}

TEST(Render, ImageLines) {
  ImageState s;
  s.path = "/a/b.jpg";
  s.original_size = 2048;
  s.compressed_size = 512;
  s.phase = ImageState::Phase::Compressed;
  EXPECT_EQ(ImageLine(s, 3, 40), "[3/40] compressed /a/b.jpg  2.00 KB -> 512 B (-75.0 %)");
  s.phase = ImageState::Phase::Skipped;
  s.error = "COMPRESS_LARGER";
  EXPECT_EQ(ImageLine(s, 4, 40), "[4/40] skipped    /a/b.jpg  not smaller when compressed, left as it was");
  s.phase = ImageState::Phase::Failed;
  s.error = "pngquant: error\nexit status 1";
  EXPECT_EQ(ImageLine(s, 5, 40), "[5/40] failed     /a/b.jpg  pngquant: error exit status 1");
}

// The service's failure texts as a user reads them: its code for content
// it has no pipeline for in words, the refusals that are words already as
// they come.
TEST(Render, FailuresInWords) {
  struct Case {
    std::string error, shown;
  } cases[] = {
      {"FORMAT_NOT_SUPPORTED", "not a PNG, JPEG or GIF picture"},
      {"not a regular file", "not a regular file"},
      {"a symbolic link, which is not followed", "a symbolic link, which is not followed"},
      {"the picture is too large: 65000×65000 pixels, more than the 134 million this service decodes",
       "the picture is too large: 65000×65000 pixels, more than the 134 million this service decodes"},
      {"cjpeg-mod was stopped after 120 s", "cjpeg-mod was stopped after 120 s"},
      {"gifsicle ran out of its memory limit of 512 MB", "gifsicle ran out of its memory limit of 512 MB"},
  };
  for (const Case& c : cases) {
    ImageState s;
    s.path = "/a/x.jpg";
    s.phase = ImageState::Phase::Failed;
    s.error = c.error;
    EXPECT_EQ(ImageLine(s, 1, 2), "[1/2] failed     /a/x.jpg  " + c.shown);
    Summary sum;
    sum.failed = 1;
    sum.failures = {{c.error, 1}};
    EXPECT_NE(SummaryTable(sum).find("  1  " + c.shown + "\n"), std::string::npos) << SummaryTable(sum);
    // --json keeps the service's text.
    EXPECT_NE(JsonImageEvent(s).find(JsonString(c.error)), std::string::npos) << JsonImageEvent(s);
  }
}

TEST(Render, SummaryTable) {
  Summary s;
  s.total = 5;
  s.compressed = 2;
  s.skipped = 1;
  s.failed = 2;
  s.failures = {{"FORMAT_NOT_SUPPORTED", 2}};
  s.bytes_before = 10000;
  s.bytes_after = 7500;
  s.wall_seconds = 1.25;
  std::string t = SummaryTable(s);
  for (const char* line :
       {"  compressed                2\n", "  skipped                   1  result not smaller",
        "  failed                    2\n", "                            2  not a PNG, JPEG or GIF picture\n",
        "  bytes before        9.76 KB  10000 bytes\n", "  bytes after         7.32 KB  7500 bytes\n",
        "  saved               2.44 KB  25.0 %\n", "  wall time             1.2 s\n"}) {
    EXPECT_NE(t.find(line), std::string::npos) << "[" << line << "] in\n" << t;
  }
  EXPECT_EQ(t.find("unfinished"), std::string::npos);
  s.unfinished = 1;
  EXPECT_NE(SummaryTable(s).find("unfinished"), std::string::npos);
}

TEST(Render, JsonStringsSurviveAParser) {
  const std::string texts[] = {
      "plain",
      "quote \" and backslash \\",
      "line\nbreak\ttab\rcr",
      std::string("nul\0byte", 8),
      "\x01\x1f control",
      "caf\xc3\xa9 \xe2\x82\xac",
      "bad \xff\xfe bytes",
  };
  for (const std::string& t : texts) {
    auto v = JsonParser::Parse(JsonString(t));
    ASSERT_TRUE(v) << JsonString(t);
    ASSERT_EQ(v->kind, Json::Kind::String);
    if (t.find('\xff') != std::string::npos)
      EXPECT_EQ(v->str, "bad ?? bytes");
    else
      EXPECT_EQ(v->str, t);
  }
}

TEST(Render, JsonEvents) {
  ImageState s;
  s.id = 7;
  s.path = "/a/\"b\".jpg";
  s.output = "/o/\"b\".jpg";
  s.original_size = 100;
  s.compressed_size = 40;
  struct Case {
    ImageState::Phase phase;
    const char* event;
  } cases[] = {{ImageState::Phase::Running, "start"},
               {ImageState::Phase::Compressed, "compressed"},
               {ImageState::Phase::Skipped, "skipped"},
               {ImageState::Phase::Failed, "failed"}};
  for (const auto& c : cases) {
    s.phase = c.phase;
    s.error = c.phase == ImageState::Phase::Skipped ? "COMPRESS_LARGER" : "E\n2";
    auto v = JsonParser::Parse(JsonImageEvent(s));
    ASSERT_TRUE(v) << JsonImageEvent(s);
    const Json& o = *v;
    EXPECT_EQ(o["event"].str, c.event);
    EXPECT_EQ(o["id"].Int(), 7);
    EXPECT_EQ(o["path"].str, s.path);
    if (c.phase == ImageState::Phase::Compressed) {
      EXPECT_EQ(o["output"].str, s.output);
      EXPECT_EQ(o["before"].Int(), 100);
      EXPECT_EQ(o["after"].Int(), 40);
    } else if (c.phase != ImageState::Phase::Running) {
      EXPECT_EQ(o["error"].str, s.error);
      EXPECT_FALSE(o.Has("after"));
    }
  }

  s.phase = ImageState::Phase::Queued;
  s.withdrawn = true;
  auto w = JsonParser::Parse(JsonImageEvent(s));
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)["event"].str, "withdrawn");

  std::vector<const ImageState*> list{&s, &s};
  auto inc = JsonParser::Parse(JsonIncluded(list));
  ASSERT_TRUE(inc);
  EXPECT_EQ((*inc)["count"].Int(), 2);
  ASSERT_EQ((*inc)["images"].arr.size(), 2u);
  EXPECT_EQ((*inc)["images"].arr[0]["size"].Int(), 100);

  auto prog = JsonParser::Parse(JsonIncludeProgress(12, "x\".png"));
  ASSERT_TRUE(prog);
  EXPECT_EQ((*prog)["found"].Int(), 12);
  EXPECT_EQ((*prog)["latest"].str, "x\".png");

  Summary sum;
  sum.total = 3;
  sum.compressed = 1;
  sum.failed = 2;
  sum.failures = {{"A", 1}, {"B\"", 1}};
  sum.bytes_before = 300;
  sum.bytes_after = 250;
  auto js = JsonParser::Parse(JsonSummary(sum, true));
  ASSERT_TRUE(js) << JsonSummary(sum, true);
  EXPECT_EQ((*js)["event"].str, "summary");
  EXPECT_EQ((*js)["saved_bytes"].Int(), 50);
  EXPECT_NEAR((*js)["saved_percent"].num, 16.667, 0.001);
  EXPECT_EQ((*js)["failures"].arr[1]["error"].str, "B\"");
  EXPECT_TRUE((*js)["interrupted"].b);
}

}  // namespace
}  // namespace zem::cli
