#include "web/rpc/service.h"

#include "web/rpc/methods.h"

namespace zem::rpc {

grpcweb::ServiceDesc RegisterServiceServer(std::shared_ptr<ServiceServer> impl) {
  grpcweb::ServiceDesc d;
  d.name = "Service";
  d.methods.push_back(UnaryMethod("Compress", impl, &ServiceServer::Compress));
  d.methods.push_back(UnaryMethod("Restore", impl, &ServiceServer::Restore));
  d.methods.push_back(UnaryMethod("Remove", impl, &ServiceServer::Remove));
  d.methods.push_back(UnaryMethod("CompressSync", impl, &ServiceServer::CompressSync));
  d.methods.push_back(StreamingMethod("Include", impl, &ServiceServer::Include));
  d.methods.push_back(StreamingMethod("CompressProgress", impl, &ServiceServer::CompressProgress));
  d.methods.push_back(StreamingMethod("SubscribeTick", impl, &ServiceServer::SubscribeTick));
  return d;
}

}  // namespace zem::rpc
