#include "web/rpc/orvel.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/log.h"
#include "grpcweb/codec.h"
#include "task/compress.h"
#include "task/task_manager.h"
#include "util/heap.h"
#include "util/text.h"
#include "web/rpc/echo.h"
#include "web/rpc/include_reply.h"
#include "web/rpc/progress.h"

namespace zem::rpc {
namespace {

std::vector<uint64_t> Ids(const google::protobuf::RepeatedField<uint64_t>& ids) { return {ids.begin(), ids.end()}; }

std::shared_ptr<task::Manager> ManagerOrFail(Error* err) {
  auto m = task::GetManager();
  if (!m) *err = grpcweb::StatusError(grpcweb::kUnknown, "the task manager is not running");
  return m;
}

// Echo, hand the ids to the manager, answer success: Restore and Remove.
Result<SuccessResponse> IdsCommand(const char* word, const IdsRequest& req,
                                   void (task::Manager::*op)(const std::vector<uint64_t>&)) {
  log::Plain(EchoLine(word, req));
  Error err;
  auto m = ManagerOrFail(&err);
  if (!m) return err;
  ((*m).*op)(Ids(req.ids()));
  SuccessResponse r;
  r.set_success(true);
  return r;
}

}  // namespace

Result<SuccessResponse> OrvelRPC::Compress(web::CallContext&, const CompressRequest& in) {
  CompressRequest req = in;
  req.mutable_options();  // absent options read as all-zero ones, and the echo shows them
  log::Plain(EchoLine("Compress", req));
  Error err;
  auto m = ManagerOrFail(&err);
  if (!m) return err;
  m->Compress(Ids(req.ids()), std::make_shared<const CompressOptions>(req.options()));
  SuccessResponse r;
  r.set_success(true);
  return r;
}

Result<SuccessResponse> OrvelRPC::Restore(web::CallContext&, const IdsRequest& req) {
  return IdsCommand("Restore", req, &task::Manager::Restore);
}

Result<SuccessResponse> OrvelRPC::Remove(web::CallContext&, const IdsRequest& req) {
  Result<SuccessResponse> r = IdsCommand("Remove", req, &task::Manager::Remove);
  // A library forgotten leaves its records' memory free all over the heap.
  if (static_cast<size_t>(req.ids_size()) >= util::kTrimAfterImages) util::ReleaseFreeMemory();
  return r;
}

Result<CompressSyncResponse> OrvelRPC::CompressSync(web::CallContext&, const CompressSyncRequest& req) {
  task::SyncResult r = task::CompressSync(req.path(), req.has_options() ? &req.options() : nullptr);
  if (r.err) return Error::New(util::MakeUtf8Valid(r.err.text()));  // no status: the client sees 2 and the text
  CompressSyncResponse resp;
  resp.set_status(CompressSyncResponse::SUCCESS);
  resp.set_compressed_size(r.compressedSize);
  resp.set_compressed_path(util::MakeUtf8Valid(r.outputPath));
  resp.set_type(r.format);
  return resp;
}

Error OrvelRPC::Include(const IncludeRequest& req, const StreamPtr<IncludeProgressResponse>& stream) {
  // The manager reports the image files it meets in batches: how many, and
  // the last one's name. Counted where they are reported: a hand-over to a
  // counting thread would make the walk wait for that thread at every batch.
  std::mutex mu;  // guards the three values below
  std::string sampleName;
  uint64_t included = 0;
  bool walkDone = false;
  const task::FoundReport count = [&](task::FoundNames names) {
    std::lock_guard<std::mutex> lock(mu);
    sampleName = std::move(names.last);
    included += names.count;
  };

  std::mutex tick_mu;
  std::condition_variable tick_cv;
  bool stop = false;
  std::thread ticker([&] {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(tick_mu);
        if (tick_cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return stop; })) return;
      }
      IncludeProgressResponse msg;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (walkDone) return;
        msg.set_included(included);
        // A file name on disk need not be UTF-8; the message must be.
        msg.set_sample_name(util::MakeUtf8Valid(sampleName));
      }
      (void)stream->Send(msg);
    }
  });

  // The walk and the registration run to the end even when the client has gone.
  std::vector<task::TaskImagePtr> images;
  if (auto m = task::GetManager()) {
    images = m->Include(count, {req.paths().begin(), req.paths().end()});
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    walkDone = true;
  }
  {
    std::lock_guard<std::mutex> lock(tick_mu);
    stop = true;
  }
  tick_cv.notify_all();
  ticker.join();

  // The final message: `included` counts the new images, not the files met.
  IncludeDoneEncoder done(images.size(), sampleName, images);
  (void)stream->SendFramePieces(done.PayloadSize(), [&](std::string* piece) { return done.Next(piece, 64 << 10); });
  // The walk's finds, and the records of an inclusion that replaced removed
  // ones, leave freed memory all over the heap.
  if (included >= util::kTrimAfterImages) util::ReleaseFreeMemory();
  return {};
}

Error OrvelRPC::CompressProgress(const EmptyRequest&, const StreamPtr<CompressProgressResponse>& stream) {
  return ServeCompressProgress(stream);
}

Error OrvelRPC::SubscribeTick(const EmptyRequest&, const StreamPtr<Tick>& stream) {
  // The wait starts after each send, so ticks are one second plus a send apart.
  for (;;) {
    if (stream->Context().WaitFor(std::chrono::seconds(1))) return {};
    Tick t;
    t.set_timestamp(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    (void)stream->Send(t);
  }
}

}  // namespace zem::rpc
