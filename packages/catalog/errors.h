// The error identities of the catalog. Callers test them with err.Is(...) through any wrapping.
#pragma once

#include "core/error.h"

namespace vantrel::catalog {

inline const Sentinel ErrRepositoryNotFound{"das repository wurde nicht gefunden"};
inline const Sentinel ErrBackupNotFound{"das backup wurde nicht gefunden"};
inline const Sentinel ErrBackupDeleted{"das backup wurde geloescht"};
inline const Sentinel ErrRepositoryNameTaken{"unter diesem namen ist bereits ein repository eingetragen"};
inline const Sentinel ErrRepositoryLocationTaken{"unter diesem ort ist bereits ein repository eingetragen"};
// Marks (text unchanged) the failure to open the repository of a backup, so that a caller can
// tell an unreachable repository from a failed lookup.
inline const Sentinel ErrRepositoryUnavailable{"das repository des backups ist nicht erreichbar"};

}  // namespace vantrel::catalog
