/*
 * Holds the report's checks, its one-line German summary and the helpers that time a report and
 * list the affected paths. Summary reads the counters and the findings that Add appends, and
 * startReport and finalizeReport must bracket one run with the same steady start.
 */
#include "verification/report.h"

#include <algorithm>

#include <fmt/format.h>

namespace vantrel::verification {

// Only corruption and missing findings count, so a report with just warnings or information, or
// none at all, is clean.
bool Report::IsClean() const {
  return std::none_of(Findings.begin(), Findings.end(), [](const Finding& f) {
    return f.Severity == kSeverityCorruption || f.Severity == kSeverityMissing;
  });
}

bool Report::HasCorruption() const {
  return std::any_of(Findings.begin(), Findings.end(),
                     [](const Finding& f) { return f.Severity == kSeverityCorruption; });
}

bool Report::HasCode(std::string_view code) const {
  return std::any_of(Findings.begin(), Findings.end(), [&](const Finding& f) { return f.Code == code; });
}

void Report::Add(std::string_view code, std::string_view severity, std::string message, std::string detail) {
  Findings.push_back(Finding{.Code = std::string(code),
                             .Severity = std::string(severity),
                             .Message = std::move(message),
                             .Detail = std::move(detail)});
}

// The restore test is judged by IsClean alone. For the other types, corruption ranks above
// missing, so a report with both reads BESCHAEDIGT. The counts come from the counter fields, not
// from the findings.
std::string Report::Summary() const {
  if (VerificationType == kTypeRestoreTest) {
    if (!IsClean()) {
      return "FEHLGESCHLAGEN: Das Backup liess sich nicht vollstaendig zurueckschreiben. Die Befunde nennen die "
             "betroffenen Objekte.";
    }
    return "Das Backup wurde zurueckgeschrieben und gegen das Original verglichen.";
  }
  if (HasCorruption()) return fmt::format("BESCHAEDIGT: {} von {} Bloecken sind beschaedigt.", ChunksCorrupted, ChunksChecked);
  if (!IsClean()) return fmt::format("UNVOLLSTAENDIG: {} von {} Bloecken fehlen.", ChunksMissing, ChunksChecked);
  if (VerificationType == kTypeChain) return fmt::format("Die Kette aus {} Backups ist vollstaendig.", ChainLength);
  if (VerificationType == kTypeManifest) return "Das Manifest ist stimmig. Ob die Daten vorhanden sind, wurde nicht geprueft.";
  if (VerificationType == kTypeChunkPresence) {
    return fmt::format("Alle {} Bloecke sind vorhanden. Ihr Inhalt wurde nicht gelesen.", ChunksChecked);
  }
  if (VerificationType == kTypeChunkIntegrity) {
    return fmt::format("Alle {} Bloecke sind vorhanden und unbeschaedigt.", ChunksChecked);
  }
  return "Die Pruefung verlief ohne Beanstandung.";
}

Report startReport(std::string_view backupID, std::string_view type) {
  Report r;
  r.BackupID = std::string(backupID);
  r.VerificationType = std::string(type);
  r.StartedAt = Now().UTC();
  return r;
}

// The duration comes from the steady clock, so a jump of the wall clock between StartedAt and
// CompletedAt does not change it.
void finalizeReport(Report& report, std::chrono::steady_clock::time_point start) {
  report.CompletedAt = Now().UTC();
  report.DurationSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Example: paths {"a", "b"} with total 5 give "a, b und 3 weitere". A total no larger than the
// path count adds nothing, and empty paths give "" whatever the total.
std::string formatAffectedPaths(const std::vector<std::string>& paths, int64_t total) {
  if (paths.empty()) return {};
  std::string out = fmt::format("{}", fmt::join(paths, ", "));
  const int64_t shown = static_cast<int64_t>(paths.size());
  if (shown < total) out += fmt::format(" und {} weitere", total - shown);
  return out;
}

}  // namespace vantrel::verification
