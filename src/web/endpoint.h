// The service endpoint: one HTTP handler that sends gRPC-Web calls to the
// bridge (with the two cross-origin headers) and everything else to the
// router.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/error.h"
#include "web/grpcweb/bridge.h"
#include "web/router.h"

namespace zem::web {

// Whether a Host header names this machine's loopback: 127.0.0.1, localhost
// or [::1], with or without a port. Any other name, even one that resolves to
// 127.0.0.1, is how a web page that rebinds its own host name reaches us.
bool IsLoopbackHost(std::string_view host);

// The routes of the service.
std::unique_ptr<Router> BuildRouter(bool quiet);

// Refuses with 403 a request without exactly one loopback Host header, before
// anything else; then the split: POST + "application/grpc-web..." to the
// bridge, the rest to the router.
Handler SplitHandler(std::shared_ptr<const grpcweb::Bridge> bridge, std::shared_ptr<Router> router);

// Builds the RPC service, the bridge and the router, then listens on
// `address` and serves. `listening` (when given) runs once the port is bound
// and before the first accept, with the port: its error ends the start.
// Returns only when listening or serving fails.
Error startServer(const std::string& address, bool quiet, const std::function<Error(int port)>& listening = nullptr);

}  // namespace zem::web
