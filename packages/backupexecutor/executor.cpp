/*
 * Carries out one run of a job: the job's repository is looked up in the catalog and checked for
 * writability and local type, then each source is backed up in turn into a shared result. The
 * heldRepository keeps the repository open and locked only while in-process sources run, and drops
 * the lock before any agent source. A failed source is logged and counted as skipped, unless its
 * error carries ENOSPC, which ends the run, or every source failed. The file-system path places a
 * new backup in a chain, runs the backup runner and records the backup in the catalog, or hands
 * the record to the run's outcome when the database is unreachable.
 */
#include "backupexecutor/executor.h"
#include "backupexecutor/executor_internal.h"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "crypto/hash.h"
#include "database/errors.h"
#include "repository/compression.h"
#include "repository/manifest.h"
#include "repository/repository.h"

namespace vantrel::backupexecutor {

namespace {

constexpr int kNoSpaceLeft = 28;  // ENOSPC

// Walks the error and its causes depth-first, so an errno wrapped several layers down still
// matches.
bool carriesErrno(const Error& err, int errnum) {
  if (err.Errno() == errnum) return true;
  return std::any_of(err.Causes().begin(), err.Causes().end(),
                     [&](const Error& cause) { return carriesErrno(cause, errnum); });
}

// The separator goes only between elements: {"a", "b"} with "; " gives "a; b", and an empty vector
// gives "".
std::string joinTexts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

// Sums counters and appends skip reasons and deferred backup records; Execute calls it for every
// source, failed ones included, so partial counts of a failed source are kept.
void addCounters(jobs::ExecutionResult& totals, const jobs::ExecutionResult& r) {
  totals.BytesProcessed += r.BytesProcessed;
  totals.BytesWritten += r.BytesWritten;
  totals.FilesProcessed += r.FilesProcessed;
  totals.FilesSkipped += r.FilesSkipped;
  totals.SkipReasons.insert(totals.SkipReasons.end(), r.SkipReasons.begin(), r.SkipReasons.end());
  totals.Backups.insert(totals.Backups.end(), r.Backups.begin(), r.Backups.end());
}

// The run's hold on its repository: opened for writing while in-process sources are backed up,
// released before the run waits for an agent and when the run ends.
class heldRepository {
 public:
  // record_ is held by reference, so the catalog record passed in must outlive this object;
  // Execute passes its own local copy.
  heldRepository(const catalog::Repository& record, std::shared_ptr<const crypto::SecretStore> secrets,
                 std::shared_ptr<catalog::PostgresStore> store, const logging::Logger& runLog)
      : record_(record), secrets_(std::move(secrets)), store_(std::move(store)), log_(runLog) {}
  // Releasing here drops the lock on every early return from Execute as well.
  ~heldRepository() { Release(); }

  // Both pointers point into runner_, so Release or a later Open invalidates them; Execute fetches
  // them again for each source.
  const runners::BackupRunner* runner() const { return runner_ ? &*runner_ : nullptr; }
  const backupengine::Engine* engine() const { return runner_ ? &runner_->engine : nullptr; }

  // Does nothing when already open, so Execute may call it before every in-process source. A
  // failed open is wrapped as REPOSITORY_UNAVAILABLE in the repository failure class.
  std::optional<Error> Open(const Context& ctx) {
    if (repository_) return std::nullopt;
    auto opened = repository::Open(ctx, record_.Location, repository::OpenOptions{.ReadOnly = false,
                                                                                  .Logger = log_,
                                                                                  .TimeSource = nullptr,
                                                                                  .Files = nullptr});
    if (!opened) {
      return jobs::NewExecutionError(
          "REPOSITORY_UNAVAILABLE",
          fmt::format("Das Repository {} unter {} ließ sich nicht öffnen.", Quote(record_.Name), record_.Location),
          scheduler::FailureClassRepository, opened.error());
    }
    repository_ = *opened;
    // The identity is checked on the first successful open only, so reopening after an agent
    // source neither logs again nor writes again.
    if (!identityChecked_) {
      identityChecked_ = true;
      verifyIdentity(ctx);
    }
    // Each open builds a fresh engine and runner bound to the repository just opened, since
    // Release discarded the previous ones.
    backupengine::Engine engine{.targetRepository = repository_,
                                .secretStore = secrets_,
                                .logger = log_.WithComponent("backup-engine")};
    runner_.emplace(runners::BackupRunner{.engine = std::move(engine), .logger = log_.WithComponent("agent-backup")});
    return std::nullopt;
  }

  // No-op when not open. The runner goes first because its engine holds the repository; a failed
  // lock release is only logged, and the repository is dropped anyway so the next Open starts
  // afresh.
  void Release() {
    if (!repository_) return;
    runner_.reset();
    if (Status st = repository_->ReleaseLock(); !st) {
      log_.Error("das repository konnte nicht geschlossen werden", {logging::Str("grund", st.error().Message())});
    }
    repository_.reset();
  }

 private:
  // Three cases: equal ids pass silently; a different id where the catalog already has one is
  // logged as an error but the run goes on; an empty catalog id takes the found one, and failing
  // to store it is only a warning.
  void verifyIdentity(const Context& ctx) {
    std::string found = repository_->Descriptor().RepositoryID;
    if (record_.RepositoryUUID == found) return;
    if (!record_.RepositoryUUID.empty()) {
      log_.Error("das repository unter diesem pfad ist nicht mehr dasselbe",
                 {logging::Str("erwartet", record_.RepositoryUUID), logging::Str("vorgefunden", found),
                  logging::Str("pfad", record_.Location)});
      return;
    }
    if (Status st = store_->RecordRepositoryIdentity(ctx, record_.ID, found); !st) {
      log_.Warn("die repository-kennung konnte nicht vermerkt werden", {logging::Str("grund", st.error().Message())});
    }
  }

  const catalog::Repository& record_;
  std::shared_ptr<const crypto::SecretStore> secrets_;
  std::shared_ptr<catalog::PostgresStore> store_;
  logging::Logger log_;
  // Null exactly while the repository is not open; Open and Release test it for that.
  std::shared_ptr<repository::LocalRepository> repository_;
  std::optional<runners::BackupRunner> runner_;
  bool identityChecked_ = false;
};


// Whether the repository that this run holds open certainly no longer has the backup's manifest.
// Without an open repository (a source with an agent) nothing is looked at: the control plane may
// not see the agent's storage at that path. What cannot be looked at counts as present.
bool manifestIsGone(const sourceBackupRequest& req, const std::string& backupID) {
  // Any lstat failure other than ENOENT, such as a permission error, returns false, so the
  // manifest counts as present.
  if (req.Engine == nullptr || !req.Engine->targetRepository) return false;
  struct stat st {};
  return ::lstat(req.Engine->targetRepository->manifestPath(backupID).c_str(), &st) != 0 && errno == ENOENT;
}
}  // namespace

Executor::Executor(std::shared_ptr<catalog::PostgresStore> store, Options options, logging::Logger logger)
    : store_(std::move(store)), options_(std::move(options)), logger_(std::move(logger)) {}

// A null store fails, and so does a missing secret store unless AllowUnencrypted is set; a missing
// store with permission only logs a warning.
Result<std::shared_ptr<Executor>> New(std::shared_ptr<catalog::PostgresStore> store, const logging::Logger& logger,
                                      Options options) {
  if (!store) return Fail(Error("der executor braucht eine datenzugriffsschicht"));
  if (!options.SecretStore && !options.AllowUnencrypted) {
    return Fail(Errorf("{}: setzen Sie VANTREL_ENCRYPTION_KEYS oder lassen Sie unverschlüsselte Sicherungen "
                       "ausdrücklich zu",
                       ErrNoKeyMaterial));
  }
  logging::Logger log = logger.WithComponent("backup-executor");
  if (!options.SecretStore) {
    log.Warn("es ist kein schlüsselmaterial eingerichtet; alle sicherungen werden UNVERSCHLÜSSELT abgelegt");
  }
  // Defaults are filled here only; the constructor takes the options as given.
  if (options.CompressionLevel.empty()) options.CompressionLevel = repository::CompressionLevelBalanced;
  if (options.AgentPollInterval <= Duration::zero()) options.AgentPollInterval = std::chrono::seconds(2);
  return std::make_shared<Executor>(std::move(store), std::move(options), std::move(log));
}

// Worked example: "/srv/data" becomes "-srv-data" and after trimming "srv-data"; "äb" gives "-b"
// and then "b", since the two bytes of "ä" decode as one rune.
std::string sanitizeIdentifierPart(std::string_view sourceID) {
  std::string out;
  size_t i = 0;
  while (i < sourceID.size()) {
    unsigned char c = static_cast<unsigned char>(sourceID[i]);
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '-';
    // One hyphen per character: a valid multi-byte UTF-8 sequence counts once, an invalid byte alone.
    i += DecodeRune(sourceID.substr(i)).size;
  }
  // An empty id, or one made only of non-alphanumeric characters, leaves nothing after trimming
  // and yields "quelle".
  size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "quelle";
  size_t last = out.find_last_not_of('-');
  // Trimming touches only the ends, so inner runs stay: "a//b" keeps "a--b".
  out = out.substr(first, last - first + 1);
  // A plain cut would give two long sources of one job that share their first 23 bytes the same
  // identifier, and the second could never be stored; a digest of the whole source id keeps them apart.
  if (out.size() > 23) out = out.substr(0, 14) + "-" + crypto::Sha256Hex(sourceID).substr(0, 8);
  return out;
}

// With a 36-character run id string the result has at most 4 + 36 + 1 + 23 = 64 characters.
std::string buildBackupIdentifier(const UUID& runID, const jobs::JobSource& source) {
  return "run-" + runID.String() + "-" + sanitizeIdentifierPart(source.SourceID);
}

// Checks in this order: an unknown repository and a type other than "local" fail in the
// configuration class, while a status that refuses writes fails in the repository class.
Result<catalog::Repository> Executor::resolveRepository(const Context& ctx, const UUID& repositoryID) {
  auto repo = store_->GetRepository(ctx, repositoryID);
  if (!repo) {
    return Fail(jobs::NewExecutionError("REPOSITORY_UNKNOWN", "Das Ziel-Repository des Auftrags ist nicht bekannt.",
                                        scheduler::FailureClassConfiguration, repo.error()));
  }
  if (!repo->Status.AcceptsWrites()) {
    return Fail(jobs::NewExecutionError(
        "REPOSITORY_NOT_WRITABLE",
        fmt::format("Das Repository {} steht auf {} und nimmt keine Sicherungen an.", Quote(repo->Name),
                    Quote(repo->Status)),
        scheduler::FailureClassRepository));
  }
  if (repo->RepositoryType != "local") {
    return Fail(jobs::NewExecutionError(
        "REPOSITORY_TYPE_UNSUPPORTED",
        fmt::format("Repositories der Art {} werden noch nicht unterstützt.", Quote(repo->RepositoryType)),
        scheduler::FailureClassConfiguration));
  }
  return repo;
}

// Sources run strictly one after another; totals collects every source's counters, and the answer
// carries the totals reached so far even when the run ends early.
jobs::ExecutionAnswer Executor::Execute(const Context& ctx, const jobs::ExecutionRequest& request) {
  const jobs::Job& job = *request.Job;
  logging::Logger runLog = logger_.With({logging::Str("job_id", job.ID.String()),
                                         logging::Str("run_id", request.RunID.String()),
                                         logging::Str("auftrag", job.Name)});
  jobs::ExecutionResult totals;
  auto repo = resolveRepository(ctx, job.RepositoryID);
  // Nothing has been written yet, so the answer carries an empty result.
  if (!repo) return {jobs::ExecutionResult{}, repo.error()};

  heldRepository held(*repo, options_.SecretStore, store_, runLog);
  // When any source runs in-process the repository is opened before the first source, so an
  // unreachable repository fails the run before anything is backed up; with only agent sources it
  // is never opened here.
  bool anyInProcess = std::any_of(job.Sources.begin(), job.Sources.end(),
                                  [](const jobs::JobSource& s) { return !s.AgentID.has_value(); });
  if (anyInProcess) {
    if (auto err = held.Open(ctx)) return {jobs::ExecutionResult{}, *err};
  } else {
    runLog.Info("alle quellen dieses laufs werden von agenten gesichert; das repository bleibt fuer sie ungeoeffnet");
  }

  // One limiter serves all sources of the run, and an unusable limit fails the run before any
  // source starts; only a positive rate is logged.
  auto limiter = ratelimit::NewLimiter(job.BandwidthLimitBytesPerSecond);
  if (!limiter) {
    return {jobs::ExecutionResult{},
            jobs::NewExecutionError("BANDWIDTH_LIMIT_INVALID",
                                    "Die Bandbreitengrenze des Auftrags ist unbrauchbar: " + limiter.error().Message(),
                                    scheduler::FailureClassConfiguration, limiter.error())};
  }
  if (int64_t rate = ratelimit::BytesPerSecond(limiter->get()); rate > 0) {
    runLog.Info("der lauf ist in der bandbreite begrenzt",
                {logging::Str("grenze", ratelimit::FormatBandwidthLimit(rate))});
  }

  std::vector<std::string> failures;
  for (const jobs::JobSource& source : job.Sources) {
    // Cancellation is checked before each source and returns what earlier sources produced.
    if (auto ended = ctx.Err()) return {totals, *ended};
    if (source.AgentID) {
      // The agent writes into the same repository: it must not find it locked by this run.
      held.Release();
    } else if (auto err = held.Open(ctx)) {
      return {totals, *err};
    }
    sourceBackupRequest req{.Job = request.Job,
                            .Source = source,
                            .RunID = request.RunID,
                            .RepositoryRecord = *repo,
                            .Runner = held.runner(),
                            .Engine = held.engine(),
                            .Limiter = *limiter,
                            .Logger = runLog};
    // The result is added even when err is set, so partial progress of a failed source still
    // counts.
    auto [result, err] = backupSingleSource(ctx, req);
    addCounters(totals, result);
    if (!err) continue;
    // A full repository ends the run at once in the configuration class; the remaining sources are
    // not tried.
    if (carriesErrno(*err, kNoSpaceLeft)) {
      return {totals,
              jobs::NewExecutionError(
                  "REPOSITORY_FULL",
                  fmt::format("Im Repository ist kein Platz mehr (Quelle {}). Der Lauf wird nicht wiederholt: Ein "
                              "neuer Versuch legte weitere Blöcke ab und verschärfte die Lage. Schaffen Sie Platz — "
                              "über eine Aufbewahrungsregel oder mehr Speicher.",
                              Quote(source.SourceID)),
                  scheduler::FailureClassConfiguration, *err)};
    }
    // Any other failure is logged and collected as "source id: message", and the loop goes on with
    // the next source.
    runLog.Error("eine quelle konnte nicht gesichert werden",
                 {logging::Str("quelle", source.SourceID), logging::Str("grund", err->Message())});
    failures.push_back(fmt::format("{}: {}", source.SourceID, err->Message()));
  }
  held.Release();

  // A run succeeds as long as one source succeeded; a job with no sources also lands here, since 0
  // equals 0.
  if (failures.size() == job.Sources.size()) {
    return {totals, jobs::NewExecutionError("ALL_SOURCES_FAILED",
                                            "Keine der Quellen konnte gesichert werden: " + joinTexts(failures, "; "),
                                            scheduler::FailureClassSource)};
  }
  // Each failed source counts as one skipped item, and its message joins the skip reasons.
  totals.FilesSkipped += static_cast<int64_t>(failures.size());
  totals.SkipReasons.insert(totals.SkipReasons.end(), failures.begin(), failures.end());
  return {totals, std::nullopt};
}

std::pair<jobs::ExecutionResult, std::optional<Error>> Executor::backupSingleSource(const Context& ctx,
                                                                                   const sourceBackupRequest& req) {
  // An agent wins over the source type, so an agent's Proxmox or file-system source is always
  // delegated; only types without an agent reach the local paths.
  if (req.Source.AgentID) return delegateToAgent(ctx, req);
  if (req.Source.SourceType == jobs::SourceTypeProxmoxVM || req.Source.SourceType == jobs::SourceTypeProxmoxContainer) {
    return backupProxmoxGuest(ctx, req);
  }
  if (req.Source.SourceType == jobs::SourceTypeFilesystem) return backupFilesystem(ctx, req);
  return {jobs::ExecutionResult{},
          Errorf("quellen der art {} können noch nicht gesichert werden", Quote(req.Source.SourceType))};
}

std::pair<jobs::ExecutionResult, std::optional<Error>> Executor::backupFilesystem(const Context& ctx,
                                                                                 const sourceBackupRequest& req) {
  const jobs::JobSource& source = req.Source;
  struct stat st {};
  // The source path must exist on this machine; stat follows symlinks, so a link to a missing
  // target fails here.
  if (::stat(source.SourceID.c_str(), &st) != 0) {
    return {jobs::ExecutionResult{}, Errorf("die quelle {} ist nicht erreichbar: {}", source.SourceID,
                                            Error::FromErrno(errno, "stat " + source.SourceID))};
  }
  // Runner is null when the repository was not opened for this source.
  if (!req.Runner) return {jobs::ExecutionResult{}, Error("das repository ist fuer diesen lauf nicht geoeffnet")};
  // Passing true makes a failed parent lookup fail this source rather than fall back to a full
  // backup.
  auto placed = placeBackup(ctx, req, source.SourceReference(), true);
  if (!placed) return {jobs::ExecutionResult{}, placed.error()};
  const bool incremental = placed->Incremental;
  const std::string& identifier = placed->Identifier;
  Time startedAt = Now();
  // Encryption follows only from whether a secret store is configured.
  bool encrypted = options_.SecretStore != nullptr;

  runners::BackupRunOptions opts;
  opts.BackupID = identifier;
  opts.SourcePath = source.SourceID;
  opts.SourceName = source.SourceName;
  opts.Discovery.IncludePatterns = source.IncludePatterns;
  opts.Discovery.ExcludePatterns = source.ExcludePatterns;
  opts.CompressionLevel = options_.CompressionLevel;
  opts.EncryptionEnabled = encrypted;
  opts.ChainID = placed->Chain.String();
  opts.ParentBackupID = placed->Parent.BackupIDInRepository;
  opts.Incremental = incremental;
  opts.CreatedByVersion = options_.CreatedByVersion;
  opts.Limiter = req.Limiter;
  req.Logger.Info("quelle wird gesichert",
                  {logging::Str("quelle", source.SourceID), logging::Str("backup_id", identifier),
                   logging::Bool("inkrementell", incremental), logging::Bool("verschluesselt", encrypted)});
  auto run = req.Runner->RunBackup(ctx, std::move(opts));
  if (!run) return {jobs::ExecutionResult{}, run.error()};

  // FilesProcessed counts files, directories and symlinks together; each runner problem counts as
  // one skipped item with "path: reason".
  jobs::ExecutionResult result{
      .BytesProcessed = run->Progress.BytesProcessed,
      .BytesWritten = run->Progress.BytesWritten,
      .FilesProcessed = static_cast<int64_t>(run->FilesBackedUp) + run->DirectoriesRecorded + run->SymlinksRecorded,
      .FilesSkipped = static_cast<int64_t>(run->Problems.size()),
      .SkipReasons = {}};
  for (const auto& problem : run->Problems) result.SkipReasons.push_back(problem.Path + ": " + problem.Reason);

  // ChangedFileCount starts as the number of files backed up; when the run reports change
  // decisions it becomes the count of file entries without a parent entry, and DeletedFileCount is
  // filled only from that change set.
  ransomwareSignals signals{.IncompressibleChunks = run->Progress.ChunksIncompressible,
                            .NewChunkCount = run->Progress.ChunksWritten,
                            .ChangedFileCount = run->FilesBackedUp,
                            .DeletedFileCount = 0,
                            .ExtensionDistribution = run->ExtensionDistribution};
  if (run->Changes) {
    signals.ChangedFileCount = std::count_if(
        run->Changes->Decisions.begin(), run->Changes->Decisions.end(),
        [](const runners::ChangeDecision& d) { return d.Entry->EntryType == "file" && d.ParentEntry == nullptr; });
    signals.DeletedFileCount = static_cast<int64_t>(run->Changes->DeletedPaths.size());
  }
  // rec.Result is a copy taken before this call, while result is passed by reference, so a
  // deferred record lands in the result this method returns.
  recordBackup(ctx, recordRequest{.BackupRequest = &req,
                                  .BackupIdentifier = identifier,
                                  .ChainIdentifier = placed->Chain,
                                  .ParentBackupID = placed->ParentRowID(),
                                  .IsIncremental = incremental,
                                  .IsEncrypted = encrypted,
                                  .Result = result,
                                  .Signals = signals,
                                  .StartedAt = startedAt},
               result);
  req.Logger.Info("quelle gesichert",
                  {logging::Str("quelle", source.SourceID), logging::Int("bytes_gelesen", result.BytesProcessed),
                   logging::Int("bytes_abgelegt", result.BytesWritten), logging::Int("objekte", result.FilesProcessed),
                   logging::Int("uebergangen", result.FilesSkipped)});
  return {result, std::nullopt};
}

// Example: if the chain's newest row B3 has lost its manifest, B3 goes into gone and the next
// lookup excluding it returns B2, whose manifest exists, so B2 becomes the parent. The loop ends
// on a failed lookup, on a row with an empty repository identifier (no prior backup), or on a
// manifest not certainly gone.
Result<backupPlacement> Executor::placeBackup(const Context& ctx, const sourceBackupRequest& req,
                                              const std::string& chainSource, bool parentRequired) {
  backupPlacement p;
  VANTREL_ASSIGN_OR_RETURN(p.Chain, store_->EnsureChain(ctx, chainSource, req.RepositoryRecord.ID));
  // The newest backup that is not marked deleted and whose manifest the repository still holds: a
  // row whose manifest is gone (deleted by an application that ended before it could mark the
  // row) is passed over.
  std::vector<UUID> gone;
  for (;;) {
    auto latest = store_->FindLatestBackup(ctx, p.Chain, gone);
    if (!latest) {
      // Without parentRequired a failed lookup only warns, and the backup becomes a full one with
      // an empty parent.
      if (parentRequired) return Fail(latest.error());
      req.Logger.Warn("das elternbackup liess sich nicht ermitteln; es wird voll gesichert",
                      {logging::Str("grund", latest.error().Message())});
      p.Parent = catalog::LatestBackup{};
      break;
    }
    p.Parent = *latest;
    if (p.Parent.BackupIDInRepository.empty() || !manifestIsGone(req, p.Parent.BackupIDInRepository)) break;
    req.Logger.Warn("das juengste backup der kette fehlt im repository; es dient nicht als elternbackup",
                    {logging::Str("backup_id", p.Parent.BackupIDInRepository)});
    gone.push_back(p.Parent.ID);
  }
  // Incremental exactly when a parent with a repository identifier was found.
  p.Incremental = !p.Parent.BackupIDInRepository.empty();
  p.Identifier = buildBackupIdentifier(req.RunID, req.Source);
  return p;
}

// The parent row id is stored only for an incremental backup. A refusal by the database itself is
// only logged, and the data stays in the repository without a catalog row.
void Executor::recordBackup(const Context& ctx, const recordRequest& rec, jobs::ExecutionResult& result) {
  const sourceBackupRequest& req = *rec.BackupRequest;
  catalog::BackupRecord record{
      .RunID = req.RunID,
      .RepositoryID = req.RepositoryRecord.ID,
      .ChainID = rec.ChainIdentifier,
      .ParentBackupID = rec.IsIncremental ? rec.ParentBackupID : std::nullopt,
      .BackupIDInRepository = rec.BackupIdentifier,
      .BackupType = rec.IsIncremental ? "incremental" : "full",
      .ConsistencyLevel = std::string(repository::kConsistencyCrashConsistent),
      .ManifestRef = catalog::ManifestRef(rec.BackupIdentifier),
      .LogicalBytes = rec.Result.BytesProcessed,
      // Both the stored amount, whichever path wrote the backup; whether the data lies encrypted is
      // recorded apart, since a backup that stored nothing new is encrypted all the same.
      .UniqueBytes = rec.Result.BytesWritten,
      .EncryptedBytes = rec.Result.BytesWritten,
      .Encrypted = rec.IsEncrypted,
      .IncompressibleChunks = rec.Signals.IncompressibleChunks,
      .NewChunkCount = rec.Signals.NewChunkCount,
      .ChangedFileCount = rec.Signals.ChangedFileCount,
      .DeletedFileCount = rec.Signals.DeletedFileCount,
      .ExtensionDistribution = rec.Signals.ExtensionDistribution,
      .StartedAt = rec.StartedAt,
      .CompletedAt = Now()};
  auto id = store_->RecordBackup(ctx, record);
  if (id) return;
  // The database did not answer, or the run was cancelled: the record goes with the run's outcome,
  // which is written (and tried again) once the database answers. A refusal by the database
  // itself would be refused again.
  if (id.error().As<database::DatabaseError>() == nullptr || database::IsDatabaseUnavailable(id.error())) {
    req.Logger.Warn("das backup liegt im repository und wird mit dem ergebnis des laufs vermerkt",
                    {logging::Str("backup_id", rec.BackupIdentifier), logging::Str("grund", id.error().Message())});
    result.Backups.push_back(std::move(record));
    return;
  }
  req.Logger.Error("das backup liegt im repository, konnte aber nicht in der datenbank vermerkt werden",
                   {logging::Str("backup_id", rec.BackupIdentifier), logging::Str("grund", id.error().Message())});
}

}  // namespace vantrel::backupexecutor
