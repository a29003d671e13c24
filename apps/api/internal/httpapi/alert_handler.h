// The alert and notification-channel routes under "/api/v1". Operators list, read, acknowledge
// and resolve alerts, read the alert summary with the rule catalogue, and create, list and delete
// channels. Reads go to the alert store; creating and deleting a channel are operations of
// alerting::Service (which checks a new channel's target with the outbound address guard); a
// channel's secret never appears in an answer. Holds only shared references: serves any
// number of requests at once.
#pragma once

#include <map>
#include <memory>

#include "alerting/service.h"
#include "alerting/store.h"
#include "httpapi/http.h"
#include "httpapi/router.h"
#include "logging/logger.h"

namespace vantrel::httpapi {

struct alertHandler {
  std::shared_ptr<alerting::Store> alertStore;
  std::shared_ptr<alerting::Service> service;  // the channel changes
  logging::Logger logger;

  void handleListAlerts(ResponseWriter& w, Request& r) const;
  void handleAlertSummary(ResponseWriter& w, Request& r) const;
  void handleGetAlert(ResponseWriter& w, Request& r) const;
  void handleAcknowledgeAlert(ResponseWriter& w, Request& r) const;
  void handleResolveAlert(ResponseWriter& w, Request& r) const;
  void handleListChannels(ResponseWriter& w, Request& r) const;
  void handleCreateChannel(ResponseWriter& w, Request& r) const;
  void handleDeleteChannel(ResponseWriter& w, Request& r) const;
};

// Registers the group when the router holds an alert store and the alert service.
void registerAlertRoutes(ServeMux& mux, const RouterDependencies& deps);

}  // namespace vantrel::httpapi
