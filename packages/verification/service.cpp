/*
 * Implements the verification service's operations as thin layers over the job store and the
 * backup resolver, adding defaults, type checks and audit events. Create checks the type, resolves
 * the backup, queues the job and then records the request. Cancel reads the job, cancels it,
 * records the cancellation and reads the job again. Assess leaves scoring and saving to the store
 * and only logs a failed save.
 */
#include "verification/service.h"

#include <string>
#include <utility>

namespace vantrel::verification {

Result<std::shared_ptr<Service>> NewService(ServiceDependencies deps) {
  // Every operation dereferences Jobs and Backups without a check, so a missing one fails
  // construction. Audit may stay null.
  if (!deps.Jobs) return Fail(Error("der pruefdienst braucht den auftragsspeicher"));
  if (!deps.Backups) return Fail(Error("der pruefdienst braucht eine aufloesung fuer backups"));
  return std::make_shared<Service>(std::move(deps));
}

void Service::record(const Context& ctx, const audit::Actor& actor, std::string_view action, const UUID& backupID,
                     std::map<std::string, json::Value> details) const {
  // The details map is moved into the event; it becomes the audit entry for the backup row, keyed
  // by backupID.
  audit::RecordSuccess(deps_.Audit.get(), deps_.Logger, ctx,
                       audit::SuccessEvent(actor, std::string(action), "backup", backupID, std::move(details)));
}

Result<Job> Service::Create(const Context& ctx, const UUID& backupID, std::string_view type,
                            const audit::Actor& actor) const {
  // The default is applied before validation, so an empty type never yields
  // ErrUnknownVerificationType.
  if (type.empty()) type = kTypeChunkIntegrity;
  if (!isVerificationType(type)) return Fail(ErrUnknownVerificationType);
  // Resolving before inserting means an unknown backup fails with the resolver's error and no job
  // row is written. The resolved repository-side ID is used only in the audit details.
  VANTREL_ASSIGN_OR_RETURN(catalog::ResolvedBackup resolved, deps_.Backups->ResolveBackup(ctx, backupID));
  VANTREL_ASSIGN_OR_RETURN(Job job, deps_.Jobs->CreateJob(ctx, backupID, type, actor.UserID));
  // The event is recorded only after the job row exists, so a refused insert such as
  // ErrBackupAlreadyVerifying leaves no audit entry.
  record(ctx, actor, "VERIFICATION_REQUESTED", backupID,
         {{"verification_id", json::Value(job.ID.String())},
          {"verification_type", json::Value(std::string(type))},
          {"backup_in_repository", json::Value(resolved.Backup.BackupIDInRepository)}});
  return job;
}

Result<Job> Service::Get(const Context& ctx, const UUID& id) const { return deps_.Jobs->GetJob(ctx, id); }

Result<JobPage> Service::List(const Context& ctx, int64_t page, int64_t pageSize) const {
  return deps_.Jobs->ListJobs(ctx, page, pageSize);
}

Result<Job> Service::Cancel(const Context& ctx, const UUID& id, const audit::Actor& actor) const {
  // The job is read first because the audit event needs its BackupID and type. An unknown ID
  // therefore fails as not found before any update is attempted.
  VANTREL_ASSIGN_OR_RETURN(Job job, deps_.Jobs->GetJob(ctx, id));
  VANTREL_TRY(deps_.Jobs->CancelJob(ctx, id));
  record(ctx, actor, "VERIFICATION_CANCELLED", job.BackupID,
         {{"verification_id", json::Value(job.ID.String())},
          {"verification_type", json::Value(job.VerificationType)}});
  // The job is read again so the caller sees its new state (status cancelled, completion time set)
  // rather than the copy read before the cancel.
  auto changed = deps_.Jobs->GetJob(ctx, id);
  // The job was just read: failing to read it again is the store's fault, never "not found".
  if (!changed) return Fail(Error(changed.error().Message()));
  return changed;
}

Result<BackupAssessment> Service::Assess(const Context& ctx, const UUID& backupID) const {
  // The current UTC time is taken here and passed down, so the score is computed against one fixed
  // instant.
  VANTREL_ASSIGN_OR_RETURN(BackupAssessment assessed, deps_.Jobs->AssessBackup(ctx, backupID, Now().UTC()));
  // A failed save is only logged; the assessment is still returned with SaveError set.
  if (assessed.SaveError) {
    deps_.Logger.WithContext(ctx).Warn("die bewertung konnte nicht gespeichert werden",
                                       {logging::Str("backup", backupID.String()),
                                        logging::Str("grund", assessed.SaveError->Message())});
  }
  return assessed;
}

}  // namespace vantrel::verification
