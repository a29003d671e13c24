// The JSON codec of the records of "alerting/model.h": their keys, in order, and which are left out
// when empty, spelled only here. Include it where those records are encoded or decoded; without it
// such a use does not compile.
#pragma once

#include <tuple>

#include "alerting/model.h"
#include "core/json.h"

namespace vantrel::alerting {

// Picked by overload on the pointer's static type alone; the pointer is only a tag and is never
// read. The tuple's order is the key order written out.
inline auto JsonFields(const Alert*) {
  using json::Field, json::OmitEmpty;
  // The entity fields, `details`, and the acknowledgement and resolution fields are left out while
  // empty or unset, so an open alert carries none of them. `occurrence_count` and both seen times
  // are always written.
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

// Every count is written even when it is zero, so a client always finds all five keys.
inline auto JsonFields(const AlertSummary*) {
  using json::Field;
  // The keys follow the struct's field order one for one.
  return std::make_tuple(Field("open_count", &AlertSummary::OpenCount),
                         Field("acknowledged_count", &AlertSummary::AcknowledgedCount),
                         Field("critical_count", &AlertSummary::CriticalCount),
                         Field("high_count", &AlertSummary::HighCount),
                         Field("resolved_last_day", &AlertSummary::ResolvedLastDay));
}

// There is no key for a secret because Channel has no such member. What a client receives here is
// all it can see.
inline auto JsonFields(const Channel*) {
  using json::Field, json::OmitEmpty;
  // `configuration` has no OmitEmpty, so a channel whose row holds JSON null still shows the key
  // with a null value. `last_delivery_at` and `last_delivery_error` disappear until a delivery has
  // been recorded.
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
