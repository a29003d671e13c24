// The error identities of the backup engine. Callers test them with err.Is(...) through any
// wrapping. The chunk transform's identities (ErrBlockCorrupted, ErrDataKeyLength) live with the
// transform in the repository package.
#pragma once

#include "core/error.h"

namespace vantrel::backupengine {

inline const Sentinel ErrEncryptionWithoutKeyStore{
    "die verschlüsselung wurde angefordert, es ist aber kein schlüsselspeicher eingerichtet"};
inline const Sentinel ErrParentChunkMissing{"ein aus dem elternbackup übernommener block fehlt im repository"};
inline const Sentinel ErrObjectNotInBackup{"das objekt ist in diesem backup nicht enthalten"};
inline const Sentinel ErrRestoredDataMismatch{
    "die wiederhergestellten daten stimmen nicht mit dem gesicherten stand überein"};

}  // namespace vantrel::backupengine
