// The names of the compression levels, as jobs, tasks and the agent's flags give them.
#pragma once

#include <string_view>

namespace vantrel::repository {

inline constexpr std::string_view CompressionLevelOff = "off";
inline constexpr std::string_view CompressionLevelFast = "fast";
inline constexpr std::string_view CompressionLevelBalanced = "balanced";  // the default
inline constexpr std::string_view CompressionLevelMaximum = "maximum";

inline bool IsCompressionLevelName(std::string_view level) {
  return level == CompressionLevelOff || level == CompressionLevelFast || level == CompressionLevelBalanced ||
         level == CompressionLevelMaximum;
}

}  // namespace vantrel::repository
