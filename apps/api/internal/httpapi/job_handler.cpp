/*
 * Serves the HTTP endpoints for backup jobs, their runs, the backup catalogue list and the
 * dashboard on top of the job service. Incoming job bodies are decoded into request structs,
 * turned into a jobs::Job by buildScheduleFromRequest and buildJobFromRequest, and checked by
 * Job::Validate. The build*Response functions map model objects back, and buildScheduleResponse
 * writes the time in forms the request side accepts again. Service and validation errors pass
 * through translateJobError, which picks the HTTP status and message, while withJobEnumeration
 * adds the field and accepted values to enumeration refusals. Each handler takes a request-scoped
 * logger, parses the path or query, calls the service once, and writes either the error or the
 * success body.
 */
#include "httpapi/job_handler.h"
#include "catalog/backup_list_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/decimal.h"
#include "core/text.h"
#include "httpapi/auth_middleware.h"
#include "httpserver/request.h"
#include "jobs/dashboard_json.h"

namespace vantrel::httpapi {

namespace {

// Fixed German messages: the first two go into the success bodies of delete and cancel, and the
// third is the validation text when a paused job is refused.
constexpr std::string_view kDeletedMessage =
    "Der Auftrag wurde gelöscht. Seine bisherigen Läufe bleiben als Nachweis erhalten.";
constexpr std::string_view kCancelledMessage =
    "Der Abbruch wurde vermerkt. Ein bereits laufender Vorgang wird in Kürze beendet.";
constexpr std::string_view kPausedMessage =
    "Der Auftrag ist ausgesetzt. Setzen Sie ihn zuerst fort, bevor Sie ihn ausführen.";

// Falls back to a default-constructed User when the context carries no authenticated user, so
// callers get its default ID rather than a failure.
auth::User requestingUser(const Request& r) { return AuthenticatedUserFromContext(r.Context()).value_or(auth::User{}); }

std::expected<UUID, APIError> parseJobIdentifier(const Request& r) {
  return parsePathIdentifier(r, "Die Auftragskennung ist keine gültige UUID.");
}

// Whole seconds of the request's field as a duration. Beyond what a duration holds (the longest
// interval a schedule holds) the request is refused, never clamped; the refusal names the bounds
// of the field's rule, which also refuses what lies between.
std::expected<Duration, APIError> secondsToDuration(int64_t seconds, std::string_view field, json::Range rule) {
  constexpr int64_t limit = scheduler::kLongestIntervalSeconds;
  // The check is symmetric, so any value from -limit to limit passes here, negative seconds
  // included. Above limit the message quotes rule.maximum and below -limit it quotes rule.minimum,
  // so the bounds reported are the rule's, not limit.
  if (seconds >= -limit && seconds <= limit) return std::chrono::seconds(seconds);
  APIError err = withField(
      NewValidationFailedError(seconds > limit ? fmt::format("Der Wert von {} darf höchstens {} Sekunden betragen, "
                                                             "angegeben waren {}.",
                                                             field, rule.maximum, seconds)
                                               : fmt::format("Der Wert von {} darf nicht unter {} Sekunden liegen, "
                                                             "angegeben waren {}.",
                                                             field, rule.minimum, seconds)),
      field, "out_of_range");
  // Details carry the same bounds in machine-readable form, so a client can show the accepted
  // range without parsing the text.
  err.Details["expected"] = json::Value("integer");
  err.Details["minimum"] = json::Value(rule.minimum);
  err.Details["maximum"] = json::Value(rule.maximum);
  return std::unexpected(std::move(err));
}

// The request's key path of a job field that validation names by the job's own JSON key.
std::string requestFieldOfJob(const std::string& field) {
  if (field == "rpo") return "rpo_seconds";
  if (field == "schedule.interval") return "schedule.interval_seconds";
  // Hour and minute both come from the one time string of the request, so either is reported
  // against schedule.time.
  if (field == "schedule.minute" || field == "schedule.hour") return "schedule.time";
  if (field.starts_with("sources[")) {
    const size_t dot = field.find("].");
    // Source fields keep their index, found by cutting after the first "].":
    // sources[2].source_type becomes sources[2].type. Other source fields fall through unchanged.
    if (dot != std::string::npos && field.substr(dot + 2) == "source_type") return field.substr(0, dot + 2) + "type";
    if (dot != std::string::npos && field.substr(dot + 2) == "source_id") return field.substr(0, dot + 2) + "id";
  }
  return field;
}

// A decimal integer with an optional sign, the whole text, within int.
std::optional<int> parseDecimal(std::string_view s) {
  const std::optional<int64_t> v = ParseDecimalInteger(s);
  // Values that parse but lie outside int are refused the same as unreadable text, so the hour and
  // minute checks only ever see int values.
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*v);
}

// Fractional seconds are kept, and the result is negative when later precedes earlier.
double secondsBetween(Time later, Time earlier) { return std::chrono::duration<double>(later.Sub(earlier)).count(); }

// The inverse of the source loop in buildJobFromRequest, reusing the request type as the response
// shape.
std::vector<sourceRequest> sourcesResponse(const std::vector<jobs::JobSource>& sources) {
  std::vector<sourceRequest> out;
  out.reserve(sources.size());
  for (const auto& s : sources) {
    out.push_back(sourceRequest{.type = s.SourceType, .id = s.SourceID, .name = s.SourceName, .agent_id = s.AgentID,
                                .cluster_id = s.ClusterID, .include_patterns = s.IncludePatterns,
                                .exclude_patterns = s.ExcludePatterns});
  }
  return out;
}

}  // namespace

// Only the whole text is trimmed; it splits at the first colon, and each side must be a complete
// decimal number. For example " 7:05 " gives (7, 5), "24:00" fails on the hour, and "07:30:00"
// fails on the minute, since "30:00" is not a number. Error messages quote the text as given,
// untrimmed.
Result<std::pair<int, int>> parseClockTime(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) {
    return Fail(Errorf("Die Uhrzeit {} muss im Format HH:MM angegeben werden.", Quote(text)));
  }
  auto hour = parseDecimal(trimmed.substr(0, colon));
  if (!hour || *hour < 0 || *hour > 23) {
    return Fail(Errorf("Die Stunde in {} liegt nicht zwischen 00 und 23.", Quote(text)));
  }
  auto minute = parseDecimal(trimmed.substr(colon + 1));
  if (!minute || *minute < 0 || *minute > 59) {
    return Fail(Errorf("Die Minute in {} liegt nicht zwischen 00 und 59.", Quote(text)));
  }
  return std::pair{*hour, *minute};
}

std::expected<scheduler::Schedule, APIError> buildScheduleFromRequest(const scheduleRequest& req) {
  scheduler::Schedule s;
  s.ScheduleType = req.type;
  s.CronExpression = req.cron_expression;
  s.TimeZone = req.time_zone;
  s.MonthDays = req.month_days;
  // The interval is converted for every schedule type, so an out-of-range interval_seconds is
  // refused even for a daily or cron schedule.
  auto interval = secondsToDuration(req.interval_seconds, "schedule.interval_seconds", kIntervalSecondsRange);
  if (!interval) return std::unexpected(interval.error());
  s.Interval = *interval;
  // An empty time leaves Hour and Minute at their Schedule defaults.
  if (!req.time.empty()) {
    // An hourly schedule is answered with the minute alone (":MM"); that form is taken back.
    const bool minuteOnly = s.ScheduleType == scheduler::ScheduleTypeHourly && TrimSpace(req.time).starts_with(':');
    // For an hourly ":30" the parser sees "00:30" and yields hour 0, minute 30. An hourly schedule
    // may also send a full "HH:MM", which is parsed as is.
    auto hm = parseClockTime(minuteOnly ? "00" + std::string(TrimSpace(req.time)) : req.time);
    // The hour here is the fixed "00", so a failure can only be about the minute. This branch
    // quotes the client's text rather than the padded one parseClockTime would quote.
    if (!hm && minuteOnly) {
      return std::unexpected(withField(NewValidationFailedError(fmt::format(
                                           "Die Minute in {} liegt nicht zwischen 00 und 59.", Quote(req.time))),
                                       "schedule.time", "invalid_value"));
    }
    if (!hm) {
      return std::unexpected(
          withField(NewValidationFailedError(hm.error().Message()), "schedule.time", "invalid_value"));
    }
    s.Hour = hm->first;
    s.Minute = hm->second;
  }
  // The first day outside 0 to 6 stops the build and is named with its index; for example,
  // weekdays [1, 7] reports schedule.weekdays[1].
  for (size_t i = 0; i < req.weekdays.size(); ++i) {
    const int day = req.weekdays[i];
    if (day < 0 || day > 6) {
      APIError err = withField(
          NewValidationFailedError(
              fmt::format("Der Wochentag {} ist unbekannt; zulässig sind 0 (Sonntag) bis 6 (Samstag).", day)),
          fmt::format("schedule.weekdays[{}]", i), "out_of_range");
      err.Details["minimum"] = json::Value(0);
      err.Details["maximum"] = json::Value(6);
      return std::unexpected(std::move(err));
    }
  }
  // Weekdays are copied only after every entry has passed.
  s.Weekdays = req.weekdays;
  return s;
}

// Inverse of buildScheduleFromRequest: a non-positive interval leaves interval_seconds at its
// default, and duration_cast truncates fractions of a second.
scheduleRequest buildScheduleResponse(const scheduler::Schedule& s) {
  scheduleRequest out{.type = s.ScheduleType, .month_days = s.MonthDays, .cron_expression = s.CronExpression,
                      .time_zone = s.TimeZone};
  if (s.Interval > Duration::zero()) {
    out.interval_seconds = std::chrono::duration_cast<std::chrono::seconds>(s.Interval).count();
  }
  // Hourly schedules answer ":MM" (minute 5 gives ":05"), while daily, weekly and monthly ones
  // answer "HH:MM". Manual, interval and cron schedules leave time at its default.
  if (s.ScheduleType == scheduler::ScheduleTypeHourly) {
    out.time = fmt::format(":{:02d}", s.Minute);
  } else if (s.ScheduleType == scheduler::ScheduleTypeDaily || s.ScheduleType == scheduler::ScheduleTypeWeekly ||
             s.ScheduleType == scheduler::ScheduleTypeMonthly) {
    out.time = fmt::format("{:02d}:{:02d}", s.Hour, s.Minute);
  }
  out.weekdays = s.Weekdays;
  return out;
}

jobResponse buildJobResponse(const jobs::Job& job) {
  // Objectives are reported in whole seconds, truncated.
  auto seconds = [](Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); };
  return jobResponse{.id = job.ID,
                     .name = job.Name,
                     .description = job.Description,
                     .status = job.Status,
                     .priority = job.Priority,
                     .schedule = buildScheduleResponse(job.Schedule),
                     .schedule_description = job.Schedule.Describe(),
                     .sources = sourcesResponse(job.Sources),
                     .repository_id = job.RepositoryID,
                     .retention_policy_id = job.RetentionPolicyID,
                     .depends_on_job_ids = job.DependsOnJobIDs,
                     .rpo_seconds = seconds(job.RecoveryPointObjective),
                     .rto_seconds = seconds(job.RecoveryTimeObjective),
                     .bandwidth_limit_bps = job.BandwidthLimitBytesPerSecond,
                     .max_concurrency = job.MaximumConcurrency,
                     .next_run_at = job.NextRunAt,
                     .last_run_at = job.LastRunAt,
                     .last_outcome = job.LastOutcome,
                     .paused_at = job.PausedAt,
                     .created_at = job.CreatedAt,
                     .updated_at = job.UpdatedAt};
}

runResponse buildRunResponse(const jobs::Run& run) {
  runResponse out{.id = run.ID,
                  .job_id = run.JobID,
                  .status = run.Status,
                  .trigger = run.Trigger,
                  .attempt_number = run.AttemptNumber,
                  .scheduled_for = run.ScheduledFor,
                  .started_at = run.StartedAt,
                  .completed_at = run.CompletedAt,
                  .bytes_processed = run.BytesProcessed,
                  .bytes_written = run.BytesWritten,
                  .files_processed = run.FilesProcessed,
                  .files_skipped = run.FilesSkipped,
                  .error_code = run.ErrorCode,
                  .error_message = run.ErrorMessage,
                  .failure_class = run.FailureClass,
                  .correlation_id = run.CorrelationID,
                  .created_at = run.CreatedAt};
  // Both derived values appear only when their two timestamps exist. delay_seconds is how long
  // after its scheduled time the run started, and it is negative if the run started early.
  if (run.StartedAt && run.CompletedAt) out.duration_seconds = secondsBetween(*run.CompletedAt, *run.StartedAt);
  if (run.StartedAt && run.ScheduledFor) out.delay_seconds = secondsBetween(*run.StartedAt, *run.ScheduledFor);
  return out;
}

// The checks run in order and the first matching sentinel decides; anything unmatched becomes an
// internal error.
APIError translateJobError(const Error& err) {
  if (err.Is(jobs::ErrJobNotFound)) {
    return NewAPIError(404, ErrorCodeNotFound, "Der Sicherungsauftrag wurde nicht gefunden.");
  }
  if (err.Is(jobs::ErrRunNotFound)) {
    return NewAPIError(404, ErrorCodeNotFound, "Der Sicherungslauf wurde nicht gefunden oder ist bereits beendet.");
  }
  if (err.Is(jobs::ErrRunAlreadyActive)) {
    return NewAPIError(409, ErrorCodeConflict,
                       "Für diesen Auftrag läuft bereits ein Sicherungslauf. Warten Sie dessen Ende ab.");
  }
  if (err.Is(jobs::ErrJobNameTaken)) {
    return NewAPIError(409, ErrorCodeConflict, "Ein Sicherungsauftrag dieses Namens besteht bereits.");
  }
  if (err.Is(jobs::ErrInvalidJob)) {
    // Invalid-job refusals keep Validate's message and have their field mapped to the request's
    // key path by requestFieldOfJob.
    APIError refused = withRefusedField(NewValidationFailedError(err.Message()), err, requestFieldOfJob);
    // A refused reference overrides that field with its own name, taken as is without mapping.
    if (const auto* reference = err.As<jobs::InvalidJobReference>()) {
      refused = withField(std::move(refused), reference->Field, "invalid_value");
    }
    return refused;
  }
  // A paused job is refused as a validation failure, not as a conflict.
  if (err.Is(jobs::ErrJobPaused)) return NewValidationFailedError(std::string(kPausedMessage));
  return NewInternalError(err);
}

namespace {

// Copies the constant views into owned strings for the allowed-values lists.
std::vector<std::string> texts(std::initializer_list<std::string_view> values) {
  return std::vector<std::string>(values.begin(), values.end());
}

// A job refused for a value outside one of its enumerations names the field and the accepted
// values. The refusal's text names the value it refused (Validate quotes it), which tells which
// of several wrong fields the message is about.
APIError withJobEnumeration(APIError err, const jobs::Job& job) {
  // True when the refusal text contains the value in quotes.
  auto names = [&](const std::string& value) { return err.Message.find(Quote(value)) != std::string::npos; };
  // An overlong name takes precedence: the details are set for name whatever the message says, and
  // no enumeration is looked at.
  if (!NameWithinLimit(job.Name)) {
    err.Details["field"] = json::Value("name");
    err.Details["problem"] = json::Value("too_long");
    err.Details["max_length"] = json::Value(static_cast<int64_t>(kMaximumNameLength));
    return err;
  }
  for (size_t i = 0; i < job.Sources.size(); ++i) {
    // Only an unsupported type that the message also quotes is named, so with two bad sources the
    // one Validate complained about is reported.
    if (!jobs::IsSupportedSourceType(job.Sources[i].SourceType) && names(job.Sources[i].SourceType)) {
      return withAllowedValues(std::move(err), fmt::format("sources[{}].type", i),
                               texts({jobs::SourceTypeFilesystem, jobs::SourceTypeProxmoxVM,
                                      jobs::SourceTypeProxmoxContainer, jobs::SourceTypeWindowsSystem,
                                      jobs::SourceTypeLinuxSystem}));
    }
  }
  if (!scheduler::IsValid(job.Priority) && names(job.Priority)) {
    return withAllowedValues(std::move(err), "priority",
                             texts({scheduler::PriorityCritical, scheduler::PriorityHigh, scheduler::PriorityNormal,
                                    scheduler::PriorityLow}));
  }
  const auto scheduleTypes =
      texts({scheduler::ScheduleTypeManual, scheduler::ScheduleTypeInterval, scheduler::ScheduleTypeHourly,
             scheduler::ScheduleTypeDaily, scheduler::ScheduleTypeWeekly, scheduler::ScheduleTypeMonthly,
             scheduler::ScheduleTypeCron});
  // The same rule applies to the schedule type, checked against the seven known types.
  if (std::find(scheduleTypes.begin(), scheduleTypes.end(), job.Schedule.ScheduleType) == scheduleTypes.end() &&
      names(job.Schedule.ScheduleType)) {
    return withAllowedValues(std::move(err), "schedule.type", scheduleTypes);
  }
  // With no match, the error is returned as translateJobError built it.
  return err;
}

}  // namespace

std::expected<jobs::Job, APIError> jobHandler::buildJobFromRequest(const jobRequest& req, const UUID& creator) const {
  // The schedule is built first, so its errors are reported before the objectives and before
  // Validate sees the job.
  auto schedule = buildScheduleFromRequest(req.schedule);
  if (!schedule) return std::unexpected(schedule.error());
  jobs::Job job;
  job.Name = std::string(TrimSpace(req.name));
  job.Description = std::string(TrimSpace(req.description));
  // Status is set to active on every build.
  job.Status = std::string(jobs::JobStatusActive);
  // An empty priority becomes normal; any other text is kept as sent, and withJobEnumeration names
  // priority if Validate's message quotes it.
  job.Priority = req.priority.empty() ? std::string(scheduler::PriorityNormal) : req.priority;
  job.Schedule = std::move(*schedule);
  for (const auto& s : req.sources) {
    job.Sources.push_back(jobs::JobSource{.SourceType = s.type, .SourceID = s.id, .SourceName = s.name,
                                          .AgentID = s.agent_id, .ClusterID = s.cluster_id,
                                          .IncludePatterns = s.include_patterns,
                                          .ExcludePatterns = s.exclude_patterns});
  }
  job.RepositoryID = req.repository_id;
  job.RetentionPolicyID = req.retention_policy_id;
  job.DependsOnJobIDs = req.depends_on_job_ids;
  auto rpo = secondsToDuration(req.rpo_seconds, "rpo_seconds", kObjectiveSecondsRange);
  if (!rpo) return std::unexpected(rpo.error());
  job.RecoveryPointObjective = *rpo;
  auto rto = secondsToDuration(req.rto_seconds, "rto_seconds", kObjectiveSecondsRange);
  if (!rto) return std::unexpected(rto.error());
  job.RecoveryTimeObjective = *rto;
  job.BandwidthLimitBytesPerSecond = req.bandwidth_limit_bps;
  // Zero or negative means 1, and values above int are capped at its maximum; for example, 0 gives
  // 1 and 4 gives 4.
  job.MaximumConcurrency =
      req.max_concurrency <= 0 ? 1
                               : static_cast<int>(std::min<int64_t>(req.max_concurrency, std::numeric_limits<int>::max()));
  // Every job built here gets this fixed retry policy; the request cannot set one.
  job.RetryPolicy = scheduler::RetryPolicy{.MaximumAttempts = 3, .InitialDelay = std::chrono::seconds(30),
                                           .MaximumDelay = std::chrono::minutes(15), .JitterFraction = 0.2};
  job.CreatedBy = creator;
  // Validate's error is translated first and then enriched from the job with the field and allowed
  // values.
  if (auto st = job.Validate(); !st) return std::unexpected(withJobEnumeration(translateJobError(st.error()), job));
  return job;
}

void jobHandler::handleListJobs(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  std::optional<UUID> repository;
  // An absent or empty repository parameter means no filter; a present but malformed one is
  // refused, not ignored.
  if (std::string text = r.QueryValue("repository"); !text.empty()) {
    auto id = UUID::Parse(text);
    if (!id) {
      return WriteError(w, r, log, uuidRefusal("Der Filter 'repository' ist keine gültige Kennung.", "repository"));
    }
    repository = *id;
  }
  Pagination p = parsePagination(r);
  // Status and search are checked by queryText before the service is called, and the first bad
  // parameter is the one reported.
  auto status = queryText(r, "status");
  if (!status) return WriteError(w, r, log, status.error());
  auto search = queryText(r, "search");
  if (!search) return WriteError(w, r, log, search.error());
  auto list = service->ListJobs(r.Context(), *status, repository, *search, p.page, p.page_size);
  if (!list) return WriteError(w, r, log, translateJobError(list.error()));
  std::vector<jobResponse> out;
  out.reserve(list->Jobs.size());
  for (const auto& job : list->Jobs) out.push_back(buildJobResponse(job));
  // Total is the service's count, not the length of this page.
  WritePaginatedSuccess(w, r, out, p.page, p.page_size, list->Total);
}

void jobHandler::handleCreateJob(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  jobRequest req;
  // A body that fails to decode is refused before anything is built.
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  // The creator comes from the authenticated caller; a context without one yields the default ID.
  auto job = buildJobFromRequest(req, requestingUser(r).ID);
  if (!job) return WriteError(w, r, log, job.error());
  auto created = service->CreateJob(r.Context(), std::move(*job), AuditActorFrom(r));
  if (!created) return WriteError(w, r, log, translateJobError(created.error()));
  // Answers 201 with the job as the service returned it after storing.
  WriteSuccess(w, r, 201, buildJobResponse(*created));
}

void jobHandler::handleGetJob(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parseJobIdentifier(r);
  if (!id) return WriteError(w, r, log, id.error());
  auto job = service->GetJob(r.Context(), *id);
  if (!job) return WriteError(w, r, log, translateJobError(job.error()));
  WriteSuccess(w, r, 200, buildJobResponse(*job));
}

void jobHandler::handleDeleteJob(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parseJobIdentifier(r);
  if (!id) return WriteError(w, r, log, id.error());
  if (Status st = service->DeleteJob(r.Context(), *id, AuditActorFrom(r)); !st) {
    return WriteError(w, r, log, translateJobError(st.error()));
  }
  // Success carries a status and a message instead of the job.
  WriteSuccess(w, r, 200, deleteJobResponse{.status = "deleted", .message = std::string(kDeletedMessage)});
}

void jobHandler::handleRunJob(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parseJobIdentifier(r);
  if (!id) return WriteError(w, r, log, id.error());
  auto run = service->RunJob(r.Context(), *id, AuditActorFrom(r));
  if (!run) return WriteError(w, r, log, translateJobError(run.error()));
  // Answers 202: the run was accepted, and the body is its state as the service returned it.
  WriteSuccess(w, r, 202, buildRunResponse(*run));
}

void jobHandler::handlePauseJob(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parseJobIdentifier(r);
  if (!id) return WriteError(w, r, log, id.error());
  // Pause and resume answer with the job as updated by the service.
  auto job = service->PauseJob(r.Context(), *id, AuditActorFrom(r));
  if (!job) return WriteError(w, r, log, translateJobError(job.error()));
  WriteSuccess(w, r, 200, buildJobResponse(*job));
}

void jobHandler::handleResumeJob(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parseJobIdentifier(r);
  if (!id) return WriteError(w, r, log, id.error());
  auto job = service->ResumeJob(r.Context(), *id, AuditActorFrom(r));
  if (!job) return WriteError(w, r, log, translateJobError(job.error()));
  WriteSuccess(w, r, 200, buildJobResponse(*job));
}

void jobHandler::handleListJobRuns(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parseJobIdentifier(r);
  if (!id) return WriteError(w, r, log, id.error());
  Pagination p = parsePagination(r);
  // A missing job surfaces through translateJobError as not found.
  auto list = service->ListJobRuns(r.Context(), *id, p.page, p.page_size);
  if (!list) return WriteError(w, r, log, translateJobError(list.error()));
  std::vector<runResponse> out;
  out.reserve(list->Runs.size());
  for (const auto& run : list->Runs) out.push_back(buildRunResponse(run));
  WritePaginatedSuccess(w, r, out, p.page, p.page_size, list->Total);
}

void jobHandler::handleCancelRun(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  // The path identifier here is a run, not a job, which is why it has its own message.
  auto id = parsePathIdentifier(r, "Die Laufkennung ist keine gültige UUID.");
  if (!id) return WriteError(w, r, log, id.error());
  auto cancelled = service->CancelRun(r.Context(), *id, AuditActorFrom(r));
  if (!cancelled) return WriteError(w, r, log, translateJobError(cancelled.error()));
  // Answers with the run as returned by the cancel call together with the fixed cancel message.
  WriteSuccess(w, r, 200, cancelRunResponse{.run = buildRunResponse(*cancelled), .message = std::string(kCancelledMessage)});
}

}  // namespace vantrel::httpapi

namespace vantrel::httpapi {

namespace {

// A decimal query value; nothing when absent or unreadable.
std::optional<int64_t> queryInteger(const Request& r, std::string_view name) {
  std::string text = r.QueryValue(name);
  int64_t v = 0;
  // from_chars accepts no leading plus or spaces and must consume the whole text, so "12abc", "+5"
  // and values beyond int64 all give nothing.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

void jobHandler::handleListBackups(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  catalog::BackupListFilter filter;
  if (std::string text = r.QueryValue("repository_id"); !text.empty()) {
    auto id = UUID::Parse(text);
    if (!id) {
      return WriteError(w, r, log, uuidRefusal("Die Repositorykennung ist keine gültige UUID.", "repository_id"));
    }
    filter.RepositoryID = *id;
  }
  if (std::string text = r.QueryValue("job_id"); !text.empty()) {
    auto id = UUID::Parse(text);
    if (!id) return WriteError(w, r, log, uuidRefusal("Die Auftragskennung ist keine gültige UUID.", "job_id"));
    filter.JobID = *id;
  }
  auto status = queryText(r, "status");
  if (!status) return WriteError(w, r, log, status.error());
  auto classification = queryText(r, "classification");
  if (!classification) return WriteError(w, r, log, classification.error());
  filter.Status = std::move(*status);
  filter.Classification = std::move(*classification);
  // Only the exact text "true" turns these flags on; "1" or "TRUE" leave them off.
  filter.IncludeDeleted = r.QueryValue("include_deleted") == "true";
  filter.OnlyProtected = r.QueryValue("only_protected") == "true";
  // Absent, unreadable or below 1 all mean page 1, as with page=0 or page=x.
  int64_t page = queryInteger(r, "page").value_or(1);
  if (page < 1) page = 1;
  // Page size defaults to 50 before backupListPageSize decides the value used, and that value is
  // echoed in the response.
  int64_t pageSize = catalog::backupListPageSize(queryInteger(r, "page_size").value_or(50));
  auto list = service->ListBackups(r.Context(), filter, page, pageSize);
  // Every failure here is reported as internal; job-specific errors are not translated for this
  // list.
  if (!list) return WriteError(w, r, log, NewInternalError(list.error()));
  WritePaginatedSuccess(w, r, list->Items, page, pageSize, list->Total);
}

}  // namespace vantrel::httpapi

namespace vantrel::httpapi {

void jobHandler::handleDashboard(ResponseWriter& w, Request& r) const {
  // The request-scoped logger is built only on the error path.
  auto dashboard = service->Dashboard(r.Context());
  if (!dashboard) return WriteError(w, r, logger.WithContext(r.Context()), NewInternalError(dashboard.error()));
  WriteSuccess(w, r, 200, *dashboard);
}

}  // namespace vantrel::httpapi
