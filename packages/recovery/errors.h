// The sentinels of restore jobs; callers test them by identity through any wrapping.
#pragma once

#include "core/error.h"

namespace vantrel::recovery {

inline const Sentinel ErrRestoreNotFound{"der wiederherstellungsauftrag wurde nicht gefunden"};
inline const Sentinel ErrTargetBusy{"in dieses ziel wird bereits wiederhergestellt"};
inline const Sentinel ErrRestoreNotResumable{"dieser wiederherstellungsauftrag laesst sich nicht fortsetzen"};
// A target that is blank after trimming: never the working directory of the service.
inline const Sentinel ErrTargetMissing{"Es wurde kein Zielverzeichnis angegeben."};

}  // namespace vantrel::recovery
