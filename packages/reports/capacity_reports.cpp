// The repository capacity report (a state, not a history) and the recovery report.
#include <optional>

#include "database/pool.h"
#include "reports/generator.h"

namespace vantrel::reports {

namespace {

// Puts a German context text in front of the database or scan error, so the caller can see which
// read failed, e.g. "die repositories konnten nicht gelesen werden: <cause>".
Error CapacityFailure(std::string_view prefix, const Error& cause) { return Errorf("{}: {}", prefix, cause); }
std::string CapacityInt(int64_t v) { return std::to_string(v); }
// Metrics take doubles, so every count and byte total is converted here before it becomes a metric
// value.
double CapacityCount(int64_t n) { return static_cast<double>(n); }

// Maps stored repository states to German labels. The unavailable state is upper-cased so it
// stands out in the table, and a state not listed here is shown as stored.
std::string repositoryStatusLabel(std::string_view status) {
  if (status == "active") return "aktiv";
  if (status == "read_only") return "nur lesbar";
  if (status == "maintenance") return "Wartung";
  if (status == "unavailable") return "NICHT ERREICHBAR";
  return std::string(status);
}

// A missing byte value is shown as not recorded rather than as zero, so an unknown size is not
// mistaken for an empty repository.
std::string formatOptionalBytes(const std::optional<int64_t>& bytes) {
  return bytes ? FormatBytes(static_cast<double>(*bytes)) : "nicht hinterlegt";
}

// The share of capacity in use, e.g. used 50 and capacity 200 give 50 * 100 / 200 = 25, which
// FormatPercent then formats. A missing value, or a capacity of zero or less, yields the
// undeterminable text instead of a division.
std::string utilizationCell(const std::optional<int64_t>& used, const std::optional<int64_t>& capacity) {
  if (!used || !capacity || *capacity <= 0) return "nicht bestimmbar";
  return FormatPercent(static_cast<double>(*used) * 100 / static_cast<double>(*capacity));
}

// Three cases: not hardened; hardened with a NULL or empty level; otherwise the stored level
// itself.
std::string enforcementCell(bool hardened, const std::optional<std::string>& level) {
  if (!hardened) return "keiner";
  if (!level || level->empty()) return "gehärtet, ungemessen";
  return *level;
}

}  // namespace

// Reads every repository in name order and builds one table row for each, while counting states
// and summing bytes. It then adds an overview section holding the metrics and the table, followed
// by notes. The subquery counts only backups with status complete that have not been deleted. A
// query or scan failure returns at once, before anything is added to the report.
Status Generator::buildRepositoryReport(const Context& ctx, Report& report) const {
  auto rows = connectionPool_->Query(
      ctx,
      "SELECT r.name, r.repository_type, r.status, r.hardened, r.capacity_bytes, r.used_bytes, r.enforcement_level, "
      "r.last_checked_at, (SELECT count(*) FROM backups b WHERE b.repository_id = r.id AND b.status = 'complete' "
      "AND b.deleted_at IS NULL) FROM repositories r ORDER BY r.name");
  if (!rows) return Fail(CapacityFailure("die repositories konnten nicht gelesen werden", rows.error()));
  // capacityTotal only ever receives positive capacities, while usedTotal adds every recorded used
  // value.
  int64_t repositories = 0, unavailable = 0, hardenedCount = 0, usedTotal = 0, capacityTotal = 0, withoutCapacity = 0;
  Table table{.Title = "Repositories",
              .Columns = {"Name", "Art", "Zustand", "Belegt", "Kapazität", "Auslastung", "Löschschutz", "Backups",
                          "Zuletzt geprüft"},
              .Rows = {},
              .EmptyNotice = "Es ist kein Repository eingerichtet."};
  for (const auto& row : *rows) {
    std::string name, type, status;
    bool hardened = false;
    std::optional<int64_t> capacity, used;
    std::optional<std::string> level;
    std::optional<Time> checked;
    int64_t backups = 0;
    if (Status st = row.Scan(name, type, status, hardened, capacity, used, level, checked, backups); !st) {
      return Fail(CapacityFailure("ein repository konnte nicht gelesen werden", st.error()));
    }
    ++repositories;
    if (status == "unavailable") ++unavailable;
    if (hardened) ++hardenedCount;
    if (used) usedTotal += *used;
    // A capacity that is NULL, zero or negative counts as missing and stays out of the total, e.g.
    // capacities 100, NULL and 0 give capacityTotal 100 and withoutCapacity 2.
    if (capacity && *capacity > 0) {
      capacityTotal += *capacity;
    } else {
      ++withoutCapacity;
    }
    table.Rows.push_back({name, type, repositoryStatusLabel(status), formatOptionalBytes(used),
                          formatOptionalBytes(capacity), utilizationCell(used, capacity),
                          enforcementCell(hardened, level), CapacityInt(backups), formatOptionalTime(checked)});
  }
  Section overview{.Title = "Überblick", .Description = "", .Metrics = {}, .Tables = {}};
  overview.Metrics = {KnownMetric("Repositories", CapacityCount(repositories), UnitCount),
                      KnownMetric("Nicht erreichbar", CapacityCount(unavailable), UnitCount),
                      KnownMetric("Mit Löschschutz", CapacityCount(hardenedCount), UnitCount),
                      KnownMetric("Belegt insgesamt", CapacityCount(usedTotal), UnitBytes)};
  // Because only positive capacities are summed, a total below one means no repository has a
  // usable capacity. Both capacity and overall utilisation are then reported as unknown, not as
  // zero.
  if (capacityTotal < 1) {
    overview.Metrics.push_back(
        UnknownMetric("Kapazität insgesamt", UnitBytes, "Für kein Repository ist eine Kapazität hinterlegt."));
    overview.Metrics.push_back(UnknownMetric("Auslastung insgesamt", UnitPercent,
                                             "Ohne hinterlegte Kapazität lässt sich keine Auslastung bilden."));
  } else {
    overview.Metrics.push_back(KnownMetric("Kapazität insgesamt", CapacityCount(capacityTotal), UnitBytes));
    // E.g. 30 GiB used over 120 GiB of capacity gives 30 * 100 / 120 = 25 percent.
    overview.Metrics.push_back(
        KnownMetric("Auslastung insgesamt", CapacityCount(usedTotal) * 100 / CapacityCount(capacityTotal), UnitPercent));
  }
  overview.Tables.push_back(std::move(table));
  report.Sections.push_back(std::move(overview));
  if (withoutCapacity > 0) {
    report.AddNote("Für {} von {} Repositories ist keine Kapazität hinterlegt. Deren Auslastung lässt sich nicht "
                   "bestimmen; sie fehlt in der Gesamtsumme, statt geschätzt zu werden.",
                   withoutCapacity, repositories);
  }
  // Counts repositories whose hardened flag is false. With no repositories, 0 < 0 is false, so
  // neither this note nor the capacity note appears.
  if (hardenedCount < repositories) {
    report.AddNote("{} von {} Repositories haben keinen gemessenen Löschschutz. Wer Zugriff auf die Dateien hat, kann "
                   "dort Wiederherstellungspunkte entfernen.",
                   repositories - hardenedCount, repositories);
  }
  return Ok();
}

namespace {

// Lists the restore jobs created in the half-open report period, newest first and capped at
// kListLimit rows, as a detail section placed after the overview. Both joins are LEFT joins, so a
// job whose backup row is missing, or whose user is missing or deleted, still appears, with NULL
// in those columns.
Status appendRestoreTable(database::Pool& pool, const Context& ctx, Report& report) {
  auto rows = pool.Query(
      ctx,
      "SELECT b.backup_id_in_repository, rj.status, rj.target_type, rj.target_ref, rj.started_at, rj.completed_at, "
      "rj.bytes_restored, rj.files_restored, rj.files_skipped, rj.error_code, u.username "
      "FROM restore_jobs rj LEFT JOIN backups b ON b.id = rj.backup_id "
      "LEFT JOIN users u ON u.id = rj.created_by AND u.deleted_at IS NULL "
      "WHERE rj.created_at >= $1 AND rj.created_at < $2 ORDER BY rj.created_at DESC LIMIT $3",
      report.PeriodFrom, report.PeriodTo, kListLimit);
  if (!rows) return Fail(CapacityFailure("die wiederherstellungen konnten nicht gelesen werden", rows.error()));
  Table table{.Title = "Wiederherstellungen",
              .Columns = {"Backup", "Ergebnis", "Ziel", "Pfad", "Beginn", "Dauer", "Datenmenge", "Objekte",
                          "Übergangen", "Fehlercode", "Ausgelöst von"},
              .Rows = {},
              .EmptyNotice = "Im gewählten Zeitraum wurde keine Wiederherstellung angelegt."};
  for (const auto& row : *rows) {
    std::optional<std::string> backup, targetRef, code, user;
    std::string status, targetType;
    std::optional<Time> started, completed;
    std::optional<int64_t> bytes, files, skipped;
    if (Status st = row.Scan(backup, status, targetType, targetRef, started, completed, bytes, files, skipped, code,
                             user);
        !st) {
      return Fail(CapacityFailure("eine wiederherstellung konnte nicht gelesen werden", st.error()));
    }
    // NULL columns fall back per cell: a dash for the backup; empty text for path, error code and
    // user; zero for the byte and object counts. The duration shows a dash when the completion
    // time is missing.
    table.Rows.push_back({backup.value_or("—"), runStatusLabel(status), targetType, targetRef.value_or(""),
                          formatOptionalTime(started), formatOptionalDuration(started, completed),
                          FormatBytes(static_cast<double>(bytes.value_or(0))), CapacityInt(files.value_or(0)),
                          CapacityInt(skipped.value_or(0)), code.value_or(""), user.value_or("")});
  }
  report.Sections.push_back(
      Section{.Title = "Im Einzelnen", .Description = "", .Metrics = {}, .Tables = {std::move(table)}});
  return Ok();
}

}  // namespace

// Computes the period's restore statistics in one aggregate query and adds them as the overview
// section. It then appends the detail table through appendRestoreTable, whose failure fails the
// whole call. The inner query marks a job as timed only when both started_at and completed_at are
// set; average and longest duration in seconds cover timed jobs only. Jobs whose status is none of
// the three filtered ones count only in the total.
Status Generator::buildRecoveryReport(const Context& ctx, Report& report) const {
  auto row = connectionPool_->QueryRow(
      ctx,
      "SELECT count(*), count(*) FILTER (WHERE status = 'succeeded'), "
      "count(*) FILTER (WHERE status = 'partial_failure'), count(*) FILTER (WHERE status = 'failed'), "
      "COALESCE(sum(bytes_restored), 0)::bigint, COALESCE(sum(files_restored), 0)::bigint, "
      "COALESCE(avg(extract(epoch FROM completed_at - started_at)) FILTER (WHERE timed), 0)::float8, "
      "COALESCE(max(extract(epoch FROM completed_at - started_at)) FILTER (WHERE timed), 0)::float8, "
      "count(*) FILTER (WHERE timed) FROM (SELECT *, started_at IS NOT NULL AND completed_at IS NOT NULL AS timed "
      "FROM restore_jobs WHERE created_at >= $1 AND created_at < $2) rj",
      report.PeriodFrom, report.PeriodTo);
  constexpr std::string_view kMessage = "die kennzahlen der wiederherstellungen konnten nicht gelesen werden";
  if (!row) return Fail(CapacityFailure(kMessage, row.error()));
  int64_t total = 0, succeeded = 0, partial = 0, failed = 0, bytes = 0, files = 0, timed = 0;
  double average = 0, longest = 0;
  if (Status st = row->Scan(total, succeeded, partial, failed, bytes, files, average, longest, timed); !st) {
    return Fail(CapacityFailure(kMessage, st.error()));
  }
  constexpr std::string_view kNoneFinished = "Im gewählten Zeitraum wurde keine Wiederherstellung abgeschlossen.";
  Section overview{.Title = "Überblick",
                   .Description = "Alle Wiederherstellungen, die im gewählten Zeitraum angelegt wurden.",
                   .Metrics = {KnownMetric("Wiederherstellungen", CapacityCount(total), UnitCount),
                               KnownMetric("Erfolgreich", CapacityCount(succeeded), UnitCount),
                               KnownMetric("Teilweise fehlgeschlagen", CapacityCount(partial), UnitCount),
                               KnownMetric("Gescheitert", CapacityCount(failed), UnitCount),
                               KnownMetric("Wiederhergestellte Datenmenge", CapacityCount(bytes), UnitBytes),
                               KnownMetric("Wiederhergestellte Objekte", CapacityCount(files), UnitCount)},
                   .Tables = {}};
  // COALESCE turns the aggregates of an empty set into 0, so the timed count, not the average,
  // decides whether durations were measured. With no timed job the metrics become unknown instead
  // of a misleading 0 seconds.
  if (timed == 0) {
    overview.Metrics.push_back(UnknownMetric("Mittlere Dauer", UnitSeconds, std::string(kNoneFinished)));
    overview.Metrics.push_back(UnknownMetric("Längste Dauer", UnitSeconds, std::string(kNoneFinished)));
  } else {
    overview.Metrics.push_back(KnownMetric("Mittlere Dauer", average, UnitSeconds));
    overview.Metrics.push_back(KnownMetric("Längste Dauer", longest, UnitSeconds));
  }
  report.Sections.push_back(std::move(overview));
  // With no jobs at all the note is added, yet the detail table is still appended and shows its
  // empty notice.
  if (total == 0) {
    report.AddNote("Im gewählten Zeitraum fand keine Wiederherstellung statt. Damit gibt es für diesen Zeitraum keine "
                   "gemessene Wiederherstellungszeit — und ohne Messung keine belastbare Aussage über die "
                   "Wiederherstellungsdauer der Anlage.");
  }
  return appendRestoreTable(*connectionPool_, ctx, report);
}

}  // namespace vantrel::reports
