// Shell-style glob matching of one path against a pattern: "*" any run of characters other than
// "/", "?" one character other than "/", "[...]" one character of a set with ranges (a-z) and "^"
// for negation, "\" makes the next character literal. "-" and "]" inside a set must be escaped.
// A malformed pattern matches nothing.
#pragma once

#include <string_view>

namespace vantrel::runners {

bool GlobMatch(std::string_view pattern, std::string_view name);
bool IsValidGlob(std::string_view pattern);

}  // namespace vantrel::runners
