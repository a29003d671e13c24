// The JSON codec of the records of "runners/backup_runner.h": their keys, in order, and which are
// left out when empty, spelled only here. Include it where those records are encoded or decoded;
// without it such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "runners/backup_runner.h"
#include "runners/changes_json.h"
#include "runners/discovery_json.h"

namespace vantrel::runners {

inline auto JsonFields(const BackupRunResult*) {
  using T = BackupRunResult;
  return std::make_tuple(
      json::Field("backup_id", &T::BackupID), json::Field("files_backed_up", &T::FilesBackedUp),
      json::Field("directories_recorded", &T::DirectoriesRecorded), json::Field("symlinks_recorded", &T::SymlinksRecorded),
      json::Field("progress", &T::Progress), json::Field("problems", &T::Problems), json::Field("duration", &T::Duration),
      json::Field("backup_type", &T::BackupType), json::Field("changes", &T::Changes, json::OmitEmpty),
      json::Field("extension_distribution", &T::ExtensionDistribution, json::OmitEmpty));
}

}  // namespace vantrel::runners
