// What an error that refuses one field of a caller's input says about that field. It travels as the
// error's payload (err.As<FieldRefusal>()), through any wrapping, from the package that judged the
// input to the answer, which names the field whatever package refused it.
#pragma once

#include <string>
#include <utility>

#include "core/error.h"

namespace vantrel {

struct FieldRefusal {
  // The field as the refused record's JSON names it ("keep_daily", "time_zone",
  // "sources[1].source_id"); a route whose request names it otherwise renames it.
  std::string Field;
  // "missing", "out_of_range", "unknown_value", "too_long", "nul_character" or "invalid_value".
  std::string Problem = "invalid_value";
  // For "out_of_range": the bounds as JSON text, empty where there is none.
  std::string Minimum{};
  std::string Maximum{};
};

// err, carrying what it says about the field it refuses.
inline Error RefusingField(const Error& err, FieldRefusal what) { return err.WithPayload(std::move(what)); }

}  // namespace vantrel
