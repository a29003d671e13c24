/*
 * Serves the retention routes: stored retention policies, previews and applications of a policy to
 * a repository, and the protection of single backups. The backup protection routes cover reading,
 * legal holds, extending immutability, deletion and measuring enforcement. Each handler parses the
 * path identifier and the body, calls one retention service operation with the caller from
 * callerOf, and maps errors into APIErrors, mostly through translateRetentionError.
 * policyFromRequest converts and bounds the request's numbers before the service sees them.
 * Deletions that reached the repository but not the database are answered with 503 and the IDs
 * already gone.
 */
#include "httpapi/retention_handler.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "core/field_refusal.h"
#include "database/errors.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/backup_absence.h"
#include "httpapi/router.h"
#include "httpserver/request.h"
#include "repository/errors.h"
#include "repository/immutable_json.h"
#include "retention/enforcer_json.h"
#include "retention/policy_json.h"
#include "retention/store_json.h"

namespace vantrel::httpapi {

namespace {

constexpr std::string_view kBackupIDMessage = "Die Backupkennung ist keine gueltige UUID.";
constexpr std::string_view kRepositoryIDMessage = "Die Repositorykennung ist keine gueltige UUID.";
constexpr std::string_view kPolicyIDMessage = "Die Regelkennung ist keine gueltige UUID.";
constexpr std::string_view kRepositoryNotFound = "Das Repository wurde nicht gefunden.";
// Shared by translateBackupChangeError and runRetention for an unavailable repository. The other
// unavailability texts are set where they are used.
constexpr std::string_view kRepositoryBusy =
    "Das Repository ist derzeit nicht erreichbar oder wird gerade beschrieben.";

// The signed-in caller and the request's client, for the service's mirrors and audit events.
retention::Caller callerOf(const Request& r) {
  // Without a logged-in user the caller stays anonymous; the user agent header and the audit
  // address are taken either way. A logged-in user's ID is passed on as it is, without a nil
  // check.
  retention::Caller caller{.UserID = std::nullopt,
                           .Username = {},
                           .IPAddress = auditClientAddress(r),
                           .UserAgent = r.Header.Get("User-Agent")};
  if (auto user = AuthenticatedUserFromContext(r.Context())) {
    caller.UserID = user->ID;
    caller.Username = user->Username;
  }
  return caller;
}

// Turns a list of strings into a JSON array in the same order.
json::Value textList(const std::vector<std::string>& items) {
  json::Value::Array a{};
  a.reserve(items.size());
  for (const std::string& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

// A value of the request beyond what its policy field holds, named with the bounds the policy's
// rule refuses the rest by.
Error tooLarge(std::string_view key, int64_t maximum) {
  // The attached FieldRefusal carries the bounds as text, 0 to maximum, with the problem
  // out_of_range, for the refusal's field details.
  return RefusingField(Errorf("{}: {} ist zu gross", retention::ErrInvalidPolicy, key),
                       FieldRefusal{.Field = std::string(key), .Problem = "out_of_range", .Minimum = "0",
                                    .Maximum = std::to_string(maximum)});
}

// A count from a request as a policy field: negatives stay negative (and are refused as such),
// values beyond the column's range are refused.
Result<int> countField(int64_t value, std::string_view key) {
  // Any negative value, however far below zero, becomes -1, so a very negative int64 is never
  // narrowed to int. Example: keep_daily -5000000000 gives -1, 7 gives 7, and a value above
  // kLargestKeepCount is refused with its bounds.
  if (value > retention::kLargestKeepCount) return Fail(tooLarge(key, retention::kLargestKeepCount));
  if (value < 0) return -1;
  return static_cast<int>(value);
}

// The predefined policies are plain key maps, so their JSON keys come out in the map's sorted
// order.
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
// The notice is left out of the JSON when it is empty.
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
  // True here, while applyResponse carries false, so a client can tell a plan from an execution.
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

// The refusal of an application whose confirmation does not repeat the deletable count.
APIError applicationNotConfirmed(const retention::UnconfirmedDeletion& refused) {
  // Details are replaced as a whole. A refusal without a plan falls back to a default Plan, so
  // backup_ids is empty and deletable_count and summary come from that default.
  APIError err = NewValidationFailedError(
      "Diese Anwendung loescht Backups unwiderruflich. Wiederholen Sie zur Bestaetigung die Zahl der zu loeschenden "
      "Backups im Feld confirm_deletion.");
  const retention::Plan& plan = refused.Plan.value_or(retention::Plan{});
  err.Details = {{"backup_ids", textList(plan.DeletableBackupIDs())},
                 {"confirm_with", json::Value(refused.ConfirmWith)},
                 {"deletable_count", json::Value(plan.DeletableCount)},
                 {"summary", json::Value(plan.Summary())}};
  return withField(std::move(err), "confirm_deletion", "invalid_value");
}

// A 503 reply that keeps the service error as its cause.
APIError repositoryUnavailable(std::string_view message, const Error& cause) {
  APIError e = NewServiceUnavailableError(std::string(message));
  e.cause = cause;
  return e;
}

// Deletions the repository made but whose marks the database has not taken yet: no success, and
// the caller learns what is gone.
APIError deletionNotRecorded(std::string message, const Error& err) {
  // Without an UnrecordedDeletion payload, the reply reports zero deletions and an empty list.
  // failed_ids appears only when the payload carries a Result.
  APIError e = NewServiceUnavailableError(std::move(message));
  const auto* unrecorded = err.As<retention::UnrecordedDeletion>();
  const std::vector<std::string> deleted = unrecorded ? unrecorded->DeletedBackupIDs : std::vector<std::string>{};
  e.Details = {{"deleted_count", json::Value(static_cast<int64_t>(deleted.size()))},
               {"deleted_ids", textList(deleted)}};
  if (unrecorded && unrecorded->Result) e.Details["failed_ids"] = textList(unrecorded->Result->FailedBackupIDs);
  e.cause = err;
  return e;
}

// A 404 reply with kRepositoryNotFound that keeps the service error as its cause.
APIError repositoryNotFound(const Error& cause) {
  APIError e = NewAPIError(404, ErrorCodeNotFound, std::string(kRepositoryNotFound));
  e.cause = cause;
  return e;
}

// The errors of the operations on a backup that open its repository for writing.
APIError translateBackupChangeError(const Error& err) {
  // These checks come before the general mapping. A missing backup is 404, and an unavailable
  // repository is 503 with kRepositoryBusy. Everything else goes to translateRetentionError.
  if (err.Is(retention::ErrBackupNotFound)) {
    return NewAPIError(404, ErrorCodeNotFound, "Das Backup wurde nicht gefunden.");
  }
  if (err.Is(retention::ErrRepositoryUnavailable)) return repositoryUnavailable(kRepositoryBusy, err);
  return translateRetentionError(err);
}

// Flattens the nested Status fields into the top level of the reply.
protectionResponse protectionResponseOf(const retention::Protection& p) {
  return protectionResponse{.backup_id = p.BackupID,
                            .backup_id_in_repository = p.BackupIDInRepository,
                            .immutable_until = p.Status.ImmutableUntil,
                            .legal_hold = p.Status.LegalHold,
                            .legal_hold_reason = p.Status.LegalHoldReason,
                            .is_protected = p.IsProtected,
                            .description = p.Description,
                            .enforcement_level = p.EnforcementLevel,
                            .enforcement_explanation = p.EnforcementExplanation};
}

}  // namespace


// keep_within_seconds above the bound is refused. Anything below minus the bound becomes -1 s, so
// the conversion to Duration only sees values inside the bound while a negative stays negative.
// Example: -10 gives -10 s, and minus the bound minus one gives -1 s.
Result<retention::Policy> policyFromRequest(const policyRequest& req) {
  retention::Policy p{};
  p.Name = req.name;
  if (req.keep_within_seconds > retention::kLongestKeepWithinSeconds) {
    return Fail(tooLarge("keep_within_seconds", retention::kLongestKeepWithinSeconds));
  }
  p.KeepWithin = req.keep_within_seconds < -retention::kLongestKeepWithinSeconds
                     ? Duration(-std::chrono::seconds(1))
                     : Duration(std::chrono::seconds(req.keep_within_seconds));
  // The counts are converted in this order, and the first one above the limit ends the conversion
  // with its refusal.
  VANTREL_ASSIGN_OR_RETURN(p.KeepLast, countField(req.keep_last, "keep_last"));
  VANTREL_ASSIGN_OR_RETURN(p.KeepDaily, countField(req.keep_daily, "keep_daily"));
  VANTREL_ASSIGN_OR_RETURN(p.KeepWeekly, countField(req.keep_weekly, "keep_weekly"));
  VANTREL_ASSIGN_OR_RETURN(p.KeepMonthly, countField(req.keep_monthly, "keep_monthly"));
  VANTREL_ASSIGN_OR_RETURN(p.KeepYearly, countField(req.keep_yearly, "keep_yearly"));
  p.TimeZone = req.time_zone;
  const bool hasAnyKeepRule = req.keep_within_seconds > 0 || req.keep_last > 0 || req.keep_daily > 0 ||
                              req.keep_weekly > 0 || req.keep_monthly > 0 || req.keep_yearly > 0;
  // When any rule keeps something but keep_last is zero or negative, KeepLast becomes 1. Example:
  // keep_daily 7 with keep_last 0 or -2 gives KeepLast 1. A request with every rule at zero leaves
  // KeepLast at 0.
  if (req.keep_last <= 0 && hasAnyKeepRule) p.KeepLast = 1;
  return p;
}

// The checks run in order, and the first match decides. Anything unmatched becomes an internal
// error that carries err.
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
  // Both kinds become a validation error with err's message. withRefusedField takes the refused
  // field from err and renames it through the lambda.
  if (err.Is(retention::ErrPolicyKeepsNothing) || err.Is(retention::ErrInvalidPolicy)) {
    // The request gives keep_within in seconds; its other keys are the policy's own.
    return withRefusedField(NewValidationFailedError(err.Message()), err, [](const std::string& field) {
      return field == "keep_within" ? std::string("keep_within_seconds") : field;
    });
  }
  if (err.Is(repository::ErrLegalHoldActive)) {
    return NewAPIError(409, ErrorCodeConflict,
                       "Dieses Backup wird fuer Beweiszwecke gehalten und kann nicht geloescht werden. Heben Sie "
                       "zuerst den Legal Hold auf.");
  }
  if (err.Is(repository::ErrRetentionActive)) {
    APIError e = NewAPIError(409, ErrorCodeConflict,
                             "Dieses Backup steht unter Aufbewahrungsschutz und kann noch nicht geloescht werden.");
    // The repository's own message is passed on under detail.
    e.Details = {{"detail", json::Value(err.Message())}};
    return e;
  }
  // Shortening is refused as invalid input on immutable_until, with the repository's message as
  // detail.
  if (err.Is(repository::ErrRetentionNotShortenable)) {
    APIError e = NewValidationFailedError("Eine Aufbewahrungsfrist laesst sich verlaengern, aber niemals verkuerzen.");
    e.Details = {{"detail", json::Value(err.Message())}};
    return withField(std::move(e), "immutable_until", "invalid_value");
  }
  // A missing backup gets absentBackupError's own reply before the legal hold check.
  if (auto gone = absentBackupError(err)) return *std::move(gone);
  // Releasing a hold that is not there is a conflict with the backup's state, not a fault.
  if (err.Is(repository::ErrNoLegalHold)) {
    return NewAPIError(409, ErrorCodeConflict, "Fuer dieses Backup besteht kein Legal Hold.");
  }
  return NewInternalError(err);
}


// ---- policies ----

void retentionHandler::handleListPolicies(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto list = service->ListPolicies(r.Context());
  if (!list) return WriteError(w, r, log, NewInternalError(list.error()));
  listPoliciesResponse out{};
  out.policies = std::move(list->Stored);
  // Predefined policies are sent with keep_within in whole seconds. duration_cast truncates toward
  // zero, so 90.5 s would be sent as 90.
  for (const retention::Policy& p : list->Predefined) {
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
  // The request is converted and bounded before the service sees it. Conversion refusals use the
  // same mapping as the service's errors.
  auto policy = policyFromRequest(req);
  if (!policy) return WriteError(w, r, log, translateRetentionError(policy.error()));
  auto stored = service->CreatePolicy(r.Context(), *policy, callerOf(r));
  if (!stored) return WriteError(w, r, log, translateRetentionError(stored.error()));
  createPolicyResponse out{.notice = {}, .policy = *std::move(stored)};
  // This tests the request's keep_last, the same test policyFromRequest makes before adding
  // KeepLast 1.
  if (req.keep_last <= 0) {
    out.notice =
        "Ohne Angabe von keep_last wurde 1 ergaenzt: Die Regel behaelt damit immer das juengste Backup, auch wenn "
        "es aelter ist als die Frist.";
  }
  // The status is 201, with the stored policy as the service returned it.
  WriteSuccess(w, r, 201, out);
}

void retentionHandler::handleUpdatePolicy(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathIdentifier(r, kPolicyIDMessage);
  if (!id) return WriteError(w, r, log, id.error());
  // The body is read only once the policy is known to exist.
  std::optional<APIError> badBody;
  // UpdatePolicy calls the callback only when it needs the new values. badBody is captured by
  // reference, so the handler sees the decode result afterwards. A failed decode hands the service
  // a plain error in place of a policy.
  auto updated = service->UpdatePolicy(
      r.Context(), *id,
      [&]() -> Result<retention::Policy> {
        policyRequest req{};
        badBody = decodeJSONBody(r, req);
        if (badBody) return Fail(Error("der anfragekoerper ist unbrauchbar"));
        return policyFromRequest(req);
      },
      callerOf(r));
  // badBody is checked before updated, so a decode failure is reported as the body's own error. It
  // does not appear as the service's result for the plain error.
  if (badBody) return WriteError(w, r, log, *badBody);
  if (!updated) return WriteError(w, r, log, translateRetentionError(updated.error()));
  WriteSuccess(w, r, 200,
               updatePolicyResponse{.message = "Die Regel wurde geaendert. Sie wirkt erst beim naechsten "
                                               "Aufbewahrungslauf; pruefen Sie ihn zuerst als Vorschau.",
                                    .policy = *std::move(updated)});
}

void retentionHandler::handleDeletePolicy(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathIdentifier(r, kPolicyIDMessage);
  if (!id) return WriteError(w, r, log, id.error());
  // Any refusal, such as ErrPolicyInUse, goes through translateRetentionError.
  if (Status st = service->DeletePolicy(r.Context(), *id, callerOf(r)); !st) {
    return WriteError(w, r, log, translateRetentionError(st.error()));
  }
  WriteSuccess(w, r, 200, messageResponse{.message = "Die Aufbewahrungsregel wurde geloescht."});
}

// ---- previews and applications ----

void retentionHandler::handlePreviewRetention(ResponseWriter& w, Request& r) const { runRetention(w, r, true); }
// Preview and apply share runRetention and differ only in this flag. The apply route still only
// plans when the body sets dry_run.
void retentionHandler::handleApplyRetention(ResponseWriter& w, Request& r) const { runRetention(w, r, false); }

// Parses the repository ID from the path and the applyRequest body before choosing between
// planning and applying.
void retentionHandler::runRetention(ResponseWriter& w, Request& r, bool previewRoute) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto repositoryID = parsePathIdentifier(r, kRepositoryIDMessage);
  if (!repositoryID) return WriteError(w, r, log, repositoryID.error());
  applyRequest req{};
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  // Every branch returns APIError, so the lambda has one deduced return type. The order is:
  // unknown repository 404, unavailable repository 503, unrecorded deletion 503 with the deleted
  // IDs, unconfirmed deletion as a field refusal, then translateRetentionError.
  auto translate = [](const Error& err) {
    if (err.Is(retention::ErrUnknownRepository)) return repositoryNotFound(err);
    if (err.Is(retention::ErrRepositoryUnavailable)) return repositoryUnavailable(kRepositoryBusy, err);
    if (err.Is(retention::ErrDeletionNotRecorded)) {
      return deletionNotRecorded(
          "Die Backups wurden im Repository geloescht, ihre Loeschung ist aber noch nicht vermerkt, weil die "
          "Datenbank nicht antwortet. Sie wird nachgetragen, sobald die Datenbank wieder antwortet; bis dahin werden "
          "die Backups noch aufgefuehrt.",
          err);
    }
    if (const auto* refused = err.As<retention::UnconfirmedDeletion>(); refused && err.Is(retention::ErrDeletionNotConfirmed)) {
      return applicationNotConfirmed(*refused);
    }
    return translateRetentionError(err);
  };

  // Planning deletes nothing, so both the preview route and a dry_run body stop here with 200 and
  // the plan.
  if (previewRoute || req.dry_run) {
    auto plan = service->PlanRetention(r.Context(), *repositoryID, req.policy_id, callerOf(r));
    if (!plan) return WriteError(w, r, log, translate(plan.error()));
    // The summary is taken before the plan is moved into the reply.
    std::string summary = plan->Summary();
    return WriteSuccess(w, r, 200,
                        previewResponse{.dry_run = true,
                                        .message = "Es wurde nichts geloescht. Zum Ausfuehren senden Sie dieselbe "
                                                   "Anfrage an /retention/apply und bestaetigen die Zahl der zu "
                                                   "loeschenden Backups.",
                                        .plan = *std::move(plan),
                                        .summary = std::move(summary)});
  }

  // Only this path deletes. confirm_deletion goes to the service unchanged, and an
  // ErrDeletionNotConfirmed it returns becomes applicationNotConfirmed's refusal.
  auto result = service->ApplyRetention(r.Context(), *repositoryID, req.policy_id, req.confirm_deletion, callerOf(r));
  if (!result) return WriteError(w, r, log, translate(result.error()));
  std::string summary = result->Summary();
  // The status is 207 when the result reports a partial failure, otherwise 200.
  const int status = result->IsPartialFailure() ? 207 : 200;
  WriteSuccess(w, r, status, applyResponse{.dry_run = false, .result = *std::move(result), .summary = std::move(summary)});
}

// ---- protection of single backups ----

void retentionHandler::handleGetProtection(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathIdentifier(r, kBackupIDMessage);
  if (!id) return WriteError(w, r, log, id.error());
  auto protection = service->GetProtection(r.Context(), *id);
  // Mapped inline here. A missing backup is 404, an unreachable repository is 503 with its own
  // text, and an absent backup goes through absentBackupError.
  if (!protection) {
    const Error& err = protection.error();
    if (err.Is(retention::ErrBackupNotFound)) {
      return WriteError(w, r, log, NewAPIError(404, ErrorCodeNotFound, "Das Backup wurde nicht gefunden."));
    }
    if (err.Is(retention::ErrRepositoryUnavailable)) {
      return WriteError(w, r, log,
                        repositoryUnavailable("Das Repository des Backups ist derzeit nicht erreichbar.", err));
    }
    if (auto gone = absentBackupError(err)) return WriteError(w, r, log, *gone);
    // Reading is no change: whatever else the repository reports, it is no refusal of the caller.
    return WriteError(w, r, log, NewInternalError(err));
  }
  WriteSuccess(w, r, 200, protectionResponseOf(*protection));
}

void retentionHandler::handlePlaceLegalHold(ResponseWriter& w, Request& r) const { changeLegalHold(w, r, true); }
void retentionHandler::handleReleaseLegalHold(ResponseWriter& w, Request& r) const { changeLegalHold(w, r, false); }

// Shared by placing and releasing, with place selecting which one. Both need a non-empty reason
// before the service is called.
void retentionHandler::changeLegalHold(ResponseWriter& w, Request& r, bool place) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathIdentifier(r, kBackupIDMessage);
  if (!id) return WriteError(w, r, log, id.error());
  legalHoldRequest req{};
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  if (req.reason.empty()) {
    return WriteError(
        w, r, log,
        withField(NewValidationFailedError("Ein Legal Hold und seine Aufhebung verlangen eine Begruendung."), "reason",
                  "missing"));
  }
  auto protection = service->ChangeLegalHold(r.Context(), *id, place, req.reason, callerOf(r));
  if (!protection) return WriteError(w, r, log, translateBackupChangeError(protection.error()));
  WriteSuccess(w, r, 200, protectionResponseOf(*protection));
}

void retentionHandler::handleExtendRetention(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathIdentifier(r, kBackupIDMessage);
  if (!id) return WriteError(w, r, log, id.error());
  extendRetentionRequest req{};
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  // A missing or zero time is refused as missing before the service is called. The reason may be
  // empty here, unlike for legal holds.
  if (!req.immutable_until || req.immutable_until->IsZero()) {
    return WriteError(w, r, log,
                      withField(NewValidationFailedError("Es wurde kein neues Ende der Aufbewahrungsfrist angegeben."),
                                "immutable_until", "missing"));
  }
  auto protection = service->ExtendRetention(r.Context(), *id, *req.immutable_until, req.reason, callerOf(r));
  if (!protection) return WriteError(w, r, log, translateBackupChangeError(protection.error()));
  WriteSuccess(w, r, 200, protectionResponseOf(*protection));
}

void retentionHandler::handleDeleteBackup(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathIdentifier(r, kBackupIDMessage);
  if (!id) return WriteError(w, r, log, id.error());
  deleteBackupRequest req{};
  // Blank means empty or only spaces, tabs and line breaks, the same set readJSONBody treats as no
  // content. Other decode errors are written as they are.
  if (auto bad = decodeJSONBody(r, req)) {
    // Without a body the deletion lacks the one field it cannot do without: the refusal names it.
    if (r.Body().find_first_not_of(" \t\r\n") == std::string::npos) {
      *bad = withField(*std::move(bad), "confirm_backup_id", "missing");
    }
    return WriteError(w, r, log, *bad);
  }
  // The typed confirm_backup_id goes to the service unchanged. Its refusals are mapped before the
  // general backup-change mapping: unconfirmed is 400 with confirm_with, a backup in use is 409,
  // and an unrecorded deletion is 503 with the deleted IDs.
  if (Status st = service->DeleteBackup(r.Context(), *id, req.confirm_backup_id, req.reason, callerOf(r)); !st) {
    const Error& err = st.error();
    if (const auto* refused = err.As<retention::UnconfirmedDeletion>(); refused && err.Is(retention::ErrDeletionNotConfirmed)) {
      APIError e = NewValidationFailedError(
          "Diese Loeschung ist unwiderruflich. Wiederholen Sie zur Bestaetigung die Kennung des Backups im Feld "
          "confirm_backup_id.");
      e.Details = {{"confirm_with", json::Value(refused->ConfirmWith)}};
      return WriteError(w, r, log, withField(std::move(e), "confirm_backup_id", "invalid_value"));
    }
    if (err.Is(retention::ErrBackupInUse)) {
      return WriteError(w, r, log, NewAPIError(409, ErrorCodeConflict, std::string(retention::kReasonBackupInUse)));
    }
    if (err.Is(retention::ErrDeletionNotRecorded)) {
      return WriteError(w, r, log,
                        deletionNotRecorded(
                            "Das Backup wurde im Repository geloescht, seine Loeschung ist aber noch nicht vermerkt, "
                            "weil die Datenbank nicht antwortet. Sie wird nachgetragen, sobald die Datenbank wieder "
                            "antwortet; bis dahin wird das Backup noch aufgefuehrt.",
                            err));
    }
    return WriteError(w, r, log, translateBackupChangeError(err));
  }
  WriteSuccess(w, r, 200,
               messageResponse{.message = "Das Backup wurde geloescht. Seine Datenbloecke verschwinden mit der "
                                          "naechsten Bereinigung, sofern kein anderes Backup sie noch braucht."});
}

// Measures the repository in the path and returns the service's report as it is. Errors other than
// an unknown or unreachable repository are internal errors.
void retentionHandler::handleMeasureEnforcement(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathIdentifier(r, kRepositoryIDMessage);
  if (!id) return WriteError(w, r, log, id.error());
  auto report = service->MeasureEnforcement(r.Context(), *id);
  if (!report) {
    const Error& err = report.error();
    if (err.Is(retention::ErrUnknownRepository)) return WriteError(w, r, log, repositoryNotFound(err));
    if (err.Is(retention::ErrRepositoryUnavailable)) {
      return WriteError(w, r, log,
                        repositoryUnavailable(
                            "Die Durchsetzungsstufe liess sich nicht messen; das Repository ist nicht erreichbar.", err));
    }
    return WriteError(w, r, log, NewInternalError(err));
  }
  WriteSuccess(w, r, 200, *report);
}

// Nothing is registered without a retention service, and one shared handler serves every route.
void registerRetentionRoutes(ServeMux& mux, const RouterDependencies& deps) {
  if (!deps.RetentionService) return;
  auto h = std::make_shared<retentionHandler>(
      retentionHandler{.service = deps.RetentionService, .logger = deps.Logger.WithComponent("retention")});
  auto route = [&](std::string_view pattern, const char* permission, Handler handler) {
    mux.Handle(pattern, protectedHandler(deps, permission, std::move(handler)));
  };
  using H = retentionHandler;
  // Reading policies needs only repositories.read; changing them needs retention.write.
  route("GET /api/v1/retention-policies", "repositories.read", bind(h, &H::handleListPolicies));
  route("POST /api/v1/retention-policies", "retention.write", bind(h, &H::handleCreatePolicy));
  route("PATCH /api/v1/retention-policies/{id}", "retention.write", bind(h, &H::handleUpdatePolicy));
  route("DELETE /api/v1/retention-policies/{id}", "retention.write", bind(h, &H::handleDeletePolicy));
  // A preview needs only repositories.read, while applying and measuring need write permissions.
  route("POST /api/v1/repositories/{id}/retention/preview", "repositories.read",
        bind(h, &H::handlePreviewRetention));
  route("POST /api/v1/repositories/{id}/retention/apply", "retention.write", bind(h, &H::handleApplyRetention));
  route("POST /api/v1/repositories/{id}/enforcement/measure", "repositories.write",
        bind(h, &H::handleMeasureEnforcement));
  route("GET /api/v1/backups/{id}/protection", "backups.read", bind(h, &H::handleGetProtection));
  // Legal holds and retention extensions need immutability.manage, while deletion has its own
  // permission, backups.delete.
  route("POST /api/v1/backups/{id}/legal-hold", "immutability.manage", bind(h, &H::handlePlaceLegalHold));
  route("DELETE /api/v1/backups/{id}/legal-hold", "immutability.manage", bind(h, &H::handleReleaseLegalHold));
  route("POST /api/v1/backups/{id}/retention/extend", "immutability.manage", bind(h, &H::handleExtendRetention));
  route("DELETE /api/v1/backups/{id}", "backups.delete", bind(h, &H::handleDeleteBackup));
}

}  // namespace vantrel::httpapi
