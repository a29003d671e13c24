// The JSON codec of the records of "runners/restore_runner.h": their keys, in order, and which are
// left out when empty, spelled only here. Include it where those records are encoded or decoded;
// without it such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "repository/manifest_json.h"
#include "runners/restore_runner.h"

namespace vantrel::runners {

inline auto JsonFields(const RestoreRunResult*) {
  using T = RestoreRunResult;
  return std::make_tuple(
      json::Field("backup_id", &T::BackupID), json::Field("target_path", &T::TargetPath),
      json::Field("files_restored", &T::FilesRestored), json::Field("directories_created", &T::DirectoriesCreated),
      json::Field("symlinks_created", &T::SymlinksCreated), json::Field("bytes_restored", &T::BytesRestored),
      json::Field("skipped_existing", &T::SkippedExisting), json::Field("leftovers_removed", &T::LeftoversRemoved),
      json::Field("skipped_resumed", &T::SkippedResumed), json::Field("verified_files", &T::VerifiedFiles),
      json::Field("duration", &T::Duration));
}

}  // namespace vantrel::runners
