// The security posture routes: GET /api/v1/security (the whole assessment) and
// GET /api/v1/security/findings (every finding by severity). Each call inspects afresh; neither
// takes parameters or records an audit event.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.h"
#include "httpapi/http.h"
#include "httpapi/router.h"
#include "logging/logger.h"
#include "security/inspector.h"

namespace vantrel::httpapi {

struct securityAssessmentResponse {
  security::Assessment assessment;
  bool is_trustworthy = false;
};
inline auto JsonFields(const securityAssessmentResponse*) {
  using T = securityAssessmentResponse;
  return std::make_tuple(json::Field("assessment", &T::assessment), json::Field("is_trustworthy", &T::is_trustworthy));
}

// Serves all requests at once; holds only shared references.
struct securityHandler {
  std::shared_ptr<security::Inspector> inspector;
  logging::Logger logger;

  void handleGetAssessment(ResponseWriter& w, Request& r) const;
  void handleListFindings(ResponseWriter& w, Request& r) const;
};

// Registers nothing when the dependencies hold no inspector.
void registerSecurityRoutes(ServeMux& mux, const RouterDependencies& deps);

}  // namespace vantrel::httpapi
