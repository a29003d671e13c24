// The restore routes under "/api/v1/restores": a pre-check of a planned restore, queuing a job
// after it (with a typed confirmation when existing data would be overwritten), listing, reading,
// cancelling and resuming jobs. Each route decodes, checks its permission, calls one operation of
// recovery::Service, maps its errors and encodes. It is read-only after construction and serves
// requests in parallel.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "core/uuid.h"
#include "httpapi/http.h"
#include "httpapi/router.h"
#include "httpserver/response.h"
#include "logging/logger.h"
#include "recovery/service.h"
#include "recovery/store.h"
#include "recovery/validation.h"

namespace vantrel::httpapi {

// The JSON body of the validate and create routes. The skip flags are phrased negatively, so
// false, their default, asks for the full restore with permissions and the deep check.
struct restoreRequest {
  UUID BackupID{};
  std::string TargetType{};
  std::string TargetPath{};
  std::string PathPrefix{};
  bool OverwriteExisting = false;
  // The overwrite confirmation typed by the caller, handed to the service unchanged as
  // ConfirmOverwrite.
  std::string ConfirmOverwrite{};
  bool SkipPermissions = false;
  bool SkipDeepCheck = false;
};
// Maps each member to its JSON key. These keys are the request's public field names.
inline auto JsonFields(const restoreRequest*) {
  using T = restoreRequest;
  return std::make_tuple(json::Field("backup_id", &T::BackupID), json::Field("target_type", &T::TargetType),
                         json::Field("target_path", &T::TargetPath), json::Field("path_prefix", &T::PathPrefix),
                         json::Field("overwrite_existing", &T::OverwriteExisting),
                         json::Field("confirm_overwrite", &T::ConfirmOverwrite),
                         json::Field("skip_permissions", &T::SkipPermissions),
                         json::Field("skip_deep_check", &T::SkipDeepCheck));
}

// The result of the pre-check. can_proceed and summary are derived from the report, which is sent
// in full alongside them.
struct validationResponse {
  bool can_proceed = false;
  bool requires_overwrite_confirmation = false;
  std::string summary{};
  recovery::ValidationReport report{};
};
inline auto JsonFields(const validationResponse*) {
  using T = validationResponse;
  return std::make_tuple(json::Field("can_proceed", &T::can_proceed),
                         json::Field("requires_overwrite_confirmation", &T::requires_overwrite_confirmation),
                         json::Field("summary", &T::summary), json::Field("report", &T::report));
}

// One restore job as the API shows it. target_path carries the job's TargetRef.
struct restoreResponse {
  UUID id{};
  UUID backup_id{};
  std::string target_type{};
  std::string target_path{};
  std::string path_prefix{};
  std::string status{};
  bool overwrite_existing = false;
  std::optional<Time> started_at{};
  std::optional<Time> completed_at{};
  // Stays 0 unless the job has both started and completed, and is then left out of the JSON.
  double duration_seconds = 0;
  int64_t bytes_restored = 0;
  int64_t files_restored = 0;
  int64_t files_skipped = 0;
  std::string error_code{};
  std::string error_message{};
  std::optional<recovery::ValidationReport> validation_report{};
  // Only the read and resume routes fill this; the other routes pass no checkpoint.
  std::optional<recovery::Checkpoint> checkpoint{};
  UUID correlation_id{};
  Time created_at{};
};
inline auto JsonFields(const restoreResponse*) {
  using T = restoreResponse;
  // Fields marked OmitEmpty drop out of the JSON when empty. Those are path_prefix, the times, the
  // duration, the error fields, the report and the checkpoint; the counts, IDs and status carry no
  // such mark.
  return std::make_tuple(
      json::Field("id", &T::id), json::Field("backup_id", &T::backup_id), json::Field("target_type", &T::target_type),
      json::Field("target_path", &T::target_path), json::Field("path_prefix", &T::path_prefix, json::OmitEmpty),
      json::Field("status", &T::status), json::Field("overwrite_existing", &T::overwrite_existing),
      json::Field("started_at", &T::started_at, json::OmitEmpty),
      json::Field("completed_at", &T::completed_at, json::OmitEmpty),
      json::Field("duration_seconds", &T::duration_seconds, json::OmitEmpty),
      json::Field("bytes_restored", &T::bytes_restored), json::Field("files_restored", &T::files_restored),
      json::Field("files_skipped", &T::files_skipped), json::Field("error_code", &T::error_code, json::OmitEmpty),
      json::Field("error_message", &T::error_message, json::OmitEmpty),
      json::Field("validation_report", &T::validation_report, json::OmitEmpty),
      json::Field("checkpoint", &T::checkpoint, json::OmitEmpty), json::Field("correlation_id", &T::correlation_id),
      json::Field("created_at", &T::created_at));
}

// The reply of cancel and resume: a readable message next to the job's current state.
struct restoreActionResponse {
  std::string message{};
  restoreResponse restore{};
};
inline auto JsonFields(const restoreActionResponse*) {
  return std::make_tuple(json::Field("message", &restoreActionResponse::message),
                         json::Field("restore", &restoreActionResponse::restore));
}

// Used by the handlers to shape every job they return.
restoreResponse buildRestoreResponse(const recovery::RestoreJob& job,
                                     const std::optional<recovery::Checkpoint>& checkpoint);
// Maps job-level recovery errors. The service's refusals are mapped by translateServiceError
// before it falls back here.
APIError translateRestoreError(const Error& err);

// All handler methods are const, and one instance is shared by every bound route.
struct restoreHandler {
  // The recovery service, which each handler calls at most once per request.
  std::shared_ptr<recovery::Service> service;
  logging::Logger logger;

  void handleValidateRestore(ResponseWriter& w, Request& r) const;
  void handleListRestores(ResponseWriter& w, Request& r) const;
  void handleCreateRestore(ResponseWriter& w, Request& r) const;
  void handleGetRestore(ResponseWriter& w, Request& r) const;
  void handleCancelRestore(ResponseWriter& w, Request& r) const;
  void handleResumeRestore(ResponseWriter& w, Request& r) const;
};

// Registers nothing unless the restore service is present.
void registerRestoreRoutes(ServeMux& mux, const RouterDependencies& deps);

}  // namespace vantrel::httpapi
