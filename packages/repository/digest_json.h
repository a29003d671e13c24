// The JSON codec of the records of "repository/digest.h": their keys, in order, and which are left
// out when empty, spelled only here. Include it where those records are encoded or decoded; without
// it such a use does not compile.
#pragma once

#include "core/json.h"
#include "repository/digest.h"

namespace vantrel::repository {

void JsonEncode(json::Writer& w, const HexDigest& d);
Status JsonDecode(const json::Value& j, HexDigest& d, const json::DecodeOptions& opts);
// Read straight from the text of a JSON string.
bool JsonDecodeText(std::string_view text, HexDigest& d);

}  // namespace vantrel::repository
