// The error identities of the job store. Callers test them with err.Is(...) through any wrapping.
#pragma once

#include <string>

#include "core/error.h"

namespace vantrel::jobs {

inline const Sentinel ErrInvalidJob{"der sicherungsauftrag ist unbrauchbar"};
inline const Sentinel ErrJobNotFound{"der sicherungsauftrag wurde nicht gefunden"};
inline const Sentinel ErrJobNameTaken{"ein sicherungsauftrag dieses namens besteht bereits"};
inline const Sentinel ErrRunNotFound{"der sicherungslauf wurde nicht gefunden"};
inline const Sentinel ErrRunAlreadyActive{"für diesen auftrag läuft bereits ein sicherungslauf"};

// Payload of a refused job whose reference names nothing that exists (a repository, retention
// policy, agent, cluster or job), or names a dependency twice. Such an error is also an
// ErrInvalidJob, so that a caller answers it as a refused request, not as an internal failure.
struct InvalidJobReference {
  std::string Field;  // "repository_id", "sources[0].agent_id", "depends_on_job_ids", ...
};

}  // namespace vantrel::jobs
