// The error identities of the backup and restore runners. Callers test them with err.Is(...) through any
// wrapping.
#pragma once

#include "core/error.h"

namespace vantrel::runners {

inline const Sentinel ErrSourceMissing{"das zu sichernde verzeichnis existiert nicht"};
inline const Sentinel ErrNoParentBackup{"für diese quelle gibt es kein vollständiges elternbackup"};
inline const Sentinel ErrBackupAborted{"die sicherung wurde abgebrochen, weil objekte nicht gelesen werden konnten"};
inline const Sentinel ErrTargetNotEmpty{"das zielverzeichnis enthält bereits daten"};
// The target could not be examined for the files a resume would skip.
inline const Sentinel ErrResumeUncheckable{"die dateien vor der fortsetzungsposition liessen sich im ziel nicht pruefen"};
inline const Sentinel ErrPathEscapesTarget{"das manifest enthält einen pfad, der aus dem zielverzeichnis herausführt"};

}  // namespace vantrel::runners
