// GET of the page's files: "/" answers index.html, and each file under app/
// answers at its exact path. Every answer carries the page's content policy;
// a request whose If-None-Match names the file's tag answers 304.
#pragma once

#include "web/page/page.h"
#include "web/router.h"

namespace zem::web {

// The policy sent with the page: everything from this origin, nothing else.
inline constexpr const char* kPagePolicy = "default-src 'self'";

// Registers "/" and "/app/<name>" for every file of the page.
void AddPageRoutes(Router& router);

// The answer for one file.
void ServePageFile(RouteContext& c, const page::File& file);

}  // namespace zem::web
