// The JSON codec of the records of "repository/chunk.h": their keys, in order, and which are left
// out when empty, spelled only here. Include it where those records are encoded or decoded; without
// it such a use does not compile.
#pragma once

#include "core/json.h"
#include "repository/chunk.h"

namespace vantrel::repository {

void JsonEncode(json::Writer& w, const DataKeyRecord& record);
Status JsonDecode(const json::Value& j, DataKeyRecord& record, const json::DecodeOptions& opts);

}  // namespace vantrel::repository
