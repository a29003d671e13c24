// What a later attempt of a restore job finds in its target. An earlier attempt of the same job
// wrote the files up to its checkpoint; whatever else lies there is judged as on the first
// attempt: without the job's consent to overwrite, it stops the restore before anything is
// written. A later attempt may replace only what it would write again unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "repository/manifest.h"
#include "runners/restore_runner.h"

namespace vantrel::recovery {

struct ForeignObjects {
  int64_t Count = 0;
  std::vector<std::string> Examples;  // at most three paths below the target, in walking order
};

// Walks the target without following links below it. An object belongs to the job when it is
//   a restore's temporary file, which the runner removes before writing;
//   a directory the selection names or leads through;
//   a file the selection names that the run leaves alone (start.LeavesAlone);
//   a file or link the selection names whose content or link target is what the restore writes.
// Everything else is foreign; a foreign directory counts once and is not entered. A missing
// target holds nothing.
Result<ForeignObjects> findForeignObjects(const std::string& target, const runners::RestoreStart& start);

}  // namespace vantrel::recovery
