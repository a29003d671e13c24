// The agent route group: the operator routes, the registration, the heartbeat and, when a task
// store is present, the three task calls.
#pragma once

#include "httpapi/router.h"

namespace vantrel::httpapi {

// Registers nothing when the agent service is absent from the dependencies.
void registerAgentRoutes(ServeMux& mux, const RouterDependencies& deps);

}  // namespace vantrel::httpapi
