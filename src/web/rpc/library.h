// The service's own listing, `zem.library.Library`: every record the task
// manager holds, streamed in batches in id order, and what an inclusion
// would meet at given paths. It lets a front end show what the service
// already holds after a reload, from a second window, or after another
// client included a folder; a restore that says what came of each image;
// what a tile shows of its files; a stop of a run; and the folders of a
// folder picker and of a compression's output.
#pragma once

#include <cstddef>
#include <memory>

#include "app/error.h"
#include "library.pb.h"
#include "web/call_context.h"
#include "web/grpcweb/bridge.h"
#include "web/rpc/stream.h"

namespace zem::rpc {

// Records per answer message when the request names no batch size, and the
// most a request may ask for: a batch stays well below a megabyte.
inline constexpr size_t kListBatchDefault = 1000;
inline constexpr size_t kListBatchMax = 5000;

class LibraryServer {
 public:
  Error List(const library::ListRequest& req, const StreamPtr<library::ListResponse>& stream);
  Result<library::CheckPathsResponse> CheckPaths(web::CallContext& ctx, const library::CheckPathsRequest& req);
  Result<library::RestoreResponse> Restore(web::CallContext& ctx, const library::RestoreRequest& req);
  Result<library::DescribeResponse> Describe(web::CallContext& ctx, const library::DescribeRequest& req);
  Result<library::StopResponse> Stop(web::CallContext& ctx, const library::StopRequest& req);
  Result<library::MakeFoldersResponse> MakeFolders(web::CallContext& ctx, const library::MakeFoldersRequest& req);
  Result<library::ListFoldersResponse> ListFolders(web::CallContext& ctx, const library::ListFoldersRequest& req);
  Result<library::CompressToLookResponse> Compress(web::CallContext& ctx, const library::CompressToLookRequest& req);
};

// The method table of `zem.library.Library` over `impl`, for the bridge.
grpcweb::ServiceDesc RegisterLibraryServer(std::shared_ptr<LibraryServer> impl);

}  // namespace zem::rpc
