// The JSON codec of the records of "retention/store.h": their keys, in order, and which are left
// out when empty, spelled only here. Include it where those records are encoded or decoded; without
// it such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "repository/immutable_json.h"
#include "retention/enforcer_json.h"
#include "retention/policy_json.h"
#include "retention/store.h"

namespace vantrel::retention {

inline auto JsonFields(const StoredPolicy*) {
  using T = StoredPolicy;
  return std::make_tuple(json::Field("id", &T::ID), json::Field("policy", &T::Policy),
                         json::Field("description", &T::Description),
                         json::Field("created_by", &T::CreatedBy, json::OmitEmpty),
                         json::Field("created_at", &T::CreatedAt), json::Field("updated_at", &T::UpdatedAt),
                         json::Field("used_by_job_count", &T::UsedByJobCount));
}

}  // namespace vantrel::retention
