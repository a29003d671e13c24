// The JSON codec of the records of "repository/holds.h": their keys, in order, and which are left
// out when empty, spelled only here. Include it where those records are encoded or decoded; without
// it such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "repository/holds.h"
#include "repository/manifest_json.h"

namespace vantrel::repository {

inline auto JsonFields(const RetentionChange*) {
  using T = RetentionChange;
  return std::make_tuple(json::Field("action", &T::Action), json::Field("actor", &T::Actor),
                         json::Field("reason", &T::Reason, json::OmitEmpty),
                         json::Field("previous_until", &T::PreviousUntil, json::OmitEmpty),
                         json::Field("new_until", &T::NewUntil, json::OmitEmpty),
                         json::Field("occurred_at", &T::OccurredAt));
}

inline auto JsonFields(const RetentionHold*) {
  using T = RetentionHold;
  return std::make_tuple(json::Field("backup_id", &T::BackupID),
                         json::Field("immutable_until", &T::ImmutableUntil, json::OmitEmpty),
                         json::Field("legal_hold", &T::LegalHold),
                         json::Field("legal_hold_reason", &T::LegalHoldReason, json::OmitEmpty),
                         json::Field("history", &T::History), json::Field("updated_at", &T::UpdatedAt));
}

}  // namespace vantrel::repository
