#include "task/output_claims.h"

namespace zem::task {

std::optional<std::string> OutputClaims::Claim(const std::string& out, uint64_t id, const std::string& path) {
  std::lock_guard l(mu_);
  auto [it, fresh] = owners_.try_emplace(out, Owner{id, path});
  if (!fresh && it->second.id != id) return it->second.path;
  return std::nullopt;
}

void OutputClaims::Release(const std::string& out, uint64_t id) {
  std::lock_guard l(mu_);
  auto it = owners_.find(out);
  if (it != owners_.end() && it->second.id == id) owners_.erase(it);
}

size_t OutputClaims::Size() const {
  std::lock_guard l(mu_);
  return owners_.size();
}

OutputClaims& outputClaims() {
  // Never destroyed: records may end after the process's statics.
  static OutputClaims* claims = new OutputClaims;
  return *claims;
}

}  // namespace zem::task
