// The browser page the service serves: index.html at "/" and the files under
// app/ at "/app/<name>". Their bytes are written into the program at build
// time (cmake/EmbedFiles.cmake), so an installed binary serves the page
// without a source tree.
#pragma once

#include <span>
#include <string_view>

namespace zem::web::page {

struct File {
  std::string_view name;  // "index.html", "app/main.js", ...
  std::string_view data;
  std::string_view etag;  // a quoted entity tag made from the content
};

// Every file of the page, sorted by name.
std::span<const File> Files();

}  // namespace zem::web::page
