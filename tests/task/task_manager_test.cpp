// The task manager: inclusion and ids, queueing with options, restore and
// removal, the events of each run, and the bound on running workers.
#include "task/task_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "img/tools/pipelines.h"
#include "manager_fixture.h"
#include "task/backups.h"
#include "task/compress.h"
#include "task/errors.h"

namespace zem::task {
namespace {

namespace fs = std::filesystem;
using zem::testing::Events;
using zem::testing::Eventually;
using zem::testing::Exists;
using zem::testing::Listing;
using zem::testing::LogLines;
using zem::testing::Options;
using zem::testing::ReadFile;
using zem::testing::WriteFile;

class ManagerTest : public zem::testing::ManagerTree {
 protected:
  // What the receiver of an inclusion's reports counts: the files met and
  // the last name.
  struct Met {
    uint64_t count = 0;
    std::string last;
    bool operator==(const Met&) const = default;
  };
  // Include with a report; also returns what was reported.
  std::pair<std::vector<TaskImagePtr>, Met> IncludeNamed(Manager& m, const std::vector<std::string>& paths) {
    Met met;
    std::vector<TaskImagePtr> got = m.Include(
        [&](FoundNames n) {
          met.count += n.count;
          met.last = n.last;
        },
        paths);
    return {got, met};
  }
};

TEST_F(ManagerTest, IncludeRegistersEachPathOnceInPathOrder) {
  const std::string x = in_ + "/x";
  Put("png/sk-horse.png", "b.png", x);
  Put("jpeg/imaging-orientation_1.jpg", "a.JPG", x);
  Put("gif/tk-tcllogo.gif", "c.gif", x + "/sub");
  WriteFile(x + "/notes.txt", "not an image");
  Manager m;

  auto [first, names] = IncludeNamed(m, {x});
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0]->Path(), x + "/a.JPG");
  EXPECT_EQ(first[1]->Path(), x + "/b.png");
  EXPECT_EQ(first[2]->Path(), x + "/sub/c.gif");
  EXPECT_EQ(first[1]->ID(), first[0]->ID() + 1);
  EXPECT_EQ(first[2]->ID(), first[1]->ID() + 1);
  EXPECT_EQ(first[1]->OriginalSize(), int64_t(fs::file_size(x + "/b.png")));
  EXPECT_EQ(names, (Met{3, "c.gif"}));
  for (const auto& ti : first) EXPECT_EQ(m.GetImage(ti->ID()), ti);

  // Again: nothing new, every file counted again.
  auto [second, names2] = IncludeNamed(m, {x});
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(names2, names);

  // A folder with a file inside it, given in reverse order: the new file is
  // registered once, and counted twice.
  Put("png/sk-phantom.png", "d.png", in_ + "/y");
  Put("png/sk-phantom.png", "a.png", in_ + "/y");
  auto [third, names3] = IncludeNamed(m, {in_ + "/y/d.png", in_ + "/y"});
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0]->Path(), in_ + "/y/a.png");
  EXPECT_EQ(third[1]->Path(), in_ + "/y/d.png");
  EXPECT_LT(third[0]->ID(), third[1]->ID());
  EXPECT_EQ(names3, (Met{3, "d.png"}));

  EXPECT_TRUE(m.Include({}).empty());
  EXPECT_EQ(m.GetImage(0), nullptr);
}

// Ids follow the byte order of the whole paths, over all the roots of one
// call and across the walk's batches, not the order the walk meets them in:
// the walk enters folder "b" before it meets "b.jpg" ("b" sorts first among
// names), yet "a/b.jpg" sorts before "a/b/..." ('.' < '/'), and "b-c.jpg"
// before both. The listing gives them in the same order.
TEST_F(ManagerTest, IdsFollowTheByteOrderOfPathsAcrossRootsAndBatches) {
  const std::string r1 = in_ + "/r1";
  const std::string r2 = in_ + "/r2";
  fs::create_directories(r1 + "/a/b");
  fs::create_directories(r2);
  std::vector<std::string> want;
  for (int i = 0; i < 1300; ++i) {  // more than a walk batch and a registration batch
    char name[32];
    std::snprintf(name, sizeof name, "/a/b/x%04d.jpg", i);
    want.push_back(r1 + name);
  }
  for (const char* rel : {"/a/b.jpg", "/a/b-c.jpg", "/a.jpg", "/a/B.png"}) want.push_back(r1 + rel);
  for (const char* rel : {"/z.gif", "/0.png"}) want.push_back(r2 + rel);
  for (const std::string& p : want) WriteFile(p, "");
  std::sort(want.begin(), want.end());

  Manager m;
  // The later root first, and one file given twice.
  const std::vector<TaskImagePtr> got = m.Include({r2, r1 + "/a/b.jpg", r1});
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i]->Path(), want[i]) << i;
    if (i > 0) {
      ASSERT_EQ(got[i]->ID(), got[i - 1]->ID() + 1) << i;
    }
  }
  const std::vector<ImageState> listed = m.List(0, want.size() + 1);
  ASSERT_EQ(listed.size(), want.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    ASSERT_EQ(listed[i].id, got[i]->ID()) << i;
    ASSERT_EQ(listed[i].path, want[i]) << i;
  }
}

// The receiver of the reports looks records up while Include waits for it
// to take the report: a lookup that waited for the inclusion would never
// return.
TEST_F(ManagerTest, GetImageDoesNotWaitForAnInclude) {
  Put("png/sk-horse.png", "a.png");
  Manager m;
  std::vector<TaskImagePtr> known = m.Include({in_ + "/a.png"});
  ASSERT_EQ(known.size(), 1u);
  Put("png/sk-horse.png", "b.png", in_ + "/more");
  Put("png/sk-horse.png", "c.png", in_ + "/more");

  // A look-up from another thread while the inclusion reports, between its
  // walk and its registration.
  int lookups = 0;
  const FoundReport lookUp = [&](FoundNames) {
    std::thread([&] {
      if (m.GetImage(known[0]->ID()) == known[0]) ++lookups;
    }).join();
  };
  EXPECT_EQ(m.Include(lookUp, {in_ + "/more"}).size(), 2u);
  EXPECT_EQ(lookups, 1);
}

TEST_F(ManagerTest, EmptyIdListQueuesEveryImage) {
  Put("png/sk-horse.png", "a.png");
  Put("jpeg/goexif-sample1.jpg", "b.jpg");
  Put("gif/tk-earth.gif", "c.gif");
  Manager m;
  Events ev;
  ev.Attach(m);
  std::vector<TaskImagePtr> imgs = m.Include({in_});
  ASSERT_EQ(imgs.size(), 3u);
  m.Compress({}, Options(out_));
  m.Start();
  m.WaitIdle();
  for (const auto& ti : imgs) {
    EXPECT_EQ(ev.Kinds(ti->ID()), "SO") << ti->Path();
    EXPECT_EQ(ev.For(ti->ID()).back().compressedSize,
              int64_t(fs::file_size(out_ + "/" + fs::path(ti->Path()).filename().string())));
  }
}

TEST_F(ManagerTest, AWaitingImageIsQueuedOnceWithTheLatestOptions) {
  Put("png/sk-horse.png", "a.png");
  const std::string out1 = root_ + "/out1", out2 = root_ + "/out2";
  fs::create_directories(out1);
  fs::create_directories(out2);
  Manager m;
  Events ev;
  ev.Attach(m);
  std::vector<TaskImagePtr> imgs = m.Include({in_});
  m.Compress(Ids(imgs), Options(out1));
  m.Compress(Ids(imgs), Options(out2));
  m.Start();
  m.WaitIdle();
  EXPECT_EQ(ev.Kinds(imgs[0]->ID()), "SO");
  EXPECT_FALSE(Exists(out1 + "/a.png"));
  EXPECT_TRUE(Exists(out2 + "/a.png"));
}

TEST_F(ManagerTest, RestoringAWaitingImageTakesItOffTheQueue) {
  Put("png/sk-horse.png", "a.png");
  Put("png/sk-phantom.png", "b.png");
  Manager m;
  Events ev;
  ev.Attach(m);
  std::vector<TaskImagePtr> imgs = m.Include({in_});
  m.Compress(Ids(imgs), Options(out_));
  m.Restore({imgs[0]->ID()});
  m.Start();
  m.WaitIdle();
  EXPECT_EQ(ev.Kinds(imgs[0]->ID()), "");
  EXPECT_EQ(ev.Kinds(imgs[1]->ID()), "SO");
}

// One outcome per id, in the order asked: a restore of an image in work
// waits for its run and then undoes it; an image with nothing to restore and
// an id no record has say so.
TEST_F(ManagerTest, RestoreEachSaysWhatCameOfEveryId) {
  GatedPngTools();
  Put("png/sk-horse.png", "a.png");
  Put("png/sk-phantom.png", "b.png");
  Manager m(1);
  Events ev;
  ev.Attach(m);
  m.Start();
  std::vector<TaskImagePtr> imgs = m.Include({in_});
  const uint64_t a = imgs[0]->ID(), b = imgs[1]->ID(), unknown = b + 1000000;
  m.Compress({a}, Options(out_));
  ASSERT_TRUE(Eventually([&] { return ev.Kinds(a) == "S"; }));
  auto restore = std::async(std::launch::async, [&] { return m.RestoreEach({unknown, a, b, a}); });
  OpenGate();
  const std::vector<Manager::RestoreOutcome> out = restore.get();
  EXPECT_EQ(ev.Kinds(a), "SO");
  ASSERT_EQ(out.size(), 4u);
  const std::vector<uint64_t> ids{out[0].id, out[1].id, out[2].id, out[3].id};
  EXPECT_EQ(ids, (std::vector<uint64_t>{unknown, a, b, a}));
  EXPECT_TRUE(out[0].err.Is(errorUnknownImage)) << out[0].err.text();
  EXPECT_FALSE(out[1].err) << out[1].err.text();
  EXPECT_TRUE(out[2].err.Is(errorNotCompressed)) << out[2].err.text();
  EXPECT_TRUE(out[3].err.Is(errorNotCompressed)) << out[3].err.text();
  EXPECT_FALSE(imgs[0]->IsCompressed());
  EXPECT_FALSE(Exists(out_ + "/a.png"));
}

TEST_F(ManagerTest, UnknownIdsAreSkipped) {
  Put("png/sk-horse.png", "a.png");
  Manager m;
  Events ev;
  ev.Attach(m);
  std::vector<TaskImagePtr> imgs = m.Include({in_});
  const uint64_t unknown = imgs[0]->ID() + 1000000;
  m.Start();
  m.Compress({unknown}, Options());
  m.Restore({unknown});
  m.Remove({unknown});
  m.WaitIdle();
  EXPECT_EQ(ev.Count(), 0u);
  EXPECT_EQ(m.GetImage(imgs[0]->ID()), imgs[0]);
}

TEST_F(ManagerTest, RemoveDeletesBackupAndThumbnailAndLeavesTheImage) {
  const std::string p = Put("jpeg/goexif-sample1.jpg", "b.jpg");
  Manager m;
  Events ev;
  ev.Attach(m);
  m.Start();
  std::vector<TaskImagePtr> imgs = m.Include({p});
  ASSERT_EQ(imgs.size(), 1u);
  TaskImagePtr ti = imgs[0];
  m.Compress({ti->ID()}, Options());
  m.WaitIdle();
  ASSERT_EQ(ev.Kinds(ti->ID()), "SO");
  const std::string backup = ti->BackupPath();
  Result<std::string> thumb = ti->ThumbnailImagePath();
  ASSERT_FALSE(thumb.err);
  ASSERT_TRUE(Exists(backup));
  const std::string result = ReadFile(p);

  auto entries = [] { return backupIndex()->Lock().value->state().size(); };
  ASSERT_EQ(entries(), 1u);

  LogLines log;
  m.Remove({ti->ID()});
  EXPECT_EQ(m.GetImage(ti->ID()), nullptr);
  EXPECT_FALSE(Exists(backup));
  EXPECT_EQ(entries(), 0u);  // the index leads to no backup that is gone
  EXPECT_FALSE(Exists(thumb.value));
  EXPECT_EQ(ReadFile(p), result);  // the compression is now final
  const auto lines = log.Matching("remove &{" + std::to_string(ti->ID()) + " " + p + " ");
  EXPECT_EQ(lines.size(), 1u);

  // The path can be included again, as a new record.
  std::vector<TaskImagePtr> again = m.Include({p});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_GT(again[0]->ID(), ti->ID());
}

TEST_F(ManagerTest, CallbacksReportLargerAndAlreadyCompressed) {
  const std::string larger = in_ + "/s.jpg";
  ASSERT_TRUE(img::Cjpeg(zem::testing::CorpusDir() + "/jpeg/imaging-orientation_1.jpg", larger).ok());
  Put("jpeg/goexif-sample1.jpg", "t.jpg");
  Manager m;
  Events ev;
  ev.Attach(m);
  m.Start();
  std::vector<TaskImagePtr> imgs = m.Include({in_});
  ASSERT_EQ(imgs.size(), 2u);
  LogLines log;
  m.Compress({}, Options());
  m.WaitIdle();
  const std::string& small = imgs[1]->Path();
  EXPECT_EQ(log.Matching("[task] compress ... " + larger).size(), 1u);
  EXPECT_EQ(log.Matching("[task] compress !!! " + larger + " COMPRESS_LARGER").size(), 1u);
  EXPECT_EQ(log.Matching("[task] compress >>> " + small + " " + std::to_string(fs::file_size(small))).size(), 1u);
  auto s = ev.For(imgs[0]->ID());
  ASSERT_EQ(ev.Kinds(imgs[0]->ID()), "SF");
  EXPECT_TRUE(s[1].err.Is(ErrorCompressLarger));
  ASSERT_EQ(ev.Kinds(imgs[1]->ID()), "SO");
  EXPECT_GT(ev.For(imgs[1]->ID())[1].compressedSize, 0);

  m.Compress({imgs[1]->ID()}, Options());
  m.WaitIdle();
  auto t = ev.For(imgs[1]->ID());
  ASSERT_EQ(ev.Kinds(imgs[1]->ID()), "SOSF");
  EXPECT_TRUE(t[3].err.Is(errorAlreadyCompressed));
}

// A request for an image in work does not queue it again: its one run ends
// with one outcome, under the options it started with. Once that run has
// ended, a request queues it again, and that run finds the result.
TEST_F(ManagerTest, RequeueWhileRunning) {
  GatedPngTools();
  Put("png/sk-horse.png", "a.png");
  Manager m(1);
  Events ev;
  ev.Attach(m);
  m.Start();
  std::vector<TaskImagePtr> imgs = m.Include({in_});
  const uint64_t id = imgs[0]->ID();
  m.Compress({id}, Options(out_));
  ASSERT_TRUE(Eventually([&] { return ev.Kinds(id) == "S"; }));
  // A later request with other options: the running compression keeps its own.
  m.Compress({id}, Options(out_ + "/elsewhere"));
  EXPECT_EQ(m.Waiting(), 0u);
  EXPECT_EQ(m.StageOf(*imgs[0]), RunStage::kInWork);
  OpenGate();
  m.WaitIdle();
  EXPECT_EQ(ev.Kinds(id), "SO");
  // The retained result keeps the options that produced it.
  EXPECT_EQ(imgs[0]->CompressedImagePath(), out_ + "/a.png");
  EXPECT_TRUE(Exists(out_ + "/a.png"));
  EXPECT_FALSE(Exists(out_ + "/elsewhere/a.png"));
  m.Compress({id}, Options(out_));
  m.WaitIdle();
  auto e = ev.For(id);
  ASSERT_EQ(ev.Kinds(id), "SOSF");
  EXPECT_TRUE(e[3].err.Is(errorAlreadyCompressed));
  m.Restore({id});
  EXPECT_FALSE(Exists(out_ + "/a.png"));
}

// A stop takes what waits off the queue, each image reported once, and lets
// the run in work finish; a stop of images that do not wait stops nothing.
// The stopped images stay uncompressed and are compressed by a later
// request. The last failure's text stays on the record until a new run
// starts.
TEST_F(ManagerTest, StopTakesTheWaitingOffTheQueueAndLetsTheRunInWorkFinish) {
  GatedPngTools();
  Put("png/sk-horse.png", "a.png");
  Put("png/sk-phantom.png", "b.png");
  Put("png/sk-coffee.png", "c.png");
  Put("png/sk-camera.png", "d.png");
  Manager m(1);
  Events ev;
  ev.Attach(m);
  m.Start();
  std::vector<TaskImagePtr> imgs = m.Include({in_});
  ASSERT_EQ(imgs.size(), 4u);
  const std::vector<uint64_t> ids = Ids(imgs);
  m.Compress(ids, Options(out_));
  ASSERT_TRUE(Eventually([&] { return ev.Kinds(ids[0]) == "S"; }));

  EXPECT_TRUE(m.Stop({ids[0], ids[0] + 1000000}).empty()) << "an image in work and an unknown id";
  EXPECT_EQ(m.Stop({ids[1], ids[1]}), std::vector<uint64_t>{ids[1]});
  std::vector<uint64_t> rest = m.Stop({});
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<uint64_t>{ids[2], ids[3]}));
  EXPECT_TRUE(m.Stop({}).empty());
  EXPECT_EQ(m.Waiting(), 0u);
  OpenGate();
  m.WaitIdle();
  EXPECT_EQ(ev.Kinds(ids[0]), "SO");
  for (size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ev.Kinds(ids[i]), "X");
    EXPECT_FALSE(imgs[i]->IsCompressed());
    EXPECT_EQ(m.StageOf(*imgs[i]), RunStage::kIdle);
    EXPECT_TRUE(imgs[i]->LastError().empty());
  }
  EXPECT_EQ(Listing(out_), std::vector<std::string>{"a.png"});

  // Later: b compresses; a again fails, and says why until its next run.
  m.Compress({ids[1], ids[0]}, Options(out_));
  m.WaitIdle();
  EXPECT_EQ(ev.Kinds(ids[1]), "XSO");
  EXPECT_EQ(ev.Kinds(ids[0]), "SOSF");
  EXPECT_EQ(imgs[0]->LastError(), "ALREADY_COMPRESSED");
  EXPECT_TRUE(imgs[1]->LastError().empty());
  std::string atStart = "unset";
  m.OnCompressStart = [&](const TaskImagePtr& ti) {
    if (ti == imgs[0]) atStart = ti->LastError();
  };
  m.Restore({ids[0]});
  m.Compress({ids[0]}, Options(out_));
  m.WaitIdle();
  EXPECT_EQ(atStart, "");
  EXPECT_TRUE(imgs[0]->IsCompressed());
  EXPECT_TRUE(imgs[0]->LastError().empty());
  const std::vector<ImageState> listed = m.List(0, 10);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].resultPath, out_ + "/a.png");
  EXPECT_EQ(listed[2].resultPath, "");
}

// A picture in work stays under its own name: an inclusion of its folder
// meanwhile meets it there and finds no other image (the names a run puts
// beside the picture are no image names), while a user's own file with a
// UUID name is an image of its own. Once the record is removed, the picture
// is new to the next inclusion.
TEST_F(ManagerTest, APictureInWorkStaysUnderItsOwnName) {
  for (const bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace ? "in place" : "to an output folder");
    GatedPngTools();
    fs::remove(gate_);
    fs::remove_all(in_);
    const std::string original = ReadFile(Put("png/sk-horse.png", "a.png"));
    Manager m(1);
    Events ev;
    ev.Attach(m);
    m.Start();
    std::vector<TaskImagePtr> imgs = m.Include({in_});
    ASSERT_EQ(imgs.size(), 1u);
    m.Compress(Ids(imgs), inPlace ? Options() : Options(out_));
    ASSERT_TRUE(Eventually([&] { return ev.Kinds(imgs[0]->ID()) == "S"; }));
    EXPECT_EQ(ReadFile(in_ + "/a.png"), original);
    const std::string users = "0f8fad5b-d9cb-469f-a165-70867728950e.png";
    Put("png/sk-phantom.png", users);

    std::vector<TaskImagePtr> during = m.Include({in_});
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0]->Path(), in_ + "/" + users);

    m.Remove({imgs[0]->ID()});
    std::vector<TaskImagePtr> afterRemoval = m.Include({in_});
    ASSERT_EQ(afterRemoval.size(), 1u);
    EXPECT_EQ(afterRemoval[0]->Path(), in_ + "/a.png");
    EXPECT_NE(afterRemoval[0]->ID(), imgs[0]->ID());
    OpenGate();
    m.WaitIdle();
    EXPECT_TRUE(Exists(in_ + "/a.png"));
    EXPECT_TRUE(m.Include({in_}).empty());
  }
}

// A record removed while it waits for a worker (the only slot is busy) is
// never compressed: no event, no backup, its file untouched, whether its run
// would have retained a result or failed.
TEST_F(ManagerTest, RemovedWhileWaitingForASlotLeavesNoBackup) {
  const struct {
    const char* source;
    const char* name;
  } cases[] = {
      {"png/sk-phantom.png", "b.png"}, {"gif/tk-earth.gif", "b.gif"},  // no gifsicle among the gated tools
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatedPngTools();
    fs::remove(gate_);
    const std::string dir = in_ + "/" + c.name + ".d";
    Put("png/sk-horse.png", "a.png", dir);
    const std::string b = Put(c.source, c.name, dir);
    const std::string original = ReadFile(b);
    Manager m(1);
    Events ev;
    ev.Attach(m);
    m.Start();
    std::vector<TaskImagePtr> imgs = m.Include({dir});
    ASSERT_EQ(imgs.size(), 2u);
    m.Compress(Ids(imgs), Options());
    // a holds the only slot at the gate; b waits for it.
    ASSERT_TRUE(Eventually([&] { return ev.Kinds(imgs[0]->ID()) == "S"; }));
    EXPECT_EQ(m.StageOf(*imgs[1]), RunStage::kWaiting);
    m.Remove({imgs[1]->ID()});
    OpenGate();
    m.WaitIdle();

    EXPECT_EQ(ev.Kinds(imgs[0]->ID()), "SO");
    EXPECT_EQ(ev.Kinds(imgs[1]->ID()), "");
    EXPECT_FALSE(imgs[1]->IsCompressed());
    EXPECT_EQ(ReadFile(b), original);
    EXPECT_FALSE(Exists(cache_ + "/backup/" + cacheNameOf(b)));
    EXPECT_TRUE(Exists(imgs[0]->BackupPath()));  // the record that stays keeps its backup
    // Forgotten at the end of its run, the entry with the backup.
    auto index = backupIndex()->Lock();
    EXPECT_TRUE(index.value->state().ForPath(b).empty());
    EXPECT_EQ(index.value->state().ForPath(imgs[0]->Path()).size(), 1u);
  }
}

// Two images of one name into one output folder: the later run fails with an
// error that names the image whose result is there, and touches no file.
// Once that result is restored the path is free. A result whose image was
// removed is the user's file from then on, like any file the run did not
// make: it is never replaced.
TEST_F(ManagerTest, ResultsOfOtherImagesAreNeverReplaced) {
  const std::string a = Put("png/sk-horse.png", "x.png", in_ + "/a");
  const std::string b = Put("png/sk-phantom.png", "x.png", in_ + "/b");
  const std::string bOriginal = ReadFile(b);
  const std::string out = out_ + "/x.png";
  Manager m(1);
  Events ev;
  ev.Attach(m);
  m.Start();
  std::vector<TaskImagePtr> r = m.Include({a, b});
  ASSERT_EQ(r.size(), 2u);
  m.Compress(Ids(r), Options(out_));
  m.WaitIdle();
  ASSERT_EQ(ev.Kinds(r[0]->ID()), "SO");
  ASSERT_EQ(ev.Kinds(r[1]->ID()), "SF");
  const Error taken = ev.For(r[1]->ID())[1].err;
  EXPECT_EQ(taken.text(), "OUTPUT_TAKEN: " + out + " holds the result of " + a);
  const std::string first = ReadFile(out);
  EXPECT_EQ(int64_t(first.size()), r[0]->CompressedSize());
  EXPECT_EQ(ReadFile(b), bOriginal);
  EXPECT_FALSE(r[1]->IsCompressed());

  m.Restore({r[0]->ID()});
  EXPECT_FALSE(Exists(out));
  m.Compress({r[1]->ID()}, Options(out_));
  m.WaitIdle();
  EXPECT_EQ(ev.Kinds(r[1]->ID()), "SFSO");

  m.Remove({r[1]->ID()});
  const std::string second = ReadFile(out);  // b's result stays
  m.Compress({r[0]->ID()}, Options(out_));
  m.WaitIdle();
  EXPECT_EQ(ev.Kinds(r[0]->ID()), "SOSF");
  EXPECT_EQ(ev.For(r[0]->ID())[3].err.text(), "OUTPUT_TAKEN: " + out + " already exists");
  EXPECT_EQ(ReadFile(out), second);
  EXPECT_FALSE(r[0]->IsCompressed());
}

// The listing: records in id order from after_id, at most max of them,
// each with its sizes and where it stands: queued, in work, compressed with
// its backup, restored, removed.
TEST_F(ManagerTest, ListGivesRecordsInIdOrderWithTheirStates) {
  GatedPngTools();
  Put("png/sk-horse.png", "a.png");
  Put("png/sk-phantom.png", "b.png");
  Put("png/sk-coffee.png", "c.png");
  Manager m(1);
  Events ev;
  ev.Attach(m);
  m.Start();
  std::vector<TaskImagePtr> imgs = m.Include({in_});
  ASSERT_EQ(imgs.size(), 3u);
  const std::vector<uint64_t> ids = Ids(imgs);

  std::vector<ImageState> fresh = m.List(0, 10);
  ASSERT_EQ(fresh.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(fresh[i].id, ids[i]);
    EXPECT_EQ(fresh[i].path, imgs[i]->Path());
    EXPECT_EQ(fresh[i].originalSize, static_cast<int64_t>(fs::file_size(imgs[i]->Path())));
    EXPECT_FALSE(fresh[i].isCompressed || fresh[i].queued || fresh[i].inWork || fresh[i].hasBackup);
  }
  ASSERT_EQ(m.List(ids[0], 1).size(), 1u);
  EXPECT_EQ(m.List(ids[0], 1)[0].id, ids[1]);
  EXPECT_TRUE(m.List(ids[2], 10).empty());
  EXPECT_TRUE(m.List(0, 0).empty());

  // One slot: a runs at the gate, b and c wait (in the queue or for the slot).
  m.Compress(ids, Options());
  ASSERT_TRUE(Eventually([&] { return ev.Kinds(ids[0]) == "S"; }));
  std::vector<ImageState> busy = m.List(0, 10);
  ASSERT_EQ(busy.size(), 3u);
  EXPECT_TRUE(busy[0].inWork);
  EXPECT_FALSE(busy[0].queued);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_TRUE(busy[i].queued) << i;
    EXPECT_FALSE(busy[i].inWork) << i;
  }

  OpenGate();
  m.WaitIdle();
  std::vector<ImageState> done = m.List(0, 10);
  ASSERT_EQ(done.size(), 3u);
  for (const ImageState& s : done) {
    EXPECT_TRUE(s.isCompressed) << s.path;
    EXPECT_EQ(s.compressedSize, 40);     // the gated tool writes 40 bytes
    EXPECT_TRUE(s.hasBackup) << s.path;  // in place: the backup is the only original
    EXPECT_FALSE(s.queued || s.inWork) << s.path;
  }

  m.Restore({ids[1]});
  m.Remove({ids[2]});
  std::vector<ImageState> after = m.List(0, 10);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(after[0].isCompressed);
  EXPECT_EQ(after[1].id, ids[1]);
  EXPECT_FALSE(after[1].isCompressed);
  EXPECT_EQ(after[1].compressedSize, 0);
  EXPECT_FALSE(after[1].hasBackup);
}

TEST(TemporaryNames, LookTemporary) {
  const struct {
    const char* name;
    bool temporary;
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e.png", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950e.jpgtry.jpg", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E.png", false},  // the runs' names are lower case
      {"0f8fad5b-d9cb-469f-a165-70867728950.png", false},
      {"0f8fad5bd9cb-469f-a165-70867728950e0.png", false},
      {"photo.png", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksTemporary(c.name), c.temporary) << c.name;
}

TEST_F(ManagerTest, RunningWorkersNeverExceedTheSlots) {
  EXPECT_EQ(DefaultWorkerSlots(), std::max(1, int(std::thread::hardware_concurrency()) - 1));
  for (int slots : {1, 2, 3}) {
    SCOPED_TRACE(slots);
    GatedPngTools();
    fs::remove(gate_);
    const std::string dir = in_ + "/s" + std::to_string(slots);
    for (int i = 0; i < 6; ++i) Put("png/sk-horse.png", "p" + std::to_string(i) + ".png", dir);
    Manager m(slots);
    EXPECT_EQ(m.Slots(), slots);
    Events ev;
    ev.Attach(m);
    m.Start();
    std::vector<TaskImagePtr> imgs = m.Include({dir});
    m.Compress(Ids(imgs), Options(out_));
    // Every slot fills while the tools are held at the gate.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard l(ev.mu_);
      return ev.running == slots;
    }));
    OpenGate();
    m.WaitIdle();
    EXPECT_EQ(ev.maxRunning, slots);
    EXPECT_EQ(ev.Count(), 12u);
  }
  EXPECT_EQ(Manager(0).Slots(), 1);
}

TEST(ManagerGlobal, SetAndGet) {
  std::shared_ptr<Manager> m = NewManager(1);
  SetManager(m);
  EXPECT_EQ(GetManager(), m);
  SetManager(nullptr);
  EXPECT_EQ(GetManager(), nullptr);
}

}  // namespace
}  // namespace zem::task
