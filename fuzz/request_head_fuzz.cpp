// An HTTP request head as the server reads it: Beast's parser fed the bytes
// in two pieces, then the request the handlers see. A path that decodes must
// hold no control byte and survive an escape for a Location header.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/request_head.h"
#include "web/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t cut = in.ConsumeIntegral<uint16_t>();
  const std::string bytes = in.ConsumeRemainingBytesAsString();
  namespace http = boost::beast::http;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(zem::web::kMaxHeaderBytes));
  parser.eager(false);
  boost::system::error_code ec;
  const size_t first = std::min(cut, bytes.size());
  size_t used = parser.put(boost::asio::buffer(bytes.data(), first), ec);
  if (ec == http::error::need_more) ec = {};
  if (!ec && !parser.is_header_done()) {
    parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
  }
  if (ec || !parser.is_header_done()) return 0;

  zem::web::Request req;
  if (!zem::web::FillRequest(parser.get(), &req)) return 0;
  for (unsigned char c : req.path) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  // Without an escape the path is the target's own.
  const std::string raw = req.target.substr(0, req.target.find('?'));
  if (raw.find('%') == std::string::npos && req.path != raw) std::abort();
  std::string back;
  if (!zem::web::DecodePath(zem::web::EscapePath(req.path), &back) || back != req.path) std::abort();
  return 0;
}
