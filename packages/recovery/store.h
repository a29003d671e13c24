// Store keeps restore jobs and their restore sessions in PostgreSQL. It holds nothing but the
// shared pool, so the request threads and the restore loops of every instance may call one store
// at once; coordination between instances lies in the statements (row locks that skip locked
// rows, status conditions, the partial unique indexes on the active target and session).
//
// A job holds its target from its creation until the execution that writes into it has ended:
// while it is queued or running, and after a cancel for as long as its execution still runs
// (the row's `executing` mark, set by the start and cleared by the execution's finish or by the
// reclaim of a silent instance). Targets are compared by their real place, so a second job into
// a held target is refused with ErrTargetBusy however it spells that place.
//
// Writes of an executing job that carry an instance name (heartbeat, checkpoint, finish) change
// the row only while that instance's execution holds it; they tell the caller when the job no
// longer runs for it (cancelled through the API, reclaimed as lost), so that it stops.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "recovery/errors.h"
#include "recovery/validation.h"

namespace vantrel::database {
class Pool;
}

namespace vantrel::recovery {

using RestoreStatus = std::string;
inline constexpr std::string_view RestoreStatusQueued = "queued";
inline constexpr std::string_view RestoreStatusRunning = "running";
inline constexpr std::string_view RestoreStatusSucceeded = "succeeded";
inline constexpr std::string_view RestoreStatusPartialFailure = "partial_failure";
inline constexpr std::string_view RestoreStatusFailed = "failed";
inline constexpr std::string_view RestoreStatusCancelled = "cancelled";

using TargetType = std::string;
inline constexpr std::string_view TargetTypeFilesystem = "filesystem";
inline constexpr std::string_view TargetTypeOriginalLocation = "original_location";
inline constexpr std::string_view TargetTypeProxmoxVM = "proxmox_vm";
inline constexpr std::string_view TargetTypeNewProxmoxVM = "new_proxmox_vm";

inline constexpr std::string_view SessionStateActive = "active";
inline constexpr std::string_view SessionStateCompleted = "completed";

struct RestoreJob {
  UUID ID;
  UUID BackupID;
  std::string SourceType;
  std::string TargetType;  // a TargetType value
  std::string TargetRef;
  std::string PathPrefix;
  RestoreStatus Status;
  bool OverwriteExisting = false;
  bool RestorePermissions = true;
  bool VerifyContent = true;
  std::optional<recovery::ValidationReport> ValidationReport;
  std::optional<Time> StartedAt;
  std::optional<Time> CompletedAt;
  int64_t BytesRestored = 0;
  int64_t FilesRestored = 0;
  int64_t FilesSkipped = 0;
  std::string ErrorCode;
  std::string ErrorMessage;
  UUID CorrelationID;
  std::optional<UUID> CreatedBy;
  Time CreatedAt;
};

struct Checkpoint {
  std::string LastCompletedPath;
  int64_t FilesCompleted = 0;
  int64_t BytesCompleted = 0;
  Time UpdatedAt;
};

struct RestoreSession {
  UUID ID;
  UUID RestoreJobID;
  std::string State;
  recovery::Checkpoint Checkpoint;
  int AttemptNumber = 1;
};

struct NewRestore {
  UUID BackupID;
  std::string SourceType;
  std::string TargetType;
  std::string TargetRef;
  std::string TargetRealPath;  // what "the same target" means; empty: TargetRef
  std::string PathPrefix;
  bool OverwriteExisting = false;
  bool RestorePermissions = true;
  bool VerifyContent = true;
  std::optional<recovery::ValidationReport> ValidationReport;
  std::optional<UUID> CreatedBy;
};

struct RestoreList {
  std::vector<RestoreJob> Jobs;
  int64_t Total = 0;
};

// The page size a list uses: 1..200 as given, anything else 50.
int64_t restoreListPageSize(int64_t pageSize);

class Store {
 public:
  explicit Store(std::shared_ptr<database::Pool> pool) : pool_(std::move(pool)) {}

  // One transaction: the job and its active session. ErrTargetBusy when the target already has a
  // queued or running job; ErrBackupDeleted of jobs when the backup is marked deleted (see
  // LockBackupForReading). Resuming refuses such a backup the same way.
  Result<RestoreJob> CreateRestore(const Context& ctx, const NewRestore& job);
  Result<RestoreJob> GetRestore(const Context& ctx, const UUID& id);
  // Newest first; list entries carry no validation report.
  Result<RestoreList> ListRestores(const Context& ctx, int64_t page, int64_t pageSize);
  // Locks up to limit queued jobs (oldest first, skipping rows other claims hold) and stamps
  // them with the instance; their status stays queued. Every stamp for an instance carries its
  // deadline: the database's time then plus `lease`, the instance's own stale limit.
  Result<std::vector<RestoreJob>> ClaimQueuedRestores(const Context& ctx, int64_t limit, std::string_view instance,
                                                      Duration lease);
  // queued -> running, executing for the instance; ErrRestoreNotFound when the job is no longer
  // queued or an earlier execution of it still runs. Claims skip such jobs too.
  Status StartRestore(const Context& ctx, const UUID& id, std::string_view instance, Duration lease);
  // Stamps the heartbeat and moves the deadline while the instance's execution holds the job (a
  // cancelled job's target stays held by it): the job's status then (running; cancelled, or queued
  // again after a resume, while the execution still ends), none once the execution no longer
  // holds it (reclaimed, taken by another instance, ended).
  Result<std::optional<RestoreStatus>> RecordHeartbeat(const Context& ctx, const UUID& id, std::string_view instance,
                                                       Duration lease);
  // Reads only, answering as RecordHeartbeat.
  Result<std::optional<RestoreStatus>> RunsFor(const Context& ctx, const UUID& id, std::string_view instance);
  // Records the real place an executing job writes into, which may have changed since the job was
  // made (a link swapped meanwhile); ErrTargetBusy when another job holds that place.
  Status HoldTarget(const Context& ctx, const UUID& id, std::string_view instance, std::string_view realPath);
  // The job's active session, or none.
  Result<std::optional<RestoreSession>> GetActiveSession(const Context& ctx, const UUID& jobID);
  // Stores the checkpoint (UpdatedAt set to now). With an instance, only while that instance's
  // execution holds the session's job; false when the job no longer runs for it.
  Result<bool> SaveCheckpoint(const Context& ctx, const UUID& sessionID, Checkpoint checkpoint,
                              std::string_view instance = {});
  Status CloseSession(const Context& ctx, const UUID& sessionID, std::string_view state);
  // Records the outcome of the instance's execution and releases the target; ErrRestoreNotFound
  // when the execution no longer holds the job. A job cancelled meanwhile keeps its status and
  // message and takes the counters of what is in place (the checkpoint's, when given). Returns the
  // status the job now has.
  Result<RestoreStatus> FinishRestore(const Context& ctx, const UUID& id, std::string_view instance,
                                      std::string_view status, int64_t bytes, int64_t files, int64_t skipped,
                                      std::string_view errorCode, std::string_view errorMessage,
                                      const std::optional<Checkpoint>& placed = std::nullopt);
  // queued or running -> cancelled; ErrRestoreNotFound otherwise. A running job's execution keeps
  // the target until it has stopped; the cancel listener tells this instance's loop at once.
  Status CancelRestore(const Context& ctx, const UUID& id, std::string_view message);
  // Fails queued or running jobs whose deadline has passed (a job stamped without one: whose
  // heartbeat is older than the limit) with SCHEDULER_LOST, and releases the targets that
  // executions of silent instances still held; the jobs in pending are left alone. A job resumed
  // behind such an execution stays queued and is claimed like any other.
  Result<int64_t> ReclaimStaleRestores(const Context& ctx, Duration staleLimit, const std::vector<UUID>& pending = {});
  // failed, cancelled or partial_failure -> queued, with an active session; the target's real
  // place as judged now (empty: kept). A job whose cancelled execution still runs waits queued
  // until that has ended.
  Result<RestoreJob> ResumeRestore(const Context& ctx, const UUID& id, std::string_view targetRealPath = {});
  // Called after this store queued a job (created or resumed), so that the loop of this instance
  // takes it up at once rather than at its next tick.
  void SetRestoreQueuedListener(std::function<void()> listener);
  // Called after this store cancelled a job, so that an execution of it on this instance stops at
  // once rather than when its loop next looks at the row.
  void SetRestoreCancelledListener(std::function<void(const UUID&)> listener);

 private:
  void restoreQueued();

  std::shared_ptr<database::Pool> pool_;
  std::mutex listenerMutex_;
  std::function<void()> restoreQueued_;
  std::function<void(const UUID&)> restoreCancelled_;
};

}  // namespace vantrel::recovery
