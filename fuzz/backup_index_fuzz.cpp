// The backup index's reader on arbitrary bytes: it must end, account for
// every byte (records, unreadable lines, an unfinished tail), and every record
// it reads must be written back by the writer as the very line it came from,
// so that a damaged line can never read as some other entry.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "task/backup_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zem::task;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool atStart : {true, false}) {
    const IndexParse p = ParseBackupIndex(text, atStart);
    if (p.complete > size || (p.complete > 0 && text[p.complete - 1] != '\n')) std::abort();
    if (text.substr(p.complete).find('\n') != std::string_view::npos) std::abort();
    size_t lines = 0;
    for (char c : text.substr(0, p.complete)) lines += c == '\n';
    if (p.records.size() + p.unreadable.size() + (p.header ? 1 : 0) != lines) std::abort();
    IndexState state;
    for (const IndexRecord& r : p.records) {
      const IndexParse again = ParseBackupIndex(FormatIndexRecord(r), false);
      if (again.records.size() != 1 || !(again.records[0] == r)) std::abort();
      if (text.find(FormatIndexRecord(r)) == std::string_view::npos) std::abort();
      state.Apply(r);
    }
    for (const BackupEntry* e : state.All()) {
      if (!validBackupName(e->name) || e->path.empty() || e->path[0] != '/') std::abort();
    }
  }
  return 0;
}
