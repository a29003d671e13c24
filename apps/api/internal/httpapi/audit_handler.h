// The audit-log route: the stored events, newest first, filtered and paged.
#pragma once

#include <memory>

#include "audit/recorder.h"
#include "httpapi/http.h"
#include "logging/logger.h"

namespace vantrel::httpapi {

// Serves all requests at once; holds only references.
struct auditHandler {
  std::shared_ptr<audit::Recorder> auditRecorder;
  logging::Logger logger;

  // Filters "user_id" (a UUID), "action", "result" (exact), "from" and "to" (RFC 3339, inclusive).
  void handleListAuditEvents(ResponseWriter& w, Request& r) const;
};

}  // namespace vantrel::httpapi
