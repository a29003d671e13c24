// The security report: the full inspection with every area and finding, as it stands now.
#include "reports/generator.h"
#include "security/inspector.h"

namespace vantrel::reports {

// Turns one assessment into three sections: the rating as metrics, one table row per area, and one
// row per finding. Notes are added only when there are critical findings or unchecked areas.
Status Generator::buildSecurityReport(const Context& ctx, Report& report) const {
  // Without an inspection the report would look like an installation without findings.
  if (!securityInspector_) return Fail(ErrNoSecurityInspector);
  auto assessment = securityInspector_->Inspect(ctx);
  // An inspection error is wrapped, with its text, in the report error.
  if (!assessment) return Fail(Errorf("die sicherheitslage konnte nicht beurteilt werden: {}", assessment.error()));
  const security::Assessment& a = *assessment;

  report.Sections.push_back(Section{
      .Title = "Bewertung",
      .Description = a.summary,
      .Metrics = {KnownMetric("Sicherheitsbewertung", static_cast<double>(a.score), UnitPercent),
                  KnownMetric("Erreichbare Punkte der geprüften Bereiche", static_cast<double>(a.maximum_score), ""),
                  TextMetric("Einstufung", a.grade),
                  KnownMetric("Kritische Befunde", static_cast<double>(a.critical_finding_count), UnitCount),
                  KnownMetric("Ernste Befunde", static_cast<double>(a.high_finding_count), UnitCount),
                  KnownMetric("Nicht geprüfte Bereiche", static_cast<double>(a.unchecked_area_count), UnitCount)},
      .Tables = {}});

  Table areas{.Title = "Prüfbereiche",
              .Columns = {"Bereich", "Geprüft", "Punkte", "Gewicht", "Befunde", "Zusammenfassung"},
              .Rows = {},
              .EmptyNotice = ""};
  for (const auto& area : a.areas) {
    // An unavailable area shows "NEIN", a dash for points, and its unavailable_reason in place of
    // the summary. Weight and findings count are shown in both cases.
    areas.Rows.push_back({area.title, area.available ? "ja" : "NEIN",
                          area.available ? std::to_string(area.earned_points) : "—", std::to_string(area.weight),
                          std::to_string(area.findings.size()), area.available ? area.summary : area.unavailable_reason});
  }
  report.Sections.push_back(Section{.Title = "Bereiche", .Description = "", .Metrics = {}, .Tables = {std::move(areas)}});

  Table findings{.Title = "Befunde",
                 .Columns = {"Schweregrad", "Bereich", "Befund", "Betroffen", "Warum", "Was tun"},
                 .Rows = {},
                 .EmptyNotice = "Es liegen keine Befunde vor."};
  for (const auto& f : a.AllFindings()) {
    findings.Rows.push_back({f.severity, f.area, f.title, f.affected_object, f.explanation, f.recommendation});
  }
  report.Sections.push_back(Section{.Title = "Befunde",
                                    .Description = "Nach Schweregrad geordnet: Oben steht, was zuerst zu tun ist.",
                                    .Metrics = {},
                                    .Tables = {std::move(findings)}});

  // This note is added only when at least one critical finding exists.
  if (a.critical_finding_count > 0) {
    report.AddNote("Ein kritischer Befund deckelt die Einstufung unabhängig von der Prozentzahl. Eine Anlage, bei der "
                   "ein gestohlenes Konto alles vernichten kann, ist nicht „gut abgesichert mit kleinem Mangel“.");
  }
  if (a.unchecked_area_count > 0) {
    // Titles are joined by spaces in brackets, so the areas "A" and "B" give "[A B]". The count in
    // the note comes from unchecked_area_count, not from the list's length.
    std::string titles = "[";
    for (size_t i = 0; i < a.unchecked_areas.size(); ++i) {
      if (i > 0) titles += " ";
      titles += a.unchecked_areas[i];
    }
    titles += "]";
    report.AddNote("{} Bereich(e) konnten nicht geprüft werden: {}. Sie gehen weder positiv noch negativ in die "
                   "Bewertung ein — deshalb steht neben der Prozentzahl die erreichbare Punktzahl der tatsächlich "
                   "geprüften Bereiche.",
                   a.unchecked_area_count, titles);
  }
  return Ok();
}

}  // namespace vantrel::reports
