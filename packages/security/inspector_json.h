// The JSON codec of the records of "security/inspector.h": their keys, in order, and which are left
// out when empty, spelled only here. Include it where those records are encoded or decoded; without
// it such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "security/inspector.h"

namespace vantrel::security {

// Each overload takes an unnamed pointer only to pick the record type. The tuple order is the key
// order. All six Finding keys are always written, severity as its plain string.
inline auto JsonFields(const Finding*) {
  using T = Finding;
  return std::make_tuple(json::Field("area", &T::area), json::Field("severity", &T::severity),
                         json::Field("title", &T::title), json::Field("explanation", &T::explanation),
                         json::Field("affected_object", &T::affected_object),
                         json::Field("recommendation", &T::recommendation));
}

// AreaResult also uses the key "area", so findings nested in an area repeat the area's key inside
// each finding.
inline auto JsonFields(const AreaResult*) {
  using T = AreaResult;
  return std::make_tuple(json::Field("area", &T::area), json::Field("title", &T::title),
                         json::Field("available", &T::available),
                         json::Field("unavailable_reason", &T::unavailable_reason, json::OmitEmpty),
                         json::Field("findings", &T::findings), json::Field("summary", &T::summary),
                         json::Field("weight", &T::weight), json::Field("earned_points", &T::earned_points));
}

inline auto JsonFields(const Assessment*) {
  using T = Assessment;
  // Keys follow the struct's field order. Derived fields such as score and grade are encoded as
  // stored, so they hold whatever finalizeAssessment last set.
  return std::make_tuple(json::Field("score", &T::score), json::Field("maximum_score", &T::maximum_score),
                         json::Field("grade", &T::grade), json::Field("areas", &T::areas),
                         json::Field("unchecked_area_count", &T::unchecked_area_count),
                         json::Field("critical_finding_count", &T::critical_finding_count),
                         json::Field("high_finding_count", &T::high_finding_count),
                         json::Field("summary", &T::summary), json::Field("unchecked_areas", &T::unchecked_areas),
                         json::Field("evaluated_at", &T::evaluated_at));
}

inline auto JsonFields(const FindingList*) {
  using T = FindingList;
  // finding_count is sent next to findings although Inspector::Findings sets it to their number.
  return std::make_tuple(json::Field("critical_count", &T::critical_count),
                         json::Field("finding_count", &T::finding_count), json::Field("findings", &T::findings),
                         json::Field("high_count", &T::high_count),
                         json::Field("unchecked_areas", &T::unchecked_areas));
}

}  // namespace vantrel::security
