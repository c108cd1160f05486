// The browser page the service serves: index.html at "/" and the files under
// app/ at "/app/<name>". Their bytes are written into the program at build
// time (cmake/EmbedFiles.cmake), so an installed binary serves the page
// without a source tree.
#pragma once

#include <span>

#include "web/embedded.h"

namespace zem::web::page {

using File = EmbeddedFile;

// Every file of the page, sorted by name.
std::span<const File> Files();

}  // namespace zem::web::page
