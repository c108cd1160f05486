// A file carried inside the program, its bytes written into a source at build
// time by cmake/EmbedFiles.cmake (zem_embed_files), so that an installed
// binary needs no source tree.
#pragma once

#include <string_view>

namespace zem::web {

struct EmbeddedFile {
  std::string_view name;  // relative to the folder it was taken from: "index.html", "app/main.js"
  std::string_view data;
  std::string_view etag;  // a quoted entity tag made from the content
};

}  // namespace zem::web
