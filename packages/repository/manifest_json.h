// The JSON codec of the records of "repository/manifest.h": their keys, in order, and which are
// left out when empty, spelled only here. Include it where those records are encoded or decoded;
// without it such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "repository/digest_json.h"
#include "repository/manifest.h"

namespace vantrel::repository {

// Each JsonFields overload uses its pointer argument only to pick the record type; the body never
// reads the pointer. The tuple order is the key order in the output.
inline auto JsonFields(const ChunkReference*) {
  using T = ChunkReference;
  // The id, offset, length and stored_length keys are always written, so a deduplicated chunk
  // still shows stored_length 0. stored_digest is dropped when empty.
  return std::make_tuple(json::Field("id", &T::ID), json::Field("offset", &T::Offset),
                         json::Field("length", &T::Length), json::Field("stored_length", &T::StoredLength),
                         json::Field("stored_digest", &T::StoredDigest, json::OmitEmpty));
}

inline auto JsonFields(const ManifestEntry*) {
  using T = ManifestEntry;
  // The key "type" is spelled differently from the member EntryType. The path, type, size_bytes
  // and modified_at keys are always present. mode, link_target, chunks and content_hash are
  // dropped when empty, so an entry with no chunk references has no "chunks" key.
  return std::make_tuple(json::Field("path", &T::Path), json::Field("type", &T::EntryType),
                         json::Field("size_bytes", &T::SizeBytes), json::Field("modified_at", &T::ModifiedAt),
                         json::Field("mode", &T::Mode, json::OmitEmpty),
                         json::Field("link_target", &T::LinkTarget, json::OmitEmpty),
                         json::Field("chunks", &T::Chunks, json::OmitEmpty),
                         json::Field("content_hash", &T::ContentHash, json::OmitEmpty));
}

inline auto JsonFields(const SourceInformation*) {
  using T = SourceInformation;
  // The source_type, source_id and source_name keys are written even when empty. hostname,
  // operating_system and attributes appear only when set.
  return std::make_tuple(json::Field("source_type", &T::SourceType), json::Field("source_id", &T::SourceID),
                         json::Field("source_name", &T::SourceName),
                         json::Field("hostname", &T::Hostname, json::OmitEmpty),
                         json::Field("operating_system", &T::OperatingSystem, json::OmitEmpty),
                         json::Field("attributes", &T::Attributes, json::OmitEmpty));
}

inline auto JsonFields(const SessionStatistics*) {
  using T = SessionStatistics;
  // All five counters are written every time, zeros included, so the key set never depends on the
  // session.
  return std::make_tuple(json::Field("chunks_written", &T::ChunksWritten),
                         json::Field("chunks_deduplicated", &T::ChunksDeduplicated),
                         json::Field("logical_bytes", &T::LogicalBytes), json::Field("stored_bytes", &T::StoredBytes),
                         json::Field("deduplicated_bytes", &T::DeduplicatedBytes));
}

inline auto JsonFields(const Manifest*) {
  using T = Manifest;
  // content_hash and complete carry no OmitEmpty, so the hash form still holds both keys with the
  // values "" and false. Adding or reordering a key here therefore changes the hash of every
  // manifest.
  return std::make_tuple(
      json::Field("manifest_version", &T::ManifestVersion), json::Field("backup_id", &T::BackupID),
      json::Field("chain_id", &T::ChainID), json::Field("parent_backup_id", &T::ParentBackupID, json::OmitEmpty),
      json::Field("backup_type", &T::BackupType), json::Field("consistency_level", &T::ConsistencyLevel),
      json::Field("source", &T::Source), json::Field("entries", &T::Entries),
      json::Field("started_at", &T::StartedAt), json::Field("completed_at", &T::CompletedAt),
      json::Field("statistics", &T::Statistics),
      json::Field("encryption_key_version", &T::EncryptionKeyVersion, json::OmitEmpty),
      json::Field("compression_algorithm", &T::CompressionAlgorithm, json::OmitEmpty),
      json::Field("immutable_until", &T::ImmutableUntil, json::OmitEmpty),
      json::Field("self_contained_restore", &T::SelfContainedRestore, json::OmitEmpty),
      json::Field("created_by_version", &T::CreatedByVersion), json::Field("content_hash", &T::ContentHash),
      json::Field("complete", &T::Complete));
}

}  // namespace vantrel::repository
