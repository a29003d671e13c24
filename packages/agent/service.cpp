/*
 * Runs the agent's service loop and executes the backup and restore tasks it claims. Run
 * alternates a heartbeat with a polling window as long as the heartbeat interval, in which
 * pollWindow claims and executes tasks until none is left or the window ends. Heartbeat failures
 * back off by their count, and a rejected token ends the loop as a failure. Each claimed task goes
 * through TaskExecutor, which opens the repository, drives the backup or restore runner and turns
 * any outcome into a TaskResultPayload. reportResult then sends that payload, retrying passing
 * failures under its own deadline, which outlives cancellation of the service.
 */
#include "agent/service.h"

#include <malloc.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/durations.h"
#include "core/directory_open.h"
#include "core/files.h"
#include "core/text.h"
#include "ratelimit/limiter.h"
#include "repository/compression.h"
#include "repository/lock_release.h"
#include "repository/repository.h"
#include "runners/backup_runner.h"
#include "runners/restore_runner.h"

namespace vantrel::agent {

namespace {

// Directories a restore task never writes into. The Windows entries never match on this host.
constexpr std::string_view kSystemDirectories[] = {
    "/bin",    "/boot",   "/dev",         "/etc",           "/lib",       "/lib32",
    "/lib64",  "/libx32", "/proc",        "/root",          "/sbin",      "/sys",
    "/usr",    "/var/lib", "/var/run",    "/System",        "/Library",   "/private/etc",
    "/private/var/db",    "C:\\Windows",  "C:\\Program Files", "C:\\Program Files (x86)",
};

// Builds a failed result whose counters keep their defaults, so a failed task reports no bytes or
// files.
TaskResultPayload failure(std::string_view code, std::string_view failureClass, std::string message) {
  TaskResultPayload r;
  r.Status = agenttasks::TaskStatusFailed;
  r.ErrorCode = code;
  r.FailureClass = failureClass;
  r.ErrorMessage = std::move(message);
  return r;
}

// Both task kinds map a repository that fails to open to the same code and repository failure
// class, with the path quoted in the message.
TaskResultPayload repositoryUnreachable(const std::string& path, const Error& err) {
  return failure(agenttasks::ErrorCodeRepositoryUnreachable, agenttasks::FailureClassRepository,
                 fmt::format("Das Repository unter {} ist von diesem Agenten aus nicht erreichbar: {}. Prüfen Sie, "
                             "ob die Freigabe eingehängt ist.",
                             Quote(path), err.Message()));
}

// An unknown or empty level name falls back to the balanced level instead of failing the task.
std::string compressionLevelOf(const std::string& text) {
  if (repository::IsCompressionLevelName(text)) return text;
  return std::string(repository::CompressionLevelBalanced);
}

// The path with every existing leading part resolved through its links; the rest kept as written.
std::string resolveExisting(const std::string& cleaned) {
  // Walks upward one component at a time until realpath succeeds, moving each unresolved base name
  // to the front of tail. Example: for /var/run/x/y where only /var/run exists, realpath fails on
  // /var/run/x/y and /var/run/x, then resolves /var/run (to /run where it is a link), and the
  // result is /run/x/y. If the walk reaches the root or an empty head without resolving, the input
  // comes back unchanged.
  std::string head = cleaned;
  std::string tail;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) {
      std::string resolved = buf;
      return tail.empty() ? resolved : CleanPath(JoinPath({resolved, tail}));
    }
    if (head == "/" || head.empty()) return cleaned;
    std::string base = BaseName(head);
    tail = tail.empty() ? base : JoinPath({base, tail});
    head = DirName(head);
  }
}

}  // namespace

// True when path is root itself or lies below it, judged by the relative path from root: "." means
// the same place, while ".." or a leading "../" means outside. An absolute path is never compared
// with a relative one, and a RelPath failure counts as outside. Example: /usr/local against /usr
// gives local, which is inside; /usrx gives ../usrx, which is outside.
bool isWithinRestoreRoot(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (IsAbsPath(path) != IsAbsPath(root)) return false;
  auto rel = RelPath(root, path);
  if (!rel) return false;
  if (*rel == ".") return true;
  // Testing for "../" rather than a bare ".." prefix keeps a child named like ..data counted as
  // inside.
  if (*rel == ".." || HasPrefix(*rel, "../")) return false;
  return true;
}

// Returns the cleaned absolute target or an error; the root is refused both as written and once
// resolved.
Result<std::string> validateRestoreTarget(std::string_view path) {
  auto abs = AbsPath(TrimSpace(path));
  if (!abs) return Fail(Errorf("der zielpfad ist unlesbar: {}", abs.error()));
  std::string target = CleanPath(*abs);
  if (target == "/") return Fail(Error("das wurzelverzeichnis ist als ziel nicht zulaessig"));
  // The target as the kernel will reach it: a link on the way (on Debian /var/run leads to /run)
  // must not carry the restore into a refused directory.
  const std::string resolvedTarget = resolveExisting(target);
  if (resolvedTarget == "/") return Fail(Error("das wurzelverzeichnis ist als ziel nicht zulaessig"));
  // Each system entry is matched three ways: against the target as written, against the resolved
  // target, and against the entry's own resolved form, so a target under /run is still refused
  // where /var/run links there. Entries that are not absolute on this host, such as the Windows
  // ones, skip the third check.
  for (std::string_view entry : kSystemDirectories) {
    const std::string root = CleanPath(entry);
    if (isWithinRestoreRoot(target, root) || isWithinRestoreRoot(resolvedTarget, root) ||
        (IsAbsPath(root) && isWithinRestoreRoot(resolvedTarget, resolveExisting(root)))) {
      return Fail(Error(fmt::format("das ziel {} liegt in einem systemverzeichnis ({}). eine wiederherstellung "
                                    "dorthin ueberschriebe das laufende system dieses agenten",
                                    Quote(target), entry)));
    }
  }
  return target;
}

backupengine::ProgressCallback TaskExecutor::buildProgressCallback(const Context& ctx,
                                                                   const std::string& taskID) const {
  // Without a reporter, the engine gets no callback at all.
  if (!progressReporter) return nullptr;
  auto clk = clock ? clock : SystemClock();
  // The last report's time in steady nanoseconds; claimed by compare-and-swap so that overlapping
  // calls of the engine start at most one report per interval.
  auto last = std::make_shared<std::atomic<int64_t>>(clk->Steady().time_since_epoch().count());
  auto reporter = progressReporter;
  auto log = logger;
  // The lambda holds copies of ctx, the clock, the reporter and the counter, so it stays usable
  // after this method returns.
  return [=](backupengine::Progress p) {
    const int64_t now = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            clk->Steady().time_since_epoch())
                            .count();
    int64_t seen = last->load();
    const int64_t interval =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(kProgressReportInterval).count();
    // Calls within kProgressReportInterval of the last report return at once, without contacting
    // the server.
    if (now - seen < interval) return;
    // If another call has moved last since the load, this call loses the race and sends nothing.
    if (!last->compare_exchange_strong(seen, now)) return;
    // A failed report is only logged; it never stops the backup.
    if (auto st = reporter->ReportProgress(ctx, taskID, p.BytesProcessed, p.ChunksWritten); !st) {
      log.Warn("der fortschritt liess sich nicht melden", {logging::Str("auftrag", taskID), logging::Err("grund", st.error())});
    }
  };
}

// Every failure becomes a failed payload rather than an error, so the caller always has a result
// to report.
TaskResultPayload TaskExecutor::ExecuteBackupTask(const Context& ctx, const ClaimedTask& task) const {
  const TaskBackupPayload& p = task.Backup;
  const std::string taskID = task.TaskID.String();
  auto log = logger.With({logging::Str("auftrag", taskID), logging::Str("quelle", p.SourcePath)});
  log.Info("auftrag wird ausgefuehrt", {logging::Str("repository", p.RepositoryPath), logging::Bool("inkrementell", p.Incremental)});

  auto repo = repository::Open(ctx, p.RepositoryPath, false, log);
  if (!repo) return repositoryUnreachable(p.RepositoryPath, repo.error());
  repository::LockRelease release{*repo};

  // Checked before the engine is built, so an encrypted task on a host without a secret store
  // fails as a configuration problem instead of inside the run.
  if (p.EncryptionEnabled && !secretStore) {
    return failure(agenttasks::ErrorCodeEncryptionKeyMissing, agenttasks::FailureClassConfiguration,
                   "Der Auftrag verlangt Verschlüsselung, aber auf diesem Agenten ist kein Schlüsselmaterial "
                   "eingerichtet.");
  }
  backupengine::Engine engine{*repo, secretStore, log.WithComponent("backup-engine")};
  runners::BackupRunner runner{engine, log.WithComponent("agent-backup")};

  // The task's bandwidth limit is checked here; a value the limiter refuses fails the task as a
  // configuration problem before any source file is read.
  auto limiter = ratelimit::NewLimiter(p.BandwidthLimitBps);
  if (!limiter) {
    return failure(agenttasks::ErrorCodeInvalidBandwidthLimit, agenttasks::FailureClassConfiguration,
                   limiter.error().Message());
  }

  runners::BackupRunOptions options;
  options.BackupID = p.BackupID;
  options.SourcePath = p.SourcePath;
  options.SourceName = p.SourceName;
  options.Discovery.IncludePatterns = p.IncludePatterns;
  options.Discovery.ExcludePatterns = p.ExcludePatterns;
  options.CompressionLevel = compressionLevelOf(p.CompressionLevel);
  options.EncryptionEnabled = p.EncryptionEnabled;
  options.ChainID = p.ChainID;
  options.ParentBackupID = p.ParentBackupID;
  options.Progress = buildProgressCallback(ctx, taskID);
  options.CreatedByVersion = "vantrel-agent";
  options.Limiter = *limiter;
  options.Incremental = p.Incremental;
  // Unreadable source entries do not abort the run.
  options.AbortOnUnreadable = false;

  auto run = runner.RunBackup(ctx, options);
  if (!run) {
    log.Error("der auftrag ist gescheitert", {logging::Err("grund", run.error())});
    return failure(agenttasks::ErrorCodeAgentBackupFailed, agenttasks::FailureClassSource, run.error().Message());
  }
  // Any data-loss problem turns success into partial failure, and their count is reported as
  // skipped files.
  const int dataLoss = run->DataLossProblemCount();
  TaskResultPayload r;
  r.Status = dataLoss > 0 ? agenttasks::TaskStatusPartialFailure : agenttasks::TaskStatusSucceeded;
  r.BytesProcessed = run->Progress.BytesProcessed;
  r.BytesWritten = run->Progress.BytesWritten;
  // Directories and symlinks count as processed objects along with files; the sum is widened to 64
  // bits before adding.
  r.FilesProcessed = int64_t{run->FilesBackedUp} + run->DirectoriesRecorded + run->SymlinksRecorded;
  r.FilesSkipped = dataLoss;
  r.BackupIDInRepository = p.BackupID;
  log.Info("auftrag abgeschlossen", {logging::Str("ergebnis", r.Status), logging::Int("bytes", r.BytesProcessed),
                                     logging::Int("objekte", r.FilesProcessed), logging::Int("uebergangen", r.FilesSkipped)});
  return r;
}

// The target is validated before the repository is touched, so a forbidden target fails without
// opening it.
TaskResultPayload TaskExecutor::ExecuteRestoreTask(const Context& ctx, const ClaimedTask& task) const {
  const TaskRestorePayload& p = task.Restore;
  auto log = logger.With({logging::Str("auftrag", task.TaskID.String()), logging::Str("ziel", p.TargetPath)});
  log.Info("wiederherstellung wird ausgefuehrt",
           {logging::Str("backup", p.BackupID), logging::Bool("ueberschreiben", p.OverwriteExisting)});

  auto target = validateRestoreTarget(p.TargetPath);
  if (!target) {
    return failure(agenttasks::ErrorCodeRestoreTargetForbidden, agenttasks::FailureClassConfiguration,
                   target.error().Message());
  }
  auto repo = repository::Open(ctx, p.RepositoryPath, true, log);
  if (!repo) return repositoryUnreachable(p.RepositoryPath, repo.error());
  repository::LockRelease release{*repo};

  // The target is resolved once, that real place judged again and opened with no link followed
  // on the way: the runner writes below that descriptor, so a target swapped for a link after the
  // check leads nowhere else.
  auto real = ResolveExistingPath(*target);
  // Only a target that resolves to a different place is judged again; when resolution fails, the
  // open below reports that error instead.
  if (real && *real != *target) {
    if (auto judged = validateRestoreTarget(*real); !judged) {
      return failure(agenttasks::ErrorCodeRestoreTargetForbidden, agenttasks::FailureClassConfiguration,
                     judged.error().Message());
    }
  }
  // The no-follow open is reached only with a resolved path; a resolution error is carried into
  // the same failure branch.
  auto targetDir = real ? OpenDirectoryNoFollow(*real, true) : Result<UniqueFd>(Fail(real.error()));
  if (!targetDir) {
    const Error err = Errorf("das zielverzeichnis konnte nicht geöffnet werden: {}", targetDir.error());
    log.Error("die wiederherstellung ist gescheitert", {logging::Err("grund", err)});
    return failure(agenttasks::ErrorCodeAgentRestoreFailed, agenttasks::FailureClassPermanent, err.Message());
  }

  backupengine::Engine engine{*repo, secretStore, log.WithComponent("backup-engine")};
  runners::RestoreRunner runner{engine, log};
  runners::RestoreRunOptions options;
  options.BackupID = p.BackupID;
  // Exactly the place that was checked, so a relative or padded target cannot land elsewhere.
  options.TargetPath = *real;
  // The descriptor is owned by targetDir, which lives until this method returns, so it stays open
  // for the whole run.
  options.TargetDirectory = targetDir->get();
  options.PathPrefix = p.PathPrefix;
  options.OverwriteExisting = p.OverwriteExisting;
  options.RestorePermissions = p.RestorePermissions;

  auto run = runner.RunRestore(ctx, options);
  if (!run) {
    log.Error("die wiederherstellung ist gescheitert", {logging::Err("grund", run.error())});
    return failure(agenttasks::ErrorCodeAgentRestoreFailed, agenttasks::FailureClassPermanent, run.error().Message());
  }
  TaskResultPayload r;
  // Existing files left in place make the restore a partial failure; restores always report zero
  // bytes written.
  r.Status = run->SkippedExisting > 0 ? agenttasks::TaskStatusPartialFailure : agenttasks::TaskStatusSucceeded;
  r.BytesProcessed = run->BytesRestored;
  r.BytesWritten = 0;
  r.FilesProcessed = int64_t{run->FilesRestored} + run->DirectoriesCreated + run->SymlinksCreated;
  r.FilesSkipped = run->SkippedExisting;
  log.Info("wiederherstellung abgeschlossen", {logging::Str("ergebnis", r.Status), logging::Int("objekte", r.FilesProcessed),
                                               logging::Int("uebergangen", r.FilesSkipped)});
  return r;
}

// An empty task type is run as a backup; any other unknown type fails with a message asking for an
// agent update.
TaskResultPayload TaskExecutor::executeTask(const Context& ctx, const ClaimedTask& task) const {
  if (task.TaskType == agenttasks::TaskTypeBackup || task.TaskType.empty()) return ExecuteBackupTask(ctx, task);
  if (task.TaskType == agenttasks::TaskTypeRestore) return ExecuteRestoreTask(ctx, task);
  return failure(agenttasks::ErrorCodeUnknownTaskType, agenttasks::FailureClassConfiguration,
                 "Dieser Agent kennt die Auftragsart " + task.TaskType + " nicht. Aktualisieren Sie den Agenten.");
}

// A zero or negative heartbeat interval falls back to the default. taskExecutor is left unset
// here, and until one is assigned Run only sends heartbeats.
Runner NewRunner(std::shared_ptr<Client> client, Duration heartbeatInterval, const logging::Logger& logger) {
  Runner r;
  r.client = std::move(client);
  r.heartbeatInterval = heartbeatInterval > Duration::zero() ? heartbeatInterval : kDefaultHeartbeatInterval;
  r.logger = logger.WithComponent("agent");
  r.systemInformation = runners::CollectSystemInformation();
  r.clock = SystemClock();
  r.sleep = [](const Context& ctx, Duration d) { return ctx.Wait(d); };
  return r;
}

// An existing token skips registration and returns an empty Registration; without a token, an
// empty enrollment token fails with ErrNotRegistered.
Result<Runner::Registration> Runner::RegisterIfNeeded(const Context& ctx, const std::string& enrollmentToken) {
  if (!client->agentToken.empty()) return Registration{};
  if (enrollmentToken.empty()) return Fail(Error(ErrNotRegistered));
  VANTREL_ASSIGN_OR_RETURN(auto reg, client->Register(ctx, enrollmentToken, systemInformation.Hostname,
                                                      systemInformation.Platform, systemInformation.Architecture));
  // Without both the agent could never authenticate again, and a state file would hold nothing usable.
  if (reg.AgentToken.empty() || reg.AgentID.IsNil()) {
    // Register has already stored the answer's token on the client; clearing it keeps the client
    // unregistered when the answer is incomplete.
    client->agentToken.clear();
    return Fail(Error("der control server hat die aufnahme ohne agent-token oder agent-kennung beantwortet"));
  }
  logger.Info("agent am control server aufgenommen",
              {logging::Str("agent_id", reg.AgentID.String()), logging::Str("name", reg.AgentName)});
  // Unlike the empty Registration above, this one carries true and the new agent id.
  return Registration{true, reg.AgentID};
}

namespace {
enum class WindowOutcome { kGoOn, kStop, kTokenRejected };
}

// The window's outcome travels through this member-free helper so the header stays small.
static WindowOutcome pollWindow(Runner& r, const Context& ctx, Duration window, std::optional<Error>& rejected) {
  // The window's end is fixed once on the steady clock. A claimed task runs at once and the claim
  // repeats without pause; an empty answer waits min(taskPollInterval, time left); a refused token
  // ends the window with rejected set; any other failure pauses once and ends the window. Example:
  // with 30 s left and a 10 s poll interval the wait is 10 s, with 4 s left it is 4 s. A long task
  // runs to its end even past the window.
  const auto end = r.clock->Steady() + window;
  for (;;) {
    if (ctx.Done()) return WindowOutcome::kStop;
    if (r.clock->Steady() >= end) return WindowOutcome::kGoOn;
    auto task = r.client->ClaimTask(ctx);
    if (task) {
      r.executeClaimedTask(ctx, *task);
      continue;
    }
    const Error& err = task.error();
    if (err.Is(ErrNoContent)) {
      const auto left = std::chrono::duration_cast<Duration>(end - r.clock->Steady());
      const Duration pause = std::min(r.taskPollInterval, left);
      // A pause of zero or less, from a zero poll interval or no time left, ends the window
      // instead of claiming again at once.
      if (pause <= Duration::zero()) return WindowOutcome::kGoOn;
      // A false return from sleep is taken as the service stopping.
      if (!r.sleep(ctx, pause)) return WindowOutcome::kStop;
      continue;
    }
    if (err.Is(ErrTokenRejected)) {
      r.logger.Error("der control server hat das agent-token abgelehnt", {logging::Err(err)});
      // The error is handed out through rejected so that Run can return it as its failure.
      rejected = err;
      return WindowOutcome::kTokenRejected;
    }
    r.logger.Warn("die auftragsabfrage schlug fehl", {logging::Err(err)});
    // The window ends early, but heartbeat and claim must not then follow each other without a
    // pause while claims keep failing.
    const Duration pause = r.taskPollInterval > Duration::zero() ? r.taskPollInterval : kInitialBackoff;
    if (!r.sleep(ctx, pause)) return WindowOutcome::kStop;
    return WindowOutcome::kGoOn;
  }
}

// Drops the rejected error, so a refused token reads only as false, the same as a stop.
bool Runner::pollAndExecuteTasks(const Context& ctx, Duration window) {
  std::optional<Error> rejected;
  return pollWindow(*this, ctx, window, rejected) == WindowOutcome::kGoOn;
}

void Runner::executeClaimedTask(const Context& ctx, const ClaimedTask& task) {
  // executeTask turns every outcome into a payload, so each claimed task is reported.
  TaskResultPayload result = taskExecutor->executeTask(ctx, task);
  reportResult(ctx, task, result);
  // The task's buffers and its worker threads' arenas are free by now, but the allocator keeps
  // their pages; handing them back lets the agent wait for the next task as small as it started.
  malloc_trim(0);
}

void Runner::reportResult(const Context& ctx, const ClaimedTask& task, const TaskResultPayload& result) {
  // Reported even while the service stops: without the result the task waits for its staleness
  // limit, and a backup it committed is recorded only once the server looks for it.
  auto [reportCtx, cancel] = WithTimeout(WithoutCancel(ctx), kResultReportTimeout);
  // Falls back to the system clock and a context wait when the runner's own were never set.
  const auto clk = clock ? clock : SystemClock();
  const SleepFunction pauseFor = sleep ? sleep : [](const Context& c, Duration d) { return c.Wait(d); };
  // The retry deadline matches the report context's timeout but is measured on the runner's clock.
  const auto end = clk->Steady() + kResultReportTimeout;
  const std::string taskID = task.TaskID.String();
  // Pauses double from kFirstResultRetry up to kMaximumResultRetry, each capped by the time left.
  Duration pause = kFirstResultRetry;
  int attempts = 0;
  Status st = Ok();
  for (;;) {
    ++attempts;
    st = client->ReportResult(reportCtx, taskID, result);
    if (st) break;
    // A link that is down or a server that failed may answer in a moment; a refusal stays one.
    const bool passing = st.error().Is(ErrServerUnreachable) || st.error().Is(ErrServerFailed);
    const auto left = std::chrono::duration_cast<Duration>(end - clk->Steady());
    // A refusal or other lasting error stops after the first attempt; passing errors stop once the
    // deadline is reached.
    if (!passing || left <= Duration::zero()) break;
    // The warning is logged once, not on every retry.
    if (attempts == 1) {
      logger.Warn("das ergebnis liess sich nicht melden; es wird erneut versucht",
                  {logging::Str("auftrag", taskID), logging::Dur("frist", kResultReportTimeout),
                   logging::Err(st.error())});
    }
    if (!pauseFor(reportCtx, std::min(pause, left))) break;
    pause = std::min(pause * 2, kMaximumResultRetry);
  }
  // The timeout context is released on every path out of the loop, before any logging.
  cancel();
  if (st) {
    if (attempts > 1) {
      logger.Info("das ergebnis wurde gemeldet", {logging::Str("auftrag", taskID), logging::Int("versuche", attempts)});
    }
    return;
  }
  // The final log separates a server that stayed unreachable or failing until the deadline from
  // one that refused the result.
  if (st.error().Is(ErrServerUnreachable) || st.error().Is(ErrServerFailed)) {
    logger.Error("das ergebnis liess sich nicht melden; nach ablauf der frist vermerkt der server ein "
                 "abgeschlossenes backup aus dem repository und gibt den auftrag sonst als verwaist frei",
                 {logging::Str("auftrag", taskID), logging::Str("ergebnis", result.Status),
                  logging::Int("versuche", attempts), logging::Err(st.error())});
    return;
  }
  logger.Error("der server hat das ergebnis abgelehnt",
               {logging::Str("auftrag", taskID), logging::Str("ergebnis", result.Status), logging::Err(st.error())});
}

// Returns Ok when ctx ends and a failure only for a refused token, met either by the heartbeat or
// by a claim. Unreachable-server warnings appear on the first failure and every tenth after it;
// other heartbeat errors are logged each time.
Status Runner::Run(const Context& ctx) {
  if (!clock) clock = SystemClock();
  if (!sleep) sleep = [](const Context& c, Duration d) { return c.Wait(d); };
  logger.Info("agent gestartet", {logging::Str("hostname", systemInformation.Hostname),
                                  logging::Str("platform", systemInformation.Platform),
                                  logging::Dur("heartbeat_intervall", heartbeatInterval)});
  int failures = 0;
  for (;;) {
    auto st = client->SendHeartbeat(ctx);
    if (!st) {
      const Error& err = st.error();
      if (err.Is(ErrTokenRejected)) {
        logger.Error("der control server hat das agent-token abgelehnt; der agent beendet sich", {logging::Err(err)});
        return Fail(err);
      }
      ++failures;
      // The back-off is computed from the count of consecutive failures, between kInitialBackoff
      // and kMaximumBackoff.
      const Duration backoff = ExponentialBackoff(kInitialBackoff, failures, kMaximumBackoff);
      if (err.Is(ErrServerUnreachable)) {
        // Example: failures 1, 10 and 20 are logged, while 2 through 9 are not.
        if (failures == 1 || failures % 10 == 0) {
          logger.Warn("der control server ist nicht erreichbar; der agent versucht es weiter",
                      {logging::Int("ausgefallene_meldungen", failures), logging::Dur("naechster_versuch_in", backoff)});
        }
      } else {
        logger.Error("die lebendmeldung schlug fehl", {logging::Err(err)});
      }
      if (!sleep(ctx, backoff)) {
        logger.Info("agent beendet");
        return Ok();
      }
      continue;
    }
    if (failures > 0) {
      logger.Info("verbindung zum control server wiederhergestellt", {logging::Int("ausgefallene_meldungen", failures)});
    }
    // A heartbeat that succeeds resets the back-off.
    failures = 0;

    // Without an executor, the agent only keeps heartbeating at the interval.
    if (!taskExecutor) {
      if (!sleep(ctx, heartbeatInterval)) {
        logger.Info("agent beendet");
        return Ok();
      }
      continue;
    }
    std::optional<Error> rejected;
    // The polling window takes the heartbeat interval's place, so the next heartbeat follows when
    // the window ends, and a long task delays it.
    switch (pollWindow(*this, ctx, heartbeatInterval, rejected)) {
      case WindowOutcome::kGoOn:
        continue;
      case WindowOutcome::kStop:
        logger.Info("agent beendet");
        return Ok();
      case WindowOutcome::kTokenRejected:
        logger.Info("agent beendet");
        // A refused token ends the service as a failure, whichever call met it first.
        return Fail(*rejected);
    }
  }
}

}  // namespace vantrel::agent
