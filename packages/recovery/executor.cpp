#include "recovery/executor.h"

#include <fmt/format.h>

#include "backupengine/engine.h"
#include "core/directory_open.h"
#include "recovery/earlier_attempt.h"
#include "recovery/errors.h"
#include "recovery/validation.h"
#include "repository/repository.h"
#include "runners/errors.h"
#include "runners/restore_runner.h"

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

// The bytes of the files the run writes: those it does not leave alone as placed before.
Result<int64_t> bytesStillToWrite(const runners::RestoreStart& start) {
  int64_t bytes = 0;
  VANTREL_TRY(start.ForEachSelected([&](const repository::ManifestEntry& e) -> Status {
    if (e.EntryType == "file" && !start.LeavesAlone(e)) bytes += e.SizeBytes;
    return Ok();
  }));
  return bytes;
}

}  // namespace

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
    if (checkedPath) *checkedPath = std::move(checked->Path);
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
      if (auto st = repo->ReleaseLock(); !st) log.Warn("das repository liess sich nicht schliessen", {logging::Err("grund", st.error())});
    }
  } release{*repo, log};

  // A job started before may find what its earlier attempts wrote; what else lies in the target is
  // judged before anything is written, against the job's own overwrite flag.
  const bool laterAttempt = !request.ResumeAfterPath.empty() || job.StartedAt.has_value();
  // The target as the pre-check judges it, with the byte total the job's pre-check found; the
  // backup itself was checked when the job was made. A later attempt needs room only for what it
  // still writes, which is known once the runner has chosen where it starts.
  ValidationReport judged;
  if (job.ValidationReport) judged.TotalBytes = job.ValidationReport->TotalBytes;
  checkTarget(target, job.OverwriteExisting || laterAttempt, judged, !laterAttempt);
  for (const auto& f : judged.Findings) {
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
  // The place opened is the one the job holds against other jobs, even if a link changed since.
  if (request.HoldTarget) {
    if (auto held = request.HoldTarget(target); !held) {
      return failed("PRECONDITION_FAILED", refusal(held.error().Message()), held.error());
    }
  }

  runners::RestoreRunner runner{backupengine::NewEngine(*repo, options_.SecretStore, log), log};
  runners::RestoreRunOptions options;
  options.BackupID = resolved->Backup.BackupIDInRepository;
  options.TargetPath = target;
  options.TargetDirectory = targetDir->get();
  options.PathPrefix = job.PathPrefix;
  options.OverwriteExisting = job.OverwriteExisting;
  options.RestorePermissions = job.RestorePermissions;
  options.ResumeAfterPath = request.ResumeAfterPath;
  options.AfterEarlierRun = laterAttempt;
  options.FileRestored = request.EntryRestoredCallback;
  // The runner has decided where it starts; what lies in the target that it does not leave alone
  // must be the job's own or consented to.
  std::optional<ExecutionAnswer> refused;
  options.BeforeWriting = [&](const runners::RestoreStart& start) -> Status {
    if (laterAttempt && !job.OverwriteExisting) {
      auto foreign = findForeignObjects(target, start);
      if (!foreign) {
        refused = failed("PRECONDITION_FAILED", refusal(kTargetUnreachable), foreign.error());
        return Fail(foreign.error());
      }
      if (foreign->Count > 0) {
        refused = failed("PRECONDITION_FAILED", refusal(foreignObjectsText(*foreign)));
        return Fail(Error(refused->second->Message()));
      }
    }
    if (laterAttempt) {
      VANTREL_ASSIGN_OR_RETURN(const int64_t left, bytesStillToWrite(start));
      ValidationReport space;
      checkFreeSpace(target, left, space);
      if (const ValidationFinding* f = space.Find("INSUFFICIENT_SPACE")) {
        refused = failed("PRECONDITION_FAILED", refusal(f->Message));
        return Fail(Error(refused->second->Message()));
      }
    }
    if (start.ResumeDeclined && request.ResumeDeclined) request.ResumeDeclined();
    return Ok();
  };
  auto run = runner.RunRestore(ctx, std::move(options));
  if (refused) return std::move(*refused);
  if (!run && run.error().Is(runners::ErrResumeUncheckable)) {
    return failed("PRECONDITION_FAILED", refusal(kTargetUnreachable), run.error());
  }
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
