// The JSON codec of the records of "catalog/repository.h": their keys, in order, and which are left
// out when empty, spelled only here. Include it where those records are encoded or decoded; without
// it such a use does not compile.
#pragma once

#include <tuple>

#include "catalog/repository.h"
#include "core/json.h"

namespace vantrel::catalog {

inline void JsonEncode(json::Writer& w, const RepositoryStatus& s) { w.String(s); }

inline Status JsonDecode(const json::Value& j, RepositoryStatus& s, const json::DecodeOptions& opts) {
  return json::DecodeString(j, s, opts);
}

inline auto JsonFields(const Repository*) {
  return std::make_tuple(json::Field("id", &Repository::ID), json::Field("name", &Repository::Name),
                         json::Field("repository_type", &Repository::RepositoryType),
                         json::Field("location", &Repository::Location),
                         json::Field("repository_uuid", &Repository::RepositoryUUID, json::OmitEmpty),
                         json::Field("status", &Repository::Status), json::Field("hardened", &Repository::Hardened),
                         json::Field("enforcement_level", &Repository::EnforcementLevel, json::OmitEmpty),
                         json::Field("enforcement_measured_at", &Repository::EnforcementMeasuredAt, json::OmitEmpty),
                         json::Field("created_at", &Repository::CreatedAt));
}

inline auto JsonFields(const StoredBackup*) {
  return std::make_tuple(json::Field("id", &StoredBackup::ID), json::Field("repository_id", &StoredBackup::RepositoryID),
                         json::Field("chain_id", &StoredBackup::ChainID, json::OmitEmpty),
                         json::Field("backup_id_in_repository", &StoredBackup::BackupIDInRepository),
                         json::Field("backup_type", &StoredBackup::BackupType),
                         json::Field("status", &StoredBackup::Status),
                         json::Field("logical_bytes", &StoredBackup::LogicalBytes),
                         json::Field("completed_at", &StoredBackup::CompletedAt, json::OmitEmpty),
                         json::Field("immutable_until", &StoredBackup::ImmutableUntil, json::OmitEmpty));
}

}  // namespace vantrel::catalog
