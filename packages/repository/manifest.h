// The manifest: one self-hashed file per backup that lists every backed-up object with the chunks
// holding its content. A backup exists exactly when its manifest parses, is of a supported version,
// is marked complete and matches its own content hash. The hash is taken over the compact JSON form
// of the record with content_hash "" and complete false, so the record's field declarations below
// are part of the stored format: changing a name, an order or an omission rule breaks every stored
// backup (manifest_test.cpp pins the bytes).
//
// All functions here are pure; a Manifest value belongs to whoever built or read it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "repository/digest.h"

namespace vantrel::crypto {
class Sha256Hasher;
}

namespace vantrel::repository {

inline constexpr int kManifestVersion = 1;

// BackupType and ConsistencyLevel texts.
inline constexpr std::string_view kBackupTypeFull = "full";
inline constexpr std::string_view kBackupTypeIncremental = "incremental";
inline constexpr std::string_view kConsistencyCrashConsistent = "crash_consistent";

// Present with the value "aes-256-gcm" exactly when the backup's chunks are encrypted.
inline constexpr std::string_view kEncryptionAlgorithmAttribute = "vantrel.encryption_algorithm";
inline constexpr std::string_view kEncryptionAlgorithmAES256GCM = "aes-256-gcm";

struct ChunkReference {
  HexDigest ID;             // lower-case hex SHA-256 of the plaintext
  int64_t Offset = 0;       // first byte of the chunk in the object
  int64_t Length = 0;       // plaintext length
  int64_t StoredLength = 0; // length of the chunk file; 0 when deduplicated before the transform
  HexDigest StoredDigest;   // lower-case hex SHA-256 of the chunk file, may be empty
};

struct ManifestEntry {
  std::string Path;
  std::string EntryType;  // "file", "directory", "symlink" for file-system sources
  int64_t SizeBytes = 0;
  Time ModifiedAt;        // always written, the zero time as 0001-01-01T00:00:00Z
  std::string Mode;       // four octal digits, such as 0644
  std::string LinkTarget;
  std::vector<ChunkReference> Chunks;  // in content order
  HexDigest ContentHash;               // lower-case hex SHA-256 of the whole content
};

struct SourceInformation {
  std::string SourceType;
  std::string SourceID;
  std::string SourceName;
  std::string Hostname;
  std::string OperatingSystem;
  std::map<std::string, std::string> Attributes;
};

// Counts of one write session (also in the journal).
struct SessionStatistics {
  int64_t ChunksWritten = 0;
  int64_t ChunksDeduplicated = 0;
  int64_t LogicalBytes = 0;
  int64_t StoredBytes = 0;
  int64_t DeduplicatedBytes = 0;
};

struct Manifest {
  int ManifestVersion = 0;
  std::string BackupID;
  std::string ChainID;
  std::string ParentBackupID;
  std::string BackupType;
  std::string ConsistencyLevel;
  SourceInformation Source;
  std::optional<std::vector<ManifestEntry>> Entries;  // null when never set
  Time StartedAt;
  Time CompletedAt;
  SessionStatistics Statistics;
  std::string EncryptionKeyVersion;
  std::string CompressionAlgorithm;
  std::optional<Time> ImmutableUntil;
  bool SelfContainedRestore = false;
  std::string CreatedByVersion;
  std::string ContentHash;
  bool Complete = false;

  // Chunk references over all entries, duplicates counted.
  int64_t TotalChunkCount() const;
  // True when the manifest says its chunks are encrypted (the attribute or a key version).
  bool RecordsEncryption() const;
};

// The compact form that the content hash covers (content_hash "" and complete false).
Result<std::string> compactManifestForHash(const Manifest& manifest);
// 64 lower-case hex characters.
Result<std::string> computeManifestHash(const Manifest& manifest);
// Sets content_hash and complete; on failure the manifest stays unsealed.
Status sealManifest(Manifest& manifest);
Status VerifyManifest(const Manifest& manifest);
// A sound manifest is a backup's only under its own name: one copied under another backup's
// identifier would restore the other backup's files. ErrManifestCorrupted otherwise.
Status checkManifestNamed(const Manifest& manifest, std::string_view backupID);
// Seals the manifest and checks the sealed record as VerifyManifest would, without hashing it a
// second time. A failed check reads "das erzeugte manifest hat die eigene prüfung nicht
// bestanden: %w".
Status sealAndVerifyManifest(Manifest& manifest);
// Indented form with the final line feed.
Result<std::string> encodeManifest(const Manifest& manifest);
// The same bytes handed to `write` in pieces; stops at the first failed write and returns its
// error. An encoding failure reads as encodeManifest's.
Status encodeManifestTo(const Manifest& manifest, const std::function<Status(std::string_view)>& write);
Result<Manifest> decodeManifest(std::string_view bytes);
// Reads and decodes (without verifying) the manifest file at `path`, in pieces. Read failures are
// returned as they stand (ENOENT for a missing file), a document that does not decode as
// decodeManifest's error.
Result<Manifest> readManifestFile(const std::string& path);
// Whether a file lies at the manifest's path (lstat); a lookup that fails otherwise than with
// ENOENT is an error, not an answer.
Result<bool> manifestExists(const std::string& path);

// A manifest written while its entries are made, so that a large backup never holds them: the
// fields before the entries, each entry, then the fields after them. The indented form goes to
// `write` in pieces, the content hash is taken on the way; the bytes are those encodeManifestTo
// writes for the whole record.
class ManifestStream {
 public:
  // `head` gives the fields before the entries, final as they are; its entries are ignored.
  ManifestStream(const Manifest& head, std::function<Status(std::string_view)> write);
  ~ManifestStream();
  ManifestStream(const ManifestStream&) = delete;
  ManifestStream& operator=(const ManifestStream&) = delete;
  // The first failed write, or an entry that cannot be encoded, fails this and every later call.
  Status Add(const ManifestEntry& entry);
  // Seals `m` (content_hash and complete) and writes the rest, once. The fields after the entries
  // come from `m`; those before must be the head's.
  Status Finish(Manifest& m);
  int64_t EntryCount() const { return entries_; }
  int64_t ChunkCount() const { return chunks_; }

 private:
  Status state() const;

  std::function<Status(std::string_view)> write_;
  std::optional<Error> writeError_;
  std::unique_ptr<crypto::Sha256Hasher> hasher_;
  json::Writer hashForm_{false};
  json::Writer file_{true};
  int64_t entries_ = 0;
  int64_t chunks_ = 0;
  bool finished_ = false;
};

// A manifest text that held bytes which are not UTF-8 (Linux names and link targets can be any
// bytes). Such a text cannot survive the hash round trip, so it is made valid before sealing: each
// invalid byte becomes U+FFFD. The caller reports the loss; the restored name differs.
struct LossyText {
  std::string Field;      // "entries[3].path", "source.source_name", "source.attributes[key]" ...
  std::string EntryPath;  // the entry's path as written (valid UTF-8); empty outside entries
  std::string Original;   // the bytes as given
  std::string Sanitized;  // the text as written
};
// Makes every string of the manifest valid UTF-8 and tells which ones changed, in manifest order.
// Idempotent: a second call finds nothing.
std::vector<LossyText> SanitizeManifestText(Manifest& manifest);
// The same for the entry at `index` of a manifest.
std::vector<LossyText> SanitizeManifestEntryText(ManifestEntry& entry, size_t index);

}  // namespace vantrel::repository
