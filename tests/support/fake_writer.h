// A response writer that keeps what a handler wrote, for tests of routes
// and the router without a socket.
#pragma once

#include <string>
#include <string_view>

#include "web/http.h"

namespace zem::testing {

class FakeWriter : public web::ResponseWriter {
 public:
  web::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (!written) status = s;
    written = true;
  }
  bool Write(std::string_view d) override {
    WriteHeader(200);
    body += d;
    return true;
  }
  bool HeaderWritten() const override { return written; }
  int Status() const override { return status; }
  void CloseAfter() override { closed = true; }
  web::Headers headers;
  std::string body;
  int status = 0;
  bool written = false, closed = false;
};

}  // namespace zem::testing
