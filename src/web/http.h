// The HTTP vocabulary shared by the server, the router and the gRPC-Web
// bridge, free of any network library: a request with a streamed body, a
// response writer that sends as it goes, and a handler.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/call_context.h"

namespace zem::web {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of the field, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to n bytes of the body into out (appending). Returns the number
  // read; 0 at the end of the body. On a broken connection sets *failed.
  virtual size_t Read(std::string* out, size_t n, bool* failed) = 0;
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the path alone
  std::string query;
  int version = 11;  // 10 or 11
  Headers headers;
  std::string remote_addr;  // "ip:port" of the peer
  BodyReader* body = nullptr;
  // Ends when the client goes away; watched only once asked for.
  std::function<std::shared_ptr<CallContext>()> context;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sends the status line and headers. Without a Content-Length header the
  // body is sent chunked, each Write as one chunk.
  virtual void WriteHeader(int status) = 0;
  // Sends bytes (the header first, as 200, when not yet sent). Returns only
  // once the bytes are handed to the connection; false when it is gone.
  virtual bool Write(std::string_view data) = 0;
  virtual bool HeaderWritten() const = 0;
  virtual int Status() const = 0;
  // Asks the server to close the connection after this answer.
  virtual void CloseAfter() = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

}  // namespace zem::web
