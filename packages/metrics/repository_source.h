// What the metrics collector measures: the registered repositories, asked for through
// RepositorySource. The start-up adapts the job store to it; the collector depends only on this
// header.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"

namespace vantrel::metrics {

struct MeasurableRepository {
  UUID ID;               // the registration's id, the subject of the collector's samples
  std::string Name;      // for the collector's log lines
  std::string Location;  // the directory whose file system is measured
};

class RepositorySource {
 public:
  virtual ~RepositorySource() = default;
  virtual Result<std::vector<MeasurableRepository>> MeasurableRepositories(const Context& ctx) = 0;
};

}  // namespace vantrel::metrics
