// What a later attempt of a restore job finds in its target. An earlier attempt of the same job
// wrote the files up to its checkpoint; whatever else lies there is judged as on the first
// attempt: without the job's consent to overwrite, it stops the restore before anything is
// written. A later attempt may replace only what it would write again unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "repository/manifest.h"

namespace vantrel::recovery {

struct ForeignObjects {
  int64_t Count = 0;
  std::vector<std::string> Examples;  // at most three paths below the target, in walking order
};

// Walks the target without following links below it. An object belongs to the job when it is
//   a restore's temporary file, which is removed before writing;
//   a directory the selection names or leads through;
//   a file the selection names that sorts at or before resumeAfter (the runner leaves it alone);
//   a file or link the selection names whose content or link target is what the restore writes.
// Everything else is foreign; a foreign directory counts once and is not entered. A missing
// target holds nothing.
Result<ForeignObjects> findForeignObjects(const std::string& target,
                                          const std::vector<const repository::ManifestEntry*>& selected,
                                          std::string_view resumeAfter);

// The first file at or before resumeAfter that is no longer a regular file in the target, or
// nullopt when all are (what someone changed in them since stays theirs). The runner skips those files,
// so a resume over a target that lost them would end "succeeded" without them.
Result<std::optional<std::string>> firstMissingBeforePosition(
    int targetDir, const std::vector<const repository::ManifestEntry*>& selected, std::string_view resumeAfter);

}  // namespace vantrel::recovery
