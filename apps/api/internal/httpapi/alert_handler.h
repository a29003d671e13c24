// The alert and notification-channel routes under "/api/v1". Operators list, read, acknowledge
// and resolve alerts, read the alert summary with the rule catalogue, and create, list and delete
// channels. A new channel's target is checked with the outbound address guard before it is
// stored; a channel's secret never appears in an answer. Holds only shared references: serves any
// number of requests at once.
#pragma once

#include <map>
#include <memory>

#include "alerting/store.h"
#include "audit/recorder.h"
#include "crypto/secret_store.h"
#include "httpapi/http.h"
#include "httpapi/router.h"
#include "logging/logger.h"
#include "netguard/guard.h"

namespace vantrel::httpapi {

struct alertHandler {
  std::shared_ptr<alerting::Store> alertStore;
  std::shared_ptr<crypto::SecretStore> secretStore;  // may be null: channels without a secret only
  std::shared_ptr<audit::Recorder> auditRecorder;   // may be null
  std::shared_ptr<const netguard::Guard> addressGuard;  // may be null: targets are not checked
  logging::Logger logger;

  void handleListAlerts(ResponseWriter& w, Request& r) const;
  void handleAlertSummary(ResponseWriter& w, Request& r) const;
  void handleGetAlert(ResponseWriter& w, Request& r) const;
  void handleAcknowledgeAlert(ResponseWriter& w, Request& r) const;
  void handleResolveAlert(ResponseWriter& w, Request& r) const;
  void handleListChannels(ResponseWriter& w, Request& r) const;
  void handleCreateChannel(ResponseWriter& w, Request& r) const;
  void handleDeleteChannel(ResponseWriter& w, Request& r) const;

  void recordAudit(const Request& r, std::string_view action, const UUID& entityID,
                   std::map<std::string, json::Value> details) const;
};

// Registers the group when the router holds an alert store.
void registerAlertRoutes(ServeMux& mux, const RouterDependencies& deps);

}  // namespace vantrel::httpapi
