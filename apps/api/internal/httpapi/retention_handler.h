// The retention routes: policies (list with the predefined ones, create, change, delete),
// previews and applications of a policy on a repository, and the protection of single backups
// (status, legal holds, extension, confirmed deletion) and enforcement measurement of a
// repository. Every change goes to the repository first, which is the authority; the database
// mirror follows, and a failing mirror is only logged; all of that is retention::Service. A
// deletion whose mark the database did not answer is no success: 503 with what was deleted, the
// mark following once the database answers.
//
// One retentionHandler serves all requests at once; it holds only shared references.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "core/uuid.h"
#include "httpapi/http.h"
#include "httpserver/response.h"
#include "logging/logger.h"
#include "retention/policy.h"
#include "retention/service.h"

namespace vantrel::httpapi {

struct RouterDependencies;

// What a policy's rule accepts of the request's keep fields, named by every refusal of one.
inline constexpr json::Range kKeepWithinRange{0, retention::kLongestKeepWithinSeconds};
inline constexpr json::Range kKeepCountRange{0, retention::kLargestKeepCount};

struct policyRequest {
  std::string name{};
  int64_t keep_within_seconds = 0;
  int64_t keep_last = 0;
  int64_t keep_daily = 0;
  int64_t keep_weekly = 0;
  int64_t keep_monthly = 0;
  int64_t keep_yearly = 0;
  std::string time_zone{};
};
inline auto JsonFields(const policyRequest*) {
  using T = policyRequest;
  return std::make_tuple(json::Field("name", &T::name, json::NameText), json::Field("keep_within_seconds", &T::keep_within_seconds, json::kNone, kKeepWithinRange),
                         json::Field("keep_last", &T::keep_last, json::kNone, kKeepCountRange),
                         json::Field("keep_daily", &T::keep_daily, json::kNone, kKeepCountRange),
                         json::Field("keep_weekly", &T::keep_weekly, json::kNone, kKeepCountRange),
                         json::Field("keep_monthly", &T::keep_monthly, json::kNone, kKeepCountRange),
                         json::Field("keep_yearly", &T::keep_yearly, json::kNone, kKeepCountRange), json::Field("time_zone", &T::time_zone));
}
// The policy of a request with the keep-last rule applied; values beyond what a policy and its
// columns hold are refused as an invalid policy.
Result<retention::Policy> policyFromRequest(const policyRequest& req);

struct applyRequest {
  UUID policy_id{};
  bool dry_run = false;
  std::string confirm_deletion{};
};
inline auto JsonFields(const applyRequest*) {
  using T = applyRequest;
  return std::make_tuple(json::Field("policy_id", &T::policy_id), json::Field("dry_run", &T::dry_run),
                         json::Field("confirm_deletion", &T::confirm_deletion));
}

struct legalHoldRequest {
  std::string reason{};
};
inline auto JsonFields(const legalHoldRequest*) { return std::make_tuple(json::Field("reason", &legalHoldRequest::reason)); }

struct extendRetentionRequest {
  std::optional<Time> immutable_until{};
  std::string reason{};
};
inline auto JsonFields(const extendRetentionRequest*) {
  using T = extendRetentionRequest;
  return std::make_tuple(json::Field("immutable_until", &T::immutable_until), json::Field("reason", &T::reason));
}

struct deleteBackupRequest {
  std::string confirm_backup_id{};
  std::string reason{};
};
inline auto JsonFields(const deleteBackupRequest*) {
  using T = deleteBackupRequest;
  return std::make_tuple(json::Field("confirm_backup_id", &T::confirm_backup_id), json::Field("reason", &T::reason));
}

struct protectionResponse {
  UUID backup_id{};
  std::string backup_id_in_repository{};
  std::optional<Time> immutable_until{};
  bool legal_hold = false;
  std::string legal_hold_reason{};
  bool is_protected = false;
  std::string description{};
  std::string enforcement_level{};
  std::string enforcement_explanation{};
};
inline auto JsonFields(const protectionResponse*) {
  using T = protectionResponse;
  return std::make_tuple(json::Field("backup_id", &T::backup_id),
                         json::Field("backup_id_in_repository", &T::backup_id_in_repository),
                         json::Field("immutable_until", &T::immutable_until, json::OmitEmpty),
                         json::Field("legal_hold", &T::legal_hold),
                         json::Field("legal_hold_reason", &T::legal_hold_reason, json::OmitEmpty),
                         json::Field("is_protected", &T::is_protected), json::Field("description", &T::description),
                         json::Field("enforcement_level", &T::enforcement_level, json::OmitEmpty),
                         json::Field("enforcement_explanation", &T::enforcement_explanation, json::OmitEmpty));
}

APIError translateRetentionError(const Error& err);

// Decodes, checks the permission and calls one operation of the retention service; the service
// does the work, the handler maps its errors and encodes its answers.
struct retentionHandler {
  std::shared_ptr<retention::Service> service;
  logging::Logger logger;

  void handleListPolicies(ResponseWriter& w, Request& r) const;
  void handleCreatePolicy(ResponseWriter& w, Request& r) const;
  void handleUpdatePolicy(ResponseWriter& w, Request& r) const;
  void handleDeletePolicy(ResponseWriter& w, Request& r) const;
  void handlePreviewRetention(ResponseWriter& w, Request& r) const;
  void handleApplyRetention(ResponseWriter& w, Request& r) const;
  void handleGetProtection(ResponseWriter& w, Request& r) const;
  void handlePlaceLegalHold(ResponseWriter& w, Request& r) const;
  void handleReleaseLegalHold(ResponseWriter& w, Request& r) const;
  void handleExtendRetention(ResponseWriter& w, Request& r) const;
  void handleDeleteBackup(ResponseWriter& w, Request& r) const;
  void handleMeasureEnforcement(ResponseWriter& w, Request& r) const;

  void runRetention(ResponseWriter& w, Request& r, bool previewRoute) const;
  void changeLegalHold(ResponseWriter& w, Request& r, bool place) const;
};

// Registers nothing unless the retention service is present.
void registerRetentionRoutes(ServeMux& mux, const RouterDependencies& deps);

}  // namespace vantrel::httpapi
