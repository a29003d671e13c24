// The classes of a failed run, as the retry policy decides on them and as an agent's task result
// carries them. Constants only, so that the agent's protocol records name them without linking the
// scheduler.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::scheduler {

// Class of a failed run. "transient", "network", "repository" and "source" are retried; every
// other text, the empty one included, is not.
using FailureClass = std::string;
inline constexpr std::string_view FailureClassTransient = "transient";
inline constexpr std::string_view FailureClassNetwork = "network";
inline constexpr std::string_view FailureClassRepository = "repository";
inline constexpr std::string_view FailureClassSource = "source";
inline constexpr std::string_view FailureClassPermanent = "permanent";
inline constexpr std::string_view FailureClassConfiguration = "configuration";

}  // namespace vantrel::scheduler
