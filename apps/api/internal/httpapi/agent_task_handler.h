// The agent's task calls: claim, progress and result. They run behind the agent-token wrapper,
// which places the agent into the request context; every call acts only on that agent's tasks.
#pragma once

#include <memory>

#include "agenttasks/store.h"
#include "httpapi/http.h"
#include "logging/logger.h"

namespace vantrel::httpapi {

// Serves all requests at once; holds only references.
struct agentTaskHandler {
  std::shared_ptr<agenttasks::Store> taskStore;
  logging::Logger logger;

  void handleClaimTask(ResponseWriter& w, Request& r) const;
  void handleReportProgress(ResponseWriter& w, Request& r) const;
  void handleReportResult(ResponseWriter& w, Request& r) const;
};

}  // namespace vantrel::httpapi
