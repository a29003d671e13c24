// The verification jobs store: the queue and history of verification jobs in verification_jobs,
// and the verdict of each finished job on the verified backup (classification, last successful
// verification, last passed restore test). It is the only writer of those backup columns, and it
// reads and keeps the backup's assurance score.
//
// The store holds only the shared pool; every operation takes its own connection or transaction,
// so the routes and the loops of any number of instances may call it at once. Claims skip rows
// that another claim holds, StartJob admits one starter per job, and the unique index on active
// jobs keeps a second active job of a backup out. A writer that takes a backup's row and a job's
// row takes the backup's first, so that a request and a verdict never wait on each other; a
// transaction that the server aborts all the same is run again whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "verification/assurance.h"
#include "verification/report.h"

namespace vantrel::database {
class Pool;
}

namespace vantrel::verification {

inline const Sentinel ErrVerificationNotFound{"der pruefauftrag wurde nicht gefunden"};
inline const Sentinel ErrBackupAlreadyVerifying{"dieses backup wird bereits geprueft"};
inline const Sentinel ErrAssuranceBackupNotFound{"das backup wurde nicht gefunden"};

// JobStatus texts.
inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";

// JobResult texts.
inline constexpr std::string_view kResultClean = "clean";
inline constexpr std::string_view kResultCorrupted = "corrupted";
inline constexpr std::string_view kResultIncomplete = "incomplete";
inline constexpr std::string_view kResultFailed = "failed";

inline constexpr std::string_view kCancelledMessage = "Die Pruefung wurde abgebrochen.";
inline constexpr std::string_view kReclaimedMessage =
    "Der ausfuehrende Control-Server meldete sich nicht mehr. Die Pruefung sagt nichts ueber das Backup.";

bool isVerificationType(std::string_view type);

struct Job {
  UUID ID;
  UUID BackupID;  // the backups row
  std::string VerificationType;
  std::string Status;
  std::string Result;
  std::optional<verification::Report> Report;
  std::optional<verification::RestoreTestReport> RestoreTestReport;
  int64_t ChunksChecked = 0;
  int64_t ChunksMissing = 0;
  int64_t ChunksCorrupted = 0;
  int64_t BytesRead = 0;
  std::optional<Time> StartedAt;
  std::optional<Time> CompletedAt;
  std::string ErrorMessage;
  UUID CorrelationID;
  std::optional<UUID> CreatedBy;
  Time CreatedAt;
};

struct JobPage {
  std::vector<Job> Jobs;
  int64_t Total = 0;
};

// "clean", "corrupted" or "incomplete" from the findings (and mismatched files of a restore test).
std::string determineResult(const Report& report, const RestoreTestReport* restoreTest);

// One computation of a backup's assurance score, as the assurance route answers it.
struct BackupAssessment {
  AssuranceFacts Facts;
  AssuranceScore Score;
  // Set when keeping the percentage at the backup failed; the score stands without it.
  std::optional<Error> SaveError;
};

class Store {
 public:
  explicit Store(std::shared_ptr<database::Pool> pool) : pool_(std::move(pool)) {}

  // Refused with ErrBackupDeleted of jobs for a backup marked deleted (see LockBackupForReading).
  Result<Job> CreateJob(const Context& ctx, const UUID& backupID, std::string_view type,
                        const std::optional<UUID>& createdBy);
  Result<Job> GetJob(const Context& ctx, const UUID& id);
  // Newest first; page sizes outside 1..200 give 50, pages below 1 the first page.
  Result<JobPage> ListJobs(const Context& ctx, int64_t page, int64_t pageSize);
  // The oldest queued jobs, stamped with the instance and a heartbeat; they stay queued. Every
  // stamp for an instance carries its deadline: the database's time then plus `lease`, the
  // instance's own stale limit.
  Result<std::vector<Job>> ClaimQueuedJobs(const Context& ctx, int maximum, std::string_view instance, Duration lease);
  Status StartJob(const Context& ctx, const UUID& id, std::string_view instance, Duration lease);
  // Stamps the heartbeat and moves the deadline of a job that runs for the instance. Its status
  // (running, or cancelled while it runs: a cancelled job is never reclaimed), or none when it no
  // longer runs for the instance (reclaimed, ended).
  Result<std::optional<std::string>> RecordHeartbeat(const Context& ctx, const UUID& id, std::string_view instance,
                                                     Duration lease);
  // Writes the verdict and classifies the backup in one transaction; only a running job (with an
  // instance: one running for it). A job that this instance already completed is left as it is:
  // the repeat of a try whose answer was lost.
  Status FinishJob(const Context& ctx, const UUID& id, const Report& report, const RestoreTestReport* restoreTest,
                   std::string_view instance = {});
  // Only a job that is still queued or running (with an instance: for it): a cancellation or a
  // reclaim stands.
  Status FailJob(const Context& ctx, const UUID& id, std::string_view message, std::string_view instance = {});
  Status CancelJob(const Context& ctx, const UUID& id);
  // Fails queued and running jobs whose deadline has passed (a job stamped without one: whose
  // heartbeat is older than limit), except those in pending; returns their number.
  Result<int64_t> ReclaimStaleJobs(const Context& ctx, Duration limit, const std::vector<UUID>& pending = {});

  // The facts of one backup for the assurance score; ErrAssuranceBackupNotFound when no row.
  Result<AssuranceFacts> BackupAssuranceFacts(const Context& ctx, const UUID& backupID);
  Status SaveAssuranceScore(const Context& ctx, const AssuranceScore& score, const UUID& backupID);
  // Reads the facts, scores them at `now` and keeps the percentage at the backup. Fails only
  // when the facts cannot be read (ErrAssuranceBackupNotFound for an unknown backup).
  Result<BackupAssessment> AssessBackup(const Context& ctx, const UUID& backupID, Time now);

  // Called after CreateJob has queued a job, so that the loop of this instance takes it up at once.
  void SetJobQueuedListener(std::function<void()> listener);

 private:
  std::shared_ptr<database::Pool> pool_;
  std::mutex listenerMutex_;
  std::function<void()> jobQueued_;
};

}  // namespace vantrel::verification
