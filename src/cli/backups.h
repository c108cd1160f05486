// The commands of zem-cli over the backups of a cache folder: restore puts
// originals back (through the service where it can take the image up again,
// straight from the backup otherwise), backups lists them with their states
// and prunes them. Both work through the task library's own index, under its
// lock, so they never race a running service. While a service runs on the
// cache folder, nothing is changed behind its back: restore goes through it or
// not at all, and pruning waits until it is stopped.
#pragma once

#include <string_view>

#include "cli/args.h"

namespace zem::cli {

int RunRestore(const Invocation& inv);
int RunBackups(const Invocation& inv);

// Whether an answer to the question for a backup that may be the only copy
// of an original deletes it: its name typed back, or "yes NAME", and
// nothing else (not Enter, not "y", not "yes" alone). Blanks around it and
// a carriage return do not count.
bool ConfirmsDeletion(std::string_view answer, std::string_view name);

}  // namespace zem::cli
