// The integrity scan (Scan of LocalRepository): reads every manifest, checks once per scan that each
// referenced chunk file exists and, on request, that its bytes still match their digest, counts
// chunk files that no readable manifest references, and leaves a report in
// verification/scan-<YYYYMMDD-HHMMSS>.json. It fails only when the manifests cannot be listed or
// the context ends; damaged manifests and chunks become findings. It runs beside a writer, so a
// chunk written meanwhile may be counted as an orphan.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"

namespace vantrel::repository {

// ScanFindingSeverity texts.
inline constexpr std::string_view kFindingCritical = "critical";
inline constexpr std::string_view kFindingWarning = "warning";

struct ScanFinding {
  std::string Severity;
  std::string BackupID;
  std::string ChunkIdentifier;
  std::string Message;
  std::string RecommendedAction;
};

struct ScanReport {
  std::string RepositoryID;
  Time StartedAt;
  Time CompletedAt;
  bool VerifiedChunkContents = false;
  int BackupsChecked = 0;           // manifests listed, readable or not
  int BackupsHealthy = 0;           // readable manifests whose chunks all passed
  int64_t ChunksChecked = 0;        // distinct referenced chunks whose file exists
  int64_t BytesChecked = 0;         // bytes read for content checks
  int64_t MissingChunks = 0;
  int64_t CorruptedChunks = 0;
  int64_t OrphanedChunks = 0;       // chunk files referenced by no readable manifest
  std::vector<ScanFinding> Findings;
  std::vector<std::string> AffectedBackupIDs;  // not completely restorable, in scan order

  std::string Summary() const;
  bool IsHealthy() const;
};

// One regular file with a chunk identifier as its name, found below the chunk directory.
struct ChunkFile {
  std::string Name;  // the chunk identifier
  std::string Path;  // where it was found
  int64_t Size = 0;
};
// Walks directory at any depth, entries sorted by name, and calls back for every regular file whose
// name is a valid chunk identifier; other files (temporary files of atomic writes, strays) are
// ignored. A missing directory is empty. The context is tested before each entry; its error or a
// callback error ends the walk. Regular files whose name `skip` accepts are passed over unseen:
// the directory entry's type tells them apart, so that pruning a large repository does not read
// the inode of every chunk it keeps.
Status walkChunkDirectory(const Context& ctx, const std::string& directory,
                          const std::function<Status(const ChunkFile&)>& callback,
                          const std::function<bool(std::string_view name)>& skip = {});

}  // namespace vantrel::repository
