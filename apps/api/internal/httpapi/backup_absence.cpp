/*
 * Maps the two kinds of gone backup onto one 404 answer each and keeps the original error as the
 * cause; any other error yields no answer, so callers can fall through to their own handling.
 */
#include "httpapi/backup_absence.h"

#include "catalog/errors.h"
#include "repository/errors.h"

namespace vantrel::httpapi {

// The deletion mark is tested first, so an error that matches both kinds gets the deletion
// message.
std::optional<APIError> absentBackupError(const Error& err) {
  std::optional<APIError> out;
  if (err.Is(catalog::ErrBackupDeleted)) {
    out = NewAPIError(404, ErrorCodeNotFound, "Das Backup wurde geloescht.");
  } else if (err.Is(repository::ErrBackupNotInRepository)) {
    out = NewAPIError(404, ErrorCodeNotFound, "Das Backup wurde im Repository nicht gefunden.");
  }
  if (out) out->cause = err;
  return out;
}

}  // namespace vantrel::httpapi
