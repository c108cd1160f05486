#include "web/rpc/progress.h"

#include "task/errors.h"
#include "util/text.h"

namespace zem::rpc {
namespace {

void SendToSubscriber(const CompressProgressResponse& msg) {
  // Taken under the lock, sent outside it: the stream stays valid for this
  // send even if its call ends or is replaced meanwhile.
  StreamPtr<CompressProgressResponse> s = streamCompressProgressResponse().Get();
  if (s) (void)s->Send(msg);
}

}  // namespace

void ProgressSlot::Set(StreamPtr<CompressProgressResponse> s) {
  std::lock_guard<std::mutex> lock(mu_);
  stream_ = std::move(s);
}

void ProgressSlot::Clear(const StreamPtr<CompressProgressResponse>& s) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stream_ == s) stream_.reset();
}

StreamPtr<CompressProgressResponse> ProgressSlot::Get() {
  std::lock_guard<std::mutex> lock(mu_);
  return stream_;
}

ProgressSlot& streamCompressProgressResponse() {
  static ProgressSlot slot;
  return slot;
}

void SendCompressStart(uint64_t id) {
  CompressProgressResponse m;
  m.set_id(id);
  m.set_status(CompressProgressResponse::START);
  SendToSubscriber(m);
}

void SendCompressSuccess(uint64_t id, int64_t compressed_size) {
  CompressProgressResponse m;
  m.set_id(id);
  m.set_status(CompressProgressResponse::SUCCESS);
  m.set_compressed_size(compressed_size);
  SendToSubscriber(m);
}

void SendCompressFailed(uint64_t id, const Error& err) {
  CompressProgressResponse m;
  m.set_id(id);
  m.set_status(CompressProgressResponse::FAILED);
  // Tool output can hold bytes that are not UTF-8, which the message cannot carry.
  m.set_error(util::MakeUtf8Valid(err.text()));
  SendToSubscriber(m);
}

void onCompressStart(const task::TaskImagePtr& image) { SendCompressStart(image->ID()); }
void onCompressSuccess(const task::TaskImagePtr& image) { SendCompressSuccess(image->ID(), image->CompressedSize()); }
void onCompressFailed(const task::TaskImagePtr& image, const Error& err) { SendCompressFailed(image->ID(), err); }
void onCompressStopped(const task::TaskImagePtr& image) { SendCompressFailed(image->ID(), task::errorStopped); }

Error ServeCompressProgress(const StreamPtr<CompressProgressResponse>& stream) {
  streamCompressProgressResponse().Set(stream);
  // The headers go out once the slot holds this call: a client that waits
  // for them before it queues work sees every event of that work.
  stream->Open();
  stream->Context().Wait();
  streamCompressProgressResponse().Clear(stream);
  return {};
}

}  // namespace zem::rpc
