/*
 * Stores backup jobs in PostgreSQL: a job row in backup_jobs, its sources in backup_job_sources
 * and its dependencies in backup_job_dependencies, with schedule and retry policy held as JSON.
 * CreateJob validates the job and writes all three tables through one transaction, turning
 * constraint failures into ErrJobNameTaken or an ErrInvalidJob carrying InvalidJobReference. Reads
 * scan the job columns through scanJob, then load sources (and, for a single job, dependencies)
 * with separate queries. ClaimDueJobs locks due active jobs, inserts a queued scheduled run for
 * each while ignoring conflicts, and clears the due time of jobs whose schedule has no further
 * run.
 */
#include <fmt/format.h>

#include "core/json.h"
#include "database/errors.h"
#include "database/paging.h"
#include "database/pool.h"
#include "jobs/store.h"
#include "scheduler/retry_json.h"
#include "scheduler/schedule_json.h"

namespace vantrel::jobs {

using database::Querier;
using database::Row;

// Keeps the shared pool; every method queries it directly or opens a transaction on it.
PostgresStore::PostgresStore(std::shared_ptr<database::Pool> connectionPool)
    : connectionPool(std::move(connectionPool)) {}

bool isUniqueViolation(const Error& err) { return database::IsUniqueViolation(err); }

namespace {

// The column order here is the scan order in scanJob. COALESCE turns a NULL description or last
// outcome into an empty string, so those fields need no optional.
constexpr std::string_view kJobColumns =
    "id, name, COALESCE(description, ''), status, priority, schedule_config, repository_id, retention_policy_id, "
    "rpo_seconds, rto_seconds, bandwidth_limit_bps, max_concurrency, retry_policy, next_run_at, last_run_at, "
    "COALESCE(last_outcome, ''), paused_at, created_by, created_at, updated_at";
// Checked in ListJobs; scanJob's two Scan calls must change together with kJobColumns and this
// count.
constexpr int kJobColumnCount = 20;

constexpr int64_t kDefaultPageSize = 50;
// ListJobs clamps the page size: 0 or a negative value becomes 50, and 500 becomes 200.
constexpr int64_t kMaximumPageSize = 200;

// Replaces a stored policy whose MaximumAttempts is zero or negative, including one left that way
// by a failed lenient decode.
scheduler::RetryPolicy defaultRetryPolicy() {
  return scheduler::RetryPolicy{.MaximumAttempts = 3, .InitialDelay = std::chrono::seconds(30),
                                .MaximumDelay = std::chrono::minutes(15), .JitterFraction = 0.2};
}

// How a job row's mapping treats an unreadable retry policy: an error when one job is read, the
// default (or what was read) in a list.
enum class PolicyMode { kStrict, kLenient };

// Scans the 20 job columns (plus, with total, the window count) into job.
Status scanJob(const Row& row, Job& job, PolicyMode mode, int64_t* total) {
  std::string schedule, policy;
  std::optional<UUID> repository;
  std::optional<int64_t> rpo, rto, bandwidth;
  int32_t concurrency = 0;
  // With total, the window count is scanned as a 21st column after updated_at; without it, the row
  // holds exactly the 20 job columns.
  Status st = total ? row.Scan(job.ID, job.Name, job.Description, job.Status, job.Priority, schedule, repository,
                               job.RetentionPolicyID, rpo, rto, bandwidth, concurrency, policy, job.NextRunAt,
                               job.LastRunAt, job.LastOutcome, job.PausedAt, job.CreatedBy, job.CreatedAt,
                               job.UpdatedAt, *total)
                    : row.Scan(job.ID, job.Name, job.Description, job.Status, job.Priority, schedule, repository,
                               job.RetentionPolicyID, rpo, rto, bandwidth, concurrency, policy, job.NextRunAt,
                               job.LastRunAt, job.LastOutcome, job.PausedAt, job.CreatedBy, job.CreatedAt,
                               job.UpdatedAt);
  VANTREL_TRY(st);
  // NULLs map to the zero values the job uses for none: a nil repository, no objective and
  // unlimited bandwidth. CreateJob writes those zeros as NULL, so such values round-trip.
  job.RepositoryID = repository.value_or(UUID());
  job.RecoveryPointObjective = std::chrono::seconds(rpo.value_or(0));
  job.RecoveryTimeObjective = std::chrono::seconds(rto.value_or(0));
  job.BandwidthLimitBytesPerSecond = bandwidth.value_or(0);
  job.MaximumConcurrency = concurrency;
  // An unreadable schedule is an error in both modes, so one such row fails a whole list.
  if (auto dec = json::DecodeLenient(schedule, job.Schedule); !dec) {
    return Fail(Errorf("der zeitplan des auftrags {} ist unlesbar: {}", job.ID.String(), dec.error()));
  }
  // In lenient mode a decode failure is ignored, and RetryPolicy keeps whatever it holds
  // afterwards, which the next line may replace with the default.
  if (auto dec = json::DecodeLenient(policy, job.RetryPolicy); !dec && mode == PolicyMode::kStrict) {
    return Fail(Errorf("die wiederholungsstrategie des auftrags {} ist unlesbar: {}", job.ID.String(), dec.error()));
  }
  if (job.RetryPolicy.MaximumAttempts <= 0) job.RetryPolicy = defaultRetryPolicy();
  return Ok();
}

Status loadJobSources(const Context& ctx, Querier& q, Job& job) {
  // Sources are ordered by creation time, then source_id, so their order is stable across reads.
  // The pattern lists are read as JSON text and decoded.
  auto rows = q.Query(ctx,
                      "SELECT id, source_type, source_id, COALESCE(source_name, ''), agent_id, include_patterns::text, "
                      "exclude_patterns::text, cluster_id FROM backup_job_sources WHERE job_id = $1 "
                      "ORDER BY created_at, source_id",
                      job.ID);
  if (!rows) return Fail(Errorf("die quellen des auftrags konnten nicht gelesen werden: {}", rows.error()));
  // Clearing first lets the same job be loaded again without duplicating its sources.
  job.Sources.clear();
  for (Row row : *rows) {
    JobSource s;
    std::string include, exclude;
    if (auto st = row.Scan(s.ID, s.SourceType, s.SourceID, s.SourceName, s.AgentID, include, exclude, s.ClusterID); !st) {
      return Fail(Errorf("eine quelle konnte nicht gelesen werden: {}", st.error()));
    }
    if (auto st = json::DecodeLenient(include, s.IncludePatterns); !st) {
      return Fail(Errorf("die einschlussregeln sind unlesbar: {}", st.error()));
    }
    if (auto st = json::DecodeLenient(exclude, s.ExcludePatterns); !st) {
      return Fail(Errorf("die ausschlussregeln sind unlesbar: {}", st.error()));
    }
    job.Sources.push_back(std::move(s));
  }
  return Ok();
}

Status loadJobDependencies(const Context& ctx, Querier& q, Job& job) {
  // Ordered by created_at; insertJobDependencies writes them in the job's list order.
  auto rows = q.Query(ctx, "SELECT depends_on_job_id FROM backup_job_dependencies WHERE job_id = $1 ORDER BY created_at",
                      job.ID);
  if (!rows) return Fail(Errorf("die abhängigkeiten konnten nicht gelesen werden: {}", rows.error()));
  job.DependsOnJobIDs.clear();
  for (Row row : *rows) {
    UUID id;
    if (auto st = row.Scan(id); !st) return Fail(Errorf("eine abhängigkeit konnte nicht gelesen werden: {}", st.error()));
    job.DependsOnJobIDs.push_back(id);
  }
  return Ok();
}

// Returns the database error only when the chain holds one with exactly the given SQLSTATE;
// callers then match the constraint name.
const database::DatabaseError* constraintViolation(const Error& err, std::string_view sqlstate) {
  const auto* db = err.As<database::DatabaseError>();
  if (db == nullptr || db->sqlstate != sqlstate) return nullptr;
  return db;
}

// A refused reference: "<prefix><ErrInvalidJob>: <detail>", naming the field for the caller. The
// database's own message stays out of the text (it reaches clients) but in the chain.
Error invalidReference(std::string_view prefix, std::string field, std::string_view detail, const Error& cause) {
  std::string text = fmt::format("{}{}: {}", prefix, ErrInvalidJob, detail);
  // The result matches both ErrInvalidJob and the database cause in Is checks, and carries the
  // field as an InvalidJobReference payload.
  return Error::Wrapping(std::move(text), {Error(ErrInvalidJob), cause}).WithPayload(InvalidJobReference{std::move(field)});
}

std::optional<Error> jobReferenceError(const Error& err, const Job& job) {
  constexpr std::string_view prefix = "der auftrag konnte nicht angelegt werden: ";
  const auto* fk = constraintViolation(err, "23503");
  if (fk == nullptr) return std::nullopt;
  if (fk->constraint == "backup_jobs_repository_id_fkey") {
    return invalidReference(prefix, "repository_id",
                            fmt::format("das ziel-repository {} ist nicht eingetragen", job.RepositoryID.String()), err);
  }
  // The retention branch applies only when the job names a policy. An unmatched constraint yields
  // nullopt, and the caller then reports a plain failure.
  if (fk->constraint == "backup_jobs_retention_policy_id_fkey" && job.RetentionPolicyID) {
    return invalidReference(
        prefix, "retention_policy_id",
        fmt::format("die aufbewahrungsrichtlinie {} besteht nicht", job.RetentionPolicyID->String()), err);
  }
  return std::nullopt;
}

std::optional<Error> sourceReferenceError(const Error& err, const JobSource& s, size_t index) {
  std::string prefix = fmt::format("die quelle {} konnte nicht angelegt werden: ", s.SourceID);
  // index is the source's position in Sources, the same position Validate uses, so
  // sources[2].agent_id names the third source in either kind of refusal.
  std::string field = fmt::format("sources[{}].", index);
  if (const auto* fk = constraintViolation(err, "23503")) {
    if (fk->constraint == "backup_job_sources_agent_id_fkey" && s.AgentID) {
      return invalidReference(prefix, field + "agent_id",
                              fmt::format("der agent {} ist nicht bekannt", s.AgentID->String()), err);
    }
    if (fk->constraint == "backup_job_sources_cluster_id_fkey" && s.ClusterID) {
      return invalidReference(prefix, field + "cluster_id",
                              fmt::format("der verbund {} ist nicht bekannt", s.ClusterID->String()), err);
    }
  }
  // The check constraint that ties a Proxmox source to a cluster is refused on that source's
  // cluster_id.
  if (const auto* check = constraintViolation(err, "23514");
      check && check->constraint == "backup_job_sources_cluster_required") {
    return invalidReference(prefix, field + "cluster_id", "eine proxmox-quelle braucht einen verbund", err);
  }
  return std::nullopt;
}

std::optional<Error> dependencyReferenceError(const Error& err, const UUID& dependency) {
  std::string prefix = fmt::format("die abhängigkeit von {} konnte nicht angelegt werden: ", dependency.String());
  if (const auto* fk = constraintViolation(err, "23503");
      fk && fk->constraint == "backup_job_dependencies_depends_on_job_id_fkey") {
    return invalidReference(prefix, "depends_on_job_ids", "diesen auftrag gibt es nicht", err);
  }
  // A dependency listed twice hits the table's primary key constraint and is reported as a
  // duplicate, not as a taken name.
  if (const auto* dup = constraintViolation(err, "23505"); dup && dup->constraint == "backup_job_dependencies_pkey") {
    return invalidReference(prefix, "depends_on_job_ids", "die abhängigkeit ist mehrfach angegeben", err);
  }
  return std::nullopt;
}

// Stops at the first failing source and hands its error back to CreateJob's transaction callback.
Status insertJobSources(const Context& ctx, Querier& tx, const UUID& jobID, const std::vector<JobSource>& sources) {
  for (size_t i = 0; i < sources.size(); ++i) {
    const JobSource& s = sources[i];
    auto include = json::Encode(s.IncludePatterns);
    if (!include) return Fail(Errorf("die einschlussregeln konnten nicht abgelegt werden: {}", include.error()));
    auto exclude = json::Encode(s.ExcludePatterns);
    if (!exclude) return Fail(Errorf("die ausschlussregeln konnten nicht abgelegt werden: {}", exclude.error()));
    std::optional<std::string> name;
    // An empty name is stored as NULL; loadJobSources reads it back as an empty string through
    // COALESCE.
    if (!s.SourceName.empty()) name = s.SourceName;
    auto res = tx.Exec(ctx,
                       "INSERT INTO backup_job_sources (job_id, source_type, source_id, source_name, agent_id, "
                       "include_patterns, exclude_patterns, cluster_id) VALUES ($1, $2, $3, $4, $5, $6::jsonb, "
                       "$7::jsonb, $8)",
                       jobID, s.SourceType, s.SourceID, name, s.AgentID, *include, *exclude, s.ClusterID);
    if (!res) {
      if (auto ref = sourceReferenceError(res.error(), s, i)) return Fail(*ref);
      return Fail(Errorf("die quelle {} konnte nicht angelegt werden: {}", s.SourceID, res.error()));
    }
  }
  return Ok();
}

Status insertJobDependencies(const Context& ctx, Querier& tx, const UUID& jobID, const std::vector<UUID>& deps) {
  // Inserts each dependency in list order; the first failure stops the loop and names that
  // dependency in the error.
  for (const UUID& dep : deps) {
    auto res = tx.Exec(ctx, "INSERT INTO backup_job_dependencies (job_id, depends_on_job_id) VALUES ($1, $2)", jobID, dep);
    if (!res) {
      if (auto ref = dependencyReferenceError(res.error(), dep)) return Fail(*ref);
      return Fail(Errorf("die abhängigkeit von {} konnte nicht angelegt werden: {}", dep.String(), res.error()));
    }
  }
  return Ok();
}

// Zero and negatives become NULL: a bandwidth of 0 means unlimited, and scanJob reads NULL back as
// 0.
std::optional<int64_t> positiveOrNull(int64_t v) {
  if (v > 0) return v;
  return std::nullopt;
}

// True when the stored schedule text can never yield a next run: the loop could not advance such
// a job, and a due time left in place would be claimed again on every tick.
bool scheduleIsExhausted(std::string_view scheduleJSON, Time now) {
  // An undecodable or invalid schedule also counts as exhausted, since no next run can be computed
  // from it either.
  scheduler::Schedule schedule;
  if (!json::DecodeLenient(scheduleJSON, schedule)) return true;
  if (!schedule.Validate()) return true;
  return !schedule.NextRun(now).has_value();
}

}  // namespace

Result<UUID> PostgresStore::CreateJob(const Context& ctx, const Job& job) {
  // Validation runs before any database work, so an invalid job never opens a transaction.
  VANTREL_TRY(job.Validate());
  auto schedule = json::Encode(job.Schedule);
  if (!schedule) return Fail(Errorf("der zeitplan konnte nicht abgelegt werden: {}", schedule.error()));
  auto policy = json::Encode(job.RetryPolicy);
  if (!policy) return Fail(Errorf("die wiederholungsstrategie konnte nicht abgelegt werden: {}", policy.error()));
  std::optional<std::string> description;
  if (!job.Description.empty()) description = job.Description;
  // Durations are truncated to whole seconds: 90.7 s is stored as 90, and anything under one
  // second becomes 0, hence NULL, and is read back as no objective.
  auto seconds = [](Duration d) {
    return positiveOrNull(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };
  // The job row, its sources and its dependencies are all written through the same transaction
  // handle, and the lambda returns the id the database generated.
  return connectionPool->InTx(ctx, [&](database::Tx& tx) -> Result<UUID> {
    auto row = tx.QueryRow(ctx, R"sql(
INSERT INTO backup_jobs (name, description, status, priority, schedule_type, schedule_config, repository_id,
                         retention_policy_id, rpo_seconds, rto_seconds, bandwidth_limit_bps, max_concurrency,
                         retry_policy, next_run_at, created_by)
VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7, $8, $9, $10, $11, $12, $13::jsonb, $14, $15)
RETURNING id)sql",
                           job.Name, description, job.Status, job.Priority, job.Schedule.ScheduleType, *schedule,
                           job.RepositoryID, job.RetentionPolicyID, seconds(job.RecoveryPointObjective),
                           seconds(job.RecoveryTimeObjective), positiveOrNull(job.BandwidthLimitBytesPerSecond),
                           job.MaximumConcurrency, *policy, job.NextRunAt, job.CreatedBy);
    UUID id;
    // A query error and a scan error take the same path, so both are classified below.
    Status st = row ? row->Scan(id) : Status(Fail(row.error()));
    if (!st) {
      // Any unique violation of this insert is reported as a taken name.
      if (isUniqueViolation(st.error())) return Fail(Errorf("{}: {}", ErrJobNameTaken, job.Name));
      if (auto ref = jobReferenceError(st.error(), job)) return Fail(*ref);
      return Fail(Errorf("der auftrag konnte nicht angelegt werden: {}", st.error()));
    }
    VANTREL_TRY(insertJobSources(ctx, tx, id, job.Sources));
    VANTREL_TRY(insertJobDependencies(ctx, tx, id, job.DependsOnJobIDs));
    return id;
  });
}

// Reads the row in strict mode, then sources and dependencies with separate queries on the pool,
// outside any shared transaction.
Result<Job> PostgresStore::GetJob(const Context& ctx, const UUID& id) {
  auto row = connectionPool->QueryRow(
      ctx, fmt::format("SELECT {} FROM backup_jobs WHERE id = $1 AND deleted_at IS NULL", kJobColumns), id);
  Job job;
  Status st = row ? scanJob(*row, job, PolicyMode::kStrict, nullptr) : Status(Fail(row.error()));
  if (!st) {
    // A missing or soft-deleted row reaches this check as ErrNoRows.
    if (st.error().Is(database::ErrNoRows)) return Fail(Errorf("{}: {}", ErrJobNotFound, id.String()));
    return Fail(Errorf("der auftrag konnte nicht gelesen werden: {}", st.error()));
  }
  VANTREL_TRY(loadJobSources(ctx, *connectionPool, job));
  VANTREL_TRY(loadJobDependencies(ctx, *connectionPool, job));
  return job;
}

Result<JobList> PostgresStore::ListJobs(const Context& ctx, std::string_view status, std::optional<UUID> repositoryID,
                                        std::string_view search, int64_t page, int64_t pageSize) {
  if (pageSize <= 0) pageSize = kDefaultPageSize;
  if (pageSize > kMaximumPageSize) pageSize = kMaximumPageSize;
  JobList result;
  // A page whose offset does not fit 64 bits lies past any row.
  std::optional<int64_t> offset = database::PageOffset(page, pageSize);
  if (!offset) return result;
  // An empty status or search becomes NULL, which the query's IS NULL tests treat as no filter.
  std::optional<std::string> statusFilter, searchFilter;
  if (!status.empty()) statusFilter = std::string(status);
  if (!search.empty()) searchFilter = std::string(search);
  // The search matches a case-insensitive substring of the name or the description. Rows are
  // ordered by name, and COUNT(*) OVER () gives the filtered total before LIMIT and OFFSET apply.
  auto rows = connectionPool->Query(
      ctx,
      fmt::format("SELECT {}, COUNT(*) OVER () AS total_count FROM backup_jobs WHERE deleted_at IS NULL "
                  "AND ($1::text IS NULL OR status = $1) AND ($2::uuid IS NULL OR repository_id = $2) "
                  "AND ($3::text IS NULL OR name ILIKE '%' || $3 || '%' OR description ILIKE '%' || $3 || '%') "
                  "ORDER BY name LIMIT $4 OFFSET $5",
                  kJobColumns),
      statusFilter, repositoryID, searchFilter, pageSize, *offset);
  if (!rows) return Fail(Errorf("die auftragsliste konnte nicht gelesen werden: {}", rows.error()));
  static_assert(kJobColumnCount == 20);
  for (Row row : *rows) {
    Job job;
    // Lenient mode keeps a single unreadable retry policy from failing the whole list; every row
    // writes the same total.
    if (auto st = scanJob(row, job, PolicyMode::kLenient, &result.Total); !st) {
      return Fail(Errorf("ein auftrag konnte nicht gelesen werden: {}", st.error()));
    }
    result.Jobs.push_back(std::move(job));
  }
  // Listed jobs get their sources, with one query per job, but their DependsOnJobIDs stay empty.
  for (Job& job : result.Jobs) VANTREL_TRY(loadJobSources(ctx, *connectionPool, job));
  return result;
}

// Any status other than paused clears paused_at and paused_by; the status text is written as
// given, without checking it against the known values.
Status PostgresStore::SetJobStatus(const Context& ctx, const UUID& id, std::string_view status,
                                   std::optional<UUID> actingUser) {
  auto res = connectionPool->Exec(ctx, R"sql(
UPDATE backup_jobs SET status = $2::text,
       paused_at = CASE WHEN $2::text = 'paused' THEN now() ELSE NULL END,
       paused_by = CASE WHEN $2::text = 'paused' THEN $3::uuid ELSE NULL END,
       updated_at = now()
WHERE id = $1 AND deleted_at IS NULL)sql",
                                  id, status, actingUser);
  if (!res) return Fail(Errorf("der zustand konnte nicht geändert werden: {}", res.error()));
  // Zero affected rows means no live job has this id, which includes a soft-deleted one.
  if (*res == 0) return Fail(Errorf("{}: {}", ErrJobNotFound, id.String()));
  return Ok();
}

Status PostgresStore::SetNextRun(const Context& ctx, const UUID& id, std::optional<Time> next) {
  // A nullopt next stores NULL, which ClaimDueJobs never selects.
  auto res = connectionPool->Exec(ctx, "UPDATE backup_jobs SET next_run_at = $2, updated_at = now() WHERE id = $1", id, next);
  if (!res) return Fail(Errorf("der nächste zeitpunkt konnte nicht gespeichert werden: {}", res.error()));
  return Ok();
}

Status PostgresStore::SoftDeleteJob(const Context& ctx, const UUID& id) {
  // Besides marking the row deleted, this disables it and clears its due time so the claim query
  // skips it; deleting the same job twice reports ErrJobNotFound.
  auto res = connectionPool->Exec(ctx,
                                  "UPDATE backup_jobs SET deleted_at = now(), status = 'disabled', next_run_at = NULL, "
                                  "updated_at = now() WHERE id = $1 AND deleted_at IS NULL",
                                  id);
  if (!res) return Fail(Errorf("der auftrag konnte nicht gelöscht werden: {}", res.error()));
  if (*res == 0) return Fail(Errorf("{}: {}", ErrJobNotFound, id.String()));
  return Ok();
}

Result<std::vector<UUID>> PostgresStore::ClaimDueJobs(const Context& ctx, Time now, int64_t limit,
                                                      std::string_view instance, Duration lease) {
  // A non-positive limit claims nothing and opens no transaction.
  if (limit <= 0) return std::vector<UUID>();
  // Lock order of every writer of a job's runs: the job's row first, then its runs. The claim's
  // FOR UPDATE conflicts with the key-share lock that "run now" and a retry take before their
  // insert; it passes over a job held so rather than wait for it.
  return connectionPool->InTx(ctx, [&](database::Tx& tx) -> Result<std::vector<UUID>> {
    std::vector<UUID> claimed;
    // Only active, undeleted jobs that are due by now and have no queued or running run qualify,
    // oldest due time first.
    auto rows = tx.Query(ctx, R"sql(
SELECT j.id, j.next_run_at, j.schedule_config::text FROM backup_jobs j
WHERE j.status = 'active' AND j.deleted_at IS NULL AND j.next_run_at IS NOT NULL AND j.next_run_at <= $1
  AND NOT EXISTS (SELECT 1 FROM backup_job_runs r WHERE r.job_id = j.id AND r.status IN ('queued', 'running'))
ORDER BY j.next_run_at
LIMIT $2
FOR UPDATE OF j SKIP LOCKED)sql",
                         now, limit);
    if (!rows) return Fail(Errorf("die fälligen aufträge konnten nicht ermittelt werden: {}", rows.error()));
    // details runs parallel to claimed and holds each job's due time and schedule text; both
    // vectors must be erased at the same index.
    std::vector<std::pair<Time, std::string>> details;
    for (Row row : *rows) {
      UUID id;
      Time next;
      std::string schedule;
      if (auto st = row.Scan(id, next, schedule); !st) {
        return Fail(Errorf("ein fälliger auftrag konnte nicht gelesen werden: {}", st.error()));
      }
      claimed.push_back(id);
      details.emplace_back(next, std::move(schedule));
    }
    // With nothing due, returning here skips the second query.
    if (claimed.empty()) return claimed;
    // The select's snapshot predates the lock: a claimer that held a row and committed just before
    // we locked it is invisible to it. This statement sees that claimer's active scheduled run for
    // the same due time, and such a job is left to it, so that two instances never both claim it.
    // (A finished run does not count: a job whose next run could not be advanced is claimed again.)
    auto taken = tx.Query(ctx, R"sql(
SELECT j.id FROM backup_jobs j
WHERE j.id = ANY($1::uuid[])
  AND EXISTS (SELECT 1 FROM backup_job_runs r
              WHERE r.job_id = j.id AND r.status IN ('queued', 'running') AND r.trigger = 'schedule'
                AND r.scheduled_for = j.next_run_at))sql",
                          claimed);
    if (!taken) return Fail(Errorf("die fälligen aufträge konnten nicht ermittelt werden: {}", taken.error()));
    for (Row row : *taken) {
      UUID id;
      if (auto st = row.Scan(id); !st) {
        return Fail(Errorf("ein fälliger auftrag konnte nicht gelesen werden: {}", st.error()));
      }
      // A linear search that drops the first match from both vectors together, so their indexes
      // stay aligned.
      for (size_t i = 0; i < claimed.size(); ++i) {
        if (claimed[i] == id) {
          claimed.erase(claimed.begin() + static_cast<std::ptrdiff_t>(i));
          details.erase(details.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
    for (size_t i = 0; i < claimed.size(); ++i) {
      // A run committed since the select (a manual one) meets the one-active-run index; the job is
      // then skipped without aborting the transaction.
      auto res = tx.Exec(ctx,
                         "INSERT INTO backup_job_runs (job_id, status, trigger, scheduled_for, correlation_id, "
                         "scheduler_instance, heartbeat_at, lease_expires_at) VALUES ($1, 'queued', 'schedule', $2, "
                         "gen_random_uuid(), $3, now(), now() + $4::interval) "
                         "ON CONFLICT DO NOTHING",
                         claimed[i], details[i].first, instance, FormatDuration(lease));
      if (!res) {
        return Fail(Errorf("der lauf für {} konnte nicht angelegt werden: {}", claimed[i].String(), res.error()));
      }
      // Checked against now, not against the due time: when the schedule has no run after now,
      // next_run_at is cleared so the job stops being due; otherwise next_run_at is left unchanged
      // here.
      if (scheduleIsExhausted(details[i].second, now)) {
        auto cleared = tx.Exec(ctx, "UPDATE backup_jobs SET next_run_at = NULL, updated_at = now() WHERE id = $1",
                               claimed[i]);
        if (!cleared) {
          return Fail(Errorf("der nächste zeitpunkt konnte nicht gespeichert werden: {}", cleared.error()));
        }
      }
    }
    // The returned ids include every job that reached the insert loop.
    return claimed;
  });
}

}  // namespace vantrel::jobs
