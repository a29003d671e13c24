/*
 * Answers the two security routes by asking the shared inspector afresh on every request and
 * writing its result as JSON, with any inspector failure turned into an internal error.
 * registerSecurityRoutes builds one handler and puts both routes behind the "security.read"
 * permission wrapper.
 */
#include "httpapi/security_handler.h"

#include "httpapi/auth_middleware.h"
#include "httpserver/response.h"
#include "security/inspector_json.h"

namespace vantrel::httpapi {

void securityHandler::handleGetAssessment(ResponseWriter& w, Request& r) const {
  auto assessment = inspector->Inspect(r.Context());
  if (!assessment) return WriteError(w, r, logger.WithContext(r.Context()), NewInternalError(assessment.error()));
  // Read here, before the next line moves the assessment into the response.
  bool trustworthy = assessment->IsTrustworthy();
  WriteSuccess(w, r, 200,
               securityAssessmentResponse{.assessment = std::move(*assessment), .is_trustworthy = trustworthy});
}

void securityHandler::handleListFindings(ResponseWriter& w, Request& r) const {
  auto findings = inspector->Findings(r.Context());
  if (!findings) return WriteError(w, r, logger.WithContext(r.Context()), NewInternalError(findings.error()));
  WriteSuccess(w, r, 200, *findings);
}

void registerSecurityRoutes(ServeMux& mux, const RouterDependencies& deps) {
  if (!deps.SecurityInspector) return;
  // One shared handler serves both bound routes, and its logger is tagged with the "security"
  // component.
  auto handler = std::make_shared<securityHandler>(
      securityHandler{.inspector = deps.SecurityInspector, .logger = deps.Logger.WithComponent("security")});
  mux.Handle("GET /api/v1/security",
             protectedHandler(deps, "security.read", bind(handler, &securityHandler::handleGetAssessment)));
  mux.Handle("GET /api/v1/security/findings",
             protectedHandler(deps, "security.read", bind(handler, &securityHandler::handleListFindings)));
}

}  // namespace vantrel::httpapi
