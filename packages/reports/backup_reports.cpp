// The daily, weekly, monthly and failed-backup reports over the runs created in the period.
#include <optional>

#include "database/pool.h"
#include "reports/generator.h"

namespace vantrel::reports {

namespace {

// Shared reason for both duration metrics when no timed finished run exists.
constexpr std::string_view kNoFinishedRun = "Im gewählten Zeitraum wurde kein Lauf abgeschlossen.";

// Aggregates for all runs created in the period. TotalRuns counts every status, including ones
// outside the four named counts such as cancelled, so it can exceed their sum.
struct runStatistics {
  int64_t TotalRuns = 0;
  int64_t SucceededRuns = 0;
  int64_t PartialRuns = 0;
  int64_t FailedRuns = 0;
  int64_t RunningRuns = 0;
  // Sums of nullable columns; a period whose runs all have NULL here yields 0, not unknown.
  int64_t BytesProcessed = 0;
  int64_t BytesWritten = 0;
  int64_t FilesProcessed = 0;
  int64_t FilesSkipped = 0;
  // Over the finished runs that have both a start and an end, so that the mean and the longest
  // run describe the same runs.
  double TotalDurationSeconds = 0;
  // 0 when no run is timed; callers check TimedFinishedRuns before using it.
  double LongestDurationSeconds = 0;
  // Denominator of the mean duration, kept apart from FinishedRuns because a finished run without
  // start or end is excluded here.
  int64_t TimedFinishedRuns = 0;

  // Cancelled and running runs are in neither the success rate's numerator nor its denominator; a
  // partial failure is in the denominator only.
  int64_t FinishedRuns() const { return SucceededRuns + PartialRuns + FailedRuns; }
};

// Prefixes every read failure in this file with a short description, separated by a colon.
Error Wrapped(std::string_view prefix, const Error& cause) { return Errorf("{}: {}", prefix, cause); }

// Runs one query over the half-open range created_at >= from and < to. The inner select adds a
// boolean timed (finished status, with both start and end set), and the outer select aggregates
// over it. count(*) is 0 on an empty range, and COALESCE turns empty sums and max into 0, so Scan
// never meets a NULL. The casts fix each column to the type Scan reads. Any failure comes back
// wrapped in kMessage.
Result<runStatistics> loadRunStatistics(database::Pool& pool, const Context& ctx, Time from, Time to) {
  constexpr std::string_view kMessage = "die kennzahlen der laeufe konnten nicht gelesen werden";
  auto row = pool.QueryRow(
      ctx,
      "SELECT count(*), count(*) FILTER (WHERE status = 'succeeded'), "
      "count(*) FILTER (WHERE status = 'partial_failure'), count(*) FILTER (WHERE status = 'failed'), "
      "count(*) FILTER (WHERE status = 'running'), "
      "COALESCE(sum(bytes_processed), 0)::bigint, COALESCE(sum(bytes_written), 0)::bigint, "
      "COALESCE(sum(files_processed), 0)::bigint, COALESCE(sum(files_skipped), 0)::bigint, "
      "COALESCE(sum(extract(epoch FROM completed_at - started_at)) FILTER (WHERE timed), 0)::float8, "
      "COALESCE(max(extract(epoch FROM completed_at - started_at)) FILTER (WHERE timed), 0)::float8, "
      "count(*) FILTER (WHERE timed) "
      "FROM (SELECT *, status IN ('succeeded', 'partial_failure', 'failed') AND started_at IS NOT NULL "
      "AND completed_at IS NOT NULL AS timed FROM backup_job_runs WHERE created_at >= $1 AND created_at < $2) r",
      from, to);
  // The query and the scan fail with the same prefix, so the caller cannot tell them apart by
  // message.
  if (!row) return Fail(Wrapped(kMessage, row.error()));
  runStatistics s;
  if (Status st = row->Scan(s.TotalRuns, s.SucceededRuns, s.PartialRuns, s.FailedRuns, s.RunningRuns,
                            s.BytesProcessed, s.BytesWritten, s.FilesProcessed, s.FilesSkipped,
                            s.TotalDurationSeconds, s.LongestDurationSeconds, s.TimedFinishedRuns);
      !st) {
    return Fail(Wrapped(kMessage, st.error()));
  }
  return s;
}

// Metric values are doubles, so counts and byte totals pass through here.
double Count(int64_t n) { return static_cast<double>(n); }

// Rate = succeeded * 100 / finished. In the test, 2 succeeded, 1 failed and 1 cancelled give 2 *
// 100 / 3 = 66.7 %. With no finished run the metric is unknown rather than 0, which also avoids
// dividing by zero.
Metric successRateMetric(const runStatistics& s) {
  if (s.FinishedRuns() == 0) {
    return UnknownMetric("Erfolgsquote", UnitPercent,
                         "Im gewählten Zeitraum wurde kein Lauf abgeschlossen. Ohne Lauf gibt es keine Quote.");
  }
  return KnownMetric("Erfolgsquote", Count(s.SucceededRuns) * 100 / Count(s.FinishedRuns()), UnitPercent);
}

// Mean = total seconds / timed runs; runs of 10 s and 20 s give 30 / 2 = 15 s. A cancelled 100 s
// run is outside the timed filter and does not move it.
Metric averageDurationMetric(const runStatistics& s) {
  if (s.TimedFinishedRuns == 0) return UnknownMetric("Mittlere Laufzeit", UnitSeconds, std::string(kNoFinishedRun));
  return KnownMetric("Mittlere Laufzeit", s.TotalDurationSeconds / Count(s.TimedFinishedRuns), UnitSeconds);
}

// The same guard as the mean, so both are known or unknown together.
Metric longestDurationMetric(const runStatistics& s) {
  if (s.TimedFinishedRuns == 0) return UnknownMetric("Längste Laufzeit", UnitSeconds, std::string(kNoFinishedRun));
  return KnownMetric("Längste Laufzeit", s.LongestDurationSeconds, UnitSeconds);
}

std::string Int(int64_t v) { return std::to_string(v); }

// Converts to UTC before taking the civil date, so the label matches the UTC day that the SQL
// truncated to.
std::string Day(Time t) {
  Time::Civil c = t.UTC().ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

// Days are cut in UTC whatever time zone the session runs in.
Status appendDailyBreakdown(database::Pool& pool, const Context& ctx, Report& report) {
  // The third argument of date_trunc truncates in that zone rather than in the session TimeZone.
  // Days without any run produce no row, and rows come oldest first.
  auto rows = pool.Query(ctx,
                         "SELECT date_trunc('day', created_at, 'UTC') AS day, count(*), "
                         "count(*) FILTER (WHERE status = 'succeeded'), "
                         "count(*) FILTER (WHERE status = 'partial_failure'), "
                         "count(*) FILTER (WHERE status = 'failed'), COALESCE(sum(bytes_processed), 0)::bigint "
                         "FROM backup_job_runs WHERE created_at >= $1 AND created_at < $2 GROUP BY day ORDER BY day",
                         report.PeriodFrom, report.PeriodTo);
  if (!rows) return Fail(Wrapped("die tagesaufschluesselung konnte nicht gelesen werden", rows.error()));
  Table table{.Title = "Läufe je Tag",
              .Columns = {"Tag", "Läufe", "Erfolgreich", "Teilfehler", "Gescheitert", "Gelesene Datenmenge"},
              .Rows = {},
              .EmptyNotice = "Im gewählten Zeitraum gab es an keinem Tag einen Lauf."};
  // The section is appended only after every row scanned, so a failing row leaves no partial table
  // in the report.
  for (const auto& row : *rows) {
    Time day;
    int64_t runs = 0, succeeded = 0, partial = 0, failed = 0, bytes = 0;
    if (Status st = row.Scan(day, runs, succeeded, partial, failed, bytes); !st) {
      return Fail(Wrapped("ein tag konnte nicht gelesen werden", st.error()));
    }
    // Columns follow the order of the header above; bytes go through FormatBytes as a double.
    table.Rows.push_back({Day(day), Int(runs), Int(succeeded), Int(partial), Int(failed),
                          FormatBytes(static_cast<double>(bytes))});
  }
  report.Sections.push_back(Section{.Title = "Aufschlüsselung nach Tagen", .Description = "", .Metrics = {},
                                    .Tables = {std::move(table)}});
  return Ok();
}

// Inner join: only runs whose job row exists are listed. Jobs with the most failed runs come
// first, and ties fall back to name order. In the test, a job with 1 failure precedes two jobs
// with 0, and those two follow alphabetically.
Status appendJobBreakdown(database::Pool& pool, const Context& ctx, Report& report) {
  auto rows = pool.Query(
      ctx,
      "SELECT j.name, count(*), count(*) FILTER (WHERE r.status = 'succeeded'), "
      "count(*) FILTER (WHERE r.status = 'partial_failure'), count(*) FILTER (WHERE r.status = 'failed'), "
      "COALESCE(sum(r.bytes_processed), 0)::bigint, "
      "(avg(extract(epoch FROM r.completed_at - r.started_at)) FILTER (WHERE r.status IN "
      "('succeeded', 'partial_failure', 'failed') AND r.started_at IS NOT NULL AND r.completed_at IS NOT NULL))::float8 "
      "FROM backup_job_runs r JOIN backup_jobs j ON j.id = r.job_id "
      "WHERE r.created_at >= $1 AND r.created_at < $2 GROUP BY j.name "
      "ORDER BY count(*) FILTER (WHERE r.status = 'failed') DESC, j.name ASC",
      report.PeriodFrom, report.PeriodTo);
  if (!rows) return Fail(Wrapped("die auftragsaufschluesselung konnte nicht gelesen werden", rows.error()));
  Table table{.Title = "Läufe je Auftrag",
              .Columns = {"Auftrag", "Läufe", "Erfolgreich", "Teilfehler", "Gescheitert", "Datenmenge",
                          "Mittlere Laufzeit"},
              .Rows = {},
              .EmptyNotice = "Im gewählten Zeitraum lief kein Auftrag."};
  for (const auto& row : *rows) {
    std::string name;
    int64_t runs = 0, succeeded = 0, partial = 0, failed = 0, bytes = 0;
    // Must be optional because the mean column is NULL for a job with no timed finished run.
    std::optional<double> average;
    if (Status st = row.Scan(name, runs, succeeded, partial, failed, bytes, average); !st) {
      return Fail(Wrapped("ein auftrag konnte nicht gelesen werden", st.error()));
    }
    // A job without a timed finished run has no mean: unknown, as every unknown value is shown.
    table.Rows.push_back({name, Int(runs), Int(succeeded), Int(partial), Int(failed),
                          FormatBytes(static_cast<double>(bytes)),
                          average ? FormatDuration(*average) : "nicht gemessen"});
  }
  report.Sections.push_back(Section{.Title = "Aufschlüsselung nach Aufträgen", .Description = "", .Metrics = {},
                                    .Tables = {std::move(table)}});
  return Ok();
}

// Lists runs newest first, capped at kListLimit rows; the overview counts are not capped.
Status appendRunTable(database::Pool& pool, const Context& ctx, Report& report) {
  auto rows = pool.Query(ctx,
                         "SELECT j.name, r.status, r.trigger, r.started_at, r.completed_at, r.bytes_processed, "
                         "r.files_processed, r.files_skipped, r.error_code "
                         "FROM backup_job_runs r JOIN backup_jobs j ON j.id = r.job_id "
                         "WHERE r.created_at >= $1 AND r.created_at < $2 ORDER BY r.created_at DESC LIMIT $3",
                         report.PeriodFrom, report.PeriodTo, kListLimit);
  if (!rows) return Fail(Wrapped("die laeufe konnten nicht gelesen werden", rows.error()));
  Table table{.Title = "Einzelne Läufe",
              .Columns = {"Auftrag", "Ergebnis", "Auslöser", "Beginn", "Dauer", "Datenmenge", "Objekte", "Übergangen",
                          "Fehlercode"},
              .Rows = {},
              .EmptyNotice = "Im gewählten Zeitraum wurde kein Lauf begonnen."};
  // One table row per result row, so reserving the result size avoids regrowth.
  table.Rows.reserve(rows->size());
  for (const auto& row : *rows) {
    std::string name, status, trigger;
    std::optional<Time> started, completed;
    // Nullable columns map to optionals; missing counts show as 0 and a missing error code as an
    // empty cell.
    std::optional<int64_t> bytes, files, skipped;
    std::optional<std::string> errorCode;
    if (Status st = row.Scan(name, status, trigger, started, completed, bytes, files, skipped, errorCode); !st) {
      return Fail(Wrapped("ein lauf konnte nicht gelesen werden", st.error()));
    }
    // A run without completion gets the duration "—" from formatOptionalDuration, as the running
    // run in the tests shows.
    table.Rows.push_back({name, runStatusLabel(status), trigger, formatOptionalTime(started),
                          formatOptionalDuration(started, completed), FormatBytes(static_cast<double>(bytes.value_or(0))),
                          Int(files.value_or(0)), Int(skipped.value_or(0)), errorCode.value_or("")});
  }
  // A list that is exactly at the limit also sets the note even if no run was cut off, which is
  // why the note only says there may be more. In the tests, 499 runs give no note and 501 give 500
  // rows plus the note.
  bool full = static_cast<int64_t>(table.Rows.size()) == kListLimit;
  report.Sections.push_back(
      Section{.Title = "Läufe im Einzelnen", .Description = "", .Metrics = {}, .Tables = {std::move(table)}});
  if (full) {
    report.AddNote("Die Liste der einzelnen Läufe ist auf {} Einträge begrenzt. Es gibt möglicherweise weitere; die "
                   "Kennzahlen im Überblick zählen alle.",
                   kListLimit);
  }
  return Ok();
}

// Counts failed and partially failed runs per failure class and error code pair, most frequent
// first. A missing class gets a placeholder label and a missing code an empty string, so NULLs
// group together and Scan into plain strings succeeds.
Status appendFailureClasses(database::Pool& pool, const Context& ctx, Report& report) {
  auto rows = pool.Query(ctx,
                         "SELECT COALESCE(failure_class, 'ohne Klassifizierung'), COALESCE(error_code, ''), count(*) "
                         "FROM backup_job_runs WHERE created_at >= $1 AND created_at < $2 "
                         "AND status IN ('failed', 'partial_failure') GROUP BY 1, 2 ORDER BY 3 DESC",
                         report.PeriodFrom, report.PeriodTo);
  if (!rows) return Fail(Wrapped("die fehlerklassen konnten nicht gelesen werden", rows.error()));
  Table table{.Title = "Fehler nach Klasse",
              .Columns = {"Fehlerklasse", "Fehlercode", "Anzahl"},
              .Rows = {},
              .EmptyNotice = "Im gewählten Zeitraum ist kein Lauf gescheitert."};
  for (const auto& row : *rows) {
    std::string failureClass, code;
    int64_t count = 0;
    if (Status st = row.Scan(failureClass, code, count); !st) {
      return Fail(Wrapped("eine fehlerklasse konnte nicht gelesen werden", st.error()));
    }
    table.Rows.push_back({failureClass, code, Int(count)});
  }
  report.Sections.push_back(Section{.Title = "Fehlerbild",
                                    .Description = "Die Klasse entscheidet über die Behandlung: transiente und "
                                                   "Netzwerkfehler werden wiederholt, Anmelde- und Integritätsfehler "
                                                   "nicht.",
                                    .Metrics = {},
                                    .Tables = {std::move(table)}});
  return Ok();
}

// The same filter as the class table, listed newest first and capped at kListLimit. Unlike the run
// table, no note is added when the cap is reached.
Status appendFailureTable(database::Pool& pool, const Context& ctx, Report& report) {
  auto rows = pool.Query(ctx,
                         "SELECT j.name, r.status, r.started_at, r.attempt_number, r.error_code, r.failure_class, "
                         "r.files_skipped, r.error_message FROM backup_job_runs r JOIN backup_jobs j ON j.id = r.job_id "
                         "WHERE r.created_at >= $1 AND r.created_at < $2 AND r.status IN ('failed', 'partial_failure') "
                         "ORDER BY r.created_at DESC LIMIT $3",
                         report.PeriodFrom, report.PeriodTo, kListLimit);
  if (!rows) return Fail(Wrapped("die gescheiterten laeufe konnten nicht gelesen werden", rows.error()));
  Table table{.Title = "Gescheiterte Läufe und Teilfehler",
              .Columns = {"Auftrag", "Ergebnis", "Beginn", "Versuch", "Fehlercode", "Klasse", "Übergangen", "Meldung"},
              .Rows = {},
              .EmptyNotice = "Im gewählten Zeitraum ist kein Lauf gescheitert und keiner endete als Teilfehler."};
  for (const auto& row : *rows) {
    std::string name, status;
    std::optional<Time> started;
    // attempt_number is scanned into a plain integer, unlike the optional columns beside it.
    int64_t attempt = 0;
    std::optional<std::string> code, failureClass, message;
    std::optional<int64_t> skipped;
    if (Status st = row.Scan(name, status, started, attempt, code, failureClass, skipped, message); !st) {
      return Fail(Wrapped("ein gescheiterter lauf konnte nicht gelesen werden", st.error()));
    }
    table.Rows.push_back({name, runStatusLabel(status), formatOptionalTime(started), Int(attempt), code.value_or(""),
                          failureClass.value_or(""), Int(skipped.value_or(0)), message.value_or("")});
  }
  report.Sections.push_back(
      Section{.Title = "Im Einzelnen", .Description = "", .Metrics = {}, .Tables = {std::move(table)}});
  return Ok();
}

}  // namespace

// Order of sections: overview, then a daily breakdown for weekly_backup or a per-job breakdown for
// monthly_backup, then the run table. Any other type, such as daily_backup, gets only the overview
// and the run table. A failed statistics read returns before anything is appended to the report.
Status Generator::buildBackupReport(const Context& ctx, Report& report, std::string_view type) const {
  database::Pool& pool = *connectionPool_;
  VANTREL_ASSIGN_OR_RETURN(runStatistics s, loadRunStatistics(pool, ctx, report.PeriodFrom, report.PeriodTo));
  Section overview{.Title = "Überblick", .Description = "Alle Läufe, die im gewählten Zeitraum begonnen wurden.",
                   .Metrics = {}, .Tables = {}};
  // Eleven metrics always appear; three of them may be unknown.
  overview.Metrics = {
      KnownMetric("Läufe insgesamt", Count(s.TotalRuns), UnitCount),
      KnownMetric("Erfolgreich", Count(s.SucceededRuns), UnitCount),
      KnownMetric("Teilweise fehlgeschlagen", Count(s.PartialRuns), UnitCount),
      KnownMetric("Gescheitert", Count(s.FailedRuns), UnitCount),
      successRateMetric(s),
      KnownMetric("Gelesene Datenmenge", Count(s.BytesProcessed), UnitBytes),
      KnownMetric("Abgelegte Datenmenge", Count(s.BytesWritten), UnitBytes),
      KnownMetric("Erfasste Objekte", Count(s.FilesProcessed), UnitCount),
      KnownMetric("Übergangene Objekte", Count(s.FilesSkipped), UnitCount),
      averageDurationMetric(s),
      longestDurationMetric(s),
  };
  // The running count is shown only when non-zero, so an empty period has exactly 11 metrics.
  if (s.RunningRuns > 0) overview.Metrics.push_back(KnownMetric("Noch laufend", Count(s.RunningRuns), UnitCount));
  report.Sections.push_back(std::move(overview));
  // Notes are added in order: the partial-failure note first, then the no-finished-run note.
  if (s.PartialRuns > 0) {
    report.AddNote("{} Lauf/Läufe endeten als Teilfehler. Sie zählen nicht als Erfolg und werden nicht selbsttätig "
                   "wiederholt — die übergangenen Objekte wären beim nächsten Versuch dieselben.",
                   s.PartialRuns);
  }
  // Fires when no run finished, even if runs were created, for example when every run is still
  // running or was cancelled.
  if (s.FinishedRuns() == 0) {
    report.AddNote("Im gewählten Zeitraum wurde kein Lauf abgeschlossen. Die Kennzahlen, die einen Lauf "
                   "voraussetzen, sind deshalb nicht bestimmbar und werden nicht mit null ausgewiesen.");
  }
  // Type names are compared exactly.
  if (type == "weekly_backup") {
    VANTREL_TRY(appendDailyBreakdown(pool, ctx, report));
  } else if (type == "monthly_backup") {
    VANTREL_TRY(appendJobBreakdown(pool, ctx, report));
  }
  // The run table's status is the method's result; earlier errors have already returned through
  // VANTREL_TRY.
  return appendRunTable(pool, ctx, report);
}

// The overview has five metrics, followed by the class table and the detailed list. No notes are
// added, even when the list reaches its cap.
Status Generator::buildFailedBackupReport(const Context& ctx, Report& report) const {
  database::Pool& pool = *connectionPool_;
  VANTREL_ASSIGN_OR_RETURN(runStatistics s, loadRunStatistics(pool, ctx, report.PeriodFrom, report.PeriodTo));
  report.Sections.push_back(Section{
      .Title = "Überblick",
      .Description = "Gescheiterte Läufe und Teilfehler im gewählten Zeitraum.",
      .Metrics = {KnownMetric("Gescheiterte Läufe", Count(s.FailedRuns), UnitCount),
                  KnownMetric("Teilfehler", Count(s.PartialRuns), UnitCount),
                  KnownMetric("Übergangene Objekte", Count(s.FilesSkipped), UnitCount),
                  KnownMetric("Läufe insgesamt", Count(s.TotalRuns), UnitCount), successRateMetric(s)},
      .Tables = {}});
  VANTREL_TRY(appendFailureClasses(pool, ctx, report));
  return appendFailureTable(pool, ctx, report);
}

}  // namespace vantrel::reports
