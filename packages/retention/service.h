// The retention workflows as single operations: policies, plans and applications on a repository,
// and the protection of single backups (legal holds, extension, confirmed deletion, enforcement
// measurement). Each operation opens what it needs, asks the repository first (the authority),
// then mirrors the outcome in the database and writes its audit event; a failing mirror or audit
// is only logged, since the repository has already changed.
//
// A backup is resolved, and its repository opened, through the catalog's one BackupResolver, as
// restores and verifications do; a repository named by its id is read from the catalog's
// registrations. One Service serves every request thread. A repository lock it takes is released
// before the operation returns.
//
// The one state it keeps between calls is the bookkeeping of deletions that the database did not
// answer: the marks of what the repository deleted (never more), and an application's run record
// and audit event. A thread of the service writes them, in order, once the database answers
// again; destroying the service stops that thread and logs what was still unwritten (the next
// application marks the rows whose manifests are gone).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audit/recorder.h"
#include "catalog/resolver.h"
#include "catalog/store.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "core/uuid.h"
#include "logging/logger.h"
#include "repository/holds.h"
#include "repository/immutable.h"
#include "retention/enforcer.h"
#include "retention/policy.h"
#include "retention/store.h"

namespace vantrel::retention {

// Who asks, as the audit trail and the mirrors record it.
struct Caller {
  std::optional<UUID> UserID{};  // absent when nobody is signed in
  std::string Username{};
  std::string IPAddress{};
  std::string UserAgent{};
};

// The payload of ErrDeletionNotConfirmed: what the confirmation must repeat, and for an
// application the plan it confirms.
struct UnconfirmedDeletion {
  std::string ConfirmWith{};
  std::optional<retention::Plan> Plan{};
};

// The reason a single deletion is refused while a restore or verification reads the backup; the
// audit event and the answer carry it.
inline constexpr std::string_view kReasonBackupInUse =
    "Dieses Backup wird gerade wiederhergestellt oder geprueft. Es laesst sich erst nach dem Ende dieses "
    "Auftrags loeschen.";

// The payload of ErrDeletionNotRecorded: what the repository deleted, and for an application its
// result.
struct UnrecordedDeletion {
  std::vector<std::string> DeletedBackupIDs{};
  std::optional<ExecutionResult> Result{};
};

struct PolicyList {
  std::vector<StoredPolicy> Stored{};      // ordered by name
  std::vector<Policy> Predefined{};        // offered without being stored
};

// A backup's protection as the repository reports it now, with the repository's measured level.
struct Protection {
  UUID BackupID{};
  std::string BackupIDInRepository{};
  repository::ProtectionStatus Status{};
  bool IsProtected = false;
  std::string Description{};
  std::string EnforcementLevel{};        // empty when never measured or unreadable
  std::string EnforcementExplanation{};  // set with EnforcementLevel
};

// The six policies offered without being stored.
std::vector<Policy> PredefinedPolicies();

class Service {
 public:
  // backups resolves a backup to its repository (a backup marked deleted resolves like any
  // other); registrations holds the repositories named by their id.
  Service(std::shared_ptr<Store> store, std::shared_ptr<catalog::BackupResolver> backups,
          std::shared_ptr<catalog::PostgresStore> registrations, std::shared_ptr<audit::Recorder> auditRecorder,
          logging::Logger logger);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Result<PolicyList> ListPolicies(const Context& ctx);
  Result<StoredPolicy> CreatePolicy(const Context& ctx, const Policy& policy, const Caller& caller);
  // The previous state is read first (ErrPolicyNotFound ends it before anything else); then
  // newPolicy gives the rules that replace it, and its failure ends the update unchanged.
  Result<StoredPolicy> UpdatePolicy(const Context& ctx, const UUID& id, const std::function<Result<Policy>()>& newPolicy,
                                    const Caller& caller);
  Status DeletePolicy(const Context& ctx, const UUID& id, const Caller& caller);

  // The plan of the stored policy on the repository, read-only, recorded as a dry run.
  // ErrUnknownRepository when the repository's row cannot be read; ErrRepositoryUnavailable when
  // it cannot be opened.
  Result<Plan> PlanRetention(const Context& ctx, const UUID& repositoryID, const UUID& policyID, const Caller& caller);
  // Applies the stored policy under the repository's write lock once confirmDeletion repeats the
  // plan's deletable count (ErrDeletionNotConfirmed otherwise, with UnconfirmedDeletion). What the
  // repository deleted is marked, the run recorded and audited even when the context ends part
  // way; that ending is then the error returned. When the database does not answer the marks,
  // ErrDeletionNotRecorded with UnrecordedDeletion: the marks, the record and the event follow.
  Result<ExecutionResult> ApplyRetention(const Context& ctx, const UUID& repositoryID, const UUID& policyID,
                                         std::string_view confirmDeletion, const Caller& caller);

  // ErrBackupNotFound, ErrRepositoryUnavailable (opened read-only), any other failure as it came.
  // A backup the repository does not hold is repository::ErrBackupNotInRepository, for a row
  // marked deleted also catalog::ErrBackupDeleted (catalog::NamingDeletion), here and below.
  Result<Protection> GetProtection(const Context& ctx, const UUID& backupID);
  // The operations below open the backup's repository for writing: ErrBackupNotFound,
  // ErrRepositoryUnavailable, or the repository's refusal.
  Result<Protection> ChangeLegalHold(const Context& ctx, const UUID& backupID, bool place, std::string_view reason,
                                     const Caller& caller);
  Result<Protection> ExtendRetention(const Context& ctx, const UUID& backupID, Time until, std::string_view reason,
                                     const Caller& caller);
  // confirmBackupID must repeat the backup's identifier in the repository (ErrDeletionNotConfirmed).
  // ErrBackupInUse while a restore or verification reads it. ErrDeletionNotRecorded when the
  // repository deleted it but the database did not answer its mark, which then follows.
  Status DeleteBackup(const Context& ctx, const UUID& backupID, std::string_view confirmBackupID,
                      std::string_view reason, const Caller& caller);
  // ErrUnknownRepository, or ErrRepositoryUnavailable when the measurement cannot run.
  Result<repository::EnforcementReport> MeasureEnforcement(const Context& ctx, const UUID& repositoryID);

  // Test seam, set before the service is shared: called after each backup an application deleted.
  std::function<void(const std::string&)> afterDeletion;

 private:
  // The resolver's and the opener's failures, also known as ErrBackupNotFound and
  // ErrRepositoryUnavailable of this package.
  Result<catalog::OpenedBackup> openBackup(const Context& ctx, const UUID& backupID, bool readOnly);
  Protection protectionOf(const Context& ctx, const catalog::StoredBackup& backup,
                          const repository::ProtectionStatus& status);
  audit::Event auditEvent(const Context& ctx, const Caller& caller, std::string_view action,
                          std::string_view entityType, const UUID& entityID, std::map<std::string, json::Value> details,
                          std::string_view result = audit::ResultSuccess) const;
  // Logs a refusal by the database; an unanswered write is returned unlogged, for the caller to keep.
  Status writeAudit(const Context& ctx, const audit::Event& event);
  void recordAudit(const Context& ctx, const Caller& caller, std::string_view action, std::string_view entityType,
                   const UUID& entityID, std::map<std::string, json::Value> details,
                   std::string_view result = audit::ResultSuccess);

  // An application's run record as RecordRun takes it, under an id of its own.
  struct runRecord {
    UUID ID{};
    UUID RepositoryID{};
    std::optional<UUID> PolicyID{};
    ExecutionResult Result{};
    std::optional<UUID> TriggeredBy{};
    UUID CorrelationID{};
    std::string ErrorText{};
  };
  // What one deletion left unwritten because the database did not answer, written in this order.
  struct pendingBookkeeping {
    UUID RepositoryID{};
    std::vector<std::string> Unmarked{};  // deleted by the repository, not yet marked
    std::optional<UUID> DeletedBy{};
    std::string Reason{};
    std::optional<runRecord> Run{};
    std::optional<audit::Event> Audit{};
    bool Empty() const { return Unmarked.empty() && !Run && !Audit; }
  };
  void keepPending(pendingBookkeeping pending, const logging::Logger& log);
  void writePending(std::stop_token stop);
  // Writes the entry's steps in order, each dropped once written or refused; false when the
  // database stopped answering part way.
  bool writePendingEntry(const Context& ctx, pendingBookkeeping& entry);

  std::shared_ptr<Store> store_;
  std::shared_ptr<catalog::BackupResolver> backups_;
  std::shared_ptr<catalog::PostgresStore> registrations_;
  std::shared_ptr<audit::Recorder> auditRecorder_;  // may be absent: then nothing is recorded
  logging::Logger logger_;

  std::pair<Context, CancelFunc> retrying_ = WithCancel(Context::Background());  // ends with the service
  std::mutex pendingMutex_;
  std::condition_variable_any pendingAdded_;
  std::deque<pendingBookkeeping> pending_;  // guarded by pendingMutex_, oldest first
  std::jthread retrier_;                     // started with the first entry
};

// Cannot fail. Logs with the component "retention" under the given logger.
std::shared_ptr<Service> NewService(std::shared_ptr<Store> store, std::shared_ptr<catalog::BackupResolver> backups,
                                    std::shared_ptr<catalog::PostgresStore> registrations,
                                    std::shared_ptr<audit::Recorder> auditRecorder, logging::Logger logger);

}  // namespace vantrel::retention
