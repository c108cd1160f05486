// The service's calls as a test drives them: include and wait for the final
// list, queue compressions, and collect the outcomes of a progress stream.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "rpc.pb.h"

namespace zem::testing {

class Api {
 public:
  explicit Api(int port) : client_("127.0.0.1", port) {}

  client::Client& client() { return client_; }

  // The images an inclusion of `paths` registered (its final message).
  std::vector<TaskImageInfo> Include(const std::vector<std::string>& paths,
                                     std::chrono::seconds timeout = std::chrono::seconds(60)) {
    IncludeRequest req;
    for (const auto& p : paths) req.add_paths(p);
    client::Status st;
    auto stream = client_.Stream("/Service/Include", req, std::chrono::seconds(10), &st);
    std::vector<TaskImageInfo> images;
    if (!stream) return images;
    const auto deadline = client::Clock::now() + timeout;
    IncludeProgressResponse m;
    while (stream->Read(&m, deadline) == client::ServerStream::Next::Message) {
      if (m.done()) images.assign(m.images().begin(), m.images().end());
    }
    return images;
  }
  static std::vector<uint64_t> Ids(const std::vector<TaskImageInfo>& images) {
    std::vector<uint64_t> ids;
    for (const auto& i : images) ids.push_back(i.id());
    return ids;
  }

  client::Status Compress(const std::vector<uint64_t>& ids, const CompressOptions& options = {}) {
    CompressRequest req;
    for (uint64_t id : ids) req.add_ids(id);
    *req.mutable_options() = options;
    SuccessResponse resp;
    return client_.Unary("/Service/Compress", req, &resp, std::chrono::seconds(30));
  }

  // CompressSync of `path` into its own folder: in place.
  client::Status CompressSyncInPlace(const std::string& path) {
    CompressSyncRequest req;
    req.set_path(path);
    req.mutable_options()->set_output_dir(path.substr(0, path.rfind('/')));
    CompressSyncResponse resp;
    return client_.Unary("/Service/CompressSync", req, &resp, std::chrono::seconds(60));
  }

  // A progress subscription, in place at the service when this returns (so
  // that it sees every event of work queued next); null when it could not
  // be opened.
  std::unique_ptr<client::ServerStream> Subscribe() {
    client::Status st;
    auto s = client_.Stream("/Service/CompressProgress", EmptyRequest(), std::chrono::seconds(10), &st);
    if (s && !s->WaitOpen(client::Clock::now() + std::chrono::seconds(10))) s.reset();
    return s;
  }

  // Reads the stream until `count` outcomes (SUCCESS or FAILED) came, the
  // stream ended, or the timeout passed; the outcomes by image id.
  static std::map<uint64_t, CompressProgressResponse> Outcomes(client::ServerStream& events, size_t count,
                                                               std::chrono::milliseconds timeout) {
    std::map<uint64_t, CompressProgressResponse> got;
    const auto deadline = client::Clock::now() + timeout;
    CompressProgressResponse e;
    while (got.size() < count && events.Read(&e, deadline) == client::ServerStream::Next::Message) {
      if (e.status() != CompressProgressResponse::START) got[e.id()] = e;
    }
    return got;
  }

 private:
  client::Client client_;
};

}  // namespace zem::testing
