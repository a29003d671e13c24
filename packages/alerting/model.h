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

inline auto JsonFields(const Alert*) {
  using json::Field, json::OmitEmpty;
  return std::make_tuple(Field("id", &Alert::ID), Field("rule_name", &Alert::RuleName),
                         Field("severity", &Alert::Severity), Field("status", &Alert::Status),
                         Field("fingerprint", &Alert::Fingerprint), Field("title", &Alert::Title),
                         Field("message", &Alert::Message), Field("entity_type", &Alert::EntityType, OmitEmpty),
                         Field("entity_id", &Alert::EntityID, OmitEmpty),
                         Field("entity_name", &Alert::EntityName, OmitEmpty),
                         Field("details", &Alert::DetailValues, OmitEmpty),
                         Field("occurrence_count", &Alert::OccurrenceCount),
                         Field("first_seen_at", &Alert::FirstSeenAt), Field("last_seen_at", &Alert::LastSeenAt),
                         Field("acknowledged_at", &Alert::AcknowledgedAt, OmitEmpty),
                         Field("acknowledged_by", &Alert::AcknowledgedBy, OmitEmpty),
                         Field("acknowledgement_note", &Alert::AcknowledgementNote, OmitEmpty),
                         Field("resolved_at", &Alert::ResolvedAt, OmitEmpty),
                         Field("resolved_by", &Alert::ResolvedBy, OmitEmpty),
                         Field("resolution_note", &Alert::ResolutionNote, OmitEmpty),
                         Field("created_at", &Alert::CreatedAt));
}

struct AlertSummary {
  int64_t OpenCount = 0;
  int64_t AcknowledgedCount = 0;
  int64_t CriticalCount = 0;
  int64_t HighCount = 0;
  int64_t ResolvedLastDay = 0;
};

inline auto JsonFields(const AlertSummary*) {
  using json::Field;
  return std::make_tuple(Field("open_count", &AlertSummary::OpenCount),
                         Field("acknowledged_count", &AlertSummary::AcknowledgedCount),
                         Field("critical_count", &AlertSummary::CriticalCount),
                         Field("high_count", &AlertSummary::HighCount),
                         Field("resolved_last_day", &AlertSummary::ResolvedLastDay));
}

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

inline auto JsonFields(const Channel*) {
  using json::Field, json::OmitEmpty;
  return std::make_tuple(Field("id", &Channel::ID), Field("name", &Channel::Name),
                         Field("channel_type", &Channel::ChannelType), Field("enabled", &Channel::Enabled),
                         Field("minimum_severity", &Channel::MinimumSeverity),
                         Field("configuration", &Channel::Configuration),
                         Field("last_delivery_at", &Channel::LastDeliveryAt, OmitEmpty),
                         Field("last_delivery_error", &Channel::LastDeliveryError, OmitEmpty),
                         Field("consecutive_failures", &Channel::ConsecutiveFailures),
                         Field("created_at", &Channel::CreatedAt));
}

}  // namespace vantrel::alerting
