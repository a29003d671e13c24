/*
 * Builds the operators' dashboard from counting queries over the job, run, backup, repository,
 * alert and metric tables. Dashboard hands readDashboard to dashboardReading.Get. readDashboard
 * opens one read-only repeatable-read transaction and runs eight builders in a fixed order. Each
 * builder sends one single-row statement through countRow and turns the counts into a value, a
 * severity, a German sentence and a breakdown map. A failing builder fails the whole reading,
 * while the security score is read last and falls back to an explanatory widget instead. A fixed,
 * unavailable forecast widget is appended after the transaction ends, so a successful reading
 * always ends with it.
 */
#include "jobs/dashboard.h"

#include <fmt/format.h>

#include "core/bytes.h"
#include "core/text.h"
#include "database/pool.h"
#include "jobs/store.h"

namespace vantrel::jobs {

using database::Row;

namespace {

double percent(int64_t part, int64_t whole) { return static_cast<double>(part) * 100.0 / static_cast<double>(whole); }

// One single-row statement scanned into the destinations, its failure wrapped in the widget's sentence.
template <class... T>
Status countRow(const Context& ctx, database::Querier& db, std::string_view wrap, std::string_view sql, T&... out) {
  auto row = db.QueryRow(ctx, sql);
  // A failed query and a failed scan are folded into one Status, so both get the same wrapping.
  Status st = row ? row->Scan(out...) : Status(Fail(row.error()));
  // The message becomes "wrap: cause" and the original error is kept as the wrapped cause, so
  // callers can match on the widget's sentence as a prefix, as the alerts test does.
  if (!st) return Fail(Error::Wrapping(fmt::format("{}: {}", wrap, st.error().Message()), {st.error()}));
  return Ok();
}

}  // namespace

// Forwards to the core formatter. The tests pin its output, for example 1536 becomes "1.5 KiB".
std::string formatBytes(int64_t bytes) { return FormatBytes(bytes); }

Result<DashboardWidget> PostgresStore::buildProtectedSystemsWidget(const Context& ctx, database::Querier& db) {
  DashboardWidget w{.key = "protected_systems", .title = "Geschuetzte Systeme", .unit = "Quellen", .severity = "healthy"};
  // s counts distinct sources of undeleted jobs, a counts active agents, and q counts distinct
  // sources of undeleted active jobs. Each is its own subquery in one statement.
  int64_t s = 0, a = 0, q = 0;
  VANTREL_TRY(countRow(ctx, db, "die geschuetzten systeme konnten nicht gezaehlt werden", R"sql(
SELECT (SELECT count(DISTINCT src.source_id) FROM backup_job_sources src JOIN backup_jobs j ON j.id = src.job_id
        WHERE j.deleted_at IS NULL),
       (SELECT count(*) FROM agents WHERE status = 'active'),
       (SELECT count(DISTINCT src.source_id) FROM backup_job_sources src JOIN backup_jobs j ON j.id = src.job_id
        WHERE j.deleted_at IS NULL AND j.status = 'active'))sql",
                       s, a, q));
  w.value = static_cast<double>(s);
  // quellen_ruhend is s - q. A source that is in both an active and a paused job counts in q, so
  // it is not treated as dormant.
  w.breakdown = std::map<std::string, int64_t>{
      {"quellen_gesamt", s}, {"quellen_aktiv", q}, {"agenten_aktiv", a}, {"quellen_ruhend", s - q}};
  // No sources at all is a warning, not healthy, because nothing is being backed up.
  if (s == 0) {
    w.severity = "warning";
    w.detail = "Es ist keine Quelle eingerichtet. Es wird nichts gesichert.";
  } else if (q < s) {
    w.severity = "warning";
    w.detail = fmt::format("{} von {} Quellen gehoeren zu ausgesetzten Auftraegen.", s - q, s);
  } else {
    w.severity = "healthy";
    w.detail = fmt::format("{} Quellen in aktiven Auftraegen, {} angemeldete Agenten.", q, a);
  }
  return w;
}

// Counts runs started in the last seven days. Only the three finished outcomes enter n, so
// cancelled or still running runs change neither the rate nor the severity.
Result<DashboardWidget> PostgresStore::buildSuccessRateWidget(const Context& ctx, database::Querier& db) {
  DashboardWidget w{.key = "backup_success_rate", .title = "Erfolgsquote (7 Tage)", .unit = "%"};
  int64_t g = 0, t = 0, f = 0, n = 0;
  // Served by the (started_at) index that carries the status.
  auto row = db.QueryRow(ctx, R"sql(
SELECT count(*) FILTER (WHERE status = 'succeeded'), count(*) FILTER (WHERE status = 'partial_failure'),
       count(*) FILTER (WHERE status = 'failed'), count(*) FILTER (WHERE status IN ('succeeded', 'partial_failure', 'failed'))
FROM backup_job_runs WHERE started_at > now() - $1::interval)sql",
                         FormatDuration(std::chrono::hours(24 * 7)));
  // Same fold of query and scan failure as in countRow, wrapped here with Errorf.
  Status st = row ? row->Scan(g, t, f, n) : Status(Fail(row.error()));
  if (!st) return Fail(Errorf("die erfolgsquote konnte nicht berechnet werden: {}", st.error()));
  w.breakdown = std::map<std::string, int64_t>{{"erfolgreich", g}, {"teilfehler", t}, {"gescheitert", f}};
  // Without finished runs, value stays empty so the JSON omits it, instead of showing a rate of 0.
  if (n == 0) {
    w.severity = "warning";
    w.detail = "In den letzten sieben Tagen lief keine Sicherung. Es gibt keine Quote, die man berechnen koennte.";
    return w;
  }
  // Only fully successful runs count toward the rate: 3 succeeded, 1 partial failure and 0 failed
  // give 75.
  w.value = percent(g, n);
  w.detail = fmt::format("{} von {} Laeufen vollstaendig erfolgreich, {} Teilfehler, {} gescheitert.", g, n, t, f);
  // A single failure makes it critical even at a high rate. Partial failures alone give high, and
  // only runs that all succeeded give healthy.
  w.severity = f >= 1 ? "critical" : t == 0 ? "healthy" : "high";
  return w;
}

Result<DashboardWidget> PostgresStore::buildFailedJobsWidget(const Context& ctx, database::Querier& db) {
  DashboardWidget w{.key = "failed_jobs", .title = "Auftraege mit Befund", .unit = "Auftraege", .severity = "healthy"};
  int64_t f = 0, t = 0, j = 0;
  VANTREL_TRY(countRow(ctx, db, "die gescheiterten auftraege konnten nicht gezaehlt werden", R"sql(
SELECT count(*) FILTER (WHERE last_outcome = 'failed'), count(*) FILTER (WHERE last_outcome = 'partial_failure'),
       count(*) FROM backup_jobs WHERE deleted_at IS NULL)sql",
                       f, t, j));
  // Jobs are judged by their last_outcome column, and the value is the number of jobs with a
  // finding, failed plus partial.
  w.value = static_cast<double>(f + t);
  w.breakdown = std::map<std::string, int64_t>{{"gescheitert", f}, {"teilfehler", t}, {"gesamt", j}};
  // Failure outranks partial failure, and having no job at all is a warning, not healthy.
  if (f > 0) {
    w.severity = "critical";
    w.detail = fmt::format("{} Auftraege sind zuletzt gescheitert, {} meldeten einen Teilfehler.", f, t);
  } else if (t > 0) {
    w.severity = "high";
    w.detail = fmt::format(
        "{} Auftraege meldeten zuletzt einen Teilfehler. Ein Teilfehler wird nicht wiederholt — er verlangt einen Blick.",
        t);
  } else if (j > 0) {
    w.severity = "healthy";
    w.detail = fmt::format("Alle {} Auftraege liefen zuletzt ohne Befund.", j);
  } else {
    w.severity = "warning";
    w.detail = "Es ist kein Sicherungsauftrag eingerichtet.";
  }
  return w;
}

Result<DashboardWidget> PostgresStore::buildStorageWidget(const Context& ctx, database::Querier& db) {
  DashboardWidget w{.key = "storage", .title = "Speicherbelegung", .unit = "%"};
  int64_t k = 0, b = 0, l = 0, r = 0;
  // k and b sum capacity and usage over all repositories, with NULL sums turned into 0. l counts
  // repositories with no or zero capacity, and r counts all of them.
  VANTREL_TRY(countRow(ctx, db, "die speicherbelegung konnte nicht ermittelt werden", R"sql(
SELECT COALESCE(sum(capacity_bytes), 0)::bigint, COALESCE(sum(used_bytes), 0)::bigint,
       count(*) FILTER (WHERE capacity_bytes IS NULL OR capacity_bytes = 0), count(*) FROM repositories)sql",
                       k, b, l, r));
  w.breakdown = std::map<std::string, int64_t>{{"kapazitaet_bytes", k}, {"belegt_bytes", b}, {"repositories", r}};
  // Checking r first keeps an empty table from reaching the informational branch below.
  if (r == 0) {
    w.severity = "warning";
    w.detail = "Es ist kein Repository eingerichtet.";
  } else if (k != 0) {
    double p = percent(b, k);
    w.value = p;
    // Thresholds are 90, 75 and 60 percent: 450 of 500 bytes is exactly 90 and critical, and 299
    // of 500 is 59.8 and healthy.
    w.severity = p >= 90 ? "critical" : p >= 75 ? "high" : p >= 60 ? "warning" : "healthy";
    w.detail = fmt::format("{} von {} belegt.", formatBytes(b), formatBytes(k));
    // Repositories without capacity add nothing to k, so the sentence names how many are left out
    // of the calculation.
    if (l > 0) {
      w.detail += fmt::format(" Fuer {} Repositories ist keine Kapazitaet hinterlegt; sie fehlen in dieser Rechnung.", l);
    }
  } else {
    // Repositories exist but the capacity sum is zero. Only the used bytes are reported, with no
    // value and an informational severity.
    w.severity = "information";
    w.detail = fmt::format(
        "Belegt sind {}. Die Gesamtkapazitaet ist fuer {} von {} Repositories nicht hinterlegt; ein Prozentsatz laesst "
        "sich daraus nicht bilden.",
        formatBytes(b), l, r);
  }
  return w;
}

Result<DashboardWidget> PostgresStore::buildRecoveryAssuranceWidget(const Context& ctx, database::Querier& db) {
  DashboardWidget w{.key = "recovery_assurance", .title = "Nachgewiesen wiederherstellbar", .unit = "%"};
  int64_t wr = 0, v = 0, c = 0, u = 0, n = 0;
  // Among complete, undeleted backups: wr recoverable, v verified, c corrupted, u unclassified or
  // merely successful, and n all of them. Any other classification, such as 'failed', counts only
  // in n.
  VANTREL_TRY(countRow(ctx, db, "die recovery assurance konnte nicht erhoben werden", R"sql(
SELECT count(*) FILTER (WHERE classification = 'recoverable'), count(*) FILTER (WHERE classification = 'verified'),
       count(*) FILTER (WHERE classification = 'corrupted'),
       count(*) FILTER (WHERE classification IS NULL OR classification = 'successful'), count(*)
FROM backups WHERE status = 'complete' AND deleted_at IS NULL)sql",
                       wr, v, c, u, n));
  w.breakdown =
      std::map<std::string, int64_t>{{"wiederherstellbar", wr}, {"geprueft", v}, {"beschaedigt", c}, {"ungeprueft", u}};
  if (n == 0) {
    w.severity = "warning";
    w.detail = "Es gibt keinen Wiederherstellungspunkt.";
    return w;
  }
  // Only points that were restored and compared count as proof, so the value is wr / n. Zero of
  // two gives 0, not an empty value.
  double p = percent(wr, n);
  w.value = p;
  // Any corrupted point is critical, whatever the rate.
  if (c > 0) {
    w.severity = "critical";
    w.detail = fmt::format("{} Wiederherstellungspunkte sind beschaedigt. {} von {} sind nachweislich wiederherstellbar.",
                           c, wr, n);
  } else if (wr > 0) {
    // Some proof exists. Below half of the points it is a warning, for example 1 of 3 gives 33.3.
    w.severity = p < 50 ? "warning" : "healthy";
    w.detail = fmt::format("{} von {} Punkten wurden zurueckgeschrieben und verglichen.", wr, n);
  } else {
    // No point was ever restored, so the severity is high, and the sentence calls the verified and
    // unchecked counts mere indications.
    w.severity = "high";
    w.detail = fmt::format(
        "Kein Wiederherstellungspunkt wurde je zurueckgeschrieben. {} sind geprueft, {} ungeprueft — beides sind "
        "Indizien, kein Nachweis.",
        v, u);
  }
  return w;
}

Result<DashboardWidget> PostgresStore::buildRepositoryHealthWidget(const Context& ctx, database::Querier& db) {
  DashboardWidget w{.key = "repository_health", .title = "Repositories", .unit = "einwandfrei"};
  int64_t a = 0, e = 0, x = 0, m = 0, h = 0, r = 0;
  // a active, e read-only or in maintenance, x unavailable, m enforced at filesystem level, h
  // flagged hardened, r all repositories.
  VANTREL_TRY(countRow(ctx, db, "der repository-zustand konnte nicht erhoben werden", R"sql(
SELECT count(*) FILTER (WHERE status = 'active'), count(*) FILTER (WHERE status IN ('read_only', 'maintenance')),
       count(*) FILTER (WHERE status = 'unavailable'), count(*) FILTER (WHERE enforcement_level = 'filesystem'),
       count(*) FILTER (WHERE hardened), count(*) FROM repositories)sql",
                       a, e, x, m, h, r));
  // The value is the count of active repositories, not a percentage, matching the unit
  // "einwandfrei".
  w.value = static_cast<double>(a);
  w.breakdown = std::map<std::string, int64_t>{
      {"aktiv", a}, {"eingeschraenkt", e}, {"nicht_erreichbar", x}, {"gehaertet", h}, {"loeschschutz_gemessen", m}};
  // Checks run from worst to mildest, so the first matching condition decides the severity.
  if (r == 0) {
    w.severity = "warning";
    w.detail = "Es ist kein Repository eingerichtet.";
  } else if (x > 0) {
    w.severity = "critical";
    w.detail = fmt::format("{} Repositories sind nicht erreichbar.", x);
  } else if (e > 0) {
    w.severity = "high";
    w.detail = fmt::format("{} Repositories nehmen keine Sicherungen an (nur lesend oder in Wartung).", e);
  } else if (h > 0 && m < h) {
    w.severity = "warning";
    w.detail = fmt::format(
        "Alle {} Repositories sind erreichbar. Bei {} als gehaertet gefuehrten wurde der Loeschschutz nicht gemessen.", r,
        h - m);
  } else {
    w.severity = "healthy";
    w.detail = fmt::format("Alle {} Repositories sind erreichbar.", r);
  }
  return w;
}

Result<DashboardWidget> PostgresStore::buildRecoveryPointObjectiveWidget(const Context& ctx, database::Querier& db) {
  DashboardWidget w{.key = "rpo_compliance", .title = "Wiederherstellungspunkt eingehalten", .unit = "%"};
  // Only undeleted jobs with rpo_seconds above zero are considered. A NULL objective fails that
  // comparison and is left out too.
  int64_t k = 0, v = 0, n = 0;
  // A job keeps its objective when any success completed inside it, which is the newest completion
  // being inside it; asked that way the walk down the job's runs stops at the first such run
  // instead of reading the whole history of every job.
  VANTREL_TRY(countRow(ctx, db, "die rpo-einhaltung konnte nicht erhoben werden", R"sql(
WITH latest AS MATERIALIZED (
  SELECT EXISTS (SELECT 1 FROM backup_job_runs r
                 WHERE r.job_id = j.id AND r.status IN ('succeeded', 'partial_failure')
                   AND r.completed_at > now() - j.rpo_seconds * interval '1 second') AS kept
  FROM backup_jobs j WHERE j.deleted_at IS NULL AND j.rpo_seconds > 0)
SELECT count(*) FILTER (WHERE kept), count(*) FILTER (WHERE NOT kept), count(*) FROM latest)sql",
                       k, v, n));
  w.breakdown = std::map<std::string, int64_t>{{"eingehalten", k}, {"verletzt", v}, {"mit_vorgabe", n}};
  // No job with an objective is informational rather than a warning, and the value stays empty.
  if (n == 0) {
    w.severity = "information";
    w.detail = "Kein Auftrag hat eine RPO-Vorgabe. Ohne Vorgabe gibt es nichts einzuhalten.";
    return w;
  }
  // Example: 3 of 5 jobs keeping their objective gives 60.
  w.value = percent(k, n);
  // A single violating job makes the widget critical.
  if (v == 0) {
    w.severity = "healthy";
    w.detail = fmt::format("Alle {} Auftraege mit Vorgabe halten sie ein.", n);
  } else {
    w.severity = "critical";
    w.detail = fmt::format(
        "{} von {} Auftraegen verletzen ihre RPO-Vorgabe: Die letzte erfolgreiche Sicherung liegt laenger zurueck als "
        "zugesagt.",
        v, n);
  }
  return w;
}

Result<DashboardWidget> PostgresStore::buildCriticalAlertsWidget(const Context& ctx, database::Querier& db) {
  DashboardWidget w{.key = "critical_alerts", .title = "Kritische Meldungen", .unit = "offen", .severity = "healthy"};
  int64_t k = 0, h = 0, o = 0, q = 0;
  // Open and acknowledged alerts both count as unresolved. k and h split them by severity, o and q
  // by status.
  VANTREL_TRY(countRow(ctx, db, "die meldungslage konnte nicht erhoben werden", R"sql(
SELECT count(*) FILTER (WHERE status IN ('open', 'acknowledged') AND severity = 'critical'),
       count(*) FILTER (WHERE status IN ('open', 'acknowledged') AND severity = 'high'),
       count(*) FILTER (WHERE status = 'open'), count(*) FILTER (WHERE status = 'acknowledged')
FROM alerts)sql",
                       k, h, o, q));
  w.value = static_cast<double>(k);
  w.breakdown =
      std::map<std::string, int64_t>{{"kritisch", k}, {"ernst", h}, {"unbearbeitet", o}, {"zur_kenntnis_genommen", q}};
  if (k > 0) {
    w.severity = "critical";
    w.detail = fmt::format("{} kritische und {} ernste Meldungen sind unerledigt.", k, h);
  } else if (h > 0) {
    w.severity = "high";
    w.detail = fmt::format("{} ernste Meldungen sind unerledigt.", h);
  } else if (o > 0 || q > 0) {
    w.severity = "warning";
    w.detail = fmt::format("{} Meldungen sind unerledigt, keine davon kritisch.", o + q);
  } else {
    w.severity = "healthy";
    w.detail = "Keine unerledigten Meldungen. Zehn Regeln pruefen fortlaufend.";
  }
  return w;
}

// Returns a widget, never an error. The score is the newest stored security_score sample, read
// with its age in whole minutes.
DashboardWidget PostgresStore::buildSecurityScoreWidget(const Context& ctx, database::Querier& db) {
  DashboardWidget w{.key = "security_score", .title = "Sicherheitsbewertung", .severity = "information"};
  double score = 0;
  int64_t minutes = 0;
  auto row = db.QueryRow(ctx, R"sql(
SELECT value, floor(EXTRACT(EPOCH FROM (now() - measured_at)) / 60)::bigint FROM metric_samples
WHERE metric_name = 'security_score' ORDER BY measured_at DESC LIMIT 1)sql");
  // No row, a failed query and a failed scan all land here. Value, unit and breakdown stay empty,
  // so the JSON omits them.
  if (!row || !row->Scan(score, minutes)) {
    w.detail =
        "Es liegt noch keine Erhebung vor. Die Kennzahlenerfassung schreibt sie beim nächsten Durchgang fort; GET "
        "/api/v1/security liefert sie sofort.";
    return w;
  }
  w.value = score;
  w.unit = "%";
  // The age is floored: a sample 3 minutes 30 seconds old shows 3.
  w.breakdown = std::map<std::string, int64_t>{{"alter_minuten", minutes}};
  // Thresholds are 90, 70 and 50, so 69.5 gives high.
  w.severity = score >= 90 ? "healthy" : score >= 70 ? "warning" : score >= 50 ? "high" : "critical";
  w.detail = fmt::format("Erhoben vor {} Minuten. Die Befunde stehen unter GET /api/v1/security/findings.", minutes);
  return w;
}

Result<jobs::Dashboard> PostgresStore::Dashboard(const Context& ctx) {
  // Passes readDashboard to dashboardReading.Get as the reader. The concurrency test expects
  // callers to share readings but never get one that began before their call.
  return dashboardReading.Get(ctx, [this](const Context& c) { return readDashboard(c); });
}

Result<jobs::Dashboard> PostgresStore::readDashboard(const Context& ctx) {
  jobs::Dashboard d;
  // The timestamp is taken before the transaction starts.
  d.generated_at = Now().UTC();
  // One snapshot for every widget, so that their figures agree, on one connection. The statements
  // are cheap enough that compiling them to machine code costs more than it saves, and with many
  // dashboards open at once parallel workers only compete with the other requests for the cores.
  auto tx = connectionPool->Begin(ctx, database::TxOptions{.iso_level = database::IsoLevel::kRepeatableRead,
                                                           .read_only = true});
  if (!tx) return Fail(Errorf("das dashboard konnte nicht gelesen werden: {}", tx.error()));
  // The third argument, true, makes both settings local to this transaction, so they end with it
  // and do not outlast it on the pooled connection.
  auto local = tx->Exec(
      ctx, "SELECT set_config('jit', 'off', true), set_config('max_parallel_workers_per_gather', '0', true)");
  if (!local) {
    return Fail(Errorf("das dashboard konnte nicht gelesen werden: {}", local.error()));
  }
  using Builder = Result<DashboardWidget> (PostgresStore::*)(const Context&, database::Querier&);
  // This order becomes the order of the widgets in the result, and the empty-database test checks
  // it by index.
  for (Builder b : {&PostgresStore::buildProtectedSystemsWidget, &PostgresStore::buildSuccessRateWidget,
                    &PostgresStore::buildFailedJobsWidget, &PostgresStore::buildStorageWidget,
                    &PostgresStore::buildRecoveryAssuranceWidget, &PostgresStore::buildRepositoryHealthWidget,
                    &PostgresStore::buildRecoveryPointObjectiveWidget, &PostgresStore::buildCriticalAlertsWidget}) {
    // The first failing builder ends the reading with its error, and no partial dashboard is
    // returned.
    VANTREL_ASSIGN_OR_RETURN(DashboardWidget w, (this->*b)(ctx, *tx));
    d.widgets.push_back(std::move(w));
  }
  // Last, because a failed read aborts the transaction and the score may be missing.
  d.widgets.push_back(buildSecurityScoreWidget(ctx, *tx));
  // Only read: ending it either way leaves nothing behind.
  (void)tx->Rollback(ctx);
  // Added outside the transaction and always unavailable. Every other widget keeps the default
  // available = true, so a successful reading counts nine of ten.
  d.widgets.push_back(DashboardWidget{
      .key = "capacity_forecast",
      .title = "Kapazitaetsprognose",
      .available = false,
      .unavailable_reason = "Die Prognose braucht eine Verlaufsreihe des Speicherverbrauchs; Kennzahlen werden erst ab "
                            "Phase 13 fortgeschrieben.",
      .severity = "information"});
  for (const auto& w : d.widgets) d.available_count += w.available ? 1 : 0;
  return d;
}

}  // namespace vantrel::jobs
