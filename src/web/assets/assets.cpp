#include "web/assets/assets.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "util/paths.h"

namespace zem::web::assets {

Result<std::string> FSByte(bool useLocal, const std::string& name) {
  const std::string clean = path::Clean("/" + name);
  for (const EmbeddedFile& f : Files()) {
    if (clean.substr(1) != f.name) continue;
    if (!useLocal) return std::string(f.data);
    const std::string local = "src/web/assets" + clean;
    std::ifstream in(local, std::ios::binary);
    if (!in) return Error::New("open " + local + ": no such file or directory");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  return Error::New("file does not exist");
}

std::string FSMustByte(bool useLocal, const std::string& name) {
  Result<std::string> r = FSByte(useLocal, name);
  if (r.err) throw std::runtime_error(r.err.text());
  return r.value;
}

}  // namespace zem::web::assets
