/*
 * Serves the ransomware assessment of one backup under backups.read. The path id is parsed as a
 * UUID, the detector assesses that backup, and the result is written as JSON. A missing backup,
 * signalled by database::ErrNoRows, answers 404, and any other detector error answers 500.
 */
#include "httpapi/ransomware_handler.h"

#include "database/errors.h"
#include "httpapi/auth_middleware.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "ransomware/detector_json.h"

namespace vantrel::httpapi {

void ransomwareHandler::handleGetAssessment(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathIdentifier(r, "Die Backupkennung ist keine gueltige UUID.");
  // A malformed id is refused here, before the detector is asked.
  if (!id) return WriteError(w, r, log, id.error());
  auto assessment = detector->AssessBackup(r.Context(), *id);
  if (!assessment) {
    if (assessment.error().Is(database::ErrNoRows)) {
      return WriteError(w, r, log, NewAPIError(404, ErrorCodeNotFound, "Das Backup wurde nicht gefunden."));
    }
    return WriteError(w, r, log, NewInternalError(assessment.error()));
  }
  WriteSuccess(w, r, 200, *assessment);
}

void registerRansomwareRoutes(ServeMux& mux, const RouterDependencies& deps) {
  if (!deps.RansomwareDetector) return;
  auto handler = std::make_shared<ransomwareHandler>(
      ransomwareHandler{.detector = deps.RansomwareDetector, .logger = deps.Logger.WithComponent("ransomware")});
  mux.Handle("GET /api/v1/backups/{id}/ransomware-assessment",
             protectedHandler(deps, "backups.read", bind(handler, &ransomwareHandler::handleGetAssessment)));
}

}  // namespace vantrel::httpapi
