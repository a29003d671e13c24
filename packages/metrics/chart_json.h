// The JSON codec of the records of "metrics/chart.h": their keys, in order, and which are left out
// when empty, spelled only here. Include it where those records are encoded or decoded; without it
// such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "metrics/chart.h"

namespace vantrel::metrics {

inline auto JsonFields(const ChartDefinition*) {
  using C = ChartDefinition;
  return std::make_tuple(json::Field("metric", &C::Metric), json::Field("title", &C::Title),
                         json::Field("description", &C::Description), json::Field("unit", &C::Unit),
                         json::Field("source", &C::Source), json::Field("available", &C::Available),
                         json::Field("unavailable_reason", &C::UnavailableReason, json::OmitEmpty));
}

// "bucket_width_seconds" is the width in whole seconds; omitted when zero.
void JsonEncode(json::Writer& w, const Window& window);

inline auto JsonFields(const DataPoint*) {
  using P = DataPoint;
  return std::make_tuple(json::Field("timestamp", &P::Timestamp), json::Field("value", &P::Value),
                         json::Field("has_value", &P::HasValue), json::Field("sample_count", &P::SampleCount));
}

inline auto JsonFields(const Series*) {
  using S = Series;
  return std::make_tuple(json::Field("name", &S::Name), json::Field("label", &S::Label),
                         json::Field("unit", &S::Unit), json::Field("points", &S::Points));
}

inline auto JsonFields(const Chart*) {
  using C = Chart;
  return std::make_tuple(json::Field("metric", &C::Metric), json::Field("title", &C::Title),
                         json::Field("description", &C::Description), json::Field("window", &C::Window),
                         json::Field("series", &C::Series), json::Field("note", &C::Note, json::OmitEmpty));
}

}  // namespace vantrel::metrics
