/*
 * Checks, creates, reads, cancels and resumes restore jobs. The target is judged by judgeTarget:
 * the guard's lexical rules first, then its check against registered repository locations. check
 * then resolves the backup, opens its repository, runs the Validator and releases the lock.
 * Validate hands back the report with a confirmation flag; Create adds target-type, permission,
 * confirmation and blocking-finding gates, then stores the job and audits it. Refusals carry a
 * Refusal payload under ErrRestoreRefused, and audit writes never fail an operation.
 */
#include "recovery/service.h"

#include <utility>

#include "catalog/errors.h"
#include "recovery/errors.h"
#include "repository/errors.h"
#include "repository/repository.h"
#include "repository/repository_json.h"

namespace vantrel::recovery {

namespace {

// Create refuses an empty target with this text before any check runs, whereas Validate lets the
// report carry TARGET_MISSING instead.
constexpr std::string_view kTargetMissingText = "Es wurde kein Zielverzeichnis angegeben.";

// The text is copied before the Refusal is moved into the payload, so callers get both the message
// and the structured field, allowed values or blocking findings.
Error refused(Refusal refusal) {
  std::string text = refusal.Text;
  return Errorf("{}: {}", ErrRestoreRefused, text).WithPayload(std::move(refusal));
}

// Builds a refusal holding only text and, optionally, the offending field; every other Refusal
// member stays default.
Error refused(std::string text, std::string field = {}) {
  Refusal refusal;
  refusal.Text = std::move(text);
  refusal.Field = std::move(field);
  return refused(std::move(refusal));
}

constexpr std::string_view kTargetField = "target_path";

}  // namespace

// Either finding means existing data in the target would be replaced: Validate reports this as a
// flag, and Create then demands confirmation.
bool needsOverwriteConfirmation(const ValidationReport& report) {
  return report.Find("TARGET_NOT_EMPTY") != nullptr || report.Find("TARGET_WILL_BE_OVERWRITTEN") != nullptr;
}

// Only Restores and Backups are required: with no Repositories the location list stays empty, and
// with no Audit, record does nothing.
Result<std::shared_ptr<Service>> NewService(ServiceDependencies deps) {
  if (!deps.Restores) return Fail(Error("der wiederherstellungsdienst braucht den auftragsspeicher"));
  if (!deps.Backups) return Fail(Error("der wiederherstellungsdienst braucht eine aufloesung fuer backups"));
  return std::make_shared<Service>(std::move(deps));
}

// missing is set only when the lexical check fails, to whether that failure is ErrTargetMissing.
// An error reading repository locations comes back unchanged, not as a refusal.
Result<JudgedTarget> Service::judgeTarget(const Context& ctx, std::string_view target, bool* missing) const {
  // Lexical rules first: their refusal needs no database.
  if (auto lexical = deps_.Guard.Validate(target); !lexical) {
    if (missing) *missing = lexical.error().Is(ErrTargetMissing);
    return Fail(refused(lexical.error().Message(), std::string(kTargetField)));
  }
  std::vector<std::string> locations;
  if (deps_.Repositories) {
    VANTREL_ASSIGN_OR_RETURN(locations, deps_.Repositories(ctx));
  }
  // The resolved check judges the target against the registered repositories' locations, so its
  // refusals can depend on the database.
  auto checked = deps_.Guard.CheckResolved(target, locations);
  if (!checked) return Fail(refused(checked.error().Message(), std::string(kTargetField)));
  return std::move(*checked);
}

Result<Service::Checked> Service::check(const Context& ctx, const RestoreRequest& request) const {
  bool missing = false;
  auto target = judgeTarget(ctx, request.TargetPath, &missing);
  // A blank target is the pre-check's own finding (TARGET_MISSING), which examines nothing.
  if (missing) target = JudgedTarget{.Path = request.TargetPath, .RealPath = request.TargetPath};
  // A blank target arrives here with a value and continues into the pre-check; any other lexical
  // or resolution refusal ends the check.
  if (!target) return Fail(target.error());
  auto resolved = deps_.Backups->ResolveBackup(ctx, request.BackupID);
  if (!resolved) {
    // An unknown backup becomes ErrBackupUnknown carrying the catalog error's text; every other
    // resolution error passes unchanged.
    if (resolved.error().Is(catalog::ErrBackupNotFound)) return Fail(Errorf("{}: {}", ErrBackupUnknown, resolved.error()));
    return Fail(resolved.error());
  }
  const logging::Logger log = deps_.Logger.WithContext(ctx);
  auto opened = catalog::OpenRepositoryOf(ctx, *resolved, true, log);
  // Every failure to open the repository is reported as ErrRepositoryUnreachable.
  if (!opened) return Fail(Errorf("{}: {}", ErrRepositoryUnreachable, opened.error()));
  ValidationReport report =
      Validator(*opened, deps_.SecretStore)
          .Validate(ctx, resolved->Backup.BackupIDInRepository, target->Path, request.PathPrefix,
                    request.OverwriteExisting, request.DeepCheck);
  // The report names the target as the caller sent it; the checks judged the form that is written.
  report.TargetPath = request.TargetPath;
  // The report is already complete, so a failed lock release is only logged.
  if (auto st = (*opened)->ReleaseLock(); !st) {
    log.Warn("das repository liess sich nicht schliessen", {logging::Err("grund", st.error())});
  }
  // A manifest that is not there was deleted or went missing: no damaged file to look for.
  if (report.ManifestError && report.ManifestError->Is(repository::ErrBackupNotInRepository)) {
    // Such a backup ends the check with an error built from the backup and the manifest error
    // instead of a report.
    return Fail(catalog::NamingDeletion(resolved->Backup, *report.ManifestError));
  }
  return Checked{.Report = std::move(report),
                 .Target = std::move(*target),
                 .BackupIDInRepository = std::move(resolved->Backup.BackupIDInRepository)};
}

// Never refuses for blocking findings; the caller gets the full report and whether an overwrite
// would need confirming.
Result<CheckedRestore> Service::Validate(const Context& ctx, const RestoreRequest& request) const {
  VANTREL_ASSIGN_OR_RETURN(Checked checked, check(ctx, request));
  const bool confirm = needsOverwriteConfirmation(checked.Report);
  return CheckedRestore{.Report = std::move(checked.Report), .RequiresOverwriteConfirmation = confirm};
}

Result<RestoreJob> Service::Create(const Context& ctx, const RestoreRequest& request, const Requester& requester) const {
  if (request.TargetPath.empty()) return Fail(refused(std::string(kTargetMissingText), std::string(kTargetField)));
  // An empty target type means filesystem; any value other than the two accepted ones is refused
  // with the allowed list.
  const std::string targetType = request.TargetType.empty() ? std::string(TargetTypeFilesystem) : request.TargetType;
  if (targetType != TargetTypeFilesystem && targetType != TargetTypeOriginalLocation) {
    Refusal unknown;
    unknown.Text = "Die Zielart ist unbekannt. Zulaessig sind filesystem und original_location.";
    unknown.Field = "target_type";
    unknown.Allowed = {std::string(TargetTypeFilesystem), std::string(TargetTypeOriginalLocation)};
    return Fail(refused(std::move(unknown)));
  }
  VANTREL_ASSIGN_OR_RETURN(Checked checked, check(ctx, request));
  const ValidationReport& report = checked.Report;

  // Permission comes before confirmation, and both come before blocking findings. A requester
  // without MayOverwrite is refused even when nothing would be overwritten. Confirmation must
  // equal TargetPath exactly as sent: "/srv/data" confirmed with "/srv/data/" is refused, and
  // ConfirmWith tells the caller the expected value.
  if (request.OverwriteExisting) {
    if (!requester.MayOverwrite) return Fail(ErrOverwriteNotPermitted);
    if (needsOverwriteConfirmation(report)) {
      if (request.ConfirmOverwrite != request.TargetPath) {
        Refusal unconfirmed;
        unconfirmed.Text = "Diese Wiederherstellung ueberschreibt vorhandene Daten. Wiederholen Sie zur Bestaetigung "
                           "den Zielpfad im Feld confirm_overwrite.";
        unconfirmed.Field = "confirm_overwrite";
        unconfirmed.ConfirmWith = request.TargetPath;
        return Fail(refused(std::move(unconfirmed)));
      }
      deps_.Logger.WithContext(ctx).Warn("eine wiederherstellung ueberschreibt vorhandene daten",
                                         {logging::Str("ziel", request.TargetPath),
                                          logging::Str("benutzer", requester.Username)});
    }
  }
  // Collects every blocking finding, and the first one's message becomes the refusal text. For
  // example, findings [warning A, blocking B, blocking C] give Text B and Blocking [B, C].
  Refusal blocking;
  for (const auto& f : report.Findings) {
    if (f.Severity != SeverityBlocking) continue;
    if (blocking.Blocking.empty()) blocking.Text = f.Message;
    blocking.Blocking.push_back(f);
  }
  if (!blocking.Blocking.empty()) {
    blocking.Summary = report.Summary();
    // The answer speaks of a target that is not empty: it names the field that lets it be written.
    if (blocking.Blocking.front().Code == "TARGET_NOT_EMPTY") blocking.Field = "overwrite_existing";
    return Fail(refused(std::move(blocking)));
  }

  // The job keeps the judged path as TargetRef along with its real path, always verifies content
  // and stores the report it was checked against.
  VANTREL_ASSIGN_OR_RETURN(RestoreJob job, deps_.Restores->CreateRestore(
                                               ctx, NewRestore{.BackupID = request.BackupID,
                                                               .SourceType = "filesystem",
                                                               .TargetType = targetType,
                                                               .TargetRef = checked.Target.Path,
                                                               .TargetRealPath = checked.Target.RealPath,
                                                               .PathPrefix = request.PathPrefix,
                                                               .OverwriteExisting = request.OverwriteExisting,
                                                               .RestorePermissions = request.RestorePermissions,
                                                               .VerifyContent = true,
                                                               .ValidationReport = report,
                                                               .CreatedBy = requester.UserID}));
  // The audit entry is written only after the job exists; its failure is logged by record and does
  // not undo the job.
  record(ctx, requester, request.OverwriteExisting ? "RESTORE_OVERWRITE_REQUESTED" : "RESTORE_REQUESTED",
         request.BackupID,
         {{"target_path", json::Value(request.TargetPath)},
          {"target_type", json::Value(targetType)},
          {"overwrite", json::Value(request.OverwriteExisting)},
          {"path_prefix", json::Value(request.PathPrefix)},
          {"restore_id", json::Value(job.ID.String())},
          {"file_count", json::Value(report.FileCount)},
          {"total_bytes", json::Value(report.TotalBytes)},
          {"deep_checked", json::Value(request.DeepCheck)},
          {"backup_in_repository", json::Value(checked.BackupIDInRepository)}});
  return job;
}

// Never returns an error: a failed read, no active session or an empty LastCompletedPath all give
// an empty checkpoint.
Result<std::optional<Checkpoint>> Service::checkpointOf(const Context& ctx, const UUID& id) const {
  // The checkpoint only adds to the answer: a failed read leaves it out.
  if (auto session = deps_.Restores->GetActiveSession(ctx, id);
      session && *session && !(*session)->Checkpoint.LastCompletedPath.empty()) {
    return std::optional<Checkpoint>((*session)->Checkpoint);
  }
  return std::optional<Checkpoint>();
}

Result<RestoreState> Service::Get(const Context& ctx, const UUID& id) const {
  VANTREL_ASSIGN_OR_RETURN(RestoreJob job, deps_.Restores->GetRestore(ctx, id));
  // The job read can fail the call, but the checkpoint read cannot.
  VANTREL_ASSIGN_OR_RETURN(auto checkpoint, checkpointOf(ctx, id));
  return RestoreState{.Job = std::move(job), .Checkpoint = std::move(checkpoint)};
}

Result<RestoreList> Service::List(const Context& ctx, int64_t page, int64_t pageSize) const {
  return deps_.Restores->ListRestores(ctx, page, pageSize);
}

// The job is read first, so an unknown id fails before any cancel and its backup id is available
// for the audit. The second read returns the row as it stands after the cancel.
Result<RestoreJob> Service::Cancel(const Context& ctx, const UUID& id, const Requester& requester) const {
  VANTREL_ASSIGN_OR_RETURN(RestoreJob job, deps_.Restores->GetRestore(ctx, id));
  VANTREL_TRY(deps_.Restores->CancelRestore(ctx, id, "Die Wiederherstellung wurde von " + requester.Username +
                                                         " abgebrochen."));
  record(ctx, requester, "RESTORE_CANCELLED", job.BackupID,
         {{"restore_id", json::Value(id.String())}, {"target_path", json::Value(job.TargetRef)}});
  return deps_.Restores->GetRestore(ctx, id);
}

Result<RestoreState> Service::Resume(const Context& ctx, const UUID& id, const Requester& requester) const {
  VANTREL_ASSIGN_OR_RETURN(RestoreJob job, deps_.Restores->GetRestore(ctx, id));
  // The same permission rule as Create applies, but no confirmation is asked for again.
  if (job.OverwriteExisting && !requester.MayOverwrite) return Fail(ErrOverwriteNotPermitted);
  // The target is judged again: links or registrations may have changed since the job was made.
  VANTREL_ASSIGN_OR_RETURN(JudgedTarget target, judgeTarget(ctx, job.TargetRef, nullptr));
  // The store receives the newly judged real path, not the one saved when the job was made.
  VANTREL_ASSIGN_OR_RETURN(RestoreJob resumed, deps_.Restores->ResumeRestore(ctx, id, target.RealPath));
  // The checkpoint is read after the resume, so resume_from shows where execution will continue;
  // it is an empty string when there is none.
  VANTREL_ASSIGN_OR_RETURN(auto checkpoint, checkpointOf(ctx, id));
  record(ctx, requester, "RESTORE_RESUMED", job.BackupID,
         {{"restore_id", json::Value(id.String())},
          {"target_path", json::Value(job.TargetRef)},
          {"resume_from", json::Value(checkpoint ? checkpoint->LastCompletedPath : "")}});
  return RestoreState{.Job = std::move(resumed), .Checkpoint = std::move(checkpoint)};
}

// Every event is recorded as a success against the backup entity, with the requester's identity,
// address, agent and correlation id.
void Service::record(const Context& ctx, const Requester& requester, std::string action, const UUID& backupID,
                     std::map<std::string, json::Value> details) const {
  if (!deps_.Audit) return;
  audit::Event event{.UserID = requester.UserID,
                     .ActorUsername = requester.Username,
                     .Action = std::move(action),
                     .EntityType = "backup",
                     .EntityID = backupID,
                     .Result = std::string(audit::ResultSuccess),
                     .IPAddress = requester.IPAddress,
                     .UserAgent = requester.UserAgent,
                     .Details = std::move(details),
                     .CorrelationID = requester.CorrelationID};
  // A failed audit write is only logged; the operation that called record still succeeds.
  if (Status st = deps_.Audit->Record(ctx, event); !st) {
    deps_.Logger.WithContext(ctx).Error("das auditereignis konnte nicht geschrieben werden",
                                        {logging::Str("aktion", event.Action), logging::Err("grund", st.error())});
  }
}

}  // namespace vantrel::recovery
