#pragma once

#include <string_view>

namespace vantrel {

// The version of both programs, set by the build.
inline constexpr std::string_view kVersion = VANTREL_VERSION_STRING;

}  // namespace vantrel
