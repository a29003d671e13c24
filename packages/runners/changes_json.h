// The JSON codec of the records of "runners/changes.h": their keys, in order, and which are left
// out when empty, spelled only here. Include it where those records are encoded or decoded; without
// it such a use does not compile.
#pragma once

#include "core/json.h"
#include "repository/manifest_json.h"
#include "runners/changes.h"
#include "runners/discovery_json.h"

namespace vantrel::runners {

void JsonEncode(json::Writer& w, const ChangeDecision& d);
void JsonEncode(json::Writer& w, const ChangeSet& s);

}  // namespace vantrel::runners
