// The verification routes under "/api/v1/verification" and the assurance score of one backup.
// Each route calls one operation of verification::Service, which queues, reads and cancels the
// jobs that the verification loop claims and runs. It is read-only after construction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.h"
#include "core/uuid.h"
#include "httpapi/http.h"
#include "httpserver/response.h"
#include "logging/logger.h"
#include "verification/assurance.h"
#include "verification/service.h"
#include "verification/store.h"

namespace vantrel::httpapi {

// Declared only by name, because registerVerificationRoutes takes it by reference.
struct RouterDependencies;

// Body of POST /api/v1/verification. verification_type is compared with the restore test type and
// then passed to the service as written, so an unknown value is refused by the service, not here.
struct verificationRequest {
  UUID backup_id{};
  std::string verification_type{};
};
inline auto JsonFields(const verificationRequest*) {
  return std::make_tuple(json::Field("backup_id", &verificationRequest::backup_id),
                         json::Field("verification_type", &verificationRequest::verification_type));
}

// The JSON shape of one job, filled only by buildVerificationResponse from a stored
// verification::Job. duration_seconds and summary are the two fields that are derived rather than
// copied.
struct verificationResponse {
  UUID id{};
  UUID backup_id{};
  std::string verification_type{};
  std::string status{};
  std::string result{};
  int64_t chunks_checked = 0;
  int64_t chunks_missing = 0;
  int64_t chunks_corrupted = 0;
  int64_t bytes_read = 0;
  std::optional<Time> started_at{};
  std::optional<Time> completed_at{};
  // Seconds between started_at and completed_at, as a fraction, or 0 while either time is missing.
  double duration_seconds = 0;
  std::string error_message{};
  // Summary of the job's report, empty when the job has none.
  std::string summary{};
  UUID correlation_id{};
  Time created_at{};
};
// Keys follow the member order. result, both times, duration_seconds, error_message and summary
// carry OmitEmpty; every other key is written for each job.
inline auto JsonFields(const verificationResponse*) {
  using T = verificationResponse;
  return std::make_tuple(
      json::Field("id", &T::id), json::Field("backup_id", &T::backup_id),
      json::Field("verification_type", &T::verification_type), json::Field("status", &T::status),
      json::Field("result", &T::result, json::OmitEmpty), json::Field("chunks_checked", &T::chunks_checked),
      json::Field("chunks_missing", &T::chunks_missing), json::Field("chunks_corrupted", &T::chunks_corrupted),
      json::Field("bytes_read", &T::bytes_read), json::Field("started_at", &T::started_at, json::OmitEmpty),
      json::Field("completed_at", &T::completed_at, json::OmitEmpty),
      json::Field("duration_seconds", &T::duration_seconds, json::OmitEmpty),
      json::Field("error_message", &T::error_message, json::OmitEmpty),
      json::Field("summary", &T::summary, json::OmitEmpty), json::Field("correlation_id", &T::correlation_id),
      json::Field("created_at", &T::created_at));
}

// Answer of the results route, built only when the job has a report. summary is computed from that
// report on each request.
struct verificationResultsResponse {
  UUID backup_id{};
  verification::Report report{};
  // Optional; the handler copies the job's restore test report as it is, whatever the verification
  // type.
  std::optional<verification::RestoreTestReport> restore_test{};
  std::string result{};
  std::string summary{};
  UUID verification_id{};
  std::string verification_type{};
};
inline auto JsonFields(const verificationResultsResponse*) {
  using T = verificationResultsResponse;
  return std::make_tuple(json::Field("backup_id", &T::backup_id), json::Field("report", &T::report),
                         json::Field("restore_test", &T::restore_test, json::OmitEmpty),
                         json::Field("result", &T::result), json::Field("summary", &T::summary),
                         json::Field("verification_id", &T::verification_id),
                         json::Field("verification_type", &T::verification_type));
}

// Answer of the cancel route: a fixed message saying the cancellation leaves the backup's
// classification as it was, plus the changed job.
struct verificationCancelResponse {
  std::string message{};
  verificationResponse verification{};
};
inline auto JsonFields(const verificationCancelResponse*) {
  return std::make_tuple(json::Field("message", &verificationCancelResponse::message),
                         json::Field("verification", &verificationCancelResponse::verification));
}

// Answer of the assurance route for one backup. backup_id is the path id; everything else comes
// from the service's score and facts.
struct assuranceResponse {
  UUID backup_id{};
  std::string classification{};
  std::string classification_description{};
  // Taken from the score as it is; its range is the score's and is not checked here.
  int percentage = 0;
  int unknown_input_count = 0;
  bool is_trustworthy = false;
  std::string summary{};
  std::vector<std::string> missing_measurements{};
  std::vector<verification::ScoreInput> inputs{};
  // Copied from the assessed facts; both times can be absent.
  std::optional<Time> last_verified_at{};
  std::optional<Time> last_restore_test_at{};
};
inline auto JsonFields(const assuranceResponse*) {
  using T = assuranceResponse;
  return std::make_tuple(
      json::Field("backup_id", &T::backup_id), json::Field("classification", &T::classification),
      json::Field("classification_description", &T::classification_description),
      json::Field("percentage", &T::percentage), json::Field("unknown_input_count", &T::unknown_input_count),
      json::Field("is_trustworthy", &T::is_trustworthy), json::Field("summary", &T::summary),
      json::Field("missing_measurements", &T::missing_measurements), json::Field("inputs", &T::inputs),
      json::Field("last_verified_at", &T::last_verified_at, json::OmitEmpty),
      json::Field("last_restore_test_at", &T::last_restore_test_at, json::OmitEmpty));
}

// Holds one shared service pointer and a component logger. Every handler is const, so one instance
// serves all six routes.
struct verificationHandler {
  std::shared_ptr<verification::Service> service;
  logging::Logger logger;

  void handleListVerifications(ResponseWriter& w, Request& r) const;
  void handleCreateVerification(ResponseWriter& w, Request& r) const;
  void handleGetVerification(ResponseWriter& w, Request& r) const;
  void handleGetVerificationResults(ResponseWriter& w, Request& r) const;
  void handleCancelVerification(ResponseWriter& w, Request& r) const;
  void handleGetAssurance(ResponseWriter& w, Request& r) const;
};

// Both are declared outside the anonymous namespace, so code beyond this handler can shape jobs
// and map verification errors the same way.
verificationResponse buildVerificationResponse(const verification::Job& job);
APIError translateVerificationError(const Error& err);

// Registers the six routes when the verification service is configured.
void registerVerificationRoutes(ServeMux& mux, const RouterDependencies& deps);

}  // namespace vantrel::httpapi
