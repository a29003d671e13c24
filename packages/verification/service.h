// verification::Service: the workflows of the verification routes, one operation each: queuing a
// verification of a backup, reading, listing and cancelling jobs, and the assurance score of a
// backup. It verifies nothing itself: the verification loop picks up what it queues.
//
// A backup is resolved through the catalog's one BackupResolver before a job is queued for it.
// Queuing and cancelling record their audit event (when a recorder is present); a failed audit
// write is logged and never fails them. Read-only after construction; any number of callers may
// use one service at once.
//
// Failures keep the identities of the resolver (catalog::ErrBackupNotFound) and of the store
// (ErrVerificationNotFound, ErrBackupAlreadyVerifying, catalog::ErrBackupDeleted,
// ErrAssuranceBackupNotFound); the service's own refusal is ErrUnknownVerificationType.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "audit/actor.h"
#include "audit/recorder.h"
#include "catalog/resolver.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/uuid.h"
#include "logging/logger.h"
#include "verification/store.h"

namespace vantrel::verification {

inline const Sentinel ErrUnknownVerificationType{"die pruefart ist unbekannt"};

struct ServiceDependencies {
  std::shared_ptr<Store> Jobs;
  std::shared_ptr<catalog::BackupResolver> Backups;
  std::shared_ptr<audit::Recorder> Audit;  // may be absent: then nothing is recorded
  logging::Logger Logger;
};

class Service {
 public:
  explicit Service(ServiceDependencies deps) : deps_(std::move(deps)) {}

  // An empty type is chunk_integrity. The type is judged before the backup is resolved.
  Result<Job> Create(const Context& ctx, const UUID& backupID, std::string_view type, const audit::Actor& actor) const;
  Result<Job> Get(const Context& ctx, const UUID& id) const;
  // Newest first; page sizes outside 1..200 give 50, pages below 1 the first page.
  Result<JobPage> List(const Context& ctx, int64_t page, int64_t pageSize) const;
  // Cancels a queued or running job and answers it as it now stands.
  Result<Job> Cancel(const Context& ctx, const UUID& id, const audit::Actor& actor) const;
  // The backup's score now, kept at the backup; a failure to keep it is logged and reported in
  // the assessment, never failing it.
  Result<BackupAssessment> Assess(const Context& ctx, const UUID& backupID) const;

 private:
  void record(const Context& ctx, const audit::Actor& actor, std::string_view action, const UUID& backupID,
              std::map<std::string, json::Value> details) const;

  ServiceDependencies deps_;
};

// Fails without a store or a resolver.
Result<std::shared_ptr<Service>> NewService(ServiceDependencies deps);

}  // namespace vantrel::verification
