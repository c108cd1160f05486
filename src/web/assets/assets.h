// The embedded assets: the picture served when no thumbnail can be made,
// carried inside the program (zem_embed_files).
#pragma once

#include <span>
#include <string>

#include "app/error.h"
#include "web/embedded.h"

namespace zem::web::assets {

// Every asset, by its name in src/web/assets.
std::span<const EmbeddedFile> Files();

// The content of the asset `name` ("/no-thumbnail.png"; the name is
// cleaned). `useLocal` reads the file in the source tree (src/web/assets,
// from the working folder) instead of the embedded copy.
Result<std::string> FSByte(bool useLocal, const std::string& name);
// As FSByte; an error is fatal to the request (the router answers 500).
std::string FSMustByte(bool useLocal, const std::string& name);

}  // namespace zem::web::assets
