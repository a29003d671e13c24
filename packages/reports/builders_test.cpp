/*
 * Tests the report builders end to end through the ReportTest fixture. Job, Run, Backup, Restore,
 * Insert and Exec seed the database, and Generate builds a report of a given type over a half-open
 * period. FindMetric, FindTable and Shown look results up by section and label. The tests compare
 * the displayed strings, so they pin the formatting as well as the figures: percentages with a
 * decimal comma, byte units, and "nicht gemessen" for unknown values. They cover the backup,
 * failed-backup, capacity, recovery, compliance, RPO/RTO and security reports.
 */
#include <gtest/gtest.h>

#include "reports/test_fixture.h"
#include "security/inspector.h"

namespace vantrel::reports {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::FindMetric;
using testing::FindTable;
using testing::Shown;

// kFrom and kTo bound a seven-day half-open period; a run created exactly at kTo falls outside it.
const Time kFrom = Time::FromCivil(2024, 5, 1);
const Time kTo = Time::FromCivil(2024, 5, 8);
// A moment inside the period, two hours into one of its days; most seeded runs are created here.
const Time kIn = Time::FromCivil(2024, 5, 3, 2);

class BackupReportTest : public testing::ReportTest {};

// Daily reports have no breakdown, so an empty period yields only the overview and the run table.
// The overview has 11 metrics because nothing is running. The three run-dependent figures are
// unknown rather than zero, while sums such as bytes read stay at 0. Only the no-finished-run note
// appears, since no run ended as a partial failure.
TEST_F(BackupReportTest, EmptyPeriodLeavesRunDependentFiguresUnknown) {
  Report r = Generate("daily_backup", kFrom, kTo);
  ASSERT_EQ(r.Sections.size(), 2u);
  EXPECT_EQ(r.Sections[0].Title, "Überblick");
  EXPECT_EQ(r.Sections[0].Metrics.size(), 11u);
  for (std::string label : {"Erfolgsquote", "Mittlere Laufzeit", "Längste Laufzeit"}) {
    const Metric* m = FindMetric(r, "Überblick", label);
    ASSERT_NE(m, nullptr) << label;
    EXPECT_FALSE(m->IsKnown) << label;
    EXPECT_EQ(m->Display(), "nicht gemessen");
  }
  EXPECT_EQ(FindMetric(r, "Überblick", "Erfolgsquote")->UnknownReason,
            "Im gewählten Zeitraum wurde kein Lauf abgeschlossen. Ohne Lauf gibt es keine Quote.");
  EXPECT_EQ(FindMetric(r, "Überblick", "Noch laufend"), nullptr);
  EXPECT_EQ(Shown(r, "Überblick", "Gelesene Datenmenge"), "0 B");
  ASSERT_EQ(r.Notes.size(), 1u);
  EXPECT_TRUE(r.Notes[0].starts_with("Im gewählten Zeitraum wurde kein Lauf abgeschlossen. Die Kennzahlen"));
  EXPECT_TRUE(FindTable(r, "Einzelne Läufe")->Rows.empty());
  EXPECT_EQ(FindTable(r, "Einzelne Läufe")->EmptyNotice, "Im gewählten Zeitraum wurde kein Lauf begonnen.");
  EXPECT_EQ(r.GeneratedBy, "anna");
}

// The mean and the longest run are taken over the same runs: finished ones with a start and an
// end. A cancelled run of 100 s beside a success of 10 s leaves the mean at 10 s.
TEST_F(BackupReportTest, RatesAndDurationsOverFinishedRuns) {
  // Of the six runs, the one created at kTo is outside the half-open period, leaving 5. Finished
  // runs are 2 succeeded plus 1 failed, which gives 66.7 %. The cancelled run and the running run
  // count in neither term. Only the two successes are timed, because the failed run has no start:
  // (10 + 20) / 2 = 15 s, with a longest of 20 s. The 2048 bytes read show as 2.0 KiB. No note
  // appears, since nothing ended as a partial failure and some runs finished.
  UUID job = Job("nacht");
  UUID other = Job("tag");
  Run(job, {.status = "succeeded", .created = kIn, .started = kIn, .completed = kIn.Add(seconds(10)), .processed = 2048});
  Run(job, {.status = "cancelled", .created = kIn, .started = kIn, .completed = kIn.Add(seconds(100))});
  Run(other, {.status = "succeeded", .created = kIn, .started = kIn, .completed = kIn.Add(seconds(20))});
  Run(other, {.status = "failed", .created = kIn, .started = std::nullopt, .completed = kIn, .code = "E1"});
  Run(other, {.status = "running", .created = kIn.Add(minutes(1)), .started = kIn});
  Run(job, {.status = "succeeded", .created = kTo, .started = kTo, .completed = kTo.Add(hours(5))});  // outside
  Report r = Generate("daily_backup", kFrom, kTo);
  EXPECT_EQ(Shown(r, "Überblick", "Läufe insgesamt"), "5");
  EXPECT_EQ(Shown(r, "Überblick", "Erfolgsquote"), "66,7 %");
  EXPECT_EQ(Shown(r, "Überblick", "Mittlere Laufzeit"), "15.0 s");
  EXPECT_EQ(Shown(r, "Überblick", "Längste Laufzeit"), "20.0 s");
  EXPECT_EQ(Shown(r, "Überblick", "Noch laufend"), "1");
  EXPECT_EQ(Shown(r, "Überblick", "Gelesene Datenmenge"), "2.0 KiB");
  EXPECT_TRUE(r.Notes.empty());
  // The running run is created a minute after the others, so it is newest and heads the list. It
  // has no completion, so its duration cell is "—".
  const Table* runs = FindTable(r, "Einzelne Läufe");
  ASSERT_EQ(runs->Rows.size(), 5u);
  EXPECT_EQ(runs->Rows[0][0], "tag");
  EXPECT_EQ(runs->Rows[0][1], "läuft");
  EXPECT_EQ(runs->Rows[0][3], "2024-05-03 02:00:00 UTC");
  EXPECT_EQ(runs->Rows[0][4], "—");

  Report single = Generate("daily_backup", kIn, kIn.Add(seconds(1)));
  // Removing the second job's runs leaves one timed success of 10 s beside the cancelled 100 s
  // run. Mean and longest both become 10 s, and the success rate becomes 1 of 1.
  Exec("DELETE FROM backup_job_runs WHERE job_id = $1", other);
  Report mean = Generate("daily_backup", kFrom, kTo);
  EXPECT_EQ(Shown(mean, "Überblick", "Mittlere Laufzeit"), "10.0 s");
  EXPECT_EQ(Shown(mean, "Überblick", "Längste Laufzeit"), "10.0 s");
  EXPECT_EQ(Shown(mean, "Überblick", "Erfolgsquote"), "100,0 %");
}

// The succeeded job has one timed run of 125 s, shown as 2 min 5 s. The failed job has no start
// and the running job no end, so neither has a mean. The failed job sorts first on its failure
// count; the other two, with none, follow in name order.
TEST_F(BackupReportTest, MonthlyJobBreakdownShowsAJobWithoutTimedRunAsUnknown) {
  UUID a = Job("a-auftrag");
  UUID b = Job("b-auftrag");
  UUID c = Job("c-auftrag");
  Run(a, {.status = "succeeded", .created = kIn, .started = kIn, .completed = kIn.Add(seconds(125))});
  Run(b, {.status = "failed", .created = kIn, .started = std::nullopt, .completed = kIn});
  Run(c, {.status = "running", .created = kIn, .started = kIn});
  Report r = Generate("monthly_backup", kFrom, kTo);
  const Table* jobs = FindTable(r, "Läufe je Auftrag");
  ASSERT_NE(jobs, nullptr);
  ASSERT_EQ(jobs->Rows.size(), 3u);
  EXPECT_EQ(jobs->Rows[0], (std::vector<std::string>{"b-auftrag", "1", "0", "0", "1", "0 B", "nicht gemessen"}));
  EXPECT_EQ(jobs->Rows[1], (std::vector<std::string>{"a-auftrag", "1", "1", "0", "0", "0 B", "2 min 5 s"}));
  EXPECT_EQ(jobs->Rows[2][6], "nicht gemessen");
  EXPECT_EQ(r.Sections[1].Title, "Aufschlüsselung nach Aufträgen");
}

TEST_F(BackupReportTest, RunListStopsAtFiveHundredWithANote) {
  UUID job = Job("viel");
  // Seeds 499 succeeded runs one second apart after kIn, just below the list limit.
  Exec("INSERT INTO backup_job_runs (job_id, status, created_at, completed_at, correlation_id) "
       "SELECT $1, 'succeeded', $2::timestamptz + n * interval '1 second', $2::timestamptz + n * interval '1 second', "
       "gen_random_uuid() FROM generate_series(1, 499) n",
       job, kIn);
  Report below = Generate("daily_backup", kFrom, kTo);
  EXPECT_EQ(FindTable(below, "Einzelne Läufe")->Rows.size(), 499u);
  EXPECT_TRUE(below.Notes.empty());
  // Two more runs make 501. The list stops at 500, the overview still counts all 501, and the note
  // states the limit of 500.
  Run(job, {.status = "succeeded", .created = kIn, .started = kIn, .completed = kIn});
  Run(job, {.status = "succeeded", .created = kIn, .started = kIn, .completed = kIn});
  Report full = Generate("daily_backup", kFrom, kTo);
  EXPECT_EQ(FindTable(full, "Einzelne Läufe")->Rows.size(), 500u);
  EXPECT_EQ(Shown(full, "Überblick", "Läufe insgesamt"), "501");
  ASSERT_EQ(full.Notes.size(), 1u);
  EXPECT_EQ(full.Notes[0],
            "Die Liste der einzelnen Läufe ist auf 500 Einträge begrenzt. Es gibt möglicherweise weitere; die "
            "Kennzahlen im Überblick zählen alle.");
}

// The days are UTC days even when the session that reads them runs in another time zone.
class DailyBreakdownTest : public testing::ReportTest {
 protected:
  // A single connection guarantees that Generate runs on the connection whose session TimeZone the
  // test has just changed.
  int32_t PoolSize() const override { return 1; }
};

TEST_F(DailyBreakdownTest, DaysAreCutInUTCWhateverTheSessionTimeZone) {
  UUID job = Job("nacht");
  Run(job, {.status = "succeeded", .created = Time::FromCivil(2024, 5, 2, 1), .started = std::nullopt,
            .completed = Time::FromCivil(2024, 5, 2, 1), .processed = 1024});
  Run(job, {.status = "partial_failure", .created = Time::FromCivil(2024, 5, 2, 23), .started = std::nullopt,
            .completed = Time::FromCivil(2024, 5, 2, 23), .skipped = 2});
  for (std::string zone : {"UTC", "Pacific/Kiritimati", "Pacific/Pago_Pago"}) {
    SCOPED_TRACE(zone);
    {
      // The inner block returns the only connection to the pool before Generate needs it; holding
      // it would leave Generate without a connection.
      auto conn = pool_->Acquire(ctx_);
      ASSERT_TRUE(conn);
      // With false as the last argument, set_config applies for the whole session rather than only
      // the current transaction, so the setting survives until Generate runs.
      ASSERT_TRUE(conn->Exec(ctx_, "SELECT set_config('TimeZone', $1, false)", zone));
    }
    Report r = Generate("weekly_backup", kFrom, kTo);
    const Table* days = FindTable(r, "Läufe je Tag");
    ASSERT_NE(days, nullptr);
    ASSERT_EQ(days->Rows.size(), 1u);
    EXPECT_EQ(days->Rows[0], (std::vector<std::string>{"2024-05-02", "2", "1", "1", "0", "1.0 KiB"}));
    ASSERT_EQ(r.Notes.size(), 1u);
    EXPECT_TRUE(r.Notes[0].starts_with("1 Lauf/Läufe endeten als Teilfehler."));
  }
}

// 2 failed, 1 partially failed and 1 succeeded run give 1 * 100 / 4 = 25 %. The two network
// failures share class and code and form one row of 2. The partial failure has neither, so it
// falls into the placeholder class with an empty code. The partial failure is the newest of the
// three listed runs, so it is first, with its 3 skipped objects in column 6.
TEST_F(BackupReportTest, FailedBackupReport) {
  UUID job = Job("nacht");
  Run(job, {.status = "failed", .created = kIn, .started = kIn, .completed = kIn, .code = "NET",
            .failureClass = "network"});
  Run(job, {.status = "failed", .created = kIn.Add(seconds(1)), .started = kIn, .completed = kIn, .code = "NET",
            .failureClass = "network"});
  Run(job, {.status = "partial_failure", .created = kIn.Add(seconds(2)), .started = kIn, .completed = kIn,
            .skipped = 3});
  Run(job, {.status = "succeeded", .created = kIn, .started = kIn, .completed = kIn});
  Report r = Generate("failed_backup", kFrom, kTo);
  EXPECT_EQ(Shown(r, "Überblick", "Gescheiterte Läufe"), "2");
  EXPECT_EQ(Shown(r, "Überblick", "Erfolgsquote"), "25,0 %");
  const Table* classes = FindTable(r, "Fehler nach Klasse");
  ASSERT_EQ(classes->Rows.size(), 2u);
  EXPECT_EQ(classes->Rows[0], (std::vector<std::string>{"network", "NET", "2"}));
  EXPECT_EQ(classes->Rows[1], (std::vector<std::string>{"ohne Klassifizierung", "", "1"}));
  const Table* list = FindTable(r, "Gescheiterte Läufe und Teilfehler");
  ASSERT_EQ(list->Rows.size(), 3u);
  EXPECT_EQ(list->Rows[0][1], "TEILWEISE FEHLGESCHLAGEN");
  EXPECT_EQ(list->Rows[0][6], "3");
  EXPECT_TRUE(r.Notes.empty());
  // A one-hour period starting at kTo holds no run: the rate is unknown and the class table shows
  // its empty notice.
  Report empty = Generate("failed_backup", kTo, kTo.Add(hours(1)));
  EXPECT_EQ(Shown(empty, "Überblick", "Erfolgsquote"), "nicht gemessen");
  EXPECT_EQ(FindTable(empty, "Fehler nach Klasse")->EmptyNotice, "Im gewählten Zeitraum ist kein Lauf gescheitert.");
}

class CapacityReportTest : public testing::ReportTest {};

// Without repositories the count is 0, and total capacity and utilization are unknown. Seeded
// totals: used 50 + 30 + 0 = 80 GiB, known capacity 100 GiB, utilization 80 / 100 = 80 %.
// Repository b has no capacity and c has capacity 0, and both count as without capacity in the
// note and show utilization as not determinable. Only the complete, undeleted backup counts toward
// a's "1".
TEST_F(CapacityReportTest, TotalsLeaveOutWhatIsNotKnown) {
  Exec("DELETE FROM repositories");
  Report none = Generate("repository_capacity", kIn, kIn);
  EXPECT_EQ(Shown(none, "Überblick", "Repositories"), "0");
  EXPECT_EQ(Shown(none, "Überblick", "Kapazität insgesamt"), "nicht gemessen");
  EXPECT_EQ(FindMetric(none, "Überblick", "Auslastung insgesamt")->UnknownReason,
            "Ohne hinterlegte Kapazität lässt sich keine Auslastung bilden.");
  EXPECT_EQ(FindTable(none, "Repositories")->EmptyNotice, "Es ist kein Repository eingerichtet.");
  EXPECT_TRUE(none.Notes.empty());

  const int64_t GiB = 1LL << 30;
  UUID a = Insert("INSERT INTO repositories (name, location, used_bytes, capacity_bytes, hardened, enforcement_level, "
                  "last_checked_at) VALUES ('a', '/a', $1, $2, true, 'filesystem', $3) RETURNING id",
                  50 * GiB, 100 * GiB, kIn);
  Insert("INSERT INTO repositories (name, location, used_bytes, hardened, status) VALUES ('b', '/b', $1, true, "
         "'unavailable') RETURNING id",
         30 * GiB);
  Insert("INSERT INTO repositories (name, location, used_bytes, capacity_bytes, enforcement_level) "
         "VALUES ('c', '/c', 0, 0, 'storage') RETURNING id");
  Exec("INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, status, manifest_ref) VALUES "
       "($1, 'x1', 'full', 'complete', 'm'), ($1, 'x2', 'full', 'incomplete', 'm')",
       a);
  Exec("INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, status, manifest_ref, deleted_at) "
       "VALUES ($1, 'x3', 'full', 'complete', 'm', now())",
       a);
  Report r = Generate("repository_capacity", kIn, kIn);
  EXPECT_EQ(Shown(r, "Überblick", "Belegt insgesamt"), "80.0 GiB");
  EXPECT_EQ(Shown(r, "Überblick", "Kapazität insgesamt"), "100.0 GiB");
  EXPECT_EQ(Shown(r, "Überblick", "Auslastung insgesamt"), "80,0 %");
  EXPECT_EQ(Shown(r, "Überblick", "Nicht erreichbar"), "1");
  EXPECT_EQ(Shown(r, "Überblick", "Mit Löschschutz"), "2");
  const Table* t = FindTable(r, "Repositories");
  ASSERT_EQ(t->Rows.size(), 3u);
  EXPECT_EQ(t->Rows[0], (std::vector<std::string>{"a", "local", "aktiv", "50.0 GiB", "100.0 GiB", "50,0 %", "filesystem",
                                                  "1", "2024-05-03 02:00:00 UTC"}));
  EXPECT_EQ(t->Rows[1], (std::vector<std::string>{"b", "local", "NICHT ERREICHBAR", "30.0 GiB", "nicht hinterlegt",
                                                  "nicht bestimmbar", "gehärtet, ungemessen", "0", "—"}));
  EXPECT_EQ(t->Rows[2][4], "0 B");
  EXPECT_EQ(t->Rows[2][5], "nicht bestimmbar");
  EXPECT_EQ(t->Rows[2][6], "keiner");
  EXPECT_EQ(r.Notes, (std::vector<std::string>{
                         "Für 2 von 3 Repositories ist keine Kapazität hinterlegt. Deren Auslastung lässt sich nicht "
                         "bestimmen; sie fehlt in der Gesamtsumme, statt geschätzt zu werden.",
                         "1 von 3 Repositories haben keinen gemessenen Löschschutz. Wer Zugriff auf die Dateien hat, "
                         "kann dort Wiederherstellungspunkte entfernen."}));
}

// A queued restore counts as a restore but adds no duration. The succeeded restore of 30 s and the
// failed one of 90 s give a mean of 60 s and a longest of 90 s. Rows come newest first, so the
// last row is the queued restore, with no duration and no creator.
TEST_F(CapacityReportTest, RecoveryReport) {
  Report empty = Generate("recovery", kFrom, kTo);
  EXPECT_EQ(Shown(empty, "Überblick", "Mittlere Dauer"), "nicht gemessen");
  EXPECT_EQ(FindMetric(empty, "Überblick", "Längste Dauer")->UnknownReason,
            "Im gewählten Zeitraum wurde keine Wiederherstellung abgeschlossen.");
  ASSERT_EQ(empty.Notes.size(), 1u);
  EXPECT_TRUE(empty.Notes[0].starts_with("Im gewählten Zeitraum fand keine Wiederherstellung statt."));

  UUID backup = Backup("snap-1");
  UUID queued = Restore(backup, "queued", kIn, std::nullopt, std::nullopt, "/ziel/a");
  Report waiting = Generate("recovery", kFrom, kTo);
  EXPECT_EQ(Shown(waiting, "Überblick", "Wiederherstellungen"), "1");
  EXPECT_EQ(Shown(waiting, "Überblick", "Mittlere Dauer"), "nicht gemessen");
  EXPECT_TRUE(waiting.Notes.empty());

  UUID user = Insert("INSERT INTO users (username) VALUES ('bernd') RETURNING id");
  UUID done = Restore(backup, "succeeded", kIn.Add(seconds(1)), kIn, kIn.Add(seconds(30)), "/ziel/b");
  Exec("UPDATE restore_jobs SET created_by = $1, bytes_restored = 4096, files_restored = 3 WHERE id = $2", user, done);
  Restore(backup, "failed", kIn.Add(seconds(2)), kIn, kIn.Add(seconds(90)), "/ziel/c");
  (void)queued;
  Report r = Generate("recovery", kFrom, kTo);
  EXPECT_EQ(Shown(r, "Überblick", "Mittlere Dauer"), "1 min 0 s");
  EXPECT_EQ(Shown(r, "Überblick", "Längste Dauer"), "1 min 30 s");
  EXPECT_EQ(Shown(r, "Überblick", "Wiederhergestellte Datenmenge"), "4.0 KiB");
  const Table* t = FindTable(r, "Wiederherstellungen");
  ASSERT_EQ(t->Rows.size(), 3u);
  EXPECT_EQ(t->Rows[1], (std::vector<std::string>{"snap-1", "erfolgreich", "filesystem", "/ziel/b",
                                                  "2024-05-03 02:00:00 UTC", "30.0 s", "4.0 KiB", "3", "0", "", "bernd"}));
  EXPECT_EQ(t->Rows[2][5], "—");
  EXPECT_EQ(t->Rows[2][10], "");
}

class ObjectivesReportTest : public testing::ReportTest {};

// With no backups, the share metrics are unknown and the report carries two notes. The encrypted
// share follows the encrypted flag, not encrypted_bytes: a and c are flagged, b only has bytes, so
// 2 of 3. Deletion protection is 2 of 3 through b's legal hold and c's future immutable_until. The
// deleted backup is left out of every total. Recording a restore test and a verification on every
// backup removes the third note.
TEST_F(ObjectivesReportTest, ComplianceSharesAndNotes) {
  Report none = Generate("compliance", kIn, kIn);
  for (std::string label : {"Verschlüsselte Wiederherstellungspunkte", "Durch Wiederherstellungstest belegt"}) {
    const Metric* m = FindMetric(none, "Technische Angaben", label);
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->IsKnown);
    EXPECT_EQ(m->UnknownReason, "Es gibt keinen Wiederherstellungspunkt.");
  }
  EXPECT_EQ(FindMetric(none, "Technische Angaben", "Konten mit zweitem Faktor")->UnknownReason,
            "Es gibt kein aktives Konto.");
  EXPECT_EQ(Shown(none, "Technische Angaben", "Protokollierung sicherheitsrelevanter Handlungen"),
            "eingerichtet, bislang ohne Eintrag");
  EXPECT_EQ(Shown(none, "Technische Angaben", "Kopie an einem zweiten Ort"), "nicht gemessen");
  EXPECT_EQ(none.Notes.size(), 2u);

  UUID a = Backup("a");
  Backup("b");
  Backup("c");
  // Encrypted is what the row records, not the amount stored: "a" and "c" wrote nothing new, "b"
  // wrote unencrypted.
  Exec("UPDATE backups SET encrypted = true, encrypted_bytes = 0 WHERE id = $1 OR backup_id_in_repository = 'c'", a);
  Exec("UPDATE backups SET encrypted_bytes = 10 WHERE backup_id_in_repository = 'b'");
  Exec("UPDATE backups SET legal_hold = true, legal_hold_reason = 'Prüfung' WHERE backup_id_in_repository = 'b'");
  Exec("UPDATE backups SET immutable_until = now() + interval '1 day' WHERE backup_id_in_repository = 'c'");
  Exec("INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, status, manifest_ref, "
       "encrypted, deleted_at) VALUES ($1, 'weg', 'full', 'complete', 'm', true, now())",
       repo_);
  Report r = Generate("compliance", kIn, kIn);
  EXPECT_EQ(Shown(r, "Technische Angaben", "Verschlüsselte Wiederherstellungspunkte"), "66,7 % (2 von 3)");
  EXPECT_EQ(Shown(r, "Technische Angaben", "Wiederherstellungspunkte mit Löschschutz"), "66,7 % (2 von 3)");
  EXPECT_EQ(Shown(r, "Technische Angaben", "Repositories mit Löschschutz"), "0,0 % (0 von 1)");
  EXPECT_EQ(Shown(r, "Grundzahlen", "Wiederherstellungspunkte insgesamt"), "3");
  ASSERT_EQ(r.Notes.size(), 3u);
  EXPECT_TRUE(r.Notes[2].starts_with("Nur ein Wiederherstellungstest belegt"));

  Exec("UPDATE backups SET last_restore_test_at = now(), last_verified_at = now()");
  EXPECT_EQ(Generate("compliance", kIn, kIn).Notes.size(), 2u);
}

// The deleted job is not listed, leaving three. The first job's last success 5 minutes ago is
// within its 3600 s RPO. The second job's success 2 hours ago is not, and the third never
// succeeded, so RPO is violated twice. The first job's RTO is measured from its two succeeded
// restores, 90 s and 30 s, giving a mean of 60 s. That equals its 60 s target, so no target is
// exceeded. The failed 895 s restore is not counted.
TEST_F(ObjectivesReportTest, RPOAndMeasuredRTO) {
  Report empty = Generate("rpo_rto", kIn, kIn);
  EXPECT_EQ(FindTable(empty, "Aufträge")->EmptyNotice, "Es ist kein Sicherungsauftrag eingerichtet.");
  EXPECT_EQ(Shown(empty, "Überblick", "Aufträge"), "0");

  Time now = Now();
  UUID ok = Job("a-ok", 3600, 60);
  UUID late = Job("b-spaet", 3600);
  Job("c-nie", 3600, 120);
  UUID gone = Job("d-geloescht", 60);
  Exec("UPDATE backup_jobs SET deleted_at = now() WHERE id = $1", gone);
  UUID run = Run(ok, {.status = "succeeded", .created = now.Add(-minutes(10)), .started = now.Add(-minutes(10)),
                      .completed = now.Add(-minutes(5))});
  Run(late, {.status = "succeeded", .created = now.Add(-hours(3)), .started = now.Add(-hours(3)),
             .completed = now.Add(-hours(2))});
  UUID backup = Backup("snap", run);
  Restore(backup, "succeeded", now, now.Add(-seconds(100)), now.Add(-seconds(10)), "/r1");
  Restore(backup, "succeeded", now, now.Add(-seconds(50)), now.Add(-seconds(20)), "/r2");
  // A failed restore neither counts as a measurement nor moves the mean.
  Restore(backup, "failed", now, now.Add(-seconds(900)), now.Add(-seconds(5)), "/r3");
  Report r = Generate("rpo_rto", kIn, kIn);
  const Table* t = FindTable(r, "Aufträge");
  ASSERT_EQ(t->Rows.size(), 3u);
  EXPECT_EQ(t->Rows[0][0], "a-ok");
  EXPECT_EQ(t->Rows[0][2], "1 h 0 min");
  EXPECT_EQ(t->Rows[0][5], "ja");
  EXPECT_EQ(t->Rows[0][6], "1 min 0 s");
  EXPECT_EQ(t->Rows[0][7], "1 min 0 s");
  EXPECT_EQ(t->Rows[0][8], "2");
  EXPECT_EQ(t->Rows[1][5], "NEIN");
  EXPECT_EQ(t->Rows[1][6], "keine");
  EXPECT_EQ(t->Rows[2], (std::vector<std::string>{"c-nie", "active", "1 h 0 min", "—", "keine Sicherung", "NEIN",
                                                  "2 min 0 s", "nicht gemessen", "0"}));
  EXPECT_EQ(Shown(r, "Überblick", "Aufträge"), "3");
  EXPECT_EQ(Shown(r, "Überblick", "RPO verletzt"), "2");
  EXPECT_EQ(Shown(r, "Überblick", "RTO durch Messung belegt"), "1");
  EXPECT_EQ(Shown(r, "Überblick", "RTO-Vorgabe überschritten"), "0");
  EXPECT_EQ(Shown(r, "Überblick", "Ohne erfolgreiche Sicherung"), "1");
  ASSERT_EQ(r.Notes.size(), 3u);
  EXPECT_TRUE(r.Notes[1].starts_with("Für 1 Auftrag/Aufträge mit RTO-Vorgabe gibt es keine gemessene"));
  EXPECT_TRUE(r.Notes[2].starts_with("1 Auftrag/Aufträge haben noch keine erfolgreiche Sicherung."));
}

// Without an inspector, the security report fails with ErrNoSecurityInspector instead of producing
// a partial report. Type names are case-sensitive, so "Daily" is reported as unknown.
TEST_F(ObjectivesReportTest, SecurityReportWithoutInspection) {
  auto r = generator_->Generate(ctx_, "security", kIn, kIn, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoSecurityInspector));
  auto unknown = generator_->Generate(ctx_, "Daily", kIn, kIn, "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "die reportart \"Daily\" ist unbekannt");
}

// With an inspector, the security report has three sections and ten check areas. The two areas
// that could not be checked show "—" instead of a score, and both are named in the last note.
TEST_F(ObjectivesReportTest, SecurityReportTakesTheFullInspection) {
  auto generator = NewGenerator(pool_, security::NewInspector(pool_, "v1.0.0"));
  auto r = generator->Generate(ctx_, "security", kIn, kIn, "");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Sections.size(), 3u);
  EXPECT_EQ(r->Sections[0].Title, "Bewertung");
  EXPECT_FALSE(r->Sections[0].Description.empty());
  EXPECT_EQ(Shown(*r, "Bewertung", "Erreichbare Punkte der geprüften Bereiche"), "88");
  EXPECT_EQ(Shown(*r, "Bewertung", "Nicht geprüfte Bereiche"), "2");
  const Table* areas = FindTable(*r, "Prüfbereiche");
  ASSERT_EQ(areas->Rows.size(), 10u);
  EXPECT_EQ(areas->Rows[4][0], "Kopie an einem zweiten Ort");
  EXPECT_EQ(areas->Rows[4][1], "NEIN");
  EXPECT_EQ(areas->Rows[4][2], "—");
  EXPECT_EQ(areas->Rows[4][3], "10");
  EXPECT_EQ(areas->Rows[0][1], "ja");
  const Table* findings = FindTable(*r, "Befunde");
  EXPECT_EQ(findings->EmptyNotice, "Es liegen keine Befunde vor.");
  EXPECT_EQ(findings->Columns.size(), 6u);
  ASSERT_FALSE(r->Notes.empty());
  EXPECT_TRUE(r->Notes.back().starts_with(
      "2 Bereich(e) konnten nicht geprüft werden: [Kopie an einem zweiten Ort Zertifikate der Agenten]. Sie gehen"))
      << r->Notes.back();
}

}  // namespace
}  // namespace vantrel::reports
