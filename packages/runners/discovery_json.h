// The JSON codec of the records of "runners/discovery.h": their keys, in order, and which are left
// out when empty, spelled only here. Include it where those records are encoded or decoded; without
// it such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "runners/discovery.h"

namespace vantrel::runners {

inline auto JsonFields(const DiscoveredEntry*) {
  using T = DiscoveredEntry;
  return std::make_tuple(json::Field("absolute_path", &T::AbsolutePath),
                         json::Field("relative_path", &T::RelativePath), json::Field("type", &T::EntryType),
                         json::Field("size_bytes", &T::SizeBytes), json::Field("modified_at", &T::ModifiedAt),
                         json::Field("mode", &T::Mode), json::Field("link_target", &T::LinkTarget, json::OmitEmpty));
}

inline auto JsonFields(const DiscoveryProblem*) {
  using T = DiscoveryProblem;
  return std::make_tuple(json::Field("path", &T::Path), json::Field("reason", &T::Reason),
                         json::Field("is_permission_denied", &T::IsPermissionDenied),
                         json::Field("is_unsupported_type", &T::IsUnsupportedType));
}

inline auto JsonFields(const DiscoveryResult*) {
  using T = DiscoveryResult;
  return std::make_tuple(json::Field("entries", &T::Entries), json::Field("problems", &T::Problems),
                         json::Field("total_bytes", &T::TotalBytes),
                         json::Field("skipped_by_pattern", &T::SkippedByPattern));
}

}  // namespace vantrel::runners
