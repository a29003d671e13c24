// The JSON codec of the records of "alerting/rules.h": their keys, in order, and which are left out
// when empty, spelled only here. Include it where those records are encoded or decoded; without it
// such a use does not compile.
#pragma once

#include <tuple>

#include "alerting/rules.h"
#include "core/json.h"

namespace vantrel::alerting {

inline auto JsonFields(const RuleDefinition*) {
  using json::Field, json::OmitEmpty;
  return std::make_tuple(Field("name", &RuleDefinition::Name), Field("title", &RuleDefinition::Title),
                         Field("description", &RuleDefinition::Description),
                         Field("severity", &RuleDefinition::Severity),
                         Field("available", &RuleDefinition::Available),
                         Field("unavailable_reason", &RuleDefinition::UnavailableReason, OmitEmpty));
}

}  // namespace vantrel::alerting
