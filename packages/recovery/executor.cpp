#include "recovery/executor.h"

#include <fmt/format.h>

#include "runners/restore_runner.h"
#include "backupengine/engine.h"
#include "core/directory_open.h"
#include "recovery/earlier_attempt.h"
#include "recovery/validation.h"
#include "repository/repository.h"

namespace vantrel::recovery {

namespace {

ExecutionAnswer failed(std::string code, std::string message, std::optional<Error> cause = std::nullopt) {
  return {ExecutionResult{}, NewExecutionError(std::move(code), std::move(message), std::move(cause))};
}

// The pre-check's sentence for a target that cannot be reached.
constexpr std::string_view kTargetUnreachable = "Auf das Zielverzeichnis kann nicht zugegriffen werden.";

std::string refusal(std::string_view reason) {
  return fmt::format("Die Wiederherstellung wurde vor dem Schreiben abgelehnt: {}", reason);
}

std::string foreignObjectsText(const ForeignObjects& foreign) {
  std::string examples;
  for (const auto& p : foreign.Examples) examples += (examples.empty() ? "" : ", ") + p;
  return fmt::format(
      "Das Zielverzeichnis enthaelt {} Objekte, die kein frueherer Lauf dieses Auftrags geschrieben hat (etwa {}). "
      "Ohne ausdrueckliche Zustimmung zum Ueberschreiben wird nicht fortgesetzt.",
      foreign.Count, examples);
}

}  // namespace

bool fileEntriesInByteOrder(const std::vector<const repository::ManifestEntry*>& selected) {
  const std::string* previous = nullptr;
  for (const auto* e : selected) {
    if (e->EntryType != "file") continue;
    // std::string compares as unsigned bytes, as the runner's skip does.
    if (previous && e->Path < *previous) return false;
    previous = &e->Path;
  }
  return true;
}

Result<std::shared_ptr<RestoreExecutor>> NewRestoreExecutor(std::shared_ptr<catalog::BackupResolver> resolver,
                                                            std::shared_ptr<const crypto::SecretStore> secretStore,
                                                            const logging::Logger& logger,
                                                            std::optional<TargetGuard> guard,
                                                            RepositoryLocations repositories) {
  if (!resolver) return Fail(Error("der executor braucht eine aufloesung fuer backups"));
  return std::make_shared<RestoreExecutor>(
      std::move(resolver),
      ExecutorOptions{.SecretStore = std::move(secretStore), .Guard = std::move(guard), .Repositories = std::move(repositories)},
      logger.WithComponent("restore-executor"));
}

ExecutionAnswer RestoreExecutor::Execute(const Context& ctx, const ExecutionRequest& request) {
  const RestoreJob& job = request.Job;
  const logging::Logger log = logger_.With({logging::Str("restore_id", job.ID.String()), logging::Str("ziel", job.TargetRef)});

  auto resolved = resolver_->ResolveBackup(ctx, job.BackupID);
  if (!resolved) return failed("BACKUP_UNKNOWN", "Das wiederherzustellende Backup ist nicht auffindbar.", resolved.error());

  // The guard's judgement of a path against the registered repositories; nullopt when it passes.
  auto judge = [&](const std::string& path, std::string* checkedPath) -> std::optional<ExecutionAnswer> {
    std::vector<std::string> locations;
    if (options_.Repositories) {
      auto listed = options_.Repositories(ctx);
      if (!listed) {
        return failed("PRECONDITION_FAILED",
                      refusal("die registrierten repositories liessen sich nicht lesen"), listed.error());
      }
      locations = std::move(*listed);
    }
    auto checked = options_.Guard->CheckResolved(path, locations);
    if (!checked) return failed("PRECONDITION_FAILED", refusal(checked.error().Message()));
    if (checkedPath) *checkedPath = std::move(*checked);
    return std::nullopt;
  };

  // The path judged is the path written.
  std::string target = job.TargetRef;
  if (options_.Guard) {
    if (auto refused = judge(job.TargetRef, &target)) return std::move(*refused);
  }

  auto repo = catalog::OpenRepositoryOf(ctx, *resolved, true, log);
  if (!repo) {
    return failed("REPOSITORY_UNAVAILABLE",
                  fmt::format("Das Repository unter {} liess sich nicht oeffnen.", resolved->Registration.Location),
                  repo.error());
  }
  struct Release {
    std::shared_ptr<repository::LocalRepository> repo;
    const logging::Logger& log;
    ~Release() {
      if (auto st = repo->releaseLock(); !st) log.Warn("das repository liess sich nicht schliessen", {logging::Err("grund", st.error())});
    }
  } release{*repo, log};

  const bool resuming = !request.ResumeAfterPath.empty();
  // A job started before may find what its earlier attempts wrote; what else lies in the target is
  // judged below, against the job's own overwrite flag, before anything is written.
  const bool laterAttempt = resuming || job.StartedAt.has_value();
  ValidationReport report = Validator(*repo).Validate(ctx, resolved->Backup.BackupIDInRepository, target, job.PathPrefix,
                                                      job.OverwriteExisting || laterAttempt, false);
  for (const auto& f : report.Findings) {
    if (f.Severity == SeverityBlocking) return failed("PRECONDITION_FAILED", refusal(f.Message));
  }

  // The target is resolved once; that real place is judged, and it is the one opened, with no link
  // followed on the way. Everything is written below that descriptor, so a target swapped for a
  // link meanwhile fails the job instead of leading the files elsewhere.
  auto real = ResolveExistingPath(target);
  if (!real) return failed("PRECONDITION_FAILED", refusal(kTargetUnreachable), real.error());
  if (options_.Guard && *real != target) {
    if (auto refused = judge(*real, nullptr)) return std::move(*refused);
  }
  target = std::move(*real);
  auto targetDir = OpenDirectoryNoFollow(target, true);
  if (!targetDir) return failed("PRECONDITION_FAILED", refusal(kTargetUnreachable), targetDir.error());

  std::string resumeAfter = request.ResumeAfterPath;
  bool overwrite = job.OverwriteExisting;
  if (laterAttempt) {
    auto manifest = (*repo)->ReadManifest(ctx, resolved->Backup.BackupIDInRepository);
    if (!manifest) return failed("RESTORE_FAILED", manifest.error().Message(), manifest.error());
    const auto selected = selectEntries(*manifest, job.PathPrefix);
    // A resume skips every file that sorts at or before its position. That matches what was
    // written only when the files come in byte order; otherwise it starts again from the beginning.
    bool declined = resuming && !fileEntriesInByteOrder(selected);
    if (declined) {
      log.Warn("die dateien des backups liegen nicht in bytefolge; die wiederherstellung beginnt von vorn",
               {logging::Str("ab_pfad", resumeAfter)});
      resumeAfter.clear();
    }
    // The files up to the position are skipped, so they must still be where the earlier attempt
    // put them; a target emptied or removed since starts again from the beginning.
    if (!resumeAfter.empty()) {
      auto missing = firstMissingBeforePosition(targetDir->get(), selected, resumeAfter);
      if (!missing) return failed("PRECONDITION_FAILED", refusal(kTargetUnreachable), missing.error());
      if (*missing) {
        log.Warn("dateien vor der fortsetzungsposition fehlen im ziel; die wiederherstellung beginnt von vorn",
                 {logging::Str("ab_pfad", resumeAfter), logging::Str("pfad", **missing)});
        resumeAfter.clear();
        declined = true;
      }
    }
    if (!job.OverwriteExisting) {
      auto foreign = findForeignObjects(target, selected, resumeAfter);
      if (!foreign) {
        return failed("PRECONDITION_FAILED", refusal(kTargetUnreachable),
                      foreign.error());
      }
      if (foreign->Count > 0) return failed("PRECONDITION_FAILED", refusal(foreignObjectsText(*foreign)));
    }
    // From the beginning again: what lies in the target is the job's own or consented to.
    if (resumeAfter.empty()) {
      overwrite = true;
      runners::removeRestoreLeftovers(targetDir->get(), target, log);
    }
    if (declined && request.ResumeDeclined) request.ResumeDeclined();
  }

  runners::RestoreRunner runner{backupengine::NewEngine(*repo, options_.SecretStore, log), log};
  runners::RestoreRunOptions options;
  options.BackupID = resolved->Backup.BackupIDInRepository;
  options.TargetPath = target;
  options.TargetDirectory = targetDir->get();
  // The form in which the pre-check matched the prefix.
  options.PathPrefix = normalizePathPrefix(job.PathPrefix);
  options.OverwriteExisting = overwrite;
  options.RestorePermissions = job.RestorePermissions;
  options.ResumeAfterPath = resumeAfter;
  options.FileRestored = request.EntryRestoredCallback;
  auto run = runner.RunRestore(ctx, std::move(options));
  if (!run) return failed("RESTORE_FAILED", run.error().Message(), run.error());

  ExecutionResult result;
  result.BytesRestored = run->BytesRestored;
  result.FilesRestored = int64_t{run->FilesRestored} + run->DirectoriesCreated + run->SymlinksCreated;
  result.FilesSkipped = run->SkippedExisting;
  if (run->SkippedExisting > 0) {
    result.SkipReasons.push_back(fmt::format("{} vorhandene Objekte wurden nicht ueberschrieben.", run->SkippedExisting));
  }
  log.Info("wiederherstellung ausgefuehrt",
           {logging::Int("dateien", run->FilesRestored), logging::Int("verzeichnisse", run->DirectoriesCreated),
            logging::Int("geprueft", run->VerifiedFiles), logging::Int("uebersprungen_fortsetzung", run->SkippedResumed)});
  return {result, std::nullopt};
}

}  // namespace vantrel::recovery
