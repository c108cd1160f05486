// The server side of `Service`: one operation per method. Unary operations
// take the call's context and the request and return a response or an error;
// streaming operations take the request and a stream to send on, and return
// when the stream is to end.
#pragma once

#include <memory>

#include "app/error.h"
#include "rpc.pb.h"
#include "web/call_context.h"
#include "web/grpcweb/bridge.h"
#include "web/rpc/stream.h"

namespace zem::rpc {

class ServiceServer {
 public:
  virtual ~ServiceServer() = default;
  virtual Result<SuccessResponse> Compress(web::CallContext& ctx, const CompressRequest& req) = 0;
  virtual Result<SuccessResponse> Restore(web::CallContext& ctx, const IdsRequest& req) = 0;
  virtual Result<SuccessResponse> Remove(web::CallContext& ctx, const IdsRequest& req) = 0;
  virtual Result<CompressSyncResponse> CompressSync(web::CallContext& ctx, const CompressSyncRequest& req) = 0;
  virtual Error Include(const IncludeRequest& req, const StreamPtr<IncludeProgressResponse>& stream) = 0;
  virtual Error CompressProgress(const EmptyRequest& req, const StreamPtr<CompressProgressResponse>& stream) = 0;
  virtual Error SubscribeTick(const EmptyRequest& req, const StreamPtr<Tick>& stream) = 0;
};

// The method table of `Service` over `impl`, for the bridge.
grpcweb::ServiceDesc RegisterServiceServer(std::shared_ptr<ServiceServer> impl);

}  // namespace zem::rpc
