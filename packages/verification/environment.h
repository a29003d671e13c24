// Which failures belong to the machine doing the check rather than to the backup being checked.
// A check that meets one of them says nothing about the backup: it fails its job and leaves the
// backup's classification alone. Everything else a check meets is the backup's own damage.
#pragma once

#include "core/error.h"

namespace vantrel::verification {

// No space or an I/O error, too many open files, no memory, a permission refused, a read-only
// file system, or a data key this instance cannot open. Damage the repository reports itself
// (a corrupted or missing chunk, a damaged manifest) is never an environment failure.
bool isEnvironmentFailure(const Error& err);

}  // namespace vantrel::verification
