/*
 * Turns database state about backup jobs, runs, repositories, agents and backups into alert
 * findings, one named rule at a time. EvaluateAll walks the rule catalogue, looks each name up in
 * a table of member-function pointers and calls the matching check. Each check runs a single query
 * through the shared pool, scans its rows and builds one Finding per qualifying row through
 * newFinding, so fingerprint and entity fields are filled the same way everywhere. The checks
 * share no state beyond the pool, so their order affects only the order of results and which
 * failure is reported first. Titles and messages are German text built with fmt.
 */
#include "alerting/evaluator.h"

#include <cmath>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "core/text.h"

namespace vantrel::alerting {
namespace {

// Joins rule name and entity id, e.g. "backup_failure:<uuid>", so the fingerprint names one rule
// on one entity regardless of severity or wording; a job moving from partial to full failure keeps
// the same fingerprint.
std::string fingerprint(std::string_view rule, const UUID& id) { return fmt::format("{}:{}", rule, id.String()); }

// Fills only the identity fields every check needs; callers add Title, Message and DetailValues
// afterwards. The entity name is taken by value and moved in.
Finding newFinding(std::string_view rule, std::string_view severity, std::string_view entityType, const UUID& id,
                   std::string entityName) {
  Finding f;
  f.RuleName = std::string(rule);
  f.Severity = std::string(severity);
  f.Fingerprint = fingerprint(rule, id);
  f.EntityType = std::string(entityType);
  f.EntityID = id;
  f.EntityName = std::move(entityName);
  return f;
}

// The window and the threshold of repeated failures, passed to the query as one parameter.
constexpr int64_t kRepeatedFailureCount = 2;
// Cast to an interval inside the offline-agent query; that check's message speaks of a quarter
// hour, so the constant and the text must change together.
constexpr const char* kOfflineAfter = "15m0s";

}  // namespace

// Shares ownership of the pool; every check dereferences pool_ directly, so a null pool must not
// be passed.
Evaluator::Evaluator(std::shared_ptr<database::Pool> pool) : pool_(std::move(pool)) {}

Result<std::vector<RuleResult>> Evaluator::EvaluateAll(const Context& ctx) const {
  using Check = Result<std::vector<Finding>> (Evaluator::*)(const Context&) const;
  // The transparent comparator allows heterogeneous lookup by rule name. A catalogue rule without
  // an entry here is skipped silently, and an entry whose name is not in the catalogue never runs.
  const std::map<std::string, Check, std::less<>> checks = {
      {"backup_failure", &Evaluator::evaluateBackupFailures},
      {"repeated_backup_failure", &Evaluator::evaluateRepeatedFailures},
      {"repository_unavailable", &Evaluator::evaluateUnavailableRepositories},
      {"repository_filling", &Evaluator::evaluateFillingRepositories},
      {"repository_full", &Evaluator::evaluateFullRepositories},
      {"agent_offline", &Evaluator::evaluateOfflineAgents},
      {"rpo_violation", &Evaluator::evaluateRecoveryPointViolations},
      {"verification_failure", &Evaluator::evaluateVerificationFailures},
      {"unusual_change_rate", &Evaluator::evaluateUnusualChangeRates},
      {"immutable_copy_missing", &Evaluator::evaluateUnprotectedBackups},
  };
  std::vector<RuleResult> results;
  for (const auto& rule : Rules()) {
    auto check = checks.find(rule.Name);
    if (check == checks.end()) continue;
    // Calls the selected check on this object through the pointer-to-member.
    auto findings = (this->*(check->second))(ctx);
    // Any failing check aborts the whole pass and discards results already gathered; the error is
    // wrapped with the rule name.
    if (!findings) return Fail(Errorf("die regel {} liess sich nicht auswerten: {}", rule.Name, findings.error()));
    results.push_back(RuleResult{rule.Name, std::move(*findings)});
  }
  return results;
}

// Finished runs always carry completed_at, so "newest first" needs no rule for NULLs; the plain
// descending order lets an index on (job_id, completed_at DESC) answer with one probe per job.
Result<std::vector<Finding>> Evaluator::evaluateBackupFailures(const Context& ctx) const {
  // The lateral subquery is joined with ON true as an inner join, so a job with no finished run
  // yields no row and is not reported here. Soft-deleted jobs are excluded. A NULL error_message
  // becomes an empty string so it scans into a plain string, while error_code stays optional.
  VANTREL_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, R"sql(
SELECT j.id, j.name, r.status, r.error_code, COALESCE(r.error_message, ''), r.files_skipped, r.completed_at
FROM backup_jobs j
JOIN LATERAL (
  SELECT status, error_code, error_message, files_skipped, completed_at FROM backup_job_runs
  WHERE job_id = j.id AND status IN ('succeeded', 'partial_failure', 'failed')
  ORDER BY completed_at DESC LIMIT 1) r ON true
WHERE j.deleted_at IS NULL
ORDER BY j.id)sql"));
  std::vector<Finding> out;
  for (const auto& row : rows) {
    UUID id;
    std::string name, status, message;
    std::optional<std::string> code;
    int64_t skipped = 0;
    std::optional<Time> completed;
    VANTREL_TRY(row.Scan(id, name, status, code, message, skipped, completed));
    // Only the newest finished run counts, so one success after earlier failures clears this
    // finding.
    if (status == "succeeded") continue;
    Finding f;
    // The query admits only three statuses, so anything reaching the else branch is 'failed'.
    if (status == "partial_failure") {
      f = newFinding("backup_failure", SeverityWarning, "backup_job", id, name);
      f.Title = fmt::format("Sicherung mit Teilfehler: {}", name);
      f.Message = fmt::format(
          "Der letzte Lauf des Auftrags {} hat {} Objekte übergangen. Ein Teilfehler wird nicht automatisch "
          "wiederholt; die übergangenen Objekte fehlen im Wiederherstellungspunkt.",
          Quote(name), skipped);
    } else {
      f = newFinding("backup_failure", SeverityHigh, "backup_job", id, name);
      f.Title = fmt::format("Sicherung gescheitert: {}", name);
      f.Message = fmt::format(
          "Der letzte Lauf des Auftrags {} ist gescheitert ({}). Prüfen Sie die Ursache und stossen Sie den Auftrag "
          "danach erneut an.",
          Quote(name), message);
    }
    f.DetailValues["status"] = status;
    f.DetailValues["files_skipped"] = skipped;
    // The error_code detail is set only when the code is present and non-empty.
    if (code && !code->empty()) f.DetailValues["error_code"] = *code;
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<Finding>> Evaluator::evaluateRepeatedFailures(const Context& ctx) const {
  // Keeps jobs whose last kRepeatedFailureCount finished runs all failed. With 2, newest-first
  // runs failed, failed count 2 and are reported; failed, succeeded count 1 and are dropped. A job
  // with a single finished run can never qualify, and the count returned always equals the
  // threshold.
  VANTREL_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, R"sql(
SELECT j.id, j.name, count(*) FILTER (WHERE r.status = 'failed')
FROM backup_jobs j
JOIN LATERAL (
  SELECT status FROM backup_job_runs
  WHERE job_id = j.id AND status IN ('succeeded', 'partial_failure', 'failed')
  ORDER BY completed_at DESC LIMIT $1) r ON true
WHERE j.deleted_at IS NULL
GROUP BY j.id, j.name
HAVING count(*) FILTER (WHERE r.status = 'failed') >= $1)sql",
                                                   kRepeatedFailureCount));
  std::vector<Finding> out;
  for (const auto& row : rows) {
    UUID id;
    std::string name;
    int64_t failed = 0;
    VANTREL_TRY(row.Scan(id, name, failed));
    // Coexists with the backup_failure finding for the same job; the fingerprints differ because
    // the rule name differs.
    Finding f = newFinding("repeated_backup_failure", SeverityCritical, "backup_job", id, name);
    f.Title = fmt::format("Sicherung mehrfach gescheitert: {}", name);
    f.Message = fmt::format(
        "Der Auftrag {} ist {} Mal in Folge gescheitert. Für diese Quelle entsteht derzeit kein "
        "Wiederherstellungspunkt.",
        Quote(name), failed);
    f.DetailValues["consecutive_failures"] = failed;
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<Finding>> Evaluator::evaluateUnavailableRepositories(const Context& ctx) const {
  // Reports every repository whose stored status is 'unavailable', with its location copied into
  // the details.
  VANTREL_ASSIGN_OR_RETURN(
      auto rows, pool_->Query(ctx, "SELECT id, name, location FROM repositories WHERE status = 'unavailable'"));
  std::vector<Finding> out;
  for (const auto& row : rows) {
    UUID id;
    std::string name, location;
    VANTREL_TRY(row.Scan(id, name, location));
    Finding f = newFinding("repository_unavailable", SeverityCritical, "repository", id, name);
    f.Title = fmt::format("Repository nicht erreichbar: {}", name);
    f.Message = fmt::format(
        "Das Repository {} unter {} ist nicht erreichbar. Solange das gilt, kann weder gesichert noch "
        "wiederhergestellt werden.",
        Quote(name), location);
    f.DetailValues["location"] = location;
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<Finding>> Evaluator::evaluateFillingRepositories(const Context& ctx) const {
  // Warning band covers 80 <= used percent < 90.
  return evaluateRepositoryUsage(ctx, "repository_filling", SeverityWarning, 80, 90);
}

Result<std::vector<Finding>> Evaluator::evaluateFullRepositories(const Context& ctx) const {
  // The upper bound lies far above any percentage, so this band is effectively 90 and above. The
  // two bands meet at 90 without overlap: 89.9 gives repository_filling, 90.0 gives
  // repository_full, and a repository never gets both.
  return evaluateRepositoryUsage(ctx, "repository_full", SeverityCritical, 90, 1000);
}

Result<std::vector<Finding>> Evaluator::evaluateRepositoryUsage(const Context& ctx, std::string_view ruleName,
                                                                std::string_view severity, double lowerBound,
                                                                double upperBound) const {
  // Uses the newest repository_used_percent sample from the last hour. A repository with no sample
  // in that hour produces no row, so neither usage rule reports it.
  VANTREL_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, R"sql(
SELECT r.id, r.name, s.value
FROM repositories r
JOIN LATERAL (
  SELECT value FROM metric_samples
  WHERE metric_name = 'repository_used_percent' AND subject_id = r.id AND measured_at > now() - interval '1 hour'
  ORDER BY measured_at DESC LIMIT 1) s ON true
ORDER BY r.id)sql"));
  std::vector<Finding> out;
  for (const auto& row : rows) {
    UUID id;
    std::string name;
    double value = 0;
    VANTREL_TRY(row.Scan(id, name, value));
    // Half-open range test; the negated form also drops NaN values, since every comparison with
    // NaN is false.
    if (!(lowerBound <= value && value < upperBound)) continue;
    Finding f = newFinding(ruleName, severity, "repository", id, name);
    // The title rounds to a whole percent (84.6 reads 85), while the message keeps one decimal.
    f.Title = fmt::format("Repository {} zu {:.0f} Prozent belegt", name, value);
    // The wording follows the severity passed in, not the rule name, so any caller passing
    // SeverityCritical gets the "full" text.
    if (severity == SeverityCritical) {
      f.Message = fmt::format(
          "Das Repository {} ist zu {:.1f} Prozent belegt. Eine Sicherung, die keinen Platz mehr findet, scheitert — "
          "und zwar genau dann, wenn niemand hinsieht.",
          Quote(name), value);
    } else {
      f.Message = fmt::format(
          "Das Repository {} ist zu {:.1f} Prozent belegt. Räumen Sie über eine Aufbewahrungsregel auf oder "
          "erweitern Sie den Speicher.",
          Quote(name), value);
    }
    f.DetailValues["used_percent"] = value;
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<Finding>> Evaluator::evaluateOfflineAgents(const Context& ctx) const {
  // Only agents in status 'active' are checked. An agent that never sent a heartbeat (NULL)
  // qualifies as well.
  VANTREL_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx,
                                                   "SELECT id, name, last_heartbeat_at FROM agents "
                                                   "WHERE status = 'active' AND (last_heartbeat_at IS NULL "
                                                   "OR last_heartbeat_at < now() - $1::interval)",
                                                   kOfflineAfter));
  std::vector<Finding> out;
  for (const auto& row : rows) {
    UUID id;
    std::string name;
    std::optional<Time> heartbeat;
    VANTREL_TRY(row.Scan(id, name, heartbeat));
    Finding f = newFinding("agent_offline", SeverityHigh, "agent", id, name);
    // A missing heartbeat is rendered as "noch nie" instead of a timestamp.
    std::string seen = heartbeat ? fmt::format("zuletzt am {}", formatAlertTime(*heartbeat)) : "noch nie";
    f.Title = fmt::format("Agent meldet sich nicht: {}", name);
    f.Message = fmt::format(
        "Der Agent {} hat sich seit über einer Viertelstunde nicht gemeldet ({}). Seine Quellen werden derzeit nicht "
        "gesichert.",
        Quote(name), seen);
    // The last_heartbeat_at detail exists only when a heartbeat was recorded.
    if (heartbeat) f.DetailValues["last_heartbeat_at"] = formatAlertTime(*heartbeat);
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<Finding>> Evaluator::evaluateRecoveryPointViolations(const Context& ctx) const {
  // Partial failures count as successes here. Jobs that are deleted, not 'active' or have
  // rpo_seconds of 0 or less are skipped, and a job with no success at all qualifies. Example: rpo
  // 3600 with the last success 5400 s ago is reported with age_seconds 5400. Because the test is
  // <=, a success exactly 3600 s old is reported too.
  VANTREL_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, R"sql(
SELECT id, name, rpo_seconds, last_success, trunc(extract(epoch FROM now() - last_success))::bigint
FROM (
  SELECT j.id, j.name, j.rpo_seconds,
         (SELECT max(r.completed_at) FROM backup_job_runs r
          WHERE r.job_id = j.id AND r.status IN ('succeeded', 'partial_failure')) AS last_success
  FROM backup_jobs j
  WHERE j.deleted_at IS NULL AND j.status = 'active' AND j.rpo_seconds > 0) s
WHERE last_success IS NULL OR last_success <= now() - rpo_seconds * interval '1 second')sql"));
  std::vector<Finding> out;
  for (const auto& row : rows) {
    UUID id;
    std::string name;
    int64_t rpo = 0;
    std::optional<Time> last;
    std::optional<int64_t> age;
    VANTREL_TRY(row.Scan(id, name, rpo, last, age));
    Finding f = newFinding("rpo_violation", SeverityHigh, "backup_job", id, name);
    f.DetailValues["rpo_seconds"] = rpo;
    std::string success = "Es gibt keine erfolgreiche Sicherung.";
    // Without any success, neither last_success_at nor age_seconds is set, and the message keeps
    // the "keine erfolgreiche Sicherung" sentence.
    if (last) {
      f.DetailValues["last_success_at"] = formatAlertTime(*last);
      f.DetailValues["age_seconds"] = age.value_or(0);
      success = fmt::format("Die letzte erfolgreiche Sicherung war am {}.", formatAlertTime(*last));
    }
    f.Title = fmt::format("Wiederherstellungspunkt überfällig: {}", name);
    f.Message = fmt::format(
        "Der Auftrag {} sagt einen Wiederherstellungspunkt alle {} zu. {} Im Ernstfall gingen mehr Daten verloren "
        "als zugesagt.",
        Quote(name), formatDuration(std::chrono::seconds(rpo)), success);
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<Finding>> Evaluator::evaluateVerificationFailures(const Context& ctx) const {
  // Selects undeleted backups classified 'corrupted'. The inner join drops any backup whose
  // repository row is absent.
  VANTREL_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx,
                                                   "SELECT b.id, b.backup_id_in_repository, r.name FROM backups b "
                                                   "JOIN repositories r ON r.id = b.repository_id "
                                                   "WHERE b.classification = 'corrupted' AND b.deleted_at IS NULL"));
  std::vector<Finding> out;
  for (const auto& row : rows) {
    UUID id;
    std::string identifier, repository;
    VANTREL_TRY(row.Scan(id, identifier, repository));
    // The entity is the backup row, so the fingerprint uses backups.id, while the displayed name
    // is its identifier inside the repository.
    Finding f = newFinding("verification_failure", SeverityCritical, "backup", id, identifier);
    f.Title = fmt::format("Backup beschädigt: {}", identifier);
    f.Message = fmt::format(
        "Eine Prüfung fand beschädigte oder fehlende Blöcke im Backup {} (Repository {}). Dieses Backup ist nicht "
        "wiederherstellbar. Der Prüfbericht nennt die betroffenen Objekte.",
        Quote(identifier), Quote(repository));
    f.DetailValues["repository"] = repository;
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<Finding>> Evaluator::evaluateUnprotectedBackups(const Context& ctx) const {
  // Counts, per repository, the complete, undeleted backups without legal hold whose immutability
  // is unset or already expired. Unavailable repositories are left out. Repositories with no such
  // backups produce no group, so any reported count is at least 1.
  VANTREL_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx, R"sql(
SELECT r.id, r.name, count(*)
FROM repositories r
JOIN backups b ON b.repository_id = r.id
WHERE r.status <> 'unavailable' AND b.status = 'complete' AND b.deleted_at IS NULL AND NOT b.legal_hold
  AND (b.immutable_until IS NULL OR b.immutable_until <= now())
GROUP BY r.id, r.name)sql"));
  std::vector<Finding> out;
  for (const auto& row : rows) {
    UUID id;
    std::string name;
    int64_t count = 0;
    VANTREL_TRY(row.Scan(id, name, count));
    Finding f = newFinding("immutable_copy_missing", SeverityWarning, "repository", id, name);
    f.Title = fmt::format("Backups ohne Löschschutz: {}", name);
    f.Message = fmt::format(
        "Im Repository {} liegen {} Wiederherstellungspunkte ohne Aufbewahrungsschutz. Wer Zugriff auf die Dateien "
        "hat, kann sie entfernen — auch Schadsoftware.",
        Quote(name), count);
    f.DetailValues["unprotected_backups"] = count;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace vantrel::alerting
