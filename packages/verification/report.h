// The report of one verification: what a check found, in the order it found it, and the counters
// of the chunk checks. The backup verifier, the restore test, the store, the loop and the routes
// all share this shape; a report is a plain value owned by whoever holds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/time.h"

namespace vantrel::verification {

// Severity texts. Only corruption and missing count against a backup.
inline constexpr std::string_view kSeverityCorruption = "corruption";
inline constexpr std::string_view kSeverityMissing = "missing";
inline constexpr std::string_view kSeverityWarning = "warning";
inline constexpr std::string_view kSeverityInformation = "information";

// VerificationType texts.
inline constexpr std::string_view kTypeManifest = "manifest";
inline constexpr std::string_view kTypeChunkPresence = "chunk_presence";
inline constexpr std::string_view kTypeChunkIntegrity = "chunk_integrity";
inline constexpr std::string_view kTypeChain = "chain";
inline constexpr std::string_view kTypeRestoreTest = "restore_test";

struct Finding {
  std::string Code;
  std::string Severity;
  std::string Message;
  std::string Detail;
};

struct Report {
  std::string BackupID;  // the identifier inside the repository
  std::string VerificationType;
  std::vector<Finding> Findings;
  int64_t ChunksChecked = 0;
  int64_t ChunksMissing = 0;
  int64_t ChunksCorrupted = 0;
  int64_t BytesRead = 0;
  int64_t ChainLength = 0;
  Time StartedAt;
  Time CompletedAt;
  double DurationSeconds = 0;

  bool IsClean() const;
  bool HasCorruption() const;
  bool HasCode(std::string_view code) const;
  std::string Summary() const;
  void Add(std::string_view code, std::string_view severity, std::string message, std::string detail = {});
};

// A restore test's report: the report's keys first, then the restore's own.
struct RestoreTestReport : Report {
  int64_t FilesRestored = 0;
  int64_t FilesCompared = 0;
  int64_t FilesMismatched = 0;
  int64_t BytesRestored = 0;
  bool WasPartialTest = false;
  std::string TestedPathPrefix;
};

// A report of the given type, started now.
Report startReport(std::string_view backupID, std::string_view type);
// Sets the completion time and the duration since `start`.
void finalizeReport(Report& report, std::chrono::steady_clock::time_point start);
// The paths joined with ", ", and " und %d weitere" when there are more affected items than paths.
std::string formatAffectedPaths(const std::vector<std::string>& paths, int64_t total);

}  // namespace vantrel::verification
