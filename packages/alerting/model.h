// The records of alerting: alerts, their summary, notification channels, and the severity scale
// that alerts and channels share. Plain values; the Store reads and writes them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "core/uuid.h"

namespace vantrel::alerting {

// "information" < "warning" < "high" < "critical".
inline constexpr std::string_view SeverityInformation = "information";
inline constexpr std::string_view SeverityWarning = "warning";
inline constexpr std::string_view SeverityHigh = "high";
inline constexpr std::string_view SeverityCritical = "critical";

// 1 to 4 along the scale, 0 for any other text.
int Rank(std::string_view severity);

inline constexpr std::string_view StatusOpen = "open";
inline constexpr std::string_view StatusAcknowledged = "acknowledged";
inline constexpr std::string_view StatusResolved = "resolved";

inline constexpr std::string_view ChannelTypeEmail = "email";
inline constexpr std::string_view ChannelTypeWebhook = "webhook";

inline const Sentinel ErrAlertNotFound{"die meldung wurde nicht gefunden"};
inline const Sentinel ErrAlertAlreadyClosed{"die meldung ist bereits erledigt"};
inline const Sentinel ErrChannelNotFound{"der benachrichtigungskanal wurde nicht gefunden"};

using Details = std::map<std::string, json::Value>;

struct Alert {
  UUID ID;
  std::string RuleName;
  std::string Severity;
  std::string Status;
  std::string Fingerprint;
  std::string Title;
  std::string Message;
  std::string EntityType;
  std::optional<UUID> EntityID;
  std::string EntityName;
  Details DetailValues;
  int64_t OccurrenceCount = 0;
  Time FirstSeenAt;
  Time LastSeenAt;
  std::optional<Time> AcknowledgedAt;
  std::optional<UUID> AcknowledgedBy;
  std::string AcknowledgementNote;
  std::optional<Time> ResolvedAt;
  std::optional<UUID> ResolvedBy;
  std::string ResolutionNote;
  Time CreatedAt;
};

struct AlertSummary {
  int64_t OpenCount = 0;
  int64_t AcknowledgedCount = 0;
  int64_t CriticalCount = 0;
  int64_t HighCount = 0;
  int64_t ResolvedLastDay = 0;
};

// A notification channel as it is shown: never its secret.
struct Channel {
  UUID ID;
  std::string Name;
  std::string ChannelType;
  bool Enabled = true;
  std::string MinimumSeverity;
  // The delivery settings as received; null when the row holds JSON null.
  json::Value Configuration;
  std::optional<Time> LastDeliveryAt;
  std::string LastDeliveryError;
  int64_t ConsecutiveFailures = 0;
  Time CreatedAt;
};

}  // namespace vantrel::alerting
