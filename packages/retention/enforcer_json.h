// The JSON codec of the records of "retention/enforcer.h": their keys, in order, and which are left
// out when empty, spelled only here. Include it where those records are encoded or decoded; without
// it such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "retention/enforcer.h"
#include "retention/policy_json.h"

namespace vantrel::retention {

inline auto JsonFields(const ExecutionResult*) {
  using T = ExecutionResult;
  return std::make_tuple(json::Field("plan", &T::Plan), json::Field("deleted_backup_ids", &T::DeletedBackupIDs),
                         json::Field("failed_backup_ids", &T::FailedBackupIDs, json::OmitEmpty),
                         json::Field("failures", &T::Failures, json::OmitEmpty),
                         json::Field("chunks_removed", &T::ChunksRemoved),
                         json::Field("bytes_freed", &T::BytesFreed),
                         json::Field("prune_failure", &T::PruneFailure, json::OmitEmpty));
}

}  // namespace vantrel::retention
