// The ransomware assessment of one backup: GET /api/v1/backups/{id}/ransomware-assessment. It
// computes afresh on every call and records no audit event.
#pragma once

#include <memory>

#include "httpapi/http.h"
#include "httpapi/router.h"
#include "logging/logger.h"
#include "ransomware/detector.h"

namespace vantrel::httpapi {

// Serves all requests at once; holds only shared references.
struct ransomwareHandler {
  std::shared_ptr<ransomware::Detector> detector;
  logging::Logger logger;

  void handleGetAssessment(ResponseWriter& w, Request& r) const;
};

// Registers nothing when the dependencies hold no detector.
void registerRansomwareRoutes(ServeMux& mux, const RouterDependencies& deps);

}  // namespace vantrel::httpapi
