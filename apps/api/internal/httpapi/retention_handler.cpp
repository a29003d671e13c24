#include "httpapi/retention_handler.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "database/errors.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/request.h"
#include "httpapi/router.h"
#include "repository/immutable.h"
#include "retention/enforcer.h"

namespace vantrel::httpapi {

namespace {

constexpr std::string_view kBackupIDMessage = "Die Backupkennung ist keine gueltige UUID.";
constexpr std::string_view kRepositoryIDMessage = "Die Repositorykennung ist keine gueltige UUID.";
constexpr std::string_view kPolicyIDMessage = "Die Regelkennung ist keine gueltige UUID.";
constexpr std::string_view kRepositoryNotFound = "Das Repository wurde nicht gefunden.";
constexpr std::string_view kRepositoryBusy =
    "Das Repository ist derzeit nicht erreichbar oder wird gerade beschrieben.";
// Bookkeeping after the repository changed must not be lost with the request: it runs on a
// context of its own, bounded so that a stuck database cannot hold the answer for ever.
constexpr Duration kBookkeepingWait = std::chrono::seconds(15);
// The largest keep_within_seconds whose nanoseconds fit a signed 64-bit span.
constexpr int64_t kMaximumKeepWithinSeconds = std::numeric_limits<int64_t>::max() / 1000000000;

// Runs the function when the scope ends, after the answer has been written.
template <class F>
struct scopeExit {
  F f{};
  ~scopeExit() { f(); }
};
template <class F>
scopeExit(F) -> scopeExit<F>;

void releaseRepository(const std::shared_ptr<repository::LocalRepository>& repo, const logging::Logger& log) {
  if (!repo) return;
  if (Status st = repo->releaseLock(); !st) {
    log.Error("die repository-sperre liess sich nicht freigeben", {logging::Err("grund", st.error())});
  }
}

std::optional<UUID> callerID(const Request& r) {
  auto user = AuthenticatedUserFromContext(r.Context());
  if (!user) return std::nullopt;
  return user->ID;
}

std::string callerName(const Request& r) {
  auto user = AuthenticatedUserFromContext(r.Context());
  return user ? user->Username : std::string();
}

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

// A count from a request as a policy field: negatives stay negative (and are refused as such),
// values beyond the column's range are refused.
Result<int> countField(int64_t value, std::string_view key) {
  if (value > std::numeric_limits<int32_t>::max()) {
    return Fail(Errorf("{}: {} ist zu gross", retention::ErrInvalidPolicy, key));
  }
  if (value < 0) return -1;
  return static_cast<int>(value);
}

struct listPoliciesResponse {
  std::vector<retention::StoredPolicy> policies{};
  std::vector<std::map<std::string, json::Value>> predefined{};
};
inline auto JsonFields(const listPoliciesResponse*) {
  return std::make_tuple(json::Field("policies", &listPoliciesResponse::policies),
                         json::Field("predefined", &listPoliciesResponse::predefined));
}

struct createPolicyResponse {
  std::string notice{};
  retention::StoredPolicy policy{};
};
inline auto JsonFields(const createPolicyResponse*) {
  return std::make_tuple(json::Field("notice", &createPolicyResponse::notice, json::OmitEmpty),
                         json::Field("policy", &createPolicyResponse::policy));
}

struct updatePolicyResponse {
  std::string message{};
  retention::StoredPolicy policy{};
};
inline auto JsonFields(const updatePolicyResponse*) {
  return std::make_tuple(json::Field("message", &updatePolicyResponse::message),
                         json::Field("policy", &updatePolicyResponse::policy));
}

struct messageResponse {
  std::string message{};
};
inline auto JsonFields(const messageResponse*) { return std::make_tuple(json::Field("message", &messageResponse::message)); }

struct previewResponse {
  bool dry_run = true;
  std::string message{};
  retention::Plan plan{};
  std::string summary{};
};
inline auto JsonFields(const previewResponse*) {
  using T = previewResponse;
  return std::make_tuple(json::Field("dry_run", &T::dry_run), json::Field("message", &T::message),
                         json::Field("plan", &T::plan), json::Field("summary", &T::summary));
}

struct applyResponse {
  bool dry_run = false;
  retention::ExecutionResult result{};
  std::string summary{};
};
inline auto JsonFields(const applyResponse*) {
  using T = applyResponse;
  return std::make_tuple(json::Field("dry_run", &T::dry_run), json::Field("result", &T::result),
                         json::Field("summary", &T::summary));
}

}  // namespace

Result<retention::Policy> policyFromRequest(const policyRequest& req) {
  retention::Policy p{};
  p.Name = req.name;
  if (req.keep_within_seconds > kMaximumKeepWithinSeconds) {
    return Fail(Errorf("{}: keep_within_seconds ist zu gross", retention::ErrInvalidPolicy));
  }
  p.KeepWithin = req.keep_within_seconds < -kMaximumKeepWithinSeconds
                     ? Duration(-std::chrono::seconds(1))
                     : Duration(std::chrono::seconds(req.keep_within_seconds));
  VANTREL_ASSIGN_OR_RETURN(p.KeepLast, countField(req.keep_last, "keep_last"));
  VANTREL_ASSIGN_OR_RETURN(p.KeepDaily, countField(req.keep_daily, "keep_daily"));
  VANTREL_ASSIGN_OR_RETURN(p.KeepWeekly, countField(req.keep_weekly, "keep_weekly"));
  VANTREL_ASSIGN_OR_RETURN(p.KeepMonthly, countField(req.keep_monthly, "keep_monthly"));
  VANTREL_ASSIGN_OR_RETURN(p.KeepYearly, countField(req.keep_yearly, "keep_yearly"));
  p.TimeZone = req.time_zone;
  const bool hasAnyKeepRule = req.keep_within_seconds > 0 || req.keep_last > 0 || req.keep_daily > 0 ||
                              req.keep_weekly > 0 || req.keep_monthly > 0 || req.keep_yearly > 0;
  if (req.keep_last <= 0 && hasAnyKeepRule) p.KeepLast = 1;
  return p;
}

std::vector<retention::Policy> predefinedPolicies() {
  auto days = [](int64_t n) { return Duration(std::chrono::seconds(n)); };
  return {
      retention::Policy{.Name = "7 Tage", .KeepWithin = days(604800), .KeepLast = 1},
      retention::Policy{.Name = "14 Tage", .KeepWithin = days(1209600), .KeepLast = 1},
      retention::Policy{.Name = "30 Tage", .KeepWithin = days(2592000), .KeepLast = 1},
      retention::Policy{.Name = "90 Tage", .KeepWithin = days(7776000), .KeepLast = 1},
      retention::Policy{.Name = "1 Jahr", .KeepWithin = days(31536000), .KeepLast = 1},
      retention::Policy{.Name = "GFS (30/8/12/7)",
                        .KeepLast = 1,
                        .KeepDaily = 30,
                        .KeepWeekly = 8,
                        .KeepMonthly = 12,
                        .KeepYearly = 7},
  };
}

std::optional<APIError> checkDeletionConfirmation(std::string_view confirmDeletion, const retention::Plan& plan) {
  if (plan.DeletableCount == 0) return std::nullopt;
  const std::string expected = std::to_string(plan.DeletableCount);
  if (confirmDeletion == expected) return std::nullopt;
  APIError err = NewValidationFailedError(
      "Diese Anwendung loescht Backups unwiderruflich. Wiederholen Sie zur Bestaetigung die Zahl der zu loeschenden "
      "Backups im Feld confirm_deletion.");
  err.Details = {{"backup_ids", textList(plan.DeletableBackupIDs())},
                 {"confirm_with", json::Value(expected)},
                 {"deletable_count", json::Value(plan.DeletableCount)},
                 {"summary", json::Value(plan.Summary())}};
  return err;
}

APIError translateRetentionError(const Error& err) {
  if (err.Is(retention::ErrPolicyNotFound)) {
    return NewAPIError(404, ErrorCodeNotFound, "Die Aufbewahrungsregel wurde nicht gefunden.");
  }
  if (err.Is(retention::ErrPolicyInUse)) {
    return NewAPIError(409, ErrorCodeConflict,
                       "Diese Aufbewahrungsregel wird noch von Sicherungsauftraegen verwendet. Weisen Sie ihnen "
                       "zuerst eine andere Regel zu.");
  }
  // The one unique column of the policies is the name.
  if (database::IsUniqueViolation(err)) {
    return NewAPIError(409, ErrorCodeConflict, "Eine Aufbewahrungsregel dieses Namens besteht bereits.");
  }
  if (err.Is(retention::ErrPolicyKeepsNothing) || err.Is(retention::ErrInvalidPolicy)) {
    return NewValidationFailedError(err.Message());
  }
  if (err.Is(repository::ErrLegalHoldActive)) {
    return NewAPIError(409, ErrorCodeConflict,
                       "Dieses Backup wird fuer Beweiszwecke gehalten und kann nicht geloescht werden. Heben Sie "
                       "zuerst den Legal Hold auf.");
  }
  if (err.Is(repository::ErrRetentionActive)) {
    APIError e = NewAPIError(409, ErrorCodeConflict,
                             "Dieses Backup steht unter Aufbewahrungsschutz und kann noch nicht geloescht werden.");
    e.Details = {{"detail", json::Value(err.Message())}};
    return e;
  }
  if (err.Is(repository::ErrRetentionNotShortenable)) {
    APIError e = NewValidationFailedError("Eine Aufbewahrungsfrist laesst sich verlaengern, aber niemals verkuerzen.");
    e.Details = {{"detail", json::Value(err.Message())}};
    return e;
  }
  if (err.Is(repository::ErrBackupNotInRepository)) {
    return NewAPIError(404, ErrorCodeNotFound, "Das Backup wurde im Repository nicht gefunden.");
  }
  // Releasing a hold that is not there is a conflict with the backup's state, not a fault.
  if (err.Is(repository::ErrNoLegalHold)) {
    return NewAPIError(409, ErrorCodeConflict, "Fuer dieses Backup besteht kein Legal Hold.");
  }
  return NewInternalError(err);
}

void retentionHandler::recordAudit(const Context& ctx, const Request& r, std::string_view action,
                                   std::string_view entityType, const UUID& entityID,
                                   std::map<std::string, json::Value> details, std::string_view result) const {
  if (!auditRecorder) return;
  auth::User actor = AuthenticatedUserFromContext(r.Context()).value_or(auth::User{});
  audit::Event event =
      successAuditEvent(r, actor, std::string(action), std::string(entityType), entityID, std::move(details));
  if (actor.ID.IsNil()) event.UserID.reset();
  event.Result = std::string(result);
  if (Status st = auditRecorder->Record(ctx, event); !st) {
    logger.WithContext(r.Context())
        .Error("das auditereignis konnte nicht geschrieben werden",
               {logging::Str("aktion", action), logging::Str("grund", st.error().Message())});
  }
}

// ---- policies ----

void retentionHandler::handleListPolicies(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto stored = retentionStore->ListPolicies(r.Context());
  if (!stored) return WriteError(w, r, log, NewInternalError(stored.error()));
  listPoliciesResponse out{};
  out.policies = *std::move(stored);
  for (const retention::Policy& p : predefinedPolicies()) {
    out.predefined.push_back(
        {{"description", json::Value(p.Describe())},
         {"keep_daily", json::Value(p.KeepDaily)},
         {"keep_last", json::Value(p.KeepLast)},
         {"keep_monthly", json::Value(p.KeepMonthly)},
         {"keep_weekly", json::Value(p.KeepWeekly)},
         {"keep_within_seconds",
          json::Value(static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(p.KeepWithin).count()))},
         {"keep_yearly", json::Value(p.KeepYearly)},
         {"name", json::Value(p.Name)}});
  }
  WriteSuccess(w, r, 200, out);
}

void retentionHandler::handleCreatePolicy(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  policyRequest req{};
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  auto policy = policyFromRequest(req);
  if (!policy) return WriteError(w, r, log, translateRetentionError(policy.error()));
  auto stored = retentionStore->CreatePolicy(r.Context(), callerID(r), *policy);
  if (!stored) return WriteError(w, r, log, translateRetentionError(stored.error()));
  recordAudit(r.Context(), r, "RETENTION_POLICY_CREATED", "retention_policy", stored->ID,
              {{"name", json::Value(stored->Policy.Name)}, {"description", json::Value(stored->Description)}});
  createPolicyResponse out{.notice = {}, .policy = *std::move(stored)};
  if (req.keep_last <= 0) {
    out.notice =
        "Ohne Angabe von keep_last wurde 1 ergaenzt: Die Regel behaelt damit immer das juengste Backup, auch wenn "
        "es aelter ist als die Frist.";
  }
  WriteSuccess(w, r, 201, out);
}

void retentionHandler::handleUpdatePolicy(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathIdentifier(r, kPolicyIDMessage);
  if (!id) return WriteError(w, r, log, id.error());
  auto previous = retentionStore->GetPolicy(r.Context(), *id);
  if (!previous) return WriteError(w, r, log, translateRetentionError(previous.error()));
  policyRequest req{};
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  auto policy = policyFromRequest(req);
  if (!policy) return WriteError(w, r, log, translateRetentionError(policy.error()));
  auto updated = retentionStore->UpdatePolicy(r.Context(), *id, *policy);
  if (!updated) return WriteError(w, r, log, translateRetentionError(updated.error()));
  recordAudit(r.Context(), r, "RETENTION_POLICY_UPDATED", "retention_policy", *id,
              {{"previous", json::Value(previous->Description)},
               {"new", json::Value(updated->Description)},
               {"affected_jobs", json::Value(previous->UsedByJobCount)},
               {"policy_name", json::Value(updated->Policy.Name)},
               {"changed_by_admin", json::Value(callerName(r))}});
  WriteSuccess(w, r, 200,
               updatePolicyResponse{.message = "Die Regel wurde geaendert. Sie wirkt erst beim naechsten "
                                               "Aufbewahrungslauf; pruefen Sie ihn zuerst als Vorschau.",
                                    .policy = *std::move(updated)});
}

void retentionHandler::handleDeletePolicy(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathIdentifier(r, kPolicyIDMessage);
  if (!id) return WriteError(w, r, log, id.error());
  if (Status st = retentionStore->DeletePolicy(r.Context(), *id); !st) {
    return WriteError(w, r, log, translateRetentionError(st.error()));
  }
  recordAudit(r.Context(), r, "RETENTION_POLICY_DELETED", "retention_policy", *id, {});
  WriteSuccess(w, r, 200, messageResponse{.message = "Die Aufbewahrungsregel wurde geloescht."});
}

// ---- previews and applications ----

void retentionHandler::handlePreviewRetention(ResponseWriter& w, Request& r) const { runRetention(w, r, true); }
void retentionHandler::handleApplyRetention(ResponseWriter& w, Request& r) const { runRetention(w, r, false); }

void retentionHandler::runRetention(ResponseWriter& w, Request& r, bool previewRoute) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto repositoryID = parsePathIdentifier(r, kRepositoryIDMessage);
  if (!repositoryID) return WriteError(w, r, log, repositoryID.error());
  applyRequest req{};
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  const bool dryRun = previewRoute || req.dry_run;
  auto policy = retentionStore->GetPolicy(r.Context(), req.policy_id);
  if (!policy) return WriteError(w, r, log, translateRetentionError(policy.error()));
  auto registration = catalogStore->GetRepository(r.Context(), *repositoryID);
  if (!registration) {
    APIError e = NewAPIError(404, ErrorCodeNotFound, std::string(kRepositoryNotFound));
    e.cause = registration.error();
    return WriteError(w, r, log, e);
  }
  auto opened = repository::Open(r.Context(), registration->Location, dryRun, logger);
  if (!opened) {
    APIError e = NewServiceUnavailableError(std::string(kRepositoryBusy));
    e.cause = opened.error();
    return WriteError(w, r, log, e);
  }
  std::shared_ptr<repository::LocalRepository> repo = *opened;
  scopeExit release{[&] { releaseRepository(repo, log); }};

  auto enforcer = retention::NewEnforcer(repo, logger);
  if (!enforcer) return WriteError(w, r, log, NewInternalError(enforcer.error()));
  enforcer->afterDeletion = afterDeletion;
  // The preview shows what restores and verifications read now; the application asks again
  // under the rows' locks just before it deletes.
  auto inUse = retentionStore->BackupsInUse(r.Context(), *repositoryID);
  if (!inUse) return WriteError(w, r, log, NewInternalError(inUse.error()));
  enforcer->inUse = *std::move(inUse);
  auto plan = enforcer->Preview(r.Context(), policy->Policy);
  if (!plan) return WriteError(w, r, log, translateRetentionError(plan.error()));
  const UUID correlationID = correlationUUIDOrNew(r.Context());

  if (dryRun) {
    auto run = retentionStore->RecordRun(r.Context(), *repositoryID, policy->ID, *plan, nullptr, callerID(r),
                                         correlationID);
    if (!run) log.Warn("der vorschaulauf konnte nicht festgehalten werden", {logging::Str("grund", run.error().Message())});
    std::string summary = plan->Summary();
    return WriteSuccess(w, r, 200,
                        previewResponse{.dry_run = true,
                                        .message = "Es wurde nichts geloescht. Zum Ausfuehren senden Sie dieselbe "
                                                   "Anfrage an /retention/apply und bestaetigen die Zahl der zu "
                                                   "loeschenden Backups.",
                                        .plan = *std::move(plan),
                                        .summary = std::move(summary)});
  }

  if (auto refused = checkDeletionConfirmation(req.confirm_deletion, *plan)) return WriteError(w, r, log, *refused);

  // What the repository deleted is recorded even when the request has ended part way.
  const Context detached = WithoutCancel(r.Context());
  const std::string deletionReason = "Aufbewahrungsregel " + policy->Policy.Name;
  std::unique_ptr<retention::DeletionReservation> reservation;
  enforcer->gate.Reserve = [&](const Context& c, const std::vector<std::string>& deletable)
      -> Result<std::unordered_set<std::string>> {
    auto reserved = retentionStore->ReserveForDeletion(c, *repositoryID, deletable);
    if (!reserved) return Fail(reserved.error());
    reservation = *std::move(reserved);
    return reservation->InUse();
  };
  enforcer->gate.Release = [&](const std::vector<std::string>& deleted) {
    if (!reservation) return;
    auto [marking, cancelMarking] = WithTimeout(detached, kBookkeepingWait);
    Status st = reservation->Commit(marking, deleted, callerID(r), deletionReason);
    cancelMarking();
    if (!st) {
      log.Error("die loeschungen konnten in der control plane nicht vermerkt werden",
                {logging::Str("grund", st.error().Message())});
    }
    reservation.reset();
  };
  retention::Execution execution = enforcer->Execute(r.Context(), policy->Policy);
  if (!execution.Result) return WriteError(w, r, log, translateRetentionError(*execution.Err));
  const retention::ExecutionResult& result = *execution.Result;

  auto [bookkeeping, cancelBookkeeping] = WithTimeout(detached, kBookkeepingWait);
  const Context& ctx = execution.Err ? bookkeeping : r.Context();
  // Marks again what the reservation's commit may have failed to mark; a mark made stays.
  if (Status st = retentionStore->MarkBackupsDeleted(ctx, *repositoryID, result.DeletedBackupIDs, callerID(r),
                                                     deletionReason);
      !st) {
    log.Error("die loeschungen konnten in der control plane nicht vermerkt werden",
              {logging::Str("grund", st.error().Message())});
  }
  // Deletions of an application that ended with its process reach the mirror here: under the
  // write lock, every row whose manifest is gone from the repository is marked.
  if (auto present = repo->listManifestBackupIDs(); !present) {
    log.Warn("die manifeste des repositorys liessen sich nicht auflisten", {logging::Str("grund", present.error().Message())});
  } else if (auto caught = retentionStore->MarkMissingBackupsDeleted(ctx, *repositoryID, *present, callerID(r),
                                                                     "Im Repository nicht mehr vorhanden");
             !caught) {
    log.Error("die loeschungen konnten in der control plane nicht vermerkt werden",
              {logging::Str("grund", caught.error().Message())});
  } else if (*caught > 0) {
    log.Warn("backups, die im repository fehlen, wurden als geloescht vermerkt", {logging::Int("anzahl", *caught)});
  }
  std::string errorText = execution.Err ? execution.Err->Message() : std::string();
  auto run = retentionStore->RecordRun(ctx, *repositoryID, policy->ID, result.Plan, &result, callerID(r),
                                       correlationID, errorText);
  if (!run) {
    log.Error("der aufbewahrungslauf konnte nicht festgehalten werden", {logging::Str("grund", run.error().Message())});
  }
  const UUID runID = run.value_or(UUID{});
  std::map<std::string, json::Value> details{
      {"policy", json::Value(policy->Policy.Name)},
      {"deleted_count", json::Value(static_cast<int64_t>(result.DeletedBackupIDs.size()))},
      {"deleted_ids", textList(result.DeletedBackupIDs)},
      {"protected", json::Value(result.Plan.ProtectedCount)},
      {"chunks_removed", json::Value(result.ChunksRemoved)},
      {"bytes_freed", json::Value(result.BytesFreed)},
      {"run_id", json::Value(runID.String())}};
  if (execution.Err) details["error"] = json::Value(errorText);
  if (!result.PruneFailure.empty()) details["prune_failure"] = json::Value(result.PruneFailure);
  recordAudit(ctx, r, "RETENTION_APPLIED", "repository", *repositoryID, std::move(details));
  cancelBookkeeping();
  if (execution.Err) return WriteError(w, r, log, translateRetentionError(*execution.Err));

  std::string summary = result.Summary();
  WriteSuccess(w, r, result.IsPartialFailure() ? 207 : 200,
               applyResponse{.dry_run = false, .result = result, .summary = std::move(summary)});
}

// ---- protection of single backups ----

std::expected<retentionHandler::openedBackup, APIError> retentionHandler::openWritableRepositoryOfBackup(
    const Context& ctx, const UUID& id) const {
  auto opened = catalog::OpenBackup(ctx, *backupResolver, id, false, logger);
  if (!opened) {
    if (opened.error().Is(catalog::ErrBackupNotFound)) {
      return std::unexpected(NewAPIError(404, ErrorCodeNotFound, "Das Backup wurde nicht gefunden."));
    }
    if (!opened.error().Is(catalog::ErrRepositoryUnavailable)) return std::unexpected(NewInternalError(opened.error()));
    APIError e = NewServiceUnavailableError(std::string(kRepositoryBusy));
    e.cause = opened.error();
    return std::unexpected(e);
  }
  return openedBackup{.repo = opened->Repository, .backup = std::move(opened->Resolved.Backup)};
}

std::expected<std::pair<repository::ProtectionStatus, catalog::StoredBackup>, APIError>
retentionHandler::readProtectionStatus(const Context& ctx, const UUID& id) const {
  auto opened = catalog::OpenBackup(ctx, *backupResolver, id, true, logger);
  if (!opened) {
    if (opened.error().Is(catalog::ErrBackupNotFound)) {
      return std::unexpected(NewAPIError(404, ErrorCodeNotFound, "Das Backup wurde nicht gefunden."));
    }
    if (!opened.error().Is(catalog::ErrRepositoryUnavailable)) return std::unexpected(NewInternalError(opened.error()));
    APIError e = NewServiceUnavailableError("Das Repository des Backups ist derzeit nicht erreichbar.");
    e.cause = opened.error();
    return std::unexpected(e);
  }
  std::shared_ptr<repository::LocalRepository> repo = opened->Repository;
  scopeExit release{[&] { releaseRepository(repo, logger); }};
  catalog::StoredBackup& backup = opened->Resolved.Backup;
  auto status = repo->ProtectionStatusOf(ctx, backup.BackupIDInRepository);
  if (!status) return std::unexpected(NewInternalError(status.error()));
  return std::make_pair(*std::move(status), std::move(backup));
}

protectionResponse retentionHandler::buildProtectionResponse(const Context& ctx, const catalog::StoredBackup& backup,
                                                             const UUID& id,
                                                             const repository::ProtectionStatus& status) const {
  const Time now = Now();
  protectionResponse out{.backup_id = id,
                         .backup_id_in_repository = backup.BackupIDInRepository,
                         .immutable_until = status.ImmutableUntil,
                         .legal_hold = status.LegalHold,
                         .legal_hold_reason = status.LegalHoldReason,
                         .is_protected = status.IsProtectedAt(now),
                         .description = status.Describe(now),
                         .enforcement_level = {},
                         .enforcement_explanation = {}};
  if (auto registration = catalogStore->GetRepository(ctx, backup.RepositoryID);
      registration && !registration->EnforcementLevel.empty()) {
    out.enforcement_level = registration->EnforcementLevel;
    out.enforcement_explanation = repository::EnforcementLevel(registration->EnforcementLevel).Describe();
  }
  return out;
}

void retentionHandler::handleGetProtection(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathIdentifier(r, kBackupIDMessage);
  if (!id) return WriteError(w, r, log, id.error());
  auto read = readProtectionStatus(r.Context(), *id);
  if (!read) return WriteError(w, r, log, read.error());
  WriteSuccess(w, r, 200, buildProtectionResponse(r.Context(), read->second, *id, read->first));
}

void retentionHandler::handlePlaceLegalHold(ResponseWriter& w, Request& r) const { changeLegalHold(w, r, true); }
void retentionHandler::handleReleaseLegalHold(ResponseWriter& w, Request& r) const { changeLegalHold(w, r, false); }

void retentionHandler::changeLegalHold(ResponseWriter& w, Request& r, bool place) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathIdentifier(r, kBackupIDMessage);
  if (!id) return WriteError(w, r, log, id.error());
  legalHoldRequest req{};
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  if (req.reason.empty()) {
    return WriteError(w, r, log,
                      NewValidationFailedError("Ein Legal Hold und seine Aufhebung verlangen eine Begruendung."));
  }
  auto opened = openWritableRepositoryOfBackup(r.Context(), *id);
  if (!opened) return WriteError(w, r, log, opened.error());
  std::shared_ptr<repository::LocalRepository> repo = opened->repo;
  scopeExit release{[&] { releaseRepository(repo, log); }};
  const std::string& inRepository = opened->backup.BackupIDInRepository;
  auto status = place ? repo->PlaceLegalHold(r.Context(), inRepository, callerName(r), req.reason)
                      : repo->ReleaseLegalHold(r.Context(), inRepository, callerName(r), req.reason);
  if (!status) return WriteError(w, r, log, translateRetentionError(status.error()));
  if (Status st = retentionStore->SaveLegalHold(r.Context(), *id, place, req.reason, callerID(r)); !st) {
    log.Error("der legal hold konnte in der control plane nicht vermerkt werden",
              {logging::Str("grund", st.error().Message())});
  }
  recordAudit(r.Context(), r, place ? "LEGAL_HOLD_PLACED" : "LEGAL_HOLD_RELEASED", "backup", *id,
              {{"backup_in_repository", json::Value(inRepository)}, {"reason", json::Value(req.reason)}});
  WriteSuccess(w, r, 200, buildProtectionResponse(r.Context(), opened->backup, *id, *status));
}

void retentionHandler::handleExtendRetention(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathIdentifier(r, kBackupIDMessage);
  if (!id) return WriteError(w, r, log, id.error());
  extendRetentionRequest req{};
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  if (!req.immutable_until || req.immutable_until->IsZero()) {
    return WriteError(w, r, log,
                      NewValidationFailedError("Es wurde kein neues Ende der Aufbewahrungsfrist angegeben."));
  }
  auto opened = openWritableRepositoryOfBackup(r.Context(), *id);
  if (!opened) return WriteError(w, r, log, opened.error());
  std::shared_ptr<repository::LocalRepository> repo = opened->repo;
  scopeExit release{[&] { releaseRepository(repo, log); }};
  const std::string& inRepository = opened->backup.BackupIDInRepository;
  auto status = repo->ExtendRetention(r.Context(), inRepository, *req.immutable_until, callerName(r), req.reason);
  if (!status) return WriteError(w, r, log, translateRetentionError(status.error()));
  if (Status st = retentionStore->SaveImmutableUntil(r.Context(), *id, *req.immutable_until); !st) {
    log.Error("die verlaengerte frist konnte in der control plane nicht vermerkt werden",
              {logging::Str("grund", st.error().Message())});
  }
  recordAudit(r.Context(), r, "RETENTION_EXTENDED", "backup", *id,
              {{"backup_in_repository", json::Value(inRepository)},
               {"immutable_until", json::Value(FormatRFC3339(*req.immutable_until))},
               {"reason", json::Value(req.reason)}});
  WriteSuccess(w, r, 200, buildProtectionResponse(r.Context(), opened->backup, *id, *status));
}

void retentionHandler::handleDeleteBackup(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathIdentifier(r, kBackupIDMessage);
  if (!id) return WriteError(w, r, log, id.error());
  deleteBackupRequest req{};
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  auto opened = openWritableRepositoryOfBackup(r.Context(), *id);
  if (!opened) return WriteError(w, r, log, opened.error());
  std::shared_ptr<repository::LocalRepository> repo = opened->repo;
  scopeExit release{[&] { releaseRepository(repo, log); }};
  const std::string& inRepository = opened->backup.BackupIDInRepository;
  if (req.confirm_backup_id != inRepository) {
    APIError e = NewValidationFailedError(
        "Diese Loeschung ist unwiderruflich. Wiederholen Sie zur Bestaetigung die Kennung des Backups im Feld "
        "confirm_backup_id.");
    e.Details = {{"confirm_with", json::Value(inRepository)}};
    return WriteError(w, r, log, e);
  }
  // The row stays locked against new restores and verifications until the deletion is marked.
  auto reservation = retentionStore->ReserveForDeletion(r.Context(), opened->backup.RepositoryID, {inRepository});
  if (!reservation) return WriteError(w, r, log, NewInternalError(reservation.error()));
  if (!(*reservation)->InUse().empty()) {
    constexpr std::string_view kInUse =
        "Dieses Backup wird gerade wiederhergestellt oder geprueft. Es laesst sich erst nach dem Ende dieses "
        "Auftrags loeschen.";
    recordAudit(r.Context(), r, "BACKUP_DELETION_DENIED", "backup", *id,
                {{"backup_in_repository", json::Value(inRepository)}, {"reason", json::Value(std::string(kInUse))}},
                audit::ResultFailure);
    return WriteError(w, r, log, NewAPIError(409, ErrorCodeConflict, std::string(kInUse)));
  }
  if (Status st = repo->DeleteBackup(r.Context(), inRepository); !st) {
    // A refusal is an outcome of the request, not a missing permission: it is recorded as a
    // failure so that "denied" keeps counting permission refusals only.
    recordAudit(r.Context(), r, "BACKUP_DELETION_DENIED", "backup", *id,
                {{"backup_in_repository", json::Value(inRepository)}, {"reason", json::Value(st.error().Message())}},
                audit::ResultFailure);
    return WriteError(w, r, log, translateRetentionError(st.error()));
  }
  // The repository has deleted it: the mark must not be lost with the request.
  const Context detached = WithoutCancel(r.Context());
  auto [bookkeeping, cancelBookkeeping] = WithTimeout(detached, kBookkeepingWait);
  Status marked = (*reservation)->Commit(bookkeeping, {inRepository}, callerID(r), req.reason);
  if (!marked) {
    marked = retentionStore->MarkBackupsDeleted(bookkeeping, opened->backup.RepositoryID, {inRepository},
                                                callerID(r), req.reason);
  }
  cancelBookkeeping();
  if (Status st = marked; !st) {
    log.Error("die loeschung konnte in der control plane nicht vermerkt werden",
              {logging::Str("grund", st.error().Message())});
  }
  recordAudit(r.Context(), r, "BACKUP_DELETED", "backup", *id,
              {{"backup_in_repository", json::Value(inRepository)}, {"reason", json::Value(req.reason)}});
  WriteSuccess(w, r, 200,
               messageResponse{.message = "Das Backup wurde geloescht. Seine Datenbloecke verschwinden mit der "
                                          "naechsten Bereinigung, sofern kein anderes Backup sie noch braucht."});
}

void retentionHandler::handleMeasureEnforcement(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathIdentifier(r, kRepositoryIDMessage);
  if (!id) return WriteError(w, r, log, id.error());
  auto registration = catalogStore->GetRepository(r.Context(), *id);
  if (!registration) {
    APIError e = NewAPIError(404, ErrorCodeNotFound, std::string(kRepositoryNotFound));
    e.cause = registration.error();
    return WriteError(w, r, log, e);
  }
  auto report = repository::MeasureEnforcement(r.Context(), registration->Location, logger);
  if (!report) {
    APIError e = NewServiceUnavailableError(
        "Die Durchsetzungsstufe liess sich nicht messen; das Repository ist nicht erreichbar.");
    e.cause = report.error();
    return WriteError(w, r, log, e);
  }
  if (Status st = retentionStore->SaveEnforcementLevel(r.Context(), *id, *report); !st) {
    log.Warn("die gemessene stufe konnte nicht gespeichert werden", {logging::Str("grund", st.error().Message())});
  }
  WriteSuccess(w, r, 200, *report);
}

void registerRetentionRoutes(ServeMux& mux, const RouterDependencies& deps) {
  if (!deps.RetentionStore || !deps.Catalog || !deps.BackupResolver) return;
  auto h = std::make_shared<retentionHandler>(retentionHandler{.retentionStore = deps.RetentionStore,
                                                               .catalogStore = deps.Catalog,
                                                               .backupResolver = deps.BackupResolver,
                                                               .auditRecorder = deps.AuditRecorder,
                                                               .logger = deps.Logger.WithComponent("retention"),
                                                               .afterDeletion = {}});
  auto route = [&](std::string_view pattern, const char* permission, Handler handler) {
    mux.Handle(pattern, protectedHandler(deps, permission, std::move(handler)));
  };
  using H = retentionHandler;
  route("GET /api/v1/retention-policies", "repositories.read", bind(h, &H::handleListPolicies));
  route("POST /api/v1/retention-policies", "retention.write", bind(h, &H::handleCreatePolicy));
  route("PATCH /api/v1/retention-policies/{id}", "retention.write", bind(h, &H::handleUpdatePolicy));
  route("DELETE /api/v1/retention-policies/{id}", "retention.write", bind(h, &H::handleDeletePolicy));
  route("POST /api/v1/repositories/{id}/retention/preview", "repositories.read",
        bind(h, &H::handlePreviewRetention));
  route("POST /api/v1/repositories/{id}/retention/apply", "retention.write", bind(h, &H::handleApplyRetention));
  route("POST /api/v1/repositories/{id}/enforcement/measure", "repositories.write",
        bind(h, &H::handleMeasureEnforcement));
  route("GET /api/v1/backups/{id}/protection", "backups.read", bind(h, &H::handleGetProtection));
  route("POST /api/v1/backups/{id}/legal-hold", "immutability.manage", bind(h, &H::handlePlaceLegalHold));
  route("DELETE /api/v1/backups/{id}/legal-hold", "immutability.manage", bind(h, &H::handleReleaseLegalHold));
  route("POST /api/v1/backups/{id}/retention/extend", "immutability.manage", bind(h, &H::handleExtendRetention));
  route("DELETE /api/v1/backups/{id}", "backups.delete", bind(h, &H::handleDeleteBackup));
}

}  // namespace vantrel::httpapi
