// The job and run routes under "/api/v1/jobs" and "/api/v1/backup-runs". Every route runs behind
// the authentication and permission wrappers, so the acting account is in the request context.
// Each route calls one operation of jobs::Service, which also records the audit event of a change.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.h"
#include "httpapi/http.h"
#include "httpserver/response.h"
#include "jobs/service.h"
#include "jobs/store.h"
#include "logging/logger.h"
#include "scheduler/schedule.h"

namespace vantrel::httpapi {

// What the rules accept of the request's integer fields, named by every refusal of such a field,
// also of a number beyond what the field or its duration holds. An objective is a duration in
// either direction (zero or less declares none).
inline constexpr json::Range kIntervalSecondsRange{scheduler::kShortestIntervalSeconds,
                                                   scheduler::kLongestIntervalSeconds};
// Weekday numbers run from 0 for Sunday to 6 for Saturday. An element outside that range is
// refused with its index as the field: for [1,7], the 7 is reported as schedule.weekdays[1].
inline constexpr json::Range kWeekdayRange{0, 6};
// The range is symmetric, so a negative objective, which declares none, is bounded as well.
// Sending rpo_seconds 9223372037 is refused with a message that names the upper bound, 9223372036
// seconds, and the value that was sent.
inline constexpr json::Range kObjectiveSecondsRange{-scheduler::kLongestIntervalSeconds,
                                                    scheduler::kLongestIntervalSeconds};
// The upper bound is whatever int64_t holds. A negative limit such as -1 is still refused, with
// bandwidth_limit_bps as the field, by the job's own rule that the limit cannot be negative.
inline constexpr json::Range kBandwidthRange{0, std::numeric_limits<int64_t>::max()};

// The schedule of a job request, and of the answer.
struct scheduleRequest {
  // The tests use the kinds manual, interval, hourly, daily, weekly, monthly and cron. Which of
  // the other fields a kind keeps differs: a manual schedule sent with a time answers without one.
  std::string type{};
  // A value of 59 is refused by the schedule's own rule, which names 1m0s as the shortest
  // interval. A value of 9007199254740992 is refused by kIntervalSecondsRange, never clamped to
  // it.
  int64_t interval_seconds = 0;
  // An hourly request may send back the answer's ":15" form, even as " :15". A daily request
  // sending ":15" is refused because its hour is not between 00 and 23.
  std::string time{};  // "HH:MM"; ":MM" in the answer of an hourly schedule
  // A weekly schedule needs at least one entry here; without one it is refused with
  // schedule.weekdays as the field.
  std::vector<int> weekdays{};
  // Each entry is a day of the month, where -1 means the last day. A value like 32 is refused with
  // schedule.month_days as the field.
  std::vector<int> month_days{};
  // The expression needs five space-separated fields: minute, hour, day, month and weekday. For "*
  // * *" the refusal reports that 3 were given.
  std::string cron_expression{};
  // The name is looked up in the timezone database. An unknown zone such as "Mars/Olympus" is
  // refused with schedule.time_zone as the field.
  std::string time_zone{};
};
// Maps each member to its JSON key. Fields marked OmitEmpty are left out of an answer while empty,
// which is why a manual schedule answers no time. interval_seconds and weekdays are also checked
// against their ranges while reading.
inline auto JsonFields(const scheduleRequest*) {
  return std::make_tuple(json::Field("type", &scheduleRequest::type),
                         json::Field("interval_seconds", &scheduleRequest::interval_seconds, json::OmitEmpty,
                                     kIntervalSecondsRange),
                         json::Field("time", &scheduleRequest::time, json::OmitEmpty),
                         json::Field("weekdays", &scheduleRequest::weekdays, json::OmitEmpty, kWeekdayRange),
                         json::Field("month_days", &scheduleRequest::month_days, json::OmitEmpty),
                         json::Field("cron_expression", &scheduleRequest::cron_expression, json::OmitEmpty),
                         json::Field("time_zone", &scheduleRequest::time_zone, json::OmitEmpty));
}

// A source is identified by its type and its id, for example a filesystem path "/daten" or
// "qemu/100" for a proxmox_vm.
struct sourceRequest {
  std::string type{};
  std::string id{};
  std::string name{};
  std::optional<UUID> agent_id{};
  // A proxmox_vm source without this field is refused with sources[0].cluster_id as the field.
  std::optional<UUID> cluster_id{};
  std::vector<std::string> include_patterns{};
  std::vector<std::string> exclude_patterns{};
};
// Only type and id are written even when empty; all the other keys are OmitEmpty.
inline auto JsonFields(const sourceRequest*) {
  return std::make_tuple(json::Field("type", &sourceRequest::type), json::Field("id", &sourceRequest::id),
                         json::Field("name", &sourceRequest::name, json::OmitEmpty),
                         json::Field("agent_id", &sourceRequest::agent_id, json::OmitEmpty),
                         json::Field("cluster_id", &sourceRequest::cluster_id, json::OmitEmpty),
                         json::Field("include_patterns", &sourceRequest::include_patterns, json::OmitEmpty),
                         json::Field("exclude_patterns", &sourceRequest::exclude_patterns, json::OmitEmpty));
}

struct jobRequest {
  // The name is trimmed, so "  nacht  " is stored as "nacht". A name that is blank after trimming
  // is refused with name as the field. A name that already exists is answered with 409.
  std::string name{};
  // The description is trimmed like the name, so " Daten " is answered as "Daten".
  std::string description{};
  // An empty priority is answered as "normal".
  std::string priority{};
  scheduleRequest schedule{};
  std::vector<sourceRequest> sources{};
  // This must name a registered repository. An unknown id is refused with 422, naming
  // repository_id.
  UUID repository_id{};
  std::optional<UUID> retention_policy_id{};
  // Every id listed here must name an existing job. An unknown id is refused with
  // depends_on_job_ids as the field.
  std::vector<UUID> depends_on_job_ids{};
  // A manual schedule cannot keep a recovery point objective: sending rpo_seconds 3600 with a
  // manual schedule is refused, naming rpo_seconds.
  int64_t rpo_seconds = 0;
  int64_t rto_seconds = 0;
  int64_t bandwidth_limit_bps = 0;
  // A value below one is not refused; -3 is answered as 1.
  int64_t max_concurrency = 0;
};
// A key not listed here, such as "unbekannt", makes the request unreadable. It is answered with
// 400, and that key is reported as the field.
inline auto JsonFields(const jobRequest*) {
  return std::make_tuple(json::Field("name", &jobRequest::name), json::Field("description", &jobRequest::description),
                         json::Field("priority", &jobRequest::priority), json::Field("schedule", &jobRequest::schedule),
                         json::Field("sources", &jobRequest::sources),
                         json::Field("repository_id", &jobRequest::repository_id),
                         json::Field("retention_policy_id", &jobRequest::retention_policy_id),
                         json::Field("depends_on_job_ids", &jobRequest::depends_on_job_ids),
                         json::Field("rpo_seconds", &jobRequest::rpo_seconds, json::kNone, kObjectiveSecondsRange),
                         json::Field("rto_seconds", &jobRequest::rto_seconds, json::kNone, kObjectiveSecondsRange),
                         json::Field("bandwidth_limit_bps", &jobRequest::bandwidth_limit_bps, json::kNone,
                                     kBandwidthRange),
                         json::Field("max_concurrency", &jobRequest::max_concurrency));
}

struct jobResponse {
  UUID id{};
  std::string name{};
  std::string description{};
  // The status is "active" after creation and resume, and "paused" after pause.
  std::string status{};
  std::string priority{};
  scheduleRequest schedule{};
  // A readable form of the schedule, such as "stündlich zur Minute 15" for an hourly schedule at
  // minute 15.
  std::string schedule_description{};
  std::vector<sourceRequest> sources{};
  UUID repository_id{};
  std::optional<UUID> retention_policy_id{};
  std::vector<UUID> depends_on_job_ids{};
  int64_t rpo_seconds = 0;
  int64_t rto_seconds = 0;
  int64_t bandwidth_limit_bps = 0;
  int64_t max_concurrency = 0;
  // For timed schedules this is given in UTC with a trailing "Z". It is absent for a manual
  // schedule, even after resume.
  std::optional<Time> next_run_at{};
  std::optional<Time> last_run_at{};
  std::string last_outcome{};
  // This is set by pause and cleared by resume.
  std::optional<Time> paused_at{};
  Time created_at{};
  Time updated_at{};
};
// depends_on_job_ids is left out when empty. A single job's answer lists its dependencies, while
// the job list answers none.
inline auto JsonFields(const jobResponse*) {
  using R = jobResponse;
  return std::make_tuple(
      json::Field("id", &R::id), json::Field("name", &R::name),
      json::Field("description", &R::description, json::OmitEmpty), json::Field("status", &R::status),
      json::Field("priority", &R::priority), json::Field("schedule", &R::schedule),
      json::Field("schedule_description", &R::schedule_description), json::Field("sources", &R::sources),
      json::Field("repository_id", &R::repository_id),
      json::Field("retention_policy_id", &R::retention_policy_id, json::OmitEmpty),
      json::Field("depends_on_job_ids", &R::depends_on_job_ids, json::OmitEmpty),
      json::Field("rpo_seconds", &R::rpo_seconds, json::OmitEmpty),
      json::Field("rto_seconds", &R::rto_seconds, json::OmitEmpty),
      json::Field("bandwidth_limit_bps", &R::bandwidth_limit_bps, json::OmitEmpty),
      json::Field("max_concurrency", &R::max_concurrency), json::Field("next_run_at", &R::next_run_at, json::OmitEmpty),
      json::Field("last_run_at", &R::last_run_at, json::OmitEmpty),
      json::Field("last_outcome", &R::last_outcome, json::OmitEmpty),
      json::Field("paused_at", &R::paused_at, json::OmitEmpty), json::Field("created_at", &R::created_at),
      json::Field("updated_at", &R::updated_at));
}

struct runResponse {
  UUID id{};
  UUID job_id{};
  std::string status{};
  std::string trigger{};
  // attempt_number is always written, even when zero.
  int64_t attempt_number = 0;
  std::optional<Time> scheduled_for{};
  std::optional<Time> started_at{};
  std::optional<Time> completed_at{};
  double duration_seconds = 0;
  double delay_seconds = 0;
  int64_t bytes_processed = 0;
  int64_t bytes_written = 0;
  int64_t files_processed = 0;
  int64_t files_skipped = 0;
  std::string error_code{};
  // On cancel this names the acting account, for example "Der Lauf wurde von admin abgebrochen."
  std::string error_message{};
  std::string failure_class{};
  UUID correlation_id{};
  Time created_at{};
};
// The byte and file counters, the correlation id and created_at are always written. Timings,
// delays and error fields are left out while empty.
inline auto JsonFields(const runResponse*) {
  using R = runResponse;
  return std::make_tuple(
      json::Field("id", &R::id), json::Field("job_id", &R::job_id), json::Field("status", &R::status),
      json::Field("trigger", &R::trigger), json::Field("attempt_number", &R::attempt_number),
      json::Field("scheduled_for", &R::scheduled_for, json::OmitEmpty),
      json::Field("started_at", &R::started_at, json::OmitEmpty),
      json::Field("completed_at", &R::completed_at, json::OmitEmpty),
      json::Field("duration_seconds", &R::duration_seconds, json::OmitEmpty),
      json::Field("delay_seconds", &R::delay_seconds, json::OmitEmpty),
      json::Field("bytes_processed", &R::bytes_processed), json::Field("bytes_written", &R::bytes_written),
      json::Field("files_processed", &R::files_processed), json::Field("files_skipped", &R::files_skipped),
      json::Field("error_code", &R::error_code, json::OmitEmpty),
      json::Field("error_message", &R::error_message, json::OmitEmpty),
      json::Field("failure_class", &R::failure_class, json::OmitEmpty),
      json::Field("correlation_id", &R::correlation_id), json::Field("created_at", &R::created_at));
}

// After a delete, status is "deleted" and the message says the job's earlier runs are kept.
struct deleteJobResponse {
  std::string status{};
  std::string message{};
};
inline auto JsonFields(const deleteJobResponse*) {
  return std::make_tuple(json::Field("status", &deleteJobResponse::status),
                         json::Field("message", &deleteJobResponse::message));
}

struct cancelRunResponse {
  runResponse run{};
  std::string message{};
};
// The answer's key order follows this tuple, and the tests expect "run" before "message".
inline auto JsonFields(const cancelRunResponse*) {
  return std::make_tuple(json::Field("run", &cancelRunResponse::run),
                         json::Field("message", &cancelRunResponse::message));
}

// "HH:MM" (white space around it allowed, one-digit parts accepted) to hour and minute.
Result<std::pair<int, int>> parseClockTime(std::string_view text);
// A refusal names the schedule field at fault, such as schedule.time or schedule.cron_expression.
// Range refusals quote the bound that was exceeded.
std::expected<scheduler::Schedule, APIError> buildScheduleFromRequest(const scheduleRequest& req);
// The inverse of buildScheduleFromRequest. An hourly schedule answers its time as ":MM", and a
// manual schedule answers no time.
scheduleRequest buildScheduleResponse(const scheduler::Schedule& s);
jobResponse buildJobResponse(const jobs::Job& job);
runResponse buildRunResponse(const jobs::Run& run);
// The store's error as the answer's refusal.
APIError translateJobError(const Error& err);

// Serves all requests at once; holds only shared references.
struct jobHandler {
  // The handler shares this service; every route delegates its work to it.
  std::shared_ptr<jobs::Service> service{};
  logging::Logger logger;

  // page_size is capped at 200, and a page that is not a number is answered as page 1. A page as
  // large as int64_t max answers empty data rather than failing. A repository filter that is not a
  // UUID is answered with 400.
  void handleListJobs(ResponseWriter& w, Request& r) const;
  // A new job is answered with 201. The store records a BACKUP_JOB_CREATED audit event holding the
  // name, the source count and the repository.
  void handleCreateJob(ResponseWriter& w, Request& r) const;
  void handleGetJob(ResponseWriter& w, Request& r) const;
  // Afterwards every job route for that id answers 404, while the job's runs are kept.
  void handleDeleteJob(ResponseWriter& w, Request& r) const;
  // A queued manual run is answered with 202. A second run while one is still open is answered
  // with 409, and a paused job is answered with 422.
  void handleRunJob(ResponseWriter& w, Request& r) const;
  // The audit event records the move from active to paused in von_status and nach_status.
  void handlePauseJob(ResponseWriter& w, Request& r) const;
  void handleResumeJob(ResponseWriter& w, Request& r) const;
  // An unknown job is answered with 404, and a manual job with no runs answers empty data.
  void handleListJobRuns(ResponseWriter& w, Request& r) const;
  // A run that is already ended or unknown is answered with 404. A run id that is not a UUID is
  // answered with 400.
  void handleCancelRun(ResponseWriter& w, Request& r) const;
  // page_size is answered as 50 when 500 is asked. When both job_id and repository_id are invalid
  // UUIDs, the refusal names the repository.
  void handleListBackups(ResponseWriter& w, Request& r) const;
  // The dashboard answers ten widgets, nine of which are available, together with a generated_at
  // time in UTC.
  void handleDashboard(ResponseWriter& w, Request& r) const;

  // The creator is the acting account from the request context. A refusal carries the field that
  // must be named in the answer's details.
  std::expected<jobs::Job, APIError> buildJobFromRequest(const jobRequest& req, const UUID& creator) const;
};

}  // namespace vantrel::httpapi
