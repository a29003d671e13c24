/*
 * Sorts a check's error into a failure of the host or damage to the backup by testing, in turn,
 * repository damage, key availability and the system errno.
 */
#include "verification/environment.h"

#include <cerrno>

#include "backupengine/errors.h"
#include "crypto/errors.h"
#include "repository/errors.h"

namespace vantrel::verification {

bool isEnvironmentFailure(const Error& err) {
  // Repository damage is tested first, so an error that matches one of these counts as the
  // backup's even when it also carries a host errno.
  if (err.Is(repository::ErrChunkCorrupted) || err.Is(repository::ErrChunkNotFound) ||
      err.Is(repository::ErrBlockCorrupted) || err.Is(repository::ErrManifestCorrupted) ||
      err.Is(repository::ErrBackupIncomplete) || err.Is(repository::ErrBackupNotInRepository)) {
    return false;
  }
  if (err.Is(repository::ErrDataKeyUnavailable) || err.Is(backupengine::ErrEncryptionWithoutKeyStore) ||
      err.Is(crypto::ErrKeyUnavailable)) {
    return true;
  }
  switch (err.Errno()) {
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EACCES:
    case EPERM:
    case EROFS:
      return true;
    default:
      return false;
  }
}

}  // namespace vantrel::verification
