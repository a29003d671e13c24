// recovery::Service: the restore workflows, one operation each: the pre-check of a planned
// restore, queuing a job after it (with a typed confirmation when existing data would be
// overwritten), reading, listing, cancelling and resuming jobs. It restores nothing itself: the
// restore loop picks up what it queues.
//
// Every target is judged by the guard against the registered repositories before anything else
// looks at it. The pre-check runs once per create, on the backup's repository opened read-only;
// the executor judges the target again right before writing. What a create, cancel or resume
// changed is recorded in the audit (when a recorder is present). Read-only after construction; any
// number of callers may use one service at once.
//
// Failures keep the store's identities (ErrRestoreNotFound, ErrRestoreNotResumable,
// ErrTargetBusy, catalog::ErrBackupDeleted); the service's own refusals are the sentinels below.
// A backup whose manifest the repository no longer holds is no report but a failure of the
// pre-check: repository::ErrBackupNotInRepository, named as catalog::NamingDeletion does.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audit/recorder.h"
#include "catalog/resolver.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/uuid.h"
#include "crypto/secret_store.h"
#include "logging/logger.h"
#include "recovery/guard.h"
#include "recovery/store.h"
#include "recovery/validation.h"

namespace vantrel::recovery {

// A request the caller has to change; the payload Refusal says how.
inline const Sentinel ErrRestoreRefused{"die wiederherstellung wurde abgelehnt"};
// The backup to restore does not exist.
inline const Sentinel ErrBackupUnknown{"das backup wurde nicht gefunden"};
// The backup's repository could not be opened for the pre-check.
inline const Sentinel ErrRepositoryUnreachable{"das repository des backups ist derzeit nicht erreichbar"};
// Existing data would be overwritten by someone without the permission to.
inline const Sentinel ErrOverwriteNotPermitted{"fuer das ueberschreiben vorhandener daten fehlt die berechtigung"};

// Attached to ErrRestoreRefused: the text to show, and what it is about.
struct Refusal {
  std::string Text;
  // The one field refused (with an unknown value: also the values allowed there).
  std::string Field;
  std::vector<std::string> Allowed;
  // The pre-check's blocking findings and its summary, when they are the reason.
  std::vector<ValidationFinding> Blocking;
  std::string Summary;
  // An overwrite that needs the target repeated as its confirmation.
  std::string ConfirmWith;
};

// Who asks, as the audit records them.
struct Requester {
  std::optional<UUID> UserID;  // absent for an unknown account
  std::string Username;
  bool MayOverwrite = false;   // holds the permission to overwrite existing data
  std::string IPAddress;
  std::string UserAgent;
  std::string CorrelationID;
};

struct RestoreRequest {
  UUID BackupID;
  std::string TargetType;  // empty: filesystem
  std::string TargetPath;
  std::string PathPrefix;
  bool OverwriteExisting = false;
  std::string ConfirmOverwrite;
  bool RestorePermissions = true;
  bool DeepCheck = true;  // also look up every chunk
};

struct CheckedRestore {
  ValidationReport Report;  // names the target as the caller sent it
  bool RequiresOverwriteConfirmation = false;
};

// A job with the checkpoint of its active session, when that has one.
struct RestoreState {
  RestoreJob Job;
  std::optional<recovery::Checkpoint> Checkpoint;
};

struct ServiceDependencies {
  std::shared_ptr<Store> Restores;
  std::shared_ptr<catalog::BackupResolver> Backups;
  RepositoryLocations Repositories;
  TargetGuard Guard;
  // The keys a restore opens the repository's data key with; the pre-check opens it with them.
  std::shared_ptr<const crypto::SecretStore> SecretStore;
  std::shared_ptr<audit::Recorder> Audit;  // may be absent: then nothing is recorded
  logging::Logger Logger;
};

class Service {
 public:
  explicit Service(ServiceDependencies deps) : deps_(std::move(deps)) {}

  // The guard, then the pre-check; the report even when it blocks. Blank targets are the
  // pre-check's own finding.
  Result<CheckedRestore> Validate(const Context& ctx, const RestoreRequest& request) const;
  // The target type, the guard, the pre-check, the overwrite permission and confirmation; then
  // the job, queued, and its audit.
  Result<RestoreJob> Create(const Context& ctx, const RestoreRequest& request, const Requester& requester) const;
  Result<RestoreState> Get(const Context& ctx, const UUID& id) const;
  Result<RestoreList> List(const Context& ctx, int64_t page, int64_t pageSize) const;
  // Marks the job cancelled with the requester's name; the job as it now stands.
  Result<RestoreJob> Cancel(const Context& ctx, const UUID& id, const Requester& requester) const;
  // The overwrite permission of an overwriting job, the guard on its target (links or
  // registrations may have changed since), then the job queued again.
  Result<RestoreState> Resume(const Context& ctx, const UUID& id, const Requester& requester) const;

 private:
  Result<JudgedTarget> judgeTarget(const Context& ctx, std::string_view target, bool* missing) const;
  struct Checked {
    ValidationReport Report;
    JudgedTarget Target;
    std::string BackupIDInRepository;
  };
  Result<Checked> check(const Context& ctx, const RestoreRequest& request) const;
  Result<std::optional<Checkpoint>> checkpointOf(const Context& ctx, const UUID& id) const;
  void record(const Context& ctx, const Requester& requester, std::string action, const UUID& backupID,
              std::map<std::string, json::Value> details) const;

  ServiceDependencies deps_;
};

// Fails without a store or a resolver.
Result<std::shared_ptr<Service>> NewService(ServiceDependencies deps);

// True when the report says the target holds data that the restore would overwrite.
bool needsOverwriteConfirmation(const ValidationReport& report);

}  // namespace vantrel::recovery
