// The alert Store: the alerts table and every write to it, and the notification channels with
// their delivery records. One cause gives one alert: the database's unique index over unresolved
// fingerprints, not this code, keeps a second open alert out, so several instances can raise the
// same finding at once. Every operation is one statement (RecordDelivery two) on the shared pool;
// any number of threads may call one Store.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerting/model.h"
#include "core/context.h"
#include "core/error.h"
#include "crypto/secret_store.h"
#include "database/pool.h"

namespace vantrel::alerting {

class Store {
 public:
  explicit Store(std::shared_ptr<database::Pool> pool);

  // ---- alerts ----
  // Inserts the finding as a new open alert, or counts it on the unresolved alert of the same
  // fingerprint (severity only rises; message and details replaced). The flag is true for an insert.
  Result<std::pair<Alert, bool>> RaiseFinding(const Context& ctx, std::string_view ruleName,
                                              std::string_view severity, std::string_view fingerprint,
                                              std::string_view title, std::string_view message,
                                              std::string_view entityType, std::optional<UUID> entityID,
                                              std::string_view entityName, const Details& details);
  // Resolves the rule's unresolved alerts whose fingerprint is not in the list (all of them for
  // an empty list); returns how many.
  Result<int64_t> ResolveVanishedFindings(const Context& ctx, std::string_view ruleName,
                                          const std::vector<std::string>& fingerprints);
  // Open first, then acknowledged, then the rest; within that by severity from critical down,
  // then newest sighting first. Page size outside 1..200 becomes 50.
  struct AlertPage {
    std::vector<Alert> Alerts;
    int64_t Total = 0;
    int64_t PageSize = 50;
  };
  Result<AlertPage> ListAlerts(const Context& ctx, std::string_view status, std::string_view severity,
                               bool onlyActive, int64_t page, int64_t pageSize);
  Result<Alert> GetAlert(const Context& ctx, const UUID& id);
  // Only an open alert; anything else is ErrAlertAlreadyClosed.
  Result<Alert> AcknowledgeAlert(const Context& ctx, std::string_view note, const UUID& id, const UUID& userID);
  // Only an open or acknowledged alert; anything else is ErrAlertAlreadyClosed.
  Result<Alert> ResolveAlert(const Context& ctx, std::string_view note, const UUID& id, const UUID& userID);
  Result<AlertSummary> Summary(const Context& ctx);
  Result<int64_t> PruneResolvedAlerts(const Context& ctx, Duration retention);

  // ---- notification channels ----
  // The secret is stored only encrypted; secrets may be null when secret is empty.
  Result<Channel> CreateChannel(const Context& ctx, const crypto::SecretStore* secrets, std::string_view name,
                                std::string_view channelType, std::string_view minimumSeverity,
                                const json::Value& configuration, std::string_view secret,
                                std::optional<UUID> createdBy);
  Result<std::vector<Channel>> ListChannels(const Context& ctx);
  Result<Channel> GetChannel(const Context& ctx, const UUID& id);
  Status DeleteChannel(const Context& ctx, const UUID& id);
  // Empty for a channel without a secret.
  Result<std::string> LoadChannelSecret(const Context& ctx, const crypto::SecretStore* secrets, const UUID& channelID);
  Status RecordDelivery(const Context& ctx, const std::optional<Error>& deliveryError, const UUID& alertID,
                        const UUID& channelID);
  Result<bool> WasDelivered(const Context& ctx, const UUID& alertID, const UUID& channelID);
  // Enabled channels whose minimum severity the given one reaches, by name.
  Result<std::vector<Channel>> EnabledChannelsFor(const Context& ctx, std::string_view severity);

 private:
  std::shared_ptr<database::Pool> pool_;
};

}  // namespace vantrel::alerting
