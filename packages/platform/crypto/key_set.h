// A key list as operators write it into the environment: "v1:<base64>,v2:<base64>".
#pragma once

#include <string_view>

#include "core/error.h"
#include "crypto/secret_store.h"

namespace vantrel::crypto {

// Entries are separated by ","; each is a version, ":" and a 32-byte key in standard, padded
// Base64. Blanks around entries, versions and keys are ignored, empty entries skipped, and a later
// entry replaces an earlier one of the same version. The first bad entry fails the whole list.
Result<KeysByVersion> ParseKeySet(std::string_view text);

}  // namespace vantrel::crypto
