// The ransomware assessment: one backup's change pattern judged against the earlier complete runs
// of its chain. Six signals, each compared with a robust baseline (median and median absolute
// deviation) of at most 20 comparable runs; the number of unusual signals gives the suspicion
// level. The assessment only reports: nothing is stored, blocked or deleted.
//
// Detector holds only the shared pool; any number of threads may call it at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "database/pool.h"

namespace vantrel::ransomware {

using SignalName = std::string;
inline constexpr std::string_view SignalChangedBytes = "changed_bytes";
inline constexpr std::string_view SignalChangedFiles = "changed_files";
inline constexpr std::string_view SignalDeletedFiles = "deleted_files";
inline constexpr std::string_view SignalIncompressibleShare = "incompressible_share";
inline constexpr std::string_view SignalBackupSize = "backup_size";
inline constexpr std::string_view SignalNewExtensions = "new_extensions";

using SuspicionLevel = std::string;
inline constexpr std::string_view LevelNone = "none";
inline constexpr std::string_view LevelElevated = "elevated";
inline constexpr std::string_view LevelHigh = "high";
inline constexpr std::string_view LevelUnknown = "unknown";

// Runs needed before a baseline says anything, and how many earlier runs are read.
inline constexpr int kMinimumComparableRuns = 5;
inline constexpr int kHistoryLimit = 20;

struct Baseline {
  int64_t sample_count = 0;
  double median = 0;
  double absolute_deviation = 0;
  double minimum = 0;
  double maximum = 0;

  bool IsUsable() const { return sample_count >= kMinimumComparableRuns; }
};

struct DeviationResult {
  double observed_value = 0;
  Baseline baseline;
  bool is_unusual = false;
  double deviation_factor = 0;
  std::string explanation;
};

struct SignalResult {
  SignalName name;
  std::string label;
  DeviationResult deviation;
  std::string detail;  // only the new-extensions signal sets it
};

struct Assessment {
  UUID backup_id;
  std::string backup_name;   // the backup's identifier inside its repository
  std::string source_name;   // the producing job's name; empty when unknown
  Time completed_at;         // the zero time when the backup has none
  SuspicionLevel level;
  std::vector<SignalResult> signals;  // always the six, in assessment order
  int64_t unusual_signal_count = 0;
  int64_t comparable_run_count = 0;
  std::string summary;
  std::string recommendation;

  bool IsSuspicious() const { return level == LevelElevated || level == LevelHigh; }
};

// The signal columns of one backups row. Rows recorded before the columns existed have no
// signals (new_chunk_count NULL); missing counts read as 0.
struct backupSignals {
  UUID BackupID;
  std::string BackupName;
  std::string SourceName;
  Time CompletedAt;
  int64_t UniqueBytes = 0;
  int64_t LogicalBytes = 0;
  int64_t ChangedFileCount = 0;
  int64_t DeletedFileCount = 0;
  int64_t IncompressibleChunks = 0;
  int64_t NewChunkCount = 0;
  std::map<std::string, int64_t> ExtensionDistribution;
  bool HasSignals = false;

  double incompressibleShare() const;
};

Baseline BuildBaseline(const std::vector<double>& values);
DeviationResult EvaluateDeviation(double observed, const Baseline& baseline, double minimumIncrease);

// The assessment of `assessed` against `history` (newest first, the assessed backup not in it).
// Pure: AssessBackup reads both and calls it.
Assessment buildAssessment(const backupSignals& assessed, const std::vector<backupSignals>& history);

class Detector {
 public:
  explicit Detector(std::shared_ptr<database::Pool> pool) : pool_(std::move(pool)) {}

  // At most two queries. A backup id without a row fails with a cause that Is(database::ErrNoRows).
  Result<Assessment> AssessBackup(const Context& ctx, const UUID& backupID) const;

 private:
  Result<std::pair<backupSignals, UUID>> loadBackupSignals(const Context& ctx, const UUID& backupID) const;
  Result<std::vector<backupSignals>> loadChainHistory(const Context& ctx, const UUID& chainID,
                                                      const Time& completedBefore) const;
  std::shared_ptr<database::Pool> pool_;
};

std::shared_ptr<Detector> NewDetector(std::shared_ptr<database::Pool> pool);

}  // namespace vantrel::ransomware
