#include "jobs/executor.h"

namespace vantrel::jobs {

Error NewExecutionError(std::string code, std::string message, std::string_view failureClass,
                        std::optional<Error> cause) {
  ExecutionError payload{std::move(code), message, std::string(failureClass), cause};
  std::vector<Error> causes;
  if (cause) causes.push_back(*cause);
  Error err = causes.empty() ? Error(std::move(message)) : Error::Wrapping(std::move(message), std::move(causes));
  return err.WithPayload(std::move(payload));
}

ExecutionAnswer NotImplementedExecutor::Execute(const Context& /*ctx*/, const ExecutionRequest& /*request*/) {
  return {ExecutionResult{},
          NewExecutionError(std::string(kExecutorNotConfiguredCode),
                            "Für diesen Dienst ist keine Ausführung eingerichtet; der Auftrag wurde nicht gesichert.",
                            scheduler::FailureClassConfiguration)};
}

}  // namespace vantrel::jobs
