// Records of repository registrations, backup chains and backup records, as the catalog reads
// and writes them. The store operations on them are methods of PostgresStore (store.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/time.h"
#include "core/uuid.h"

namespace vantrel::catalog {

// "active", "read_only", "unavailable" or "maintenance".
struct RepositoryStatus : std::string {
  using std::string::string;
  RepositoryStatus() = default;
  RepositoryStatus(std::string s) : std::string(std::move(s)) {}
  // Only an active repository takes new backups.
  bool AcceptsWrites() const { return *this == "active"; }
};
inline const RepositoryStatus RepositoryStatusActive{"active"};
inline const RepositoryStatus RepositoryStatusReadOnly{"read_only"};
inline const RepositoryStatus RepositoryStatusUnavailable{"unavailable"};
inline const RepositoryStatus RepositoryStatusMaintenance{"maintenance"};

// Id, name and location of a registration whose file system the metrics collector measures.
struct MeasurableRepository {
  UUID ID;
  std::string Name;
  std::string Location;
};

struct Repository {
  UUID ID;
  std::string Name;
  std::string RepositoryType;
  std::string Location;
  std::string RepositoryUUID;  // empty when not recorded
  RepositoryStatus Status;
  bool Hardened = false;
  std::string EnforcementLevel;  // empty when never measured
  std::optional<Time> EnforcementMeasuredAt;
  Time CreatedAt;
};

// One backup record as the other subsystems read it.
struct StoredBackup {
  UUID ID;
  UUID RepositoryID;
  std::optional<UUID> ChainID;
  std::string BackupIDInRepository;
  std::string BackupType;
  std::string Status;
  int64_t LogicalBytes = 0;
  std::optional<Time> CompletedAt;
  std::optional<Time> ImmutableUntil;
  std::optional<Time> DeletedAt;  // set once the deletion is marked
};

// The input of RegisterRepository.
struct RepositoryRegistration {
  std::string Name{};
  std::string RepositoryType{};
  std::string Location{};
  RepositoryStatus Status{};  // empty means "active"
  bool Hardened = false;
  std::string RepositoryUUID{};  // empty means none
};

// The manifest reference a backup record carries: the manifest's path inside the repository.
inline std::string ManifestRef(std::string_view backupID) {
  return "manifests/" + std::string(backupID) + ".manifest.json";
}

// The input of RecordBackup; the caller fills every field.
struct BackupRecord {
  UUID RunID{};
  UUID RepositoryID{};
  UUID ChainID{};
  std::optional<UUID> ParentBackupID{};  // the parent's row id
  std::string BackupIDInRepository{};
  std::string BackupType{};        // "full", "incremental"
  std::string ConsistencyLevel{};  // empty: none
  std::string ManifestRef{};
  int64_t LogicalBytes = 0;
  int64_t UniqueBytes = 0;
  int64_t EncryptedBytes = 0;  // the stored amount, as UniqueBytes
  // The backup's data lies encrypted (its manifest names a key), however little it stored.
  bool Encrypted = false;
  int64_t IncompressibleChunks = 0;
  int64_t NewChunkCount = 0;
  int64_t ChangedFileCount = 0;
  int64_t DeletedFileCount = 0;
  std::map<std::string, int64_t> ExtensionDistribution{};
  Time StartedAt{};
  Time CompletedAt{};
};

}  // namespace vantrel::catalog
