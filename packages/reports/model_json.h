// The JSON codec of the records of "reports/model.h": their keys, in order, and which are left out
// when empty, spelled only here. Include it where those records are encoded or decoded; without it
// such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "reports/model.h"

namespace vantrel::reports {

inline auto JsonFields(const Metric*) {
  using M = Metric;
  return std::make_tuple(json::Field("label", &M::Label), json::Field("value", &M::Value),
                         json::Field("unit", &M::Unit, json::OmitEmpty), json::Field("text", &M::Text, json::OmitEmpty),
                         json::Field("is_known", &M::IsKnown),
                         json::Field("unknown_reason", &M::UnknownReason, json::OmitEmpty));
}

inline auto JsonFields(const Table*) {
  using T = Table;
  return std::make_tuple(json::Field("title", &T::Title), json::Field("columns", &T::Columns),
                         json::Field("rows", &T::Rows), json::Field("empty_notice", &T::EmptyNotice, json::OmitEmpty));
}

inline auto JsonFields(const Section*) {
  using S = Section;
  return std::make_tuple(json::Field("title", &S::Title), json::Field("description", &S::Description, json::OmitEmpty),
                         json::Field("metrics", &S::Metrics, json::OmitEmpty),
                         json::Field("tables", &S::Tables, json::OmitEmpty));
}

inline auto JsonFields(const Report*) {
  using R = Report;
  return std::make_tuple(json::Field("type", &R::Type), json::Field("title", &R::Title),
                         json::Field("description", &R::Description), json::Field("period_from", &R::PeriodFrom),
                         json::Field("period_to", &R::PeriodTo), json::Field("generated_at", &R::GeneratedAt),
                         json::Field("generated_by", &R::GeneratedBy, json::OmitEmpty),
                         json::Field("sections", &R::Sections), json::Field("notes", &R::Notes, json::OmitEmpty));
}

}  // namespace vantrel::reports
