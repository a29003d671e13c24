/*
 * Builds a classified failure: an error whose text is the message, wrapping the cause when given,
 * carrying an ExecutionError payload.
 */
#include "jobqueue/execution.h"

#include <vector>

namespace vantrel::jobqueue {

Error NewExecutionError(std::string code, std::string message, std::string_view failureClass,
                        std::optional<Error> cause) {
  // `message` is copied here, not moved, because the error text on the next line still needs it.
  ExecutionError payload{std::move(code), message, std::string(failureClass), cause};
  Error err = cause ? Error::Wrapping(std::move(message), std::vector<Error>{*cause}) : Error(std::move(message));
  return err.WithPayload(std::move(payload));
}

}  // namespace vantrel::jobqueue
