// The three identity route groups: login and the caller's own account (auth), account
// administration (users), roles with the permission catalogue and the audit log (roles).
#pragma once

#include "httpapi/router.h"

namespace vantrel::httpapi {

// Each registers nothing when a service or store it needs is absent from the dependencies (the
// start-up always sets them).
void registerAuthRoutes(ServeMux& mux, const RouterDependencies& deps);
void registerUserRoutes(ServeMux& mux, const RouterDependencies& deps);
void registerRoleRoutes(ServeMux& mux, const RouterDependencies& deps);

}  // namespace vantrel::httpapi
