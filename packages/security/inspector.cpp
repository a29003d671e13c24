/*
 * Runs the security inspection and rolls its areas up into one result. Inspect hands inspect to a
 * shared reading. inspect opens one read-only repeatable-read transaction, runs ten area checks in
 * a fixed order and validates every finding, then calls finalizeAssessment, which derives counts,
 * score, grade and summary through gradeOf and summaryOf. Findings and CurrentSecurityScore are
 * views over one Inspect result and pass its error through. The only state shared between checks
 * is the restore point counts, which the ransomware check fills and the encryption check reads, so
 * those two must keep their relative order.
 */
#include "security/inspector.h"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "core/text.h"

namespace vantrel::security {

namespace {

std::string summaryOf(const Assessment& a) {
  // Any critical finding replaces the score text entirely, so a score of 82 with one critical
  // finding still reads only as the critical warning.
  if (a.critical_finding_count > 0) {
    return fmt::format(
        "{} kritische Befunde. Solange sie bestehen, ist die Anlage nicht sicher zu betreiben — die Prozentzahl "
        "daneben aendert daran nichts.",
        a.critical_finding_count);
  }
  // Without high findings only score and grade are shown, e.g. "100 Prozent (gut).".
  if (a.high_finding_count == 0) return fmt::format("{} Prozent ({}).", a.score, a.grade);
  return fmt::format("{} Prozent ({}). {} Befunde verlangen eine Aenderung.", a.score, a.grade,
                     a.high_finding_count);
}

}  // namespace

// Checks title, explanation, affected object and recommendation in that order and reports only the
// first empty one. Without a title the message names the area instead of quoting the title.
Status Finding::Validate() const {
  if (title.empty()) return Fail(Errorf("dem befund im bereich {} fehlt die ueberschrift", area));
  if (explanation.empty()) return Fail(Errorf("dem befund {} fehlt die erklaerung", Quote(title)));
  if (affected_object.empty()) return Fail(Errorf("dem befund {} fehlt das betroffene objekt", Quote(title)));
  if (recommendation.empty()) return Fail(Errorf("dem befund {} fehlt die empfehlung", Quote(title)));
  return Ok();
}

std::vector<Finding> Assessment::AllFindings() const {
  std::vector<Finding> out;
  // One pass over all areas per severity groups the result by severity while keeping area order
  // and in-area order. A finding whose severity is none of these four strings is left out.
  for (std::string_view severity : {SeverityCritical, SeverityHigh, SeverityWarning, SeverityInformation}) {
    for (const AreaResult& area : areas) {
      for (const Finding& f : area.findings) {
        if (f.severity == severity) out.push_back(f);
      }
    }
  }
  return out;
}

std::string gradeOf(int64_t score, int64_t criticalFindings) {
  // Any critical finding forces the lowest grade before the score is looked at. Otherwise 90, 70
  // and 50 are inclusive lower bounds.
  if (criticalFindings >= 1) return "unzureichend";
  if (score >= 90) return "gut";
  if (score >= 70) return "brauchbar";
  if (score >= 50) return "verbesserungsbeduerftig";
  return "unzureichend";
}

void finalizeAssessment(Assessment& a) {
  // Every derived field is reset first, so finalizing the same assessment again gives the same
  // result instead of doubled counts.
  int64_t earned = 0;
  a.maximum_score = 0;
  a.unchecked_area_count = 0;
  a.critical_finding_count = 0;
  a.high_finding_count = 0;
  a.unchecked_areas.clear();
  for (const AreaResult& area : a.areas) {
    // An unavailable area adds neither its weight nor its points, and its findings are not
    // counted, so it cannot lower the score.
    if (!area.available) {
      ++a.unchecked_area_count;
      a.unchecked_areas.push_back(area.title);
      continue;
    }
    a.maximum_score += area.weight;
    earned += area.earned_points;
    for (const Finding& f : area.findings) {
      if (f.severity == SeverityHigh) ++a.high_finding_count;
      if (f.severity == SeverityCritical) ++a.critical_finding_count;
    }
  }
  // Integer division truncates: 79 of 88 gives 7900 / 88 = 89. With no available area the maximum
  // is 0, so the score is 0 and the grade becomes unzureichend.
  a.score = a.maximum_score == 0 ? 0 : earned * 100 / a.maximum_score;
  a.grade = gradeOf(a.score, a.critical_finding_count);
  a.summary = summaryOf(a);
}

Result<Assessment> Inspector::Inspect(const Context& ctx) const {
  // The lambda is what the shared reading runs when it needs a fresh assessment.
  return reading_.Get(ctx, [this](const Context& c) { return inspect(c); });
}

Result<Assessment> Inspector::inspect(const Context& ctx) const {
  Assessment a;
  // Taken before any query runs, so it marks the start of the inspection rather than its end.
  a.evaluated_at = Now().UTC();
  // All areas read one snapshot on one connection, without parallel workers: the statements are
  // short aggregates, and under concurrent requests starting workers for them costs more than it
  // saves. A failure to open the transaction is the first area's failure, as it was when that
  // area's statement was the first to reach the database.
  auto tx = pool_->Begin(ctx, database::TxOptions{.iso_level = database::IsoLevel::kRepeatableRead, .read_only = true});
  if (!tx) return Fail(Errorf("der loeschschutz liess sich nicht pruefen: {}", tx.error()));
  // SET LOCAL lasts only until the transaction ends, so the pooled connection keeps its own
  // setting afterwards. Its failure carries the first area's message, like a failed Begin.
  if (auto st = tx->Exec(ctx, "SET LOCAL max_parallel_workers_per_gather = 0"); !st) {
    return Fail(Errorf("der loeschschutz liess sich nicht pruefen: {}", st.error()));
  }
  database::Querier& db = *tx;
  // The encryption area reuses the restore points that the ransomware area read, so the order of
  // the areas and the first failing one stay as they were with one read each.
  RestorePointCounts points;
  // Captures by reference: the second entry assigns points and the fourth reads it. Moving the
  // encryption check before the ransomware check would score encryption from zeroed counts.
  const std::array<std::function<Result<AreaResult>()>, 10> checks = {
      [&] { return checkImmutability(ctx, db); },
      [&]() -> Result<AreaResult> {
        VANTREL_ASSIGN_OR_RETURN(points, countRestorePoints(ctx, db, "die risikolage liess sich nicht pruefen: {}"));
        return ransomwareArea(points);
      },
      [&] { return checkMultiFactor(ctx, db); },
      [&]() -> Result<AreaResult> { return encryptionArea(points); },
      [&] { return checkOffsite(ctx); },
      [&] { return checkAccessControl(ctx, db); },
      [&] { return checkAgentSecurity(ctx, db); },
      [&] { return checkAudit(ctx, db); },
      [&] { return checkUpdates(ctx, db); },
      [&] { return checkCertificates(ctx); },
  };
  for (const auto& check : checks) {
    // The first failing check or invalid finding returns at once, and the areas already collected
    // are dropped along with a.
    VANTREL_ASSIGN_OR_RETURN(AreaResult area, check());
    for (const Finding& f : area.findings) VANTREL_TRY(f.Validate());
    a.areas.push_back(std::move(area));
  }
  // Read-only: ending the transaction cannot change what was read.
  (void)tx->Commit(ctx);
  // Runs only after all ten areas are present, since it derives everything from a.areas.
  finalizeAssessment(a);
  return a;
}

Result<FindingList> Inspector::Findings(const Context& ctx) const {
  VANTREL_ASSIGN_OR_RETURN(Assessment a, Inspect(ctx));
  std::vector<Finding> findings = a.AllFindings();
  // finding_count includes warnings and information, while the other two counts cover only
  // critical and high findings.
  return FindingList{.critical_count = a.critical_finding_count,
                     .finding_count = static_cast<int64_t>(findings.size()),
                     .findings = std::move(findings),
                     .high_count = a.high_finding_count,
                     .unchecked_areas = a.unchecked_areas};
}

Result<double> Inspector::CurrentSecurityScore(const Context& ctx) const {
  VANTREL_ASSIGN_OR_RETURN(Assessment a, Inspect(ctx));
  return static_cast<double>(a.score);
}

std::shared_ptr<Inspector> NewInspector(std::shared_ptr<database::Pool> pool, std::string buildVersion) {
  return std::make_shared<Inspector>(std::move(pool), std::move(buildVersion));
}

}  // namespace vantrel::security
