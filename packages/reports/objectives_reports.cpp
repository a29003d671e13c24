// The compliance report (measured values, no verdict) and the RPO/RTO report, whose RTO column
// holds only measured restores, never an estimate.
#include <optional>

#include "database/pool.h"
#include "reports/generator.h"

namespace vantrel::reports {

namespace {

// Wraps a cause as "prefix: cause", with the builder's German message in front.
Error ObjectivesFailure(std::string_view prefix, const Error& cause) { return Errorf("{}: {}", prefix, cause); }
// Counts enter metrics as doubles; int64 values beyond 2^53 lose precision.
double ObjectivesCount(int64_t n) { return static_cast<double>(n); }

// A zero whole means there is nothing to measure, so the share is unknown with the given reason
// rather than 0 %. Otherwise a part of 3 and a whole of 4 give 75, and the Text "75,0 % (3 von 4)"
// replaces the plain percentage in Display.
Metric shareMetric(std::string label, int64_t part, int64_t whole, std::string reason) {
  if (whole == 0) return UnknownMetric(std::move(label), UnitPercent, std::move(reason));
  double value = ObjectivesCount(part) * 100 / ObjectivesCount(whole);
  Metric m = KnownMetric(std::move(label), value, UnitPercent);
  m.Text = fmt::format("{} ({} von {})", FormatPercent(value), part, whole);
  return m;
}

// Any audit event at all counts as active; with zero events the log is still reported as set up.
std::string auditProtectionLabel(int64_t events) {
  return events > 0 ? "aktiv und gegen Änderung gesichert" : "eingerichtet, bislang ohne Eintrag";
}

// Seconds as a double, positive when t lies before now.
double SecondsSince(Time now, Time t) { return std::chrono::duration<double>(now.Sub(t)).count(); }

// A job that never succeeded has no age; otherwise the age is formatted as a duration.
std::string backupAgeCell(const std::optional<Time>& lastSuccess, Time now) {
  if (!lastSuccess) return "keine Sicherung";
  return FormatDuration(SecondsSince(now, *lastSuccess));
}

// With an RPO of 3600 s and the last success 1800 s ago, the cell is "ja". A job with an RPO but
// no success at all, or with an older one, gets "NEIN". The builder counts violations by comparing
// against this exact text.
std::string rpoComplianceCell(const std::optional<int64_t>& rpo, const std::optional<Time>& lastSuccess, Time now) {
  if (!rpo) return "keine Vorgabe";
  if (lastSuccess && SecondsSince(now, *lastSuccess) <= static_cast<double>(*rpo)) return "ja";
  return "NEIN";
}

// Both objectives arrive as whole seconds; a missing one reads "keine".
std::string formatOptionalSeconds(const std::optional<int64_t>& seconds) {
  return seconds ? FormatDuration(static_cast<double>(*seconds)) : "keine";
}

std::string formatMeasuredRestore(const std::optional<double>& seconds) {
  return seconds ? FormatDuration(*seconds) : "nicht gemessen";
}

}  // namespace

// Reads all ten figures in one row. a to e count complete, undeleted restore points: all of them,
// then the encrypted ones, those under legal hold or unexpired immutability, the verified ones and
// the restore-tested ones. f counts active accounts and g those with a confirmed, enabled second
// factor; h counts audit events; i counts hardened repositories and j all repositories.
Status Generator::buildComplianceReport(const Context& ctx, Report& report) const {
  // The other figures are scalar subqueries, and an aggregate without GROUP BY returns one row, so
  // an empty backups table still yields counts of 0 rather than no row.
  auto row = connectionPool_->QueryRow(
      ctx,
      "SELECT count(*), count(*) FILTER (WHERE encrypted), "
      "count(*) FILTER (WHERE legal_hold OR immutable_until > $1), "
      "count(*) FILTER (WHERE last_verified_at IS NOT NULL), "
      "count(*) FILTER (WHERE last_restore_test_at IS NOT NULL), "
      "(SELECT count(*) FROM users WHERE deleted_at IS NULL AND status = 'active'), "
      "(SELECT count(DISTINCT m.user_id) FROM user_mfa_methods m JOIN users u ON u.id = m.user_id "
      "WHERE m.enabled AND m.confirmed_at IS NOT NULL AND u.deleted_at IS NULL AND u.status = 'active'), "
      "(SELECT count(*) FROM audit_events), (SELECT count(*) FROM repositories WHERE hardened), "
      "(SELECT count(*) FROM repositories) "
      "FROM backups WHERE status = 'complete' AND deleted_at IS NULL",
      Now());
  constexpr std::string_view kMessage = "die kennzahlen fuer die pruefung konnten nicht gelesen werden";
  if (!row) return Fail(ObjectivesFailure(kMessage, row.error()));
  int64_t a = 0, b = 0, c = 0, d = 0, e = 0, f = 0, g = 0, h = 0, i = 0, j = 0;
  // Scan order must follow the SELECT list; swapping two variables would put the wrong count under
  // a label without any error.
  if (Status st = row->Scan(a, b, c, d, e, f, g, h, i, j); !st) return Fail(ObjectivesFailure(kMessage, st.error()));

  const std::string noPoint = "Es gibt keinen Wiederherstellungspunkt.";
  // Each share uses a as its whole, except accounts (g of f) and repositories (i of j), which each
  // have their own reason for when the whole is 0.
  report.Sections.push_back(Section{
      .Title = "Technische Angaben",
      .Description = "Messwerte, keine Urteile. Ob sie eine Anforderung erfüllen, entscheidet die jeweilige Vorgabe — "
                     "nicht diese Anlage.",
      .Metrics = {shareMetric("Verschlüsselte Wiederherstellungspunkte", b, a, noPoint),
                  shareMetric("Wiederherstellungspunkte mit Löschschutz", c, a, noPoint),
                  shareMetric("Geprüfte Wiederherstellungspunkte", d, a, noPoint),
                  shareMetric("Durch Wiederherstellungstest belegt", e, a, noPoint),
                  shareMetric("Konten mit zweitem Faktor", g, f, "Es gibt kein aktives Konto."),
                  shareMetric("Repositories mit Löschschutz", i, j, "Es ist kein Repository eingerichtet."),
                  TextMetric("Protokollierung sicherheitsrelevanter Handlungen", auditProtectionLabel(h)),
                  UnknownMetric("Kopie an einem zweiten Ort", UnitPercent,
                                "Backup Copy ist nicht umgesetzt. Es gibt keine zweite Kopie, deren Anteil sich "
                                "messen ließe — die Zahl fehlt, statt als null oder als hundert zu erscheinen.")},
      .Tables = {}});
  // Shows the wholes behind the shares above, so every denominator can be read directly.
  report.Sections.push_back(Section{.Title = "Grundzahlen",
                                    .Description = "",
                                    .Metrics = {KnownMetric("Wiederherstellungspunkte insgesamt", ObjectivesCount(a), UnitCount),
                                                KnownMetric("Aktive Konten", ObjectivesCount(f), UnitCount),
                                                KnownMetric("Repositories", ObjectivesCount(j), UnitCount),
                                                KnownMetric("Protokollierte Handlungen", ObjectivesCount(h), UnitCount)},
                                    .Tables = {}});
  report.AddNote("Dieser Bericht ist keine Zertifizierung und ersetzt keine. Er liefert technische Messwerte, die bei "
                 "einer Prüfung verlangt werden; die Bewertung dieser Werte gegen eine Norm leistet er nicht.");
  report.AddNote("Das Protokoll sicherheitsrelevanter Handlungen ist durch einen Datenbank-Trigger gegen nachträgliche "
                 "Änderung und Löschung gesichert, nicht nur durch die Anwendung.");
  // Shown only while some restore points lack a restore test. With no points at all, e and a are
  // both 0 and the note is left out.
  if (e < a) {
    report.AddNote("Nur ein Wiederherstellungstest belegt die Wiederherstellbarkeit. Manifest- und Blockprüfung sind "
                   "Indizien; sie zeigen, dass die Daten unversehrt sind, nicht dass sie sich zurückschreiben lassen.");
  }
  return Ok();
}

// Yields one row per undeleted job, in name order, with its objectives, state, last succeeded run
// and two restore figures. The mean duration covers only succeeded restores that have both
// timestamps, while the count includes every succeeded restore. A job without any succeeded
// restore gets NULL and 0.
Status Generator::buildObjectivesReport(const Context& ctx, Report& report) const {
  // The restores are grouped by job once: looked up per job, each of ten thousand jobs joined the
  // whole backups table, and the report took longer than the HTTP write time-out.
  auto rows = connectionPool_->Query(
      ctx,
      "WITH restores AS (SELECT r.job_id, avg(extract(epoch FROM rj.completed_at - rj.started_at)) "
      "FILTER (WHERE rj.started_at IS NOT NULL AND rj.completed_at IS NOT NULL) AS mean, count(*) AS measured "
      "FROM restore_jobs rj JOIN backups b ON b.id = rj.backup_id JOIN backup_job_runs r ON r.id = b.job_run_id "
      "WHERE rj.status = 'succeeded' GROUP BY r.job_id) "
      "SELECT j.name, j.rpo_seconds, j.rto_seconds, j.status, "
      "(SELECT max(r.completed_at) FROM backup_job_runs r WHERE r.job_id = j.id AND r.status = 'succeeded'), "
      "x.mean::float8, COALESCE(x.measured, 0) "
      "FROM backup_jobs j LEFT JOIN restores x ON x.job_id = j.id WHERE j.deleted_at IS NULL ORDER BY j.name");
  // The prefix names the read that failed; the database error follows unchanged.
  if (!rows) return Fail(ObjectivesFailure("die wiederherstellungsziele konnten nicht gelesen werden", rows.error()));
  // One now serves all rows, so every age and RPO verdict in the table refers to the same instant.
  Time now = Now();
  Table table{.Title = "Aufträge",
              .Columns = {"Auftrag", "Zustand", "RPO-Vorgabe", "Letzte Sicherung", "Alter", "RPO eingehalten",
                          "RTO-Vorgabe", "Gemessene Dauer", "Messungen"},
              .Rows = {},
              .EmptyNotice = "Es ist kein Sicherungsauftrag eingerichtet."};
  // measured counts jobs that have a mean restore time, not restores; rtoUnmeasured feeds only a
  // note.
  int64_t jobs = 0, withRPO = 0, rpoViolated = 0, withRTO = 0, measured = 0, rtoExceeded = 0, withoutSuccess = 0,
          rtoUnmeasured = 0;
  for (const auto& row : *rows) {
    std::string name, status;
    std::optional<int64_t> rpo, rto;
    std::optional<Time> lastSuccess;
    std::optional<double> restoreSeconds;
    int64_t restores = 0;
    // Scan order follows the SELECT list; a NULL objective, last success or mean becomes an empty
    // optional.
    if (Status st = row.Scan(name, rpo, rto, status, lastSuccess, restoreSeconds, restores); !st) {
      return Fail(ObjectivesFailure("ein auftrag konnte nicht gelesen werden", st.error()));
    }
    std::string rpoCell = rpoComplianceCell(rpo, lastSuccess, now);
    ++jobs;
    if (rpo) ++withRPO;
    // Relies on the cell text, so any change to the wording of rpoComplianceCell must be made here
    // too.
    if (rpoCell == "NEIN") ++rpoViolated;
    if (rto) ++withRTO;
    if (restoreSeconds) ++measured;
    // Exceeding needs both an objective and a measurement. A job with an RTO but no timed restore
    // counts as unmeasured, which is neither met nor exceeded.
    if (rto && restoreSeconds && *restoreSeconds > static_cast<double>(*rto)) ++rtoExceeded;
    if (!lastSuccess) ++withoutSuccess;
    if (rto && !restoreSeconds) ++rtoUnmeasured;
    // The cells follow the column order of the table above.
    table.Rows.push_back({name, status, formatOptionalSeconds(rpo), formatOptionalTime(lastSuccess),
                          backupAgeCell(lastSuccess, now), rpoCell, formatOptionalSeconds(rto),
                          formatMeasuredRestore(restoreSeconds), std::to_string(restores)});
  }
  report.Sections.push_back(Section{
      .Title = "Überblick",
      .Description = "RPO wird laufend gemessen. RTO nur dort, wo tatsächlich eine Wiederherstellung stattgefunden hat.",
      .Metrics = {KnownMetric("Aufträge", ObjectivesCount(jobs), UnitCount),
                  KnownMetric("Mit RPO-Vorgabe", ObjectivesCount(withRPO), UnitCount),
                  KnownMetric("RPO verletzt", ObjectivesCount(rpoViolated), UnitCount),
                  KnownMetric("Mit RTO-Vorgabe", ObjectivesCount(withRTO), UnitCount),
                  KnownMetric("RTO durch Messung belegt", ObjectivesCount(measured), UnitCount),
                  KnownMetric("RTO-Vorgabe überschritten", ObjectivesCount(rtoExceeded), UnitCount),
                  KnownMetric("Ohne erfolgreiche Sicherung", ObjectivesCount(withoutSuccess), UnitCount)},
      .Tables = {std::move(table)}});
  report.AddNote("Die RTO-Spalte zeigt ausschließlich gemessene Wiederherstellungszeiten, keine Hochrechnung aus "
                 "Datenmenge und Durchsatz. Eine solche Schätzung wäre die bequemste Zahl dieses Berichts und die "
                 "einzige, auf die sich im Ernstfall niemand verlassen könnte.");
  // Each of the two conditional notes appears only when its count is above zero.
  if (rtoUnmeasured > 0) {
    report.AddNote("Für {} Auftrag/Aufträge mit RTO-Vorgabe gibt es keine gemessene Wiederherstellung. Ob die Vorgabe "
                   "eingehalten wird, ist damit unbekannt — nicht erfüllt und nicht verletzt.",
                   rtoUnmeasured);
  }
  if (withoutSuccess > 0) {
    report.AddNote("{} Auftrag/Aufträge haben noch keine erfolgreiche Sicherung. Für sie gibt es keinen "
                   "Wiederherstellungspunkt, unabhängig von jeder Vorgabe.",
                   withoutSuccess);
  }
  return Ok();
}

}  // namespace vantrel::reports
