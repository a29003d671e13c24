// The classes of a failed run, as an agent's task result carries them and the scheduler's retry
// policy decides on them. Constants only: the scheduler names them from here, so the agent needs no
// scheduler.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::agenttasks {

// Class of a failed run. "transient", "network", "repository" and "source" are retried; every
// other text, the empty one included, is not.
using FailureClass = std::string;
inline constexpr std::string_view FailureClassTransient = "transient";
inline constexpr std::string_view FailureClassNetwork = "network";
inline constexpr std::string_view FailureClassRepository = "repository";
inline constexpr std::string_view FailureClassSource = "source";
inline constexpr std::string_view FailureClassPermanent = "permanent";
inline constexpr std::string_view FailureClassConfiguration = "configuration";

}  // namespace vantrel::agenttasks
