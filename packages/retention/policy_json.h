// The JSON codec of the records of "retention/policy.h": their keys, in order, and which are left
// out when empty, spelled only here. Include it where those records are encoded or decoded; without
// it such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "retention/policy.h"

namespace vantrel::retention {

// name is always written; each keep field and time_zone is left out at its zero value, so a policy
// keeping only the last 5 encodes as name and keep_last alone.
inline auto JsonFields(const Policy*) {
  using T = Policy;
  return std::make_tuple(json::Field("name", &T::Name), json::Field("keep_within", &T::KeepWithin, json::OmitEmpty),
                         json::Field("keep_last", &T::KeepLast, json::OmitEmpty),
                         json::Field("keep_daily", &T::KeepDaily, json::OmitEmpty),
                         json::Field("keep_weekly", &T::KeepWeekly, json::OmitEmpty),
                         json::Field("keep_monthly", &T::KeepMonthly, json::OmitEmpty),
                         json::Field("keep_yearly", &T::KeepYearly, json::OmitEmpty),
                         json::Field("time_zone", &T::TimeZone, json::OmitEmpty));
}

// legal_hold and is_incremental_parent are written even when false, while unreadable, in_use and
// awaiting_record appear only when true; size_bytes and immutable_until are left out when zero or
// absent.
inline auto JsonFields(const BackupCandidate*) {
  using T = BackupCandidate;
  return std::make_tuple(json::Field("backup_id", &T::BackupID), json::Field("completed_at", &T::CompletedAt),
                         json::Field("size_bytes", &T::SizeBytes, json::OmitEmpty),
                         json::Field("immutable_until", &T::ImmutableUntil, json::OmitEmpty),
                         json::Field("legal_hold", &T::LegalHold),
                         json::Field("is_incremental_parent", &T::IsIncrementalParent),
                         json::Field("unreadable", &T::Unreadable, json::OmitEmpty),
                         json::Field("in_use", &T::InUse, json::OmitEmpty),
                         json::Field("awaiting_record", &T::AwaitingRecord, json::OmitEmpty));
}

// Every field is written, so even a kept backup without protection carries keep and protected as
// explicit values.
inline auto JsonFields(const Decision*) {
  using T = Decision;
  return std::make_tuple(json::Field("backup_id", &T::BackupID), json::Field("completed_at", &T::CompletedAt),
                         json::Field("keep", &T::Keep), json::Field("reason", &T::Reason),
                         json::Field("protected", &T::Protected));
}

// No field is left out here: a plan that deletes nothing still writes decisions, each count and
// reclaimable_bytes, even when they are zero.
inline auto JsonFields(const Plan*) {
  using T = Plan;
  return std::make_tuple(json::Field("policy_name", &T::PolicyName), json::Field("decisions", &T::Decisions),
                         json::Field("kept_count", &T::KeptCount), json::Field("deletable_count", &T::DeletableCount),
                         json::Field("protected_count", &T::ProtectedCount),
                         json::Field("reclaimable_bytes", &T::ReclaimableBytes),
                         json::Field("evaluated_at", &T::EvaluatedAt));
}

}  // namespace vantrel::retention
