#include "retention/store.h"
#include "retention/store_json.h"

#include <fmt/format.h>

#include "agenttasks/store.h"
#include "database/errors.h"

namespace vantrel::retention {

namespace {

constexpr std::string_view kPolicyColumns =
    "id, name, keep_within_seconds, keep_last, keep_daily, keep_weekly, keep_monthly, keep_yearly, time_zone, "
    "created_by, created_at, updated_at";

Result<StoredPolicy> scanPolicy(const database::Row& row) {
  StoredPolicy p;
  std::optional<int64_t> within;
  std::optional<int32_t> daily, weekly, monthly, yearly;
  int32_t last = 0;
  std::optional<std::string> zone;
  VANTREL_TRY(row.Scan(p.ID, p.Policy.Name, within, last, daily, weekly, monthly, yearly, zone, p.CreatedBy,
                       p.CreatedAt, p.UpdatedAt));
  p.Policy.KeepWithin = within ? Duration(std::chrono::seconds(*within)) : Duration(0);
  p.Policy.KeepLast = last;
  p.Policy.KeepDaily = daily.value_or(0);
  p.Policy.KeepWeekly = weekly.value_or(0);
  p.Policy.KeepMonthly = monthly.value_or(0);
  p.Policy.KeepYearly = yearly.value_or(0);
  p.Policy.TimeZone = zone.value_or("");
  p.Description = p.Policy.Describe();
  return p;
}

std::optional<int32_t> positiveOrNull(int v) { return v > 0 ? std::optional<int32_t>(v) : std::nullopt; }

// The column values of a policy after validation: rules, keep_within_seconds and the zone.
struct PolicyColumns {
  std::string rules;
  std::optional<int64_t> within;
  std::optional<std::string> zone;
};
Result<PolicyColumns> policyColumns(const Policy& policy) {
  VANTREL_TRY(policy.Validate());
  auto rules = json::Encode(policy);
  if (!rules) return Fail(Errorf("die regel konnte nicht kodiert werden: {}", rules.error()));
  PolicyColumns c;
  c.rules = *std::move(rules);
  if (policy.KeepWithin.count() > 0) {
    c.within = std::chrono::duration_cast<std::chrono::seconds>(policy.KeepWithin).count();
  }
  if (!policy.TimeZone.empty()) c.zone = policy.TimeZone;
  return c;
}

}  // namespace

Result<StoredPolicy> Store::CreatePolicy(const Context& ctx, std::optional<UUID> creator, const Policy& policy) {
  VANTREL_ASSIGN_OR_RETURN(PolicyColumns c, policyColumns(policy));
  auto row = connectionPool->QueryRow(
      ctx,
      fmt::format("INSERT INTO retention_policies (name, rules, keep_within_seconds, keep_last, keep_daily, "
                  "keep_weekly, keep_monthly, keep_yearly, time_zone, created_by) "
                  "VALUES ($1, $2::jsonb, $3, $4, $5, $6, $7, $8, $9, $10) RETURNING {}",
                  kPolicyColumns),
      policy.Name, c.rules, c.within, policy.KeepLast, positiveOrNull(policy.KeepDaily),
      positiveOrNull(policy.KeepWeekly), positiveOrNull(policy.KeepMonthly), positiveOrNull(policy.KeepYearly), c.zone,
      creator);
  if (!row) return Fail(Errorf("die aufbewahrungsregel konnte nicht angelegt werden: {}", row.error()));
  auto p = scanPolicy(*row);
  if (!p) return Fail(Errorf("die aufbewahrungsregel konnte nicht angelegt werden: {}", p.error()));
  return p;
}

Result<StoredPolicy> Store::GetPolicy(const Context& ctx, const UUID& id) {
  auto row = connectionPool->QueryRow(
      ctx, fmt::format("SELECT {} FROM retention_policies WHERE id = $1", kPolicyColumns), id);
  Result<StoredPolicy> p = row ? scanPolicy(*row) : Result<StoredPolicy>(Fail(row.error()));
  if (!p) {
    if (p.error().Is(database::ErrNoRows)) return Fail(Errorf("{}: {}", ErrPolicyNotFound, id.String()));
    return Fail(Errorf("die aufbewahrungsregel konnte nicht gelesen werden: {}", p.error()));
  }
  p->UsedByJobCount = countJobsUsingPolicy(ctx, id).value_or(0);
  return p;
}

Result<std::vector<StoredPolicy>> Store::ListPolicies(const Context& ctx) {
  auto rows = connectionPool->Query(
      ctx, fmt::format("SELECT {} FROM retention_policies ORDER BY name", kPolicyColumns));
  if (!rows) return Fail(Errorf("die aufbewahrungsregeln konnten nicht gelesen werden: {}", rows.error()));
  std::vector<StoredPolicy> out;
  out.reserve(rows->size());
  for (const database::Row& row : *rows) {
    auto p = scanPolicy(row);
    if (!p) return Fail(Errorf("eine aufbewahrungsregel konnte nicht gelesen werden: {}", p.error()));
    out.push_back(*std::move(p));
  }
  for (StoredPolicy& p : out) p.UsedByJobCount = countJobsUsingPolicy(ctx, p.ID).value_or(0);
  return out;
}

Result<StoredPolicy> Store::UpdatePolicy(const Context& ctx, const UUID& id, const Policy& policy) {
  VANTREL_ASSIGN_OR_RETURN(PolicyColumns c, policyColumns(policy));
  auto row = connectionPool->QueryRow(
      ctx,
      fmt::format("UPDATE retention_policies SET name = $2, rules = $3::jsonb, keep_within_seconds = $4, "
                  "keep_last = $5, keep_daily = $6, keep_weekly = $7, keep_monthly = $8, keep_yearly = $9, "
                  "time_zone = $10, updated_at = now() WHERE id = $1 RETURNING {}",
                  kPolicyColumns),
      id, policy.Name, c.rules, c.within, policy.KeepLast, positiveOrNull(policy.KeepDaily),
      positiveOrNull(policy.KeepWeekly), positiveOrNull(policy.KeepMonthly), positiveOrNull(policy.KeepYearly),
      c.zone);
  Result<StoredPolicy> p = row ? scanPolicy(*row) : Result<StoredPolicy>(Fail(row.error()));
  if (!p) {
    if (p.error().Is(database::ErrNoRows)) return Fail(Errorf("{}: {}", ErrPolicyNotFound, id.String()));
    return Fail(Errorf("die aufbewahrungsregel konnte nicht geaendert werden: {}", p.error()));
  }
  p->UsedByJobCount = countJobsUsingPolicy(ctx, id).value_or(0);
  return p;
}

Result<int64_t> Store::countJobsUsingPolicy(const Context& ctx, const UUID& id) {
  VANTREL_ASSIGN_OR_RETURN(
      database::Row row,
      connectionPool->QueryRow(
          ctx, "SELECT count(*) FROM backup_jobs WHERE retention_policy_id = $1 AND deleted_at IS NULL", id));
  return row.Get<int64_t>(0);
}

Status Store::DeletePolicy(const Context& ctx, const UUID& id) {
  // A job that names the policy holds a key-share lock on its row until it commits. Taking the row
  // lock first waits for such a job, and the deletion after it sees the job and keeps the policy;
  // a count without the lock would miss it, and the foreign key would then quietly clear the
  // job's reference.
  struct outcome {
    int64_t deleted = 0;
    int64_t users = 0;
  };
  auto done = connectionPool->InTx(ctx, [&](database::Tx& tx) -> Result<outcome> {
    VANTREL_ASSIGN_OR_RETURN(database::Rows locked,
                             tx.Query(ctx, "SELECT id FROM retention_policies WHERE id = $1 FOR UPDATE", id));
    if (locked.empty()) return Fail(Errorf("{}: {}", ErrPolicyNotFound, id.String()));
    VANTREL_ASSIGN_OR_RETURN(
        database::Row row,
        tx.QueryRow(ctx,
                    "WITH gone AS (DELETE FROM retention_policies p WHERE p.id = $1 AND NOT EXISTS "
                    "(SELECT 1 FROM backup_jobs j WHERE j.retention_policy_id = p.id AND j.deleted_at IS NULL) "
                    "RETURNING 1) "
                    "SELECT (SELECT count(*) FROM gone), "
                    "(SELECT count(*) FROM backup_jobs WHERE retention_policy_id = $1 AND deleted_at IS NULL)",
                    id));
    outcome o;
    VANTREL_TRY(row.Scan(o.deleted, o.users));
    return o;
  });
  if (!done) {
    if (done.error().Is(ErrPolicyNotFound)) return Fail(done.error());
    return Fail(Errorf("die aufbewahrungsregel konnte nicht geloescht werden: {}", done.error()));
  }
  if (done->deleted == 0) return Fail(Errorf("{} ({} auftraege)", ErrPolicyInUse, done->users));
  return Ok();
}

Result<UUID> Store::RecordRun(const Context& ctx, const UUID& repositoryID, std::optional<UUID> policyID,
                              const Plan& plan, const ExecutionResult* result, std::optional<UUID> triggeredBy,
                              const UUID& correlationID, std::string_view errorMessage,
                              std::optional<UUID> runID) {
  auto planJSON = json::Encode(plan);
  if (!planJSON) return Fail(Errorf("der plan konnte nicht abgelegt werden: {}", planJSON.error()));
  std::optional<std::string> message;
  std::vector<std::string> failures;
  if (result) {
    failures = result->Failures;
    if (!result->PruneFailure.empty()) {
      failures.push_back(fmt::format("die bereinigung nach der aufbewahrung schlug fehl: {}", result->PruneFailure));
    }
  }
  if (!failures.empty()) message = fmt::format("{}", fmt::join(failures, "; "));
  // An execution that ended early keeps its cause beside the failed deletions.
  if (!errorMessage.empty()) message = message ? fmt::format("{}; {}", errorMessage, *message) : std::string(errorMessage);
  auto row = connectionPool->QueryRow(
      ctx,
      "INSERT INTO retention_runs (id, repository_id, retention_policy_id, policy_name, dry_run, evaluated_count, "
      "kept_count, deleted_count, protected_count, failed_count, chunks_removed, bytes_freed, plan, error_message, "
      "correlation_id, triggered_by, completed_at) "
      "VALUES (coalesce($16::uuid, gen_random_uuid()), $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12::jsonb, "
      "$13, $14, $15, now()) ON CONFLICT (id) DO NOTHING RETURNING id",
      repositoryID, policyID, plan.PolicyName, result == nullptr, static_cast<int64_t>(plan.Decisions.size()),
      plan.KeptCount, result ? static_cast<int64_t>(result->DeletedBackupIDs.size()) : 0, plan.ProtectedCount,
      result ? static_cast<int64_t>(result->FailedBackupIDs.size()) : 0, result ? result->ChunksRemoved : 0,
      result ? result->BytesFreed : 0, *planJSON, message, correlationID, triggeredBy, runID);
  // No row back: the given id was recorded before.
  if (!row && runID && row.error().Is(database::ErrNoRows)) return *runID;
  UUID id{};
  Status st = row ? row->Scan(id) : Status(Fail(row.error()));
  if (!st) return Fail(Errorf("der aufbewahrungslauf konnte nicht festgehalten werden: {}", st.error()));
  return id;
}

namespace {

// How long after a backup task was given up as lost its backup may still be recorded: the span in
// which the task queue takes a late result or finds the backup again, and an hour beyond it, so
// that a record whose transaction checked that span just before it ran out cannot commit after an
// application that judged the task out of time.
constexpr Duration kLateRecordSpan = agenttasks::kLostBackupSearch + std::chrono::hours(1);

// The backups that agents' backup tasks of the repository may still record. A task records its
// backup in the transaction that ends it, so only a task that has not ended, or that was given
// up as lost within the span above, may record one later. agent_tasks keeps every task ever run:
// each branch reads a partial index of its own (waiting, active, lost) and only then the payload.
// A payload that names no repository counts for every one. $1: the repository, $2: the span;
// backupFilter narrows by the payload's backup id.
std::string awaitingRecordQuery(std::string_view backupFilter) {
  const std::string common =
      fmt::format("t.task_type = 'backup' AND t.task_payload->>'backup_id' IS NOT NULL {} AND "
                  "coalesce(nullif(lower(t.task_payload->>'repository_id'), ''), $1::text) = $1::text",
                  backupFilter);
  return fmt::format(
      "SELECT t.task_payload->>'backup_id' FROM agent_tasks t WHERE t.status = 'pending' AND {0} "
      "UNION ALL SELECT t.task_payload->>'backup_id' FROM agent_tasks t WHERE t.status IN ('claimed', 'running') "
      "AND {0} "
      "UNION ALL SELECT t.task_payload->>'backup_id' FROM agent_tasks t WHERE t.status = 'failed' "
      "AND t.error_code = 'AGENT_LOST' AND t.completed_at > now() - $2::interval AND {0}",
      common);
}

// The jobs that read a backup while they are queued or running.
constexpr std::string_view kBackupInUse =
    "(EXISTS (SELECT 1 FROM restore_jobs rj WHERE rj.backup_id = b.id AND rj.status IN ('queued', 'running')) "
    "OR EXISTS (SELECT 1 FROM verification_jobs vj WHERE vj.backup_id = b.id AND vj.status IN ('queued', 'running')))";

Result<std::unordered_set<std::string>> backupIDsOf(Result<database::Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::unordered_set<std::string> ids;
  for (database::Row row : *rows) {
    std::string id;
    VANTREL_TRY(row.Scan(id));
    ids.insert(std::move(id));
  }
  return ids;
}

// The mark of deletion; the rows are locked first, in one order for every locker of several rows.
constexpr std::string_view kMarkDeleted =
    "UPDATE backups SET deleted_at = now(), deleted_by = $3, deletion_reason = NULLIF($4, ''), "
    "legal_hold = false, legal_hold_reason = NULL, legal_hold_placed_at = NULL, legal_hold_placed_by = NULL "
    "WHERE deleted_at IS NULL AND id IN (SELECT id FROM backups WHERE repository_id = $1 AND deleted_at IS NULL "
    "AND {} ORDER BY id FOR UPDATE)";

Status markDeleted(const Context& ctx, database::Querier& q, const UUID& repositoryID,
                   const std::vector<std::string>& backupIDs, std::optional<UUID> deletedBy, std::string_view reason) {
  if (backupIDs.empty()) return Ok();
  auto done = q.Exec(ctx, fmt::format(kMarkDeleted, "backup_id_in_repository = ANY($2::text[])"), repositoryID,
                     backupIDs, deletedBy, reason);
  if (!done) return Fail(Errorf("die loeschung konnte nicht vermerkt werden: {}", done.error()));
  return Ok();
}

}  // namespace

Status Store::MarkBackupsDeleted(const Context& ctx, const UUID& repositoryID,
                                 const std::vector<std::string>& backupIDs, std::optional<UUID> deletedBy,
                                 std::string_view reason) {
  return markDeleted(ctx, *connectionPool, repositoryID, backupIDs, deletedBy, reason);
}

Result<std::unique_ptr<DeletionReservation>> Store::ReserveForDeletion(const Context& ctx, const UUID& repositoryID,
                                                                       const std::vector<std::string>& backupIDs) {
  // Not run again on a deadlock as InTx would: the transaction stays open across the repository's
  // deletions, which must happen once. A mark that fails at Commit is made again by the caller,
  // and that single statement the pool runs again.
  auto tx = connectionPool->Begin(ctx);
  if (!tx) return Fail(Errorf("die zu loeschenden backups konnten nicht gesperrt werden: {}", tx.error()));
  std::unique_ptr<DeletionReservation> reservation(new DeletionReservation(*std::move(tx)));
  reservation->repositoryID_ = repositoryID;
  database::Tx& t = *reservation->tx_;
  // Before the locks: a task seen ended here has recorded its backup already, so the locks below
  // take that record as well, the jobs that read it are seen, and the mark at Commit finds it. A
  // task that ends later keeps its backup.
  auto awaited =
      backupIDsOf(t.Query(ctx, awaitingRecordQuery("AND t.task_payload->>'backup_id' = ANY($3::text[])"), repositoryID,
                          FormatDuration(kLateRecordSpan), backupIDs));
  if (!awaited) {
    return Fail(
        Errorf("die auftraege, die backups noch vermerken, konnten nicht ermittelt werden: {}", awaited.error()));
  }
  reservation->held_.AwaitingRecord = *std::move(awaited);
  // One order for every locker of several rows.
  auto locked = t.Query(ctx,
                        "SELECT 1 FROM backups WHERE repository_id = $1 AND backup_id_in_repository = ANY($2::text[]) "
                        "ORDER BY id FOR UPDATE",
                        repositoryID, backupIDs);
  if (!locked) return Fail(Errorf("die zu loeschenden backups konnten nicht gesperrt werden: {}", locked.error()));
  // A statement of its own: under READ COMMITTED it sees every job committed before the locks
  // were granted, including that of a creator the lock had to wait for.
  auto used = backupIDsOf(t.Query(ctx,
                                  fmt::format("SELECT b.backup_id_in_repository FROM backups b WHERE b.repository_id = "
                                              "$1 AND b.backup_id_in_repository = ANY($2::text[]) AND {}",
                                              kBackupInUse),
                                  repositoryID, backupIDs));
  if (!used) return Fail(Errorf("die auftraege, die backups lesen, konnten nicht ermittelt werden: {}", used.error()));
  reservation->held_.InUse = *std::move(used);
  return reservation;
}

Status DeletionReservation::Commit(const Context& ctx, const std::vector<std::string>& deleted,
                                   std::optional<UUID> deletedBy, std::string_view reason) {
  if (!tx_) return Fail(Error("die reservierung ist bereits beendet"));
  Status st = markDeleted(ctx, *tx_, repositoryID_, deleted, deletedBy, reason);
  if (st) {
    if (auto c = tx_->Commit(ctx); !c) st = Fail(Errorf("die loeschung konnte nicht vermerkt werden: {}", c.error()));
  }
  tx_.reset();
  return st;
}

Result<HeldBackups> Store::BackupsHeld(const Context& ctx, const UUID& repositoryID) {
  HeldBackups held;
  auto used = backupIDsOf(connectionPool->Query(
      ctx,
      fmt::format("SELECT b.backup_id_in_repository FROM backups b WHERE b.repository_id = $1 AND "
                  "b.deleted_at IS NULL AND {}",
                  kBackupInUse),
      repositoryID));
  if (!used) return Fail(Errorf("die auftraege, die backups lesen, konnten nicht ermittelt werden: {}", used.error()));
  held.InUse = *std::move(used);
  auto awaited = backupIDsOf(connectionPool->Query(ctx, awaitingRecordQuery(""), repositoryID,
                                                        FormatDuration(kLateRecordSpan)));
  if (!awaited) {
    return Fail(
        Errorf("die auftraege, die backups noch vermerken, konnten nicht ermittelt werden: {}", awaited.error()));
  }
  held.AwaitingRecord = *std::move(awaited);
  return held;
}

Result<int64_t> Store::MarkMissingBackupsDeleted(const Context& ctx, const UUID& repositoryID,
                                                 const std::vector<std::string>& present,
                                                 std::optional<UUID> deletedBy, std::string_view reason) {
  auto done = connectionPool->Exec(
      ctx,
      fmt::format(kMarkDeleted, "status <> 'in_progress' AND NOT (backup_id_in_repository = ANY($2::text[]))"),
      repositoryID, present, deletedBy, reason);
  if (!done) return Fail(Errorf("die loeschung konnte nicht vermerkt werden: {}", done.error()));
  return *done;
}

Status Store::Ping(const Context& ctx) { return connectionPool->Ping(ctx); }

Status Store::SaveEnforcementLevel(const Context& ctx, const UUID& repositoryID,
                                   const repository::EnforcementReport& report) {
  auto reportJSON = json::Encode(report);
  if (!reportJSON) return Fail(Errorf("der messbericht konnte nicht abgelegt werden: {}", reportJSON.error()));
  auto done = connectionPool->Exec(ctx,
                                   "UPDATE repositories SET enforcement_level = $2, enforcement_measured_at = $3, "
                                   "enforcement_report = $4::jsonb WHERE id = $1",
                                   repositoryID, report.Level.Value, report.MeasuredAt, *reportJSON);
  if (!done) return Fail(Errorf("die durchsetzungsstufe konnte nicht gespeichert werden: {}", done.error()));
  if (*done == 0) return Fail(Errorf("{}: {}", ErrUnknownRepository, repositoryID.String()));
  return Ok();
}

Status Store::SaveLegalHold(const Context& ctx, const UUID& backupID, bool placed, std::string_view reason,
                            std::optional<UUID> userID) {
  Result<int64_t> done =
      placed ? connectionPool->Exec(ctx,
                                    "UPDATE backups SET legal_hold = true, legal_hold_reason = NULLIF($2, ''), "
                                    "legal_hold_placed_at = now(), legal_hold_placed_by = $3 WHERE id = $1",
                                    backupID, reason, userID)
             : connectionPool->Exec(ctx,
                                    "UPDATE backups SET legal_hold = false, legal_hold_reason = NULL, "
                                    "legal_hold_placed_at = NULL, legal_hold_placed_by = NULL WHERE id = $1",
                                    backupID);
  if (!done) return Fail(Errorf("der legal hold konnte nicht vermerkt werden: {}", done.error()));
  return Ok();
}

Status Store::SaveImmutableUntil(const Context& ctx, const UUID& backupID, Time until) {
  auto done = connectionPool->Exec(
      ctx,
      "UPDATE backups SET immutable_until = $2 WHERE id = $1 AND (immutable_until IS NULL OR immutable_until < $2)",
      backupID, until);
  if (!done) return Fail(Errorf("die aufbewahrungsfrist konnte nicht gespeichert werden: {}", done.error()));
  return Ok();
}

}  // namespace vantrel::retention
