// The JSON codec of the records of "verification/assurance.h": their keys, in order, and which are
// left out when empty, spelled only here. Include it where those records are encoded or decoded;
// without it such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "verification/assurance.h"

namespace vantrel::verification {

inline auto JsonFields(const ScoreInput*) {
  using T = ScoreInput;
  return std::make_tuple(json::Field("name", &T::Name), json::Field("weight", &T::Weight),
                         json::Field("earned_points", &T::EarnedPoints), json::Field("is_known", &T::IsKnown),
                         json::Field("explanation", &T::Explanation));
}

}  // namespace vantrel::verification
