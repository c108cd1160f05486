// The journal's strict reading on arbitrary text: it must end, and whatever
// it accepts must be an entry that cannot reach outside its own run (a UUID
// prefix, absolute paths, moved-away names under the prefix) and that reads
// back the same after it is written out again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "task/journal.h"

namespace {

bool Absolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = zem::task::ParseJournal(text);
  if (got.err) return 0;
  const zem::task::JournalEntry& e = got.value;
  if (e.prefix.size() != 36) std::abort();
  for (const auto& [moved, original] : e.moves) {
    if (!Absolute(moved) || !Absolute(original)) std::abort();
    const std::string_view name = std::string_view(moved).substr(moved.rfind('/') + 1);
    if (name.substr(0, e.prefix.size()) != e.prefix) std::abort();
  }
  for (const auto& dir : e.sweep) {
    if (!Absolute(dir)) std::abort();
  }
  auto again = zem::task::ParseJournal(zem::task::FormatJournal(e));
  if (again.err || again.value.prefix != e.prefix || again.value.moves != e.moves || again.value.sweep != e.sweep)
    std::abort();
  return 0;
}
