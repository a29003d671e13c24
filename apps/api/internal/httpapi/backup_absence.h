// One answer for a backup that is gone, on every route that takes a backup's id: one whose
// deletion is marked, and one whose manifest its repository no longer holds without such a mark.
// Neither is a damaged file or a fault of the server.
#pragma once

#include <optional>

#include "core/error.h"
#include "httpapi/http.h"
#include "httpserver/response.h"

namespace vantrel::httpapi {

// 404 NOT_FOUND that says which of the two err is (catalog::ErrBackupDeleted, tested first, or
// repository::ErrBackupNotInRepository), the cause kept for the log; nothing for any other error.
std::optional<APIError> absentBackupError(const Error& err);

}  // namespace vantrel::httpapi
