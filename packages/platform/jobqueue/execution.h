// The contract between a claim loop's adapter and whatever carries its work out: an executor
// answers a request with its counters and, when it failed, an error; a classified failure carries
// an ExecutionError payload with the code and text the loop records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"

namespace vantrel::jobqueue {

// The payload of a classified failure. Build the error with NewExecutionError: its text is
// Message and it wraps Cause.
struct ExecutionError {
  std::string Code{};  // upper-case words joined by underscores
  std::string Message{};
  std::string FailureClass{};  // empty where the kind of work knows no classes
  std::optional<Error> Cause{};
};

Error NewExecutionError(std::string code, std::string message, std::string_view failureClass = {},
                        std::optional<Error> cause = std::nullopt);

template <class Request, class Result>
class Executor {
 public:
  // The result and, when the execution failed, its error.
  using Answer = std::pair<Result, std::optional<Error>>;
  virtual ~Executor() = default;
  // Returns when the work is done or failed, and promptly once ctx ends.
  virtual Answer Execute(const Context& ctx, const Request& request) = 0;
};

}  // namespace vantrel::jobqueue
