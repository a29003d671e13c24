// The unusual-change-rate check: recent complete backups judged by the ransomware assessment.
#include <fmt/format.h>

#include "alerting/evaluator.h"
#include "ransomware/detector.h"

namespace vantrel::alerting {
namespace {

// At most this many backups of the last 48 hours are assessed in one pass.
constexpr int64_t kAssessedBackups = 50;

}  // namespace

// Assesses up to 50 recent complete backups and makes a finding for each one judged high or
// elevated. Any query, scan or assessment error ends the whole pass, and the findings built so far
// are not returned.
Result<std::vector<Finding>> Evaluator::evaluateUnusualChangeRates(const Context& ctx) const {
  std::vector<UUID> ids;
  {
    // Every id is read, and the result dropped, before the first assessment takes a connection.
    VANTREL_ASSIGN_OR_RETURN(auto rows, pool_->Query(ctx,
                                                     "SELECT id FROM backups WHERE status = 'complete' "
                                                     "AND deleted_at IS NULL AND completed_at > now() - interval "
                                                     "'48 hours' AND new_chunk_count IS NOT NULL "
                                                     "ORDER BY completed_at DESC LIMIT $1",
                                                     kAssessedBackups));
    for (const auto& row : rows) {
      UUID id;
      VANTREL_TRY(row.Scan(id));
      ids.push_back(id);
    }
  }
  ransomware::Detector detector(pool_);
  std::vector<Finding> out;
  for (const UUID& id : ids) {
    VANTREL_ASSIGN_OR_RETURN(ransomware::Assessment a, detector.AssessBackup(ctx, id));
    // Only two levels produce a finding: high maps to high severity and elevated maps to warning.
    // Every other level skips the backup.
    std::string severity;
    if (a.level == ransomware::LevelHigh) {
      severity = SeverityHigh;
    } else if (a.level == ransomware::LevelElevated) {
      severity = SeverityWarning;
    } else {
      continue;
    }
    // The title prefers the source name and falls back to the backup name when an assessment has
    // none.
    std::string display = a.source_name.empty() ? a.backup_name : a.source_name;
    std::string unusual;
    // Only signals marked unusual are listed, joined by "; ". For example, two such signals give
    // "A (x); B (y)". With none, the message ends with an empty list after "Auffällig:".
    for (const auto& s : a.signals) {
      if (!s.deviation.is_unusual) continue;
      if (!unusual.empty()) unusual += "; ";
      unusual += fmt::format("{} ({})", s.label, s.deviation.explanation);
    }
    Finding f;
    f.RuleName = "unusual_change_rate";
    f.Severity = severity;
    // The fingerprint depends only on the backup id, so later passes over the same backup produce
    // the same fingerprint.
    f.Fingerprint = fmt::format("unusual_change_rate:{}", id.String());
    f.EntityType = "backup";
    f.EntityID = id;
    f.EntityName = a.backup_name;
    f.Title = fmt::format("Auffälliger Sicherungslauf: {}", display);
    f.Message = fmt::format("{} {} Auffällig: {}", a.summary, a.recommendation, unusual);
    f.DetailValues["level"] = a.level;
    f.DetailValues["unusual_signal_count"] = a.unusual_signal_count;
    f.DetailValues["comparable_runs"] = a.comparable_run_count;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace vantrel::alerting
