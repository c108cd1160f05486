// The request as the handlers see it, built from a parsed HTTP request head:
// the target split into its path and query, and the path percent-decoded once,
// so routes match and the access log shows "/image/7/thumbnail" for
// "/image/%37/thumbnail".
#pragma once

#include <boost/beast/http/message.hpp>
#include <string>
#include <string_view>

#include "web/http.h"

namespace zem::web {

// Decodes every %XX escape of a request path once. "%2F" stays as it was
// sent, so an escaped slash never splits a segment and changes the route.
// False for what no route can sensibly take: a malformed escape ("%zz", a
// lone "%") and an escaped control character (NUL included), which would
// otherwise reach file names and log lines.
bool DecodePath(std::string_view raw, std::string* path);

// A decoded path escaped again for a Location header: every byte but the
// letters, digits and "-._~$&+,/:;=@" as %XX.
std::string EscapePath(std::string_view path);

// Fills method, target, path, query, version and headers from the head.
// False when the target's path does not decode (the answer is 400).
bool FillRequest(const boost::beast::http::request_header<>& head, Request* req);

}  // namespace zem::web
