#include "web/endpoint.h"

#include "web/file_answer.h"
#include "web/routes/image.h"
#include "web/routes/info.h"
#include "web/routes/page.h"
#include "web/rpc/library.h"
#include "web/rpc/orvel.h"
#include "web/server.h"

namespace zem::web {

std::unique_ptr<Router> BuildRouter(bool quiet) {
  auto r = std::make_unique<Router>(quiet);
  r->GET("/info", Info);
  r->GET("/image/:id/:type", Image);
  AddPageRoutes(*r);
  return r;
}

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (size_t colon = host.rfind(':');
      colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    name = host.substr(0, colon);
  }
  return name == "127.0.0.1" || EqualFold(name, "localhost") || name == "[::1]";
}

namespace {

bool HostAllowed(const Headers& headers) {
  int count = 0;
  bool ok = false;
  for (const auto& [name, value] : headers.fields()) {
    if (!EqualFold(name, "Host")) continue;
    ++count;
    ok = IsLoopbackHost(value);
  }
  return count == 1 && ok;
}

}  // namespace

Handler SplitHandler(std::shared_ptr<const grpcweb::Bridge> bridge, std::shared_ptr<Router> router) {
  return [bridge, router](Request& req, ResponseWriter& w) {
    if (!HostAllowed(req.headers)) {
      PlainError(w, 403, "403 forbidden\n");
      return;
    }
    if (grpcweb::Bridge::IsGrpcWeb(req)) {
      w.Header().Set("Access-Control-Allow-Origin", "*");
      w.Header().Set("Access-Control-Allow-Headers", "*");
      bridge->Serve(req, w);
      return;
    }
    router->Serve(req, w);
  };
}

Error startServer(const std::string& address, bool quiet, const std::function<Error(int port)>& listening) {
  auto service = rpc::RegisterServiceServer(std::make_shared<rpc::OrvelRPC>());
  auto library = rpc::RegisterLibraryServer(std::make_shared<rpc::LibraryServer>());
  auto bridge = std::make_shared<const grpcweb::Bridge>(
      std::vector<grpcweb::ServiceDesc>{std::move(service), std::move(library)});
  std::shared_ptr<Router> router = BuildRouter(quiet);
  Server server;
  if (Error err = server.Listen(address)) return err;
  // Calls that come before the first accept wait in the backlog.
  if (listening) {
    if (Error err = listening(server.port())) return err;
  }
  return server.Serve(SplitHandler(bridge, router));
}

}  // namespace zem::web
