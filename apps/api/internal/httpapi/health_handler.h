// The three public health routes over the health registry.
#pragma once

#include <memory>
#include <string>

#include "health/registry.h"
#include "httpapi/http.h"
#include "logging/logger.h"

namespace vantrel::httpapi {

struct healthHandler {
  std::shared_ptr<health::Registry> healthRegistry;
  logging::Logger logger;
  std::string buildVersion;
  std::string environment;

  // "/health/live": always 200 {"status":"alive"}; runs no check.
  void handleLiveness(ResponseWriter& w, Request& r) const;
  // "/health/ready": 200 when every critical component is healthy, else 503.
  void handleReadiness(ResponseWriter& w, Request& r) const;
  // "/api/v1/health": every component; 503 when the overall status is critical or offline.
  void handleSystemHealth(ResponseWriter& w, Request& r) const;
};

}  // namespace vantrel::httpapi
