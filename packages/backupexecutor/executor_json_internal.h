// The JSON codec of the records of "backupexecutor/executor_internal.h": their keys, in order, and
// which are left out when empty, spelled only here. Include it where those records are encoded or
// decoded; without it such a use does not compile.
#pragma once

#include <tuple>

#include "backupexecutor/executor_internal.h"
#include "core/json.h"

namespace vantrel::backupexecutor {

inline auto JsonFields(const guestConfigurationDocument*) {
  using T = guestConfigurationDocument;
  return std::make_tuple(json::Field("guest_id", &T::GuestID), json::Field("cluster_name", &T::ClusterName),
                         json::Field("archive_volume_name", &T::ArchiveVolumeName),
                         json::Field("metadata", &T::Metadata), json::Field("disks", &T::Disks),
                         json::Field("captured_at", &T::CapturedAt));
}

}  // namespace vantrel::backupexecutor
