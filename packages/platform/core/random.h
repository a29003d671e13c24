// The one CSPRNG wrapper. Failures are returned, never ignored; tests can inject a source.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"

namespace vantrel {

// Fills buf with n cryptographically secure random bytes.
Status RandomBytes(void* buf, size_t n);
Result<std::string> RandomString(size_t n);  // n random bytes as a std::string

// Replaces the source for the current process (tests only); nullptr restores the system source.
using RandomSource = std::function<Status(void* buf, size_t n)>;
void SetRandomSourceForTesting(RandomSource source);

}  // namespace vantrel
