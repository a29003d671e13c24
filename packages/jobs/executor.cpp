/*
 * Answers every execution with zero counters and a configuration-class error, ignoring both
 * context and request, so nothing is backed up.
 */
#include "jobs/executor.h"

namespace vantrel::jobs {

ExecutionAnswer NotImplementedExecutor::Execute(const Context& /*ctx*/, const ExecutionRequest& /*request*/) {
  return {ExecutionResult{},
          NewExecutionError(std::string(kExecutorNotConfiguredCode),
                            "Für diesen Dienst ist keine Ausführung eingerichtet; der Auftrag wurde nicht gesichert.",
                            scheduler::FailureClassConfiguration)};
}

}  // namespace vantrel::jobs
