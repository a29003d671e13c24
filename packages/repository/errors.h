// The error identities of the repository package. Callers test them with err.Is(...) through any
// wrapping; the texts are the messages operators see.
#pragma once

#include "core/error.h"

namespace vantrel::repository {

// Layout, descriptor, open and lock.
inline const Sentinel ErrNotARepository{"das verzeichnis enthält kein vantrel-repository"};
inline const Sentinel ErrUnsupportedFormat{
    "die formatversion des repositorys wird von dieser programmversion nicht unterstützt"};
inline const Sentinel ErrRepositoryBusy{"das repository wird bereits von einem anderen vorgang beschrieben"};
inline const Sentinel ErrInvalidChunkIdentifier{"die chunk-kennung ist ungültig"};
inline const Sentinel ErrInvalidBackupIdentifier{"die backup-kennung ist ungültig"};
// The lock file on disk is no longer the one this instance wrote (removed by hand, taken since).
inline const Sentinel ErrLockNotHeld{"die repository-sperre gehört nicht mehr diesem vorgang"};

// Manifests.
inline const Sentinel ErrManifestCorrupted{"das manifest ist beschädigt"};
inline const Sentinel ErrBackupIncomplete{
    "das backup besitzt keinen gültigen abschlussvermerk und ist unvollständig"};
inline const Sentinel ErrBackupNotInRepository{"das backup ist im repository nicht vorhanden"};

// Write sessions.
inline const Sentinel ErrSessionClosed{"die schreibsession ist bereits abgeschlossen oder abgebrochen"};
// The manifest is in place, but the session that put it there is still inside its commit and may
// take it back.
inline const Sentinel ErrCommitNotEnded{"der abschluss des backups ist noch nicht beendet"};

// Stored chunks, chunk transform and data key.
inline const Sentinel ErrChunkNotFound{"der chunk ist im repository nicht vorhanden"};
inline const Sentinel ErrChunkCorrupted{"der chunk ist beschädigt: sein inhalt passt nicht zu seiner prüfsumme"};
inline const Sentinel ErrDataKeyUnavailable{"der datenschlüssel des repositorys ist nicht verfügbar"};
inline const Sentinel ErrBlockCorrupted{"der block ist beschädigt oder wurde verändert"};
inline const Sentinel ErrDataKeyLength{"der datenschlüssel hat nicht die erforderliche länge"};

// Retention holds and deletion.
inline const Sentinel ErrLegalHoldActive{
    "das backup wird für beweiszwecke gehalten und kann nicht gelöscht werden"};
inline const Sentinel ErrRetentionActive{
    "das backup steht unter aufbewahrungsschutz und kann noch nicht gelöscht werden"};
inline const Sentinel ErrRetentionNotShortenable{
    "eine aufbewahrungsfrist lässt sich verlängern, aber niemals verkürzen"};
inline const Sentinel ErrNoLegalHold{"für dieses backup besteht kein legal hold"};

}  // namespace vantrel::repository
