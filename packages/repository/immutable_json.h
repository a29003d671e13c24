// The JSON codec of the records of "repository/immutable.h": their keys, in order, and which are
// left out when empty, spelled only here. Include it where those records are encoded or decoded;
// without it such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "repository/immutable.h"

namespace vantrel::repository {

inline void JsonEncode(json::Writer& w, const EnforcementLevel& level) { w.String(level.Value); }

inline Status JsonDecode(const json::Value& j, EnforcementLevel& level, const json::DecodeOptions& opts) {
  return json::DecodeString(j, level.Value, opts);
}

inline auto JsonFields(const ProtectionObservation*) {
  using T = ProtectionObservation;
  return std::make_tuple(json::Field("attempt", &T::Attempt), json::Field("prevented", &T::Prevented),
                         json::Field("detail", &T::Detail, json::OmitEmpty));
}

inline auto JsonFields(const EnforcementReport*) {
  using T = EnforcementReport;
  return std::make_tuple(json::Field("level", &T::Level), json::Field("explanation", &T::Explanation),
                         json::Field("observations", &T::Observations),
                         json::Field("immutable_flag_supported", &T::FlagSupported),
                         json::Field("measured_at", &T::MeasuredAt));
}

}  // namespace vantrel::repository
