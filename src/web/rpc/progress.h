// The compression progress stream: one subscriber slot for the whole process
// (the newest subscription wins) and the events the workers raise into it.
// The slot's lock is held only to read or replace the stream, never during a
// send, so a slow subscriber holds back the sending worker and nothing else.
#pragma once

#include <cstdint>
#include <mutex>

#include "app/error.h"
#include "task/task_image.h"
#include "web/rpc/service.h"

namespace zem::rpc {

class ProgressSlot {
 public:
  // Puts `s` in the slot, replacing any earlier subscriber.
  void Set(StreamPtr<CompressProgressResponse> s);
  // Empties the slot if it still holds `s`; a newer subscriber stays.
  void Clear(const StreamPtr<CompressProgressResponse>& s);
  StreamPtr<CompressProgressResponse> Get();

 private:
  std::mutex mu_;
  StreamPtr<CompressProgressResponse> stream_;
};

// The process's one slot.
ProgressSlot& streamCompressProgressResponse();

// The three events, sent to whatever the slot holds at that moment; the
// result of a send is ignored. Returns once the message is handed to the
// connection (or there is no subscriber).
void SendCompressStart(uint64_t id);
void SendCompressSuccess(uint64_t id, int64_t compressed_size);
void SendCompressFailed(uint64_t id, const Error& err);

// The task manager's event callbacks, plugged in at start-up.
void onCompressStart(const task::TaskImagePtr& image);
void onCompressSuccess(const task::TaskImagePtr& image);
void onCompressFailed(const task::TaskImagePtr& image, const Error& err);
// A stop took the image off the queue: its final event, a failure with
// task::errorStopped, so that a front end's count of outcomes adds up to the
// images it sent.
void onCompressStopped(const task::TaskImagePtr& image);

// Runs one CompressProgress call: subscribe, wait for the call to end, leave.
Error ServeCompressProgress(const StreamPtr<CompressProgressResponse>& stream);

}  // namespace zem::rpc
