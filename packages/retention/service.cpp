#include "retention/service.h"

#include <fmt/format.h>

#include <unordered_set>
#include <utility>

#include "catalog/errors.h"
#include "database/errors.h"
#include "repository/lock_release.h"

namespace vantrel::retention {

namespace {

// Bookkeeping after the repository changed must not be lost with the request: it runs on a
// context of its own, bounded so that a stuck database cannot hold the caller for ever.
constexpr Duration kBookkeepingWait = std::chrono::seconds(15);
// The pause before bookkeeping that the database did not answer is tried again, doubled while it
// still does not answer, up to the longest: a deleted backup stays listed for at most that long
// after the database is back.
constexpr Duration kFirstRetry = std::chrono::milliseconds(500);
constexpr Duration kLongestRetry = std::chrono::seconds(5);

// Releases the repository's lock when the scope ends; a failed release is logged and the lock
// file is left for the next open to take over.
struct releaseOnExit {
  std::shared_ptr<repository::LocalRepository> repo;
  logging::Logger log;
  releaseOnExit(std::shared_ptr<repository::LocalRepository> r, logging::Logger l)
      : repo(std::move(r)), log(std::move(l)) {}
  releaseOnExit(releaseOnExit&&) noexcept = default;
  releaseOnExit& operator=(releaseOnExit&&) = delete;
  ~releaseOnExit() {
    if (!repo) return;
    if (Status st = repo->ReleaseLock(); !st) {
      log.Error("die repository-sperre liess sich nicht freigeben", {logging::Err("grund", st.error())});
    }
  }
};

UUID correlationUUIDOrNew(const Context& ctx) {
  if (auto text = logging::CorrelationIDFromContext(ctx)) {
    if (auto id = UUID::Parse(*text)) return *id;
  }
  return UUID::MustNewRandom();
}

json::Value textList(const std::vector<std::string>& items) {
  json::Value::Array a{};
  a.reserve(items.size());
  for (const std::string& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

// The catalog's opener; its failure is also this package's ErrRepositoryUnavailable.
Result<std::shared_ptr<repository::LocalRepository>> openRepository(const Context& ctx,
                                                                    const catalog::Repository& registration,
                                                                    bool readOnly, const logging::Logger& logger) {
  auto opened = catalog::OpenRepository(ctx, registration, readOnly, logger);
  if (!opened) return Fail(opened.error().Mark(ErrRepositoryUnavailable));
  return *opened;
}

// The registration of a repository named by its id; any failure to read it is ErrUnknownRepository.
Result<catalog::Repository> registrationOf(const Context& ctx, catalog::PostgresStore& registrations,
                                           const UUID& repositoryID) {
  auto registration = registrations.GetRepository(ctx, repositoryID);
  if (!registration) return Fail(registration.error().Mark(ErrUnknownRepository));
  return registration;
}

// What a plan and an application share: the policy, the repository opened (read-only for a plan,
// which takes no lock and can run beside a backup; for an application the write lock keeps backups
// and other writers out for the whole request, released when this ends), and its enforcer with
// the backups that restores and verifications read or agent tasks may still record now, the
// repository read once.
struct retentionRun {
  StoredPolicy policy;
  releaseOnExit release;
  std::optional<Enforcer> enforcer;
};

Result<retentionRun> beginRetention(const Context& ctx, Store& store, catalog::PostgresStore& registrations,
                                    const logging::Logger& logger, const UUID& repositoryID, const UUID& policyID,
                                    bool readOnly) {
  VANTREL_ASSIGN_OR_RETURN(StoredPolicy policy, store.GetPolicy(ctx, policyID));
  VANTREL_ASSIGN_OR_RETURN(catalog::Repository registration, registrationOf(ctx, registrations, repositoryID));
  VANTREL_ASSIGN_OR_RETURN(auto repo, openRepository(ctx, registration, readOnly, logger));
  retentionRun run{.policy = std::move(policy), .release = releaseOnExit(repo, logger.WithContext(ctx)), .enforcer = {}};
  VANTREL_ASSIGN_OR_RETURN(Enforcer enforcer, NewEnforcer(repo, logger));
  VANTREL_ASSIGN_OR_RETURN(enforcer.held, store.BackupsHeld(ctx, repositoryID));
  VANTREL_TRY(enforcer.ReadRepositoryOnce(ctx));
  run.enforcer = std::move(enforcer);
  return run;
}

}  // namespace

std::vector<Policy> PredefinedPolicies() {
  auto days = [](int64_t n) { return Duration(std::chrono::seconds(n)); };
  return {
      Policy{.Name = "7 Tage", .KeepWithin = days(604800), .KeepLast = 1},
      Policy{.Name = "14 Tage", .KeepWithin = days(1209600), .KeepLast = 1},
      Policy{.Name = "30 Tage", .KeepWithin = days(2592000), .KeepLast = 1},
      Policy{.Name = "90 Tage", .KeepWithin = days(7776000), .KeepLast = 1},
      Policy{.Name = "1 Jahr", .KeepWithin = days(31536000), .KeepLast = 1},
      Policy{.Name = "GFS (30/8/12/7)", .KeepLast = 1, .KeepDaily = 30, .KeepWeekly = 8, .KeepMonthly = 12,
             .KeepYearly = 7},
  };
}

Service::Service(std::shared_ptr<Store> store, std::shared_ptr<catalog::BackupResolver> backups,
                 std::shared_ptr<catalog::PostgresStore> registrations, std::shared_ptr<audit::Recorder> auditRecorder,
                 logging::Logger logger)
    : store_(std::move(store)),
      backups_(std::move(backups)),
      registrations_(std::move(registrations)),
      auditRecorder_(std::move(auditRecorder)),
      logger_(std::move(logger)) {}

std::shared_ptr<Service> NewService(std::shared_ptr<Store> store, std::shared_ptr<catalog::BackupResolver> backups,
                                    std::shared_ptr<catalog::PostgresStore> registrations,
                                    std::shared_ptr<audit::Recorder> auditRecorder, logging::Logger logger) {
  return std::make_shared<Service>(std::move(store), std::move(backups), std::move(registrations),
                                   std::move(auditRecorder), logger.WithComponent("retention"));
}

Service::~Service() {
  retrying_.second();
  if (retrier_.joinable()) {
    retrier_.request_stop();
    retrier_.join();
  }
  for (const pendingBookkeeping& entry : pending_) {
    logger_.Error("nicht nachgetragene vermerke einer loeschung gehen mit dem dienst verloren; die naechste anwendung "
                  "einer aufbewahrungsregel vermerkt die backups, deren manifest fehlt",
                  {logging::Str("repository_id", entry.RepositoryID.String()),
                   logging::Str("backup_ids", fmt::format("{}", fmt::join(entry.Unmarked, ","))),
                   logging::Bool("lauf_offen", entry.Run.has_value()),
                   logging::Bool("audit_offen", entry.Audit.has_value())});
  }
}

audit::Event Service::auditEvent(const Context& ctx, const Caller& caller, std::string_view action,
                                 std::string_view entityType, const UUID& entityID,
                                 std::map<std::string, json::Value> details, std::string_view result) const {
  audit::Event event{.UserID = caller.UserID,
                     .ActorUsername = caller.Username,
                     .Action = std::string(action),
                     .EntityType = std::string(entityType),
                     .EntityID = entityID,
                     .Result = std::string(result),
                     .IPAddress = caller.IPAddress,
                     .UserAgent = caller.UserAgent,
                     .Details = std::move(details),
                     .CorrelationID = logging::CorrelationIDFromContext(ctx).value_or("")};
  if (event.UserID && event.UserID->IsNil()) event.UserID.reset();
  return event;
}

Status Service::writeAudit(const Context& ctx, const audit::Event& event) {
  if (!auditRecorder_) return Ok();
  Status st = auditRecorder_->Record(ctx, event);
  if (!st && !database::IsWorthRetrying(st.error())) {
    logger_.WithContext(ctx).Error("das auditereignis konnte nicht geschrieben werden",
                                   {logging::Str("aktion", event.Action), logging::Str("grund", st.error().Message())});
  }
  return st;
}

void Service::recordAudit(const Context& ctx, const Caller& caller, std::string_view action,
                          std::string_view entityType, const UUID& entityID,
                          std::map<std::string, json::Value> details, std::string_view result) {
  if (!auditRecorder_) return;
  if (Status st = writeAudit(ctx, auditEvent(ctx, caller, action, entityType, entityID, std::move(details), result));
      !st && database::IsWorthRetrying(st.error())) {
    logger_.WithContext(ctx).Error("das auditereignis konnte nicht geschrieben werden",
                                   {logging::Str("aktion", action), logging::Str("grund", st.error().Message())});
  }
}

// ---- bookkeeping the database did not answer ----

void Service::keepPending(pendingBookkeeping entry, const logging::Logger& log) {
  // Once per deletion: the tries that follow log nothing until one succeeds.
  log.Warn("die datenbank antwortet nicht; was die loeschung dort vermerken muss, wird nachgetragen, sobald sie "
           "wieder antwortet",
           {logging::Str("repository_id", entry.RepositoryID.String()),
            logging::Str("backup_ids", fmt::format("{}", fmt::join(entry.Unmarked, ","))),
            logging::Bool("lauf_offen", entry.Run.has_value()), logging::Bool("audit_offen", entry.Audit.has_value())});
  std::lock_guard lock(pendingMutex_);
  pending_.push_back(std::move(entry));
  if (!retrier_.joinable()) retrier_ = std::jthread([this](std::stop_token stop) { writePending(stop); });
  pendingAdded_.notify_all();
}

void Service::writePending(std::stop_token stop) {
  Duration pause = kFirstRetry;
  std::unique_lock lock(pendingMutex_);
  while (!stop.stop_requested()) {
    if (pending_.empty()) {
      pause = kFirstRetry;
      pendingAdded_.wait(lock, stop, [&] { return !pending_.empty(); });
      continue;
    }
    // The entries came from a write the database did not answer just now: first a pause.
    pendingAdded_.wait_for(lock, stop, pause, [] { return false; });
    if (stop.stop_requested()) break;
    std::deque<pendingBookkeeping> entries = std::exchange(pending_, {});
    lock.unlock();
    auto [ctx, cancel] = WithTimeout(retrying_.first, kBookkeepingWait);
    bool answered = static_cast<bool>(store_->Ping(ctx));
    while (answered && !entries.empty()) {
      answered = writePendingEntry(ctx, entries.front());
      if (!answered) break;
      logger_.Info("die vermerke einer loeschung wurden nachgetragen",
                   {logging::Str("repository_id", entries.front().RepositoryID.String())});
      entries.pop_front();
    }
    cancel();
    lock.lock();
    // What is still open goes before what came meanwhile, in its order.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) pending_.push_front(std::move(*it));
    pause = answered ? kFirstRetry : std::min(pause * 2, kLongestRetry);
  }
}

bool Service::writePendingEntry(const Context& ctx, pendingBookkeeping& entry) {
  // A refusal by the database (not an outage) would come again: it is logged and that step dropped.
  auto settled = [&](const Status& st, std::string_view refused) {
    if (st) return true;
    if (database::IsWorthRetrying(st.error()) || ctx.Done()) return false;
    logger_.Error(refused, {logging::Str("repository_id", entry.RepositoryID.String()),
                            logging::Str("grund", st.error().Message())});
    return true;
  };
  if (!entry.Unmarked.empty()) {
    if (!settled(store_->MarkBackupsDeleted(ctx, entry.RepositoryID, entry.Unmarked, entry.DeletedBy, entry.Reason),
                 "die loeschungen konnten in der control plane nicht vermerkt werden")) {
      return false;
    }
    entry.Unmarked.clear();
  }
  if (entry.Run) {
    const runRecord& r = *entry.Run;
    auto run = store_->RecordRun(ctx, r.RepositoryID, r.PolicyID, r.Result.Plan, &r.Result, r.TriggeredBy,
                                 r.CorrelationID, r.ErrorText, r.ID);
    if (!settled(run ? Ok() : Status(Fail(run.error())), "der aufbewahrungslauf konnte nicht festgehalten werden")) {
      return false;
    }
    entry.Run.reset();
  }
  if (entry.Audit) {
    if (Status st = writeAudit(ctx, *entry.Audit); !st && (database::IsWorthRetrying(st.error()) || ctx.Done())) {
      return false;
    }
    entry.Audit.reset();
  }
  return true;
}

// ---- policies ----

Result<PolicyList> Service::ListPolicies(const Context& ctx) {
  VANTREL_ASSIGN_OR_RETURN(auto stored, store_->ListPolicies(ctx));
  return PolicyList{.Stored = std::move(stored), .Predefined = PredefinedPolicies()};
}

Result<StoredPolicy> Service::CreatePolicy(const Context& ctx, const Policy& policy, const Caller& caller) {
  VANTREL_ASSIGN_OR_RETURN(StoredPolicy stored, store_->CreatePolicy(ctx, caller.UserID, policy));
  recordAudit(ctx, caller, "RETENTION_POLICY_CREATED", "retention_policy", stored.ID,
              {{"name", json::Value(stored.Policy.Name)}, {"description", json::Value(stored.Description)}});
  return stored;
}

Result<StoredPolicy> Service::UpdatePolicy(const Context& ctx, const UUID& id,
                                           const std::function<Result<Policy>()>& newPolicy, const Caller& caller) {
  VANTREL_ASSIGN_OR_RETURN(StoredPolicy previous, store_->GetPolicy(ctx, id));
  VANTREL_ASSIGN_OR_RETURN(Policy policy, newPolicy());
  VANTREL_ASSIGN_OR_RETURN(StoredPolicy updated, store_->UpdatePolicy(ctx, id, policy));
  recordAudit(ctx, caller, "RETENTION_POLICY_UPDATED", "retention_policy", id,
              {{"previous", json::Value(previous.Description)},
               {"new", json::Value(updated.Description)},
               {"affected_jobs", json::Value(previous.UsedByJobCount)},
               {"policy_name", json::Value(updated.Policy.Name)},
               {"changed_by_admin", json::Value(caller.Username)}});
  return updated;
}

Status Service::DeletePolicy(const Context& ctx, const UUID& id, const Caller& caller) {
  VANTREL_TRY(store_->DeletePolicy(ctx, id));
  recordAudit(ctx, caller, "RETENTION_POLICY_DELETED", "retention_policy", id, {});
  return Ok();
}

// ---- plans and applications ----

Result<Plan> Service::PlanRetention(const Context& ctx, const UUID& repositoryID, const UUID& policyID,
                                    const Caller& caller) {
  logging::Logger log = logger_.WithContext(ctx);
  VANTREL_ASSIGN_OR_RETURN(retentionRun opened,
                           beginRetention(ctx, *store_, *registrations_, logger_, repositoryID, policyID, true));
  // The preview shows what restores and verifications read and agent tasks may record now.
  VANTREL_ASSIGN_OR_RETURN(Plan plan, opened.enforcer->Preview(ctx, opened.policy.Policy));
  auto run = store_->RecordRun(ctx, repositoryID, opened.policy.ID, plan, nullptr, caller.UserID,
                               correlationUUIDOrNew(ctx));
  if (!run) log.Warn("der vorschaulauf konnte nicht festgehalten werden", {logging::Str("grund", run.error().Message())});
  return plan;
}

Result<ExecutionResult> Service::ApplyRetention(const Context& ctx, const UUID& repositoryID, const UUID& policyID,
                                                std::string_view confirmDeletion, const Caller& caller) {
  logging::Logger log = logger_.WithContext(ctx);
  VANTREL_ASSIGN_OR_RETURN(retentionRun opened,
                           beginRetention(ctx, *store_, *registrations_, logger_, repositoryID, policyID, false));
  const StoredPolicy& policy = opened.policy;
  const std::shared_ptr<repository::LocalRepository>& repo = opened.release.repo;
  Enforcer& enforcer = *opened.enforcer;
  enforcer.afterDeletion = afterDeletion;
  // The confirmation is asked for the plan of the backups held now; the execution asks again under
  // the rows' locks just before it deletes.
  VANTREL_ASSIGN_OR_RETURN(Plan plan, enforcer.Preview(ctx, policy.Policy));
  const UUID correlationID = correlationUUIDOrNew(ctx);
  if (plan.DeletableCount > 0 && confirmDeletion != std::to_string(plan.DeletableCount)) {
    std::string expected = std::to_string(plan.DeletableCount);
    return Fail(Error(ErrDeletionNotConfirmed)
                    .WithPayload(UnconfirmedDeletion{.ConfirmWith = std::move(expected), .Plan = std::move(plan)}));
  }

  // What the repository deleted is recorded even when the caller's context has ended part way, and
  // a database that does not answer holds the caller for a bounded time only.
  const Context detached = WithoutCancel(ctx);
  const std::string deletionReason = "Aufbewahrungsregel " + policy.Policy.Name;
  std::unique_ptr<DeletionReservation> reservation;
  // Set once the database left a write of this bookkeeping unanswered: what remains is not waited
  // for but kept and written once it answers.
  bool unanswered = false;
  bool marked = false;
  // Whether the database refused the write (logged as before); an unanswered one is kept instead.
  auto refused = [&](const Error& err) {
    if (!database::IsWorthRetrying(err)) return true;
    unanswered = true;
    return false;
  };
  enforcer.gate.Reserve = [&](const Context& c, const std::vector<std::string>& deletable) -> Result<HeldBackups> {
    auto reserved = store_->ReserveForDeletion(c, repositoryID, deletable);
    if (!reserved) return Fail(reserved.error());
    reservation = *std::move(reserved);
    return reservation->Held();
  };
  enforcer.gate.Release = [&](const std::vector<std::string>& deleted) {
    if (!reservation) return;
    auto [marking, cancelMarking] = WithTimeout(detached, kBookkeepingWait);
    Status st = reservation->Commit(marking, deleted, caller.UserID, deletionReason);
    reservation.reset();
    // Aborted as a deadlock, the marks are made again at once, before the pruning, by one statement
    // that the pool runs again: meanwhile the deleted backups would be listed.
    if (!st && database::IsTransientAbort(st.error())) {
      st = store_->MarkBackupsDeleted(marking, repositoryID, deleted, caller.UserID, deletionReason);
    }
    cancelMarking();
    marked = static_cast<bool>(st);
    if (!st && refused(st.error())) {
      log.Error("die loeschungen konnten in der control plane nicht vermerkt werden",
                {logging::Str("grund", st.error().Message())});
    }
  };
  Execution execution = enforcer.Execute(ctx, policy.Policy);
  if (!execution.Result) return Fail(*execution.Err);
  ExecutionResult& result = *execution.Result;

  auto [bookkeeping, cancelBookkeeping] = WithTimeout(detached, kBookkeepingWait);
  pendingBookkeeping pending{.RepositoryID = repositoryID,
                             .Unmarked = {},
                             .DeletedBy = caller.UserID,
                             .Reason = deletionReason,
                             .Run = {},
                             .Audit = {}};
  // Marks again what the reservation's commit may have failed to mark; a mark made stays.
  if (!marked && !unanswered) {
    if (Status st = store_->MarkBackupsDeleted(bookkeeping, repositoryID, result.DeletedBackupIDs, caller.UserID,
                                               deletionReason);
        !st && refused(st.error())) {
      log.Error("die loeschungen konnten in der control plane nicht vermerkt werden",
                {logging::Str("grund", st.error().Message())});
    }
  }
  // Only what this application deleted is kept: the rows of other missing manifests are the next
  // application's, which lists the repository again under its lock.
  if (unanswered) pending.Unmarked = result.DeletedBackupIDs;
  // Deletions of an application that ended with its process reach the mirror here: under the
  // write lock, every row whose manifest is gone from the repository is marked. Without an answer
  // from the database that is left to the next application.
  auto markMissing = [&] {
    auto present = repo->ListManifestBackupIDs();
    if (!present) {
      log.Warn("die manifeste des repositorys liessen sich nicht auflisten",
               {logging::Str("grund", present.error().Message())});
      return;
    }
    auto caught = store_->MarkMissingBackupsDeleted(bookkeeping, repositoryID, *present, caller.UserID,
                                                    "Im Repository nicht mehr vorhanden");
    if (!caught) {
      // Not kept when unanswered: it needs the repository listed under the lock.
      (void)refused(caught.error());
      log.Error("die loeschungen konnten in der control plane nicht vermerkt werden",
                {logging::Str("grund", caught.error().Message())});
    } else if (*caught > 0) {
      log.Warn("backups, die im repository fehlen, wurden als geloescht vermerkt", {logging::Int("anzahl", *caught)});
    }
  };
  if (!unanswered) markMissing();
  std::string errorText = execution.Err ? execution.Err->Message() : std::string();
  // The run's id is chosen here, so that the audit event can name it and a repeated write finds it.
  runRecord record{.ID = UUID::MustNewRandom(),
                   .RepositoryID = repositoryID,
                   .PolicyID = policy.ID,
                   .Result = result,
                   .TriggeredBy = caller.UserID,
                   .CorrelationID = correlationID,
                   .ErrorText = errorText};
  UUID runID = record.ID;
  if (unanswered) {
    pending.Run = std::move(record);
  } else if (auto run = store_->RecordRun(bookkeeping, repositoryID, policy.ID, result.Plan, &result, caller.UserID,
                                          correlationID, errorText, record.ID);
             !run) {
    if (refused(run.error())) {
      log.Error("der aufbewahrungslauf konnte nicht festgehalten werden",
                {logging::Str("grund", run.error().Message())});
      runID = UUID{};
    } else {
      pending.Run = std::move(record);
    }
  }
  std::map<std::string, json::Value> details{
      {"policy", json::Value(policy.Policy.Name)},
      {"deleted_count", json::Value(static_cast<int64_t>(result.DeletedBackupIDs.size()))},
      {"deleted_ids", textList(result.DeletedBackupIDs)},
      {"protected", json::Value(result.Plan.ProtectedCount)},
      {"chunks_removed", json::Value(result.ChunksRemoved)},
      {"bytes_freed", json::Value(result.BytesFreed)},
      {"run_id", json::Value(runID.String())}};
  if (execution.Err) details["error"] = json::Value(errorText);
  if (!result.PruneFailure.empty()) details["prune_failure"] = json::Value(result.PruneFailure);
  if (auditRecorder_) {
    audit::Event event = auditEvent(ctx, caller, "RETENTION_APPLIED", "repository", repositoryID, std::move(details));
    if (unanswered) {
      pending.Audit = std::move(event);
    } else if (Status st = writeAudit(bookkeeping, event); !st && !refused(st.error())) {
      pending.Audit = std::move(event);
    }
  }
  cancelBookkeeping();
  const bool unrecorded = !pending.Unmarked.empty();
  if (!pending.Empty()) keepPending(std::move(pending), log);
  if (execution.Err) return Fail(*execution.Err);
  if (unrecorded) {
    return Fail(Error(ErrDeletionNotRecorded)
                    .WithPayload(UnrecordedDeletion{.DeletedBackupIDs = result.DeletedBackupIDs, .Result = result}));
  }
  return std::move(result);
}

// ---- protection of single backups ----

Result<catalog::OpenedBackup> Service::openBackup(const Context& ctx, const UUID& backupID, bool readOnly) {
  auto resolved = backups_->ResolveBackup(ctx, backupID);
  if (!resolved) {
    if (resolved.error().Is(catalog::ErrBackupNotFound)) return Fail(resolved.error().Mark(ErrBackupNotFound));
    return Fail(resolved.error());
  }
  VANTREL_ASSIGN_OR_RETURN(auto repo, openRepository(ctx, resolved->Registration, readOnly, logger_));
  return catalog::OpenedBackup{.Resolved = *std::move(resolved), .Repository = std::move(repo)};
}

Protection Service::protectionOf(const Context& ctx, const catalog::StoredBackup& backup,
                                 const repository::ProtectionStatus& status) {
  const Time now = Now();
  Protection out{.BackupID = backup.ID,
                 .BackupIDInRepository = backup.BackupIDInRepository,
                 .Status = status,
                 .IsProtected = status.IsProtectedAt(now),
                 .Description = status.Describe(now),
                 .EnforcementLevel = {},
                 .EnforcementExplanation = {}};
  // The level is read again: a measurement may have come since the backup was looked up.
  if (auto registration = registrations_->GetRepository(ctx, backup.RepositoryID);
      registration && !registration->EnforcementLevel.empty()) {
    out.EnforcementLevel = registration->EnforcementLevel;
    out.EnforcementExplanation = repository::EnforcementLevel(registration->EnforcementLevel).Describe();
  }
  return out;
}

Result<Protection> Service::GetProtection(const Context& ctx, const UUID& backupID) {
  VANTREL_ASSIGN_OR_RETURN(catalog::OpenedBackup opened, openBackup(ctx, backupID, true));
  Result<repository::ProtectionStatus> status;
  {
    releaseOnExit release{opened.Repository, logger_};
    status = opened.Repository->ProtectionStatusOf(ctx, opened.Resolved.Backup.BackupIDInRepository);
  }
  if (!status) return Fail(catalog::NamingDeletion(opened.Resolved.Backup, status.error()));
  return protectionOf(ctx, opened.Resolved.Backup, *status);
}

Result<Protection> Service::ChangeLegalHold(const Context& ctx, const UUID& backupID, bool place,
                                            std::string_view reason, const Caller& caller) {
  logging::Logger log = logger_.WithContext(ctx);
  VANTREL_ASSIGN_OR_RETURN(catalog::OpenedBackup opened, openBackup(ctx, backupID, false));
  releaseOnExit release{opened.Repository, log};
  const std::string& inRepository = opened.Resolved.Backup.BackupIDInRepository;
  auto changed = place ? opened.Repository->PlaceLegalHold(ctx, inRepository, caller.Username, reason)
                       : opened.Repository->ReleaseLegalHold(ctx, inRepository, caller.Username, reason);
  if (!changed) return Fail(catalog::NamingDeletion(opened.Resolved.Backup, changed.error()));
  const repository::ProtectionStatus& status = *changed;
  if (Status st = store_->SaveLegalHold(ctx, backupID, place, reason, caller.UserID); !st) {
    log.Error("der legal hold konnte in der control plane nicht vermerkt werden",
              {logging::Str("grund", st.error().Message())});
  }
  recordAudit(ctx, caller, place ? "LEGAL_HOLD_PLACED" : "LEGAL_HOLD_RELEASED", "backup", backupID,
              {{"backup_in_repository", json::Value(inRepository)}, {"reason", json::Value(std::string(reason))}});
  return protectionOf(ctx, opened.Resolved.Backup, status);
}

Result<Protection> Service::ExtendRetention(const Context& ctx, const UUID& backupID, Time until,
                                            std::string_view reason, const Caller& caller) {
  logging::Logger log = logger_.WithContext(ctx);
  VANTREL_ASSIGN_OR_RETURN(catalog::OpenedBackup opened, openBackup(ctx, backupID, false));
  releaseOnExit release{opened.Repository, log};
  const std::string& inRepository = opened.Resolved.Backup.BackupIDInRepository;
  auto extended = opened.Repository->ExtendRetention(ctx, inRepository, until, caller.Username, reason);
  if (!extended) return Fail(catalog::NamingDeletion(opened.Resolved.Backup, extended.error()));
  const repository::ProtectionStatus& status = *extended;
  if (Status st = store_->SaveImmutableUntil(ctx, backupID, until); !st) {
    log.Error("die verlaengerte frist konnte in der control plane nicht vermerkt werden",
              {logging::Str("grund", st.error().Message())});
  }
  recordAudit(ctx, caller, "RETENTION_EXTENDED", "backup", backupID,
              {{"backup_in_repository", json::Value(inRepository)},
               {"immutable_until", json::Value(FormatRFC3339(until))},
               {"reason", json::Value(std::string(reason))}});
  return protectionOf(ctx, opened.Resolved.Backup, status);
}

Status Service::DeleteBackup(const Context& ctx, const UUID& backupID, std::string_view confirmBackupID,
                             std::string_view reason, const Caller& caller) {
  logging::Logger log = logger_.WithContext(ctx);
  VANTREL_ASSIGN_OR_RETURN(catalog::OpenedBackup opened, openBackup(ctx, backupID, false));
  releaseOnExit release{opened.Repository, log};
  const catalog::StoredBackup& backup = opened.Resolved.Backup;
  const std::string& inRepository = backup.BackupIDInRepository;
  if (confirmBackupID != inRepository) {
    return Fail(Error(ErrDeletionNotConfirmed).WithPayload(UnconfirmedDeletion{.ConfirmWith = inRepository}));
  }
  // The row stays locked against new restores and verifications until the deletion is marked.
  VANTREL_ASSIGN_OR_RETURN(auto reservation, store_->ReserveForDeletion(ctx, backup.RepositoryID, {inRepository}));
  if (!reservation->InUse().empty()) {
    recordAudit(ctx, caller, "BACKUP_DELETION_DENIED", "backup", backupID,
                {{"backup_in_repository", json::Value(inRepository)},
                 {"reason", json::Value(std::string(kReasonBackupInUse))}},
                audit::ResultFailure);
    return Fail(ErrBackupInUse);
  }
  if (Status st = opened.Repository->DeleteBackup(ctx, inRepository); !st) {
    // A refusal is an outcome of the request, not a missing permission: it is recorded as a
    // failure so that "denied" keeps counting permission refusals only.
    recordAudit(ctx, caller, "BACKUP_DELETION_DENIED", "backup", backupID,
                {{"backup_in_repository", json::Value(inRepository)}, {"reason", json::Value(st.error().Message())}},
                audit::ResultFailure);
    return Fail(catalog::NamingDeletion(backup, st.error()));
  }
  // The repository has deleted it: the mark must not be lost with the caller's context, nor with a
  // database that does not answer now.
  const Context detached = WithoutCancel(ctx);
  auto [bookkeeping, cancelBookkeeping] = WithTimeout(detached, kBookkeepingWait);
  pendingBookkeeping pending{.RepositoryID = backup.RepositoryID,
                             .Unmarked = {},
                             .DeletedBy = caller.UserID,
                             .Reason = std::string(reason),
                             .Run = {},
                             .Audit = {}};
  Status marked = reservation->Commit(bookkeeping, {inRepository}, caller.UserID, reason);
  if (!marked && !database::IsUnanswered(marked.error())) {
    marked = store_->MarkBackupsDeleted(bookkeeping, backup.RepositoryID, {inRepository}, caller.UserID, reason);
  }
  const bool unanswered = !marked && database::IsWorthRetrying(marked.error());
  if (unanswered) {
    pending.Unmarked = {inRepository};
  } else if (!marked) {
    log.Error("die loeschung konnte in der control plane nicht vermerkt werden",
              {logging::Str("grund", marked.error().Message())});
  }
  if (auditRecorder_) {
    audit::Event event =
        auditEvent(ctx, caller, "BACKUP_DELETED", "backup", backupID,
                   {{"backup_in_repository", json::Value(inRepository)}, {"reason", json::Value(std::string(reason))}});
    if (unanswered) {
      pending.Audit = std::move(event);
    } else if (Status st = writeAudit(bookkeeping, event); !st && database::IsWorthRetrying(st.error())) {
      pending.Audit = std::move(event);
    }
  }
  cancelBookkeeping();
  if (!pending.Empty()) keepPending(std::move(pending), log);
  if (unanswered) {
    return Fail(Error(ErrDeletionNotRecorded).WithPayload(UnrecordedDeletion{.DeletedBackupIDs = {inRepository},
                                                                             .Result = std::nullopt}));
  }
  return Ok();
}

Result<repository::EnforcementReport> Service::MeasureEnforcement(const Context& ctx, const UUID& repositoryID) {
  VANTREL_ASSIGN_OR_RETURN(catalog::Repository registration, registrationOf(ctx, *registrations_, repositoryID));
  auto report = repository::MeasureEnforcement(ctx, registration.Location, logger_);
  if (!report) return Fail(report.error().Mark(ErrRepositoryUnavailable));
  if (Status st = store_->SaveEnforcementLevel(ctx, repositoryID, *report); !st) {
    logger_.WithContext(ctx).Warn("die gemessene stufe konnte nicht gespeichert werden",
                                  {logging::Str("grund", st.error().Message())});
  }
  return *std::move(report);
}

}  // namespace vantrel::retention
