// The job, run, repository, backup-list and dashboard routes.
#pragma once

#include "httpapi/router.h"

namespace vantrel::httpapi {

// Registers nothing when the job service or the repository service is absent from the
// dependencies.
void registerJobRoutes(ServeMux& mux, const RouterDependencies& deps);

}  // namespace vantrel::httpapi
