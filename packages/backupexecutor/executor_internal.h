// The executor's own steps, shared by its source files and its tests: the per-source request, where
// a new backup goes, what is recorded of it, and the names and documents a backup writes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backupexecutor/executor.h"

namespace vantrel::backupexecutor {

// What each per-source path receives.
struct sourceBackupRequest {
  std::shared_ptr<const jobs::Job> Job;
  jobs::JobSource Source;
  UUID RunID;
  catalog::Repository RepositoryRecord;
  const runners::BackupRunner* Runner = nullptr;  // none while the repository is not open here
  const backupengine::Engine* Engine = nullptr;  // the runner's engine; none likewise
  std::shared_ptr<ratelimit::Limiter> Limiter;
  logging::Logger Logger;
};

struct ransomwareSignals {
  int64_t IncompressibleChunks = 0;
  int64_t NewChunkCount = 0;
  int64_t ChangedFileCount = 0;
  int64_t DeletedFileCount = 0;
  std::map<std::string, int64_t> ExtensionDistribution;
};

// Where a new backup goes: its chain, the chain's latest backup (the parent of an incremental
// one) and its identifier. Every path that records a backup starts with these steps.
struct backupPlacement {
  UUID Chain;
  catalog::LatestBackup Parent;  // BackupIDInRepository empty: none, the backup is a full one
  bool Incremental = false;
  std::string Identifier;

  // The parent's row id, for an incremental backup only.
  std::optional<UUID> ParentRowID() const { return Incremental ? std::optional<UUID>(Parent.ID) : std::nullopt; }
};

struct recordRequest {
  const sourceBackupRequest* BackupRequest = nullptr;
  std::string BackupIdentifier;
  UUID ChainIdentifier;
  std::optional<UUID> ParentBackupID;  // the parent's row id
  bool IsIncremental = false;
  bool IsEncrypted = false;
  jobs::ExecutionResult Result;
  ransomwareSignals Signals;
  Time StartedAt;
};

// "run-", the run id, "-" and the sanitised source id: at most 64 letters, digits and hyphens.
std::string buildBackupIdentifier(const UUID& runID, const jobs::JobSource& source);
// ASCII letters and digits kept, every other character one "-", hyphens trimmed, "quelle" when
// nothing remains; a longer part than 23 bytes becomes its first 14, "-" and 8 hex digits of the
// source id's SHA-256.
std::string sanitizeIdentifierPart(std::string_view sourceID);

// The name under which a guest's archive is restored: "vantrel-restore-", the backup identifier
// with everything but letters, digits, "-" and "_" as "-", and ".vma".
std::string archiveFileNameFor(std::string_view backupIdentifier);
// The failure class of a guest archive that could not be opened.
std::string_view classifyProviderFailure(const Error& err);

// What a guest backup stores beside the archive.
struct guestConfigurationDocument {
  std::string GuestID;
  std::string ClusterName;
  std::string ArchiveVolumeName;
  providers::GuestMetadata Metadata;
  std::vector<providers::Disk> Disks;
  Time CapturedAt;
};

}  // namespace vantrel::backupexecutor
