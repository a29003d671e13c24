// The JSON codec of the records of "repository/repository.h": their keys, in order, and which are
// left out when empty, spelled only here. Include it where those records are encoded or decoded;
// without it such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "repository/catalog_json.h"
#include "repository/manifest_json.h"
#include "repository/repository.h"

namespace vantrel::repository {

inline auto JsonFields(const Descriptor*) {
  using T = Descriptor;
  return std::make_tuple(
      json::Field("identifier", &T::Identifier), json::Field("format_version", &T::FormatVersion),
      json::Field("repository_id", &T::RepositoryID), json::Field("name", &T::Name), json::Field("kind", &T::Kind),
      json::Field("hash_algorithm", &T::HashAlgorithm), json::Field("chunk_fanout_depth", &T::ChunkFanoutDepth),
      json::Field("immutable", &T::Immutable),
      json::Field("retention_seconds", &T::RetentionSeconds, json::OmitEmpty),
      json::Field("minimum_retention_seconds", &T::MinimumRetentionSeconds, json::OmitEmpty),
      json::Field("encryption_required", &T::EncryptionRequired), json::Field("created_at", &T::CreatedAt),
      json::Field("created_by_version", &T::CreatedByVersion));
}

inline auto JsonFields(const lockInformation*) {
  using T = lockInformation;
  return std::make_tuple(json::Field("process_id", &T::ProcessID), json::Field("hostname", &T::Hostname),
                         json::Field("acquired_at", &T::AcquiredAt),
                         json::Field("token", &T::Token, json::OmitEmpty));
}

}  // namespace vantrel::repository
