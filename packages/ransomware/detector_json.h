// The JSON codec of the records of "ransomware/detector.h": their keys, in order, and which are
// left out when empty, spelled only here. Include it where those records are encoded or decoded;
// without it such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "ransomware/detector.h"

namespace vantrel::ransomware {

inline auto JsonFields(const Baseline*) {
  using T = Baseline;
  return std::make_tuple(json::Field("sample_count", &T::sample_count), json::Field("median", &T::median),
                         json::Field("absolute_deviation", &T::absolute_deviation),
                         json::Field("minimum", &T::minimum), json::Field("maximum", &T::maximum));
}

inline auto JsonFields(const DeviationResult*) {
  using T = DeviationResult;
  return std::make_tuple(json::Field("observed_value", &T::observed_value), json::Field("baseline", &T::baseline),
                         json::Field("is_unusual", &T::is_unusual),
                         json::Field("deviation_factor", &T::deviation_factor),
                         json::Field("explanation", &T::explanation));
}

inline auto JsonFields(const SignalResult*) {
  using T = SignalResult;
  return std::make_tuple(json::Field("name", &T::name), json::Field("label", &T::label),
                         json::Field("deviation", &T::deviation), json::Field("detail", &T::detail, json::OmitEmpty));
}

inline auto JsonFields(const Assessment*) {
  using T = Assessment;
  return std::make_tuple(json::Field("backup_id", &T::backup_id), json::Field("backup_name", &T::backup_name),
                         json::Field("source_name", &T::source_name, json::OmitEmpty),
                         json::Field("completed_at", &T::completed_at), json::Field("level", &T::level),
                         json::Field("signals", &T::signals),
                         json::Field("unusual_signal_count", &T::unusual_signal_count),
                         json::Field("comparable_run_count", &T::comparable_run_count),
                         json::Field("summary", &T::summary), json::Field("recommendation", &T::recommendation));
}

}  // namespace vantrel::ransomware
