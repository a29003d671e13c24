// The JSON codec of the records of "catalog/backup_list.h": their keys, in order, and which are
// left out when empty, spelled only here. Include it where those records are encoded or decoded;
// without it such a use does not compile.
#pragma once

#include <tuple>

#include "catalog/backup_list.h"
#include "core/json.h"

namespace vantrel::catalog {

inline auto JsonFields(const BackupListItem*) {
  using B = BackupListItem;
  return std::make_tuple(
      json::Field("id", &B::id), json::Field("repository_id", &B::repository_id),
      json::Field("repository_name", &B::repository_name), json::Field("job_id", &B::job_id, json::OmitEmpty),
      json::Field("job_name", &B::job_name, json::OmitEmpty),
      json::Field("backup_id_in_repository", &B::backup_id_in_repository), json::Field("backup_type", &B::backup_type),
      json::Field("status", &B::status), json::Field("consistency_level", &B::consistency_level, json::OmitEmpty),
      json::Field("logical_bytes", &B::logical_bytes), json::Field("encrypted_bytes", &B::encrypted_bytes),
      json::Field("started_at", &B::started_at, json::OmitEmpty),
      json::Field("completed_at", &B::completed_at, json::OmitEmpty),
      json::Field("classification", &B::classification, json::OmitEmpty),
      json::Field("last_verified_at", &B::last_verified_at, json::OmitEmpty),
      json::Field("last_restore_test_at", &B::last_restore_test_at, json::OmitEmpty),
      json::Field("assurance_score", &B::assurance_score, json::OmitEmpty),
      json::Field("immutable_until", &B::immutable_until, json::OmitEmpty), json::Field("legal_hold", &B::legal_hold),
      json::Field("is_protected", &B::is_protected), json::Field("deleted_at", &B::deleted_at, json::OmitEmpty),
      json::Field("deletion_reason", &B::deletion_reason, json::OmitEmpty), json::Field("created_at", &B::created_at));
}

}  // namespace vantrel::catalog
