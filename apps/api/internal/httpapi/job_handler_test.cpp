// The job and run routes through the real router, identity service and job store.
#include "httpapi/job_handler.h"

#include <gtest/gtest.h>

#include "httpapi/job_test_fixture.h"

namespace vantrel::httpapi {
namespace {

TEST_F(JobRoutesTest, CreatedJobIsAnsweredReadAndListed) {
  // Only the name, description, rpo_seconds and max_concurrency are set here. The schedule, source
  // and repository checked below therefore come from JobBody.
  Writer w = Serve("POST", "/api/v1/jobs",
                   JobBody("  nacht  ", R"(,"description":" Daten ","rpo_seconds":86400,"max_concurrency":-3)"));
  ASSERT_EQ(w.status(), 201) << w.body();
  json::Value job = w.json();
  EXPECT_EQ(At(job, "data.name"), "nacht");
  EXPECT_EQ(At(job, "data.description"), "Daten");
  EXPECT_EQ(At(job, "data.status"), "active");
  EXPECT_EQ(At(job, "data.priority"), "normal");
  EXPECT_EQ(At(job, "data.schedule.time"), "02:30");
  EXPECT_EQ(At(job, "data.schedule.type"), "daily");
  EXPECT_NE(At(job, "data.schedule_description"), "<absent>");
  EXPECT_EQ(At(job, "data.sources.0.id"), "/daten");
  EXPECT_EQ(At(job, "data.rpo_seconds"), "86400");
  // A max_concurrency of -3 is not refused; it is answered as 1.
  EXPECT_EQ(At(job, "data.max_concurrency"), "1");
  EXPECT_TRUE(At(job, "data.next_run_at").ends_with("Z")) << w.body();
  EXPECT_TRUE(At(job, "data.next_run_at").find("T02:30:00") != std::string::npos) << w.body();
  // The answer carries no retry_policy key at all.
  EXPECT_EQ(At(job, "data.retry_policy"), "<absent>");
  EXPECT_EQ(At(job, "data.depends_on_job_ids"), "<absent>");
  std::string id = At(job, "data.id");
  // A create writes exactly one audit event, recording the name, one source and the repository,
  // with the job as its entity.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM audit_events WHERE action = 'BACKUP_JOB_CREATED' AND "
                            "details->>'name' = 'nacht' AND (details->>'source_count')::int = 1 AND "
                            "details->>'repository_id' = $1 AND entity_type = 'backup_job' AND entity_id = $2",
                            repo_id_, UUID::Parse(id).value()),
            1);

  // This second job depends on the first, so the list below holds two jobs.
  std::string dependent = At(Serve("POST", "/api/v1/jobs",
                                   JobBody("abhaengig", fmt::format(R"(,"depends_on_job_ids":["{}"])", id)))
                                 .json(),
                             "data.id");
  EXPECT_EQ(At(Serve("GET", "/api/v1/jobs/" + dependent).json(), "data.depends_on_job_ids"), "[1]");
  // page_size 500 is capped at 200, and the non-numeric page falls back to 1.
  Writer list = Serve("GET", "/api/v1/jobs?page_size=500&page=x");
  ASSERT_EQ(list.status(), 200) << list.body();
  EXPECT_EQ(At(list.json(), "meta.page_size"), "200");
  EXPECT_EQ(At(list.json(), "meta.page"), "1");
  EXPECT_EQ(At(list.json(), "meta.total"), "2");
  EXPECT_EQ(At(list.json(), "data.0.name"), "abhaengig");
  // The list answer omits dependencies that a single job's answer shows.
  EXPECT_EQ(At(list.json(), "data.0.depends_on_job_ids"), "<absent>");
  EXPECT_EQ(At(list.json(), "data.0.sources"), "[1]");
  // The largest int64_t page must still answer 200 with empty data rather than fail on the page
  // arithmetic.
  Writer beyond = Serve("GET", "/api/v1/jobs?page=9223372036854775807");
  ASSERT_EQ(beyond.status(), 200) << beyond.body();
  EXPECT_NE(beyond.body().find(R"("data":[])"), std::string::npos) << beyond.body();
  // A repository filter that is not a UUID is refused before any lookup.
  EXPECT_EQ(Serve("GET", "/api/v1/jobs?repository=abc").status(), 400);
}

// None of these requests may store a job; only "vorhanden" remains at the end.
TEST_F(JobRoutesTest, RefusedRequests) {
  CreateJob("vorhanden");
  UUID nowhere = UUID::MustNewRandom();
  struct Case {
    std::string body;
    int status;
    std::string message;
    std::string field;  // the refused field the details name, "<absent>" for none
  };
  auto withSchedule = [&](std::string_view schedule) {
    return fmt::format(R"({{"name":"neu","schedule":{},"sources":[{{"type":"filesystem","id":"/daten"}}],)"
                       R"("repository_id":"{}"}})",
                       schedule, repo_id_);
  };
  // The prefix that the job and schedule rules put before their own schedule messages.
  const std::string invalid = "der sicherungsauftrag ist unbrauchbar: der zeitplan ist unbrauchbar: ";
  // Messages without this prefix come from reading the request, for example the clock-time and
  // range checks. Messages with it come from the job's rules, and messages naming a source or
  // dependency come from storing it.
  std::vector<Case> cases = {
      {withSchedule(R"({"type":"daily","time":"1230"})"), 422,
       "Die Uhrzeit \"1230\" muss im Format HH:MM angegeben werden.", "schedule.time"},
      {withSchedule(R"({"type":"daily","time":":15"})"), 422, "Die Stunde in \":15\" liegt nicht zwischen 00 und 23.",
       "schedule.time"},
      {withSchedule(R"({"type":"hourly","time":":75"})"), 422, "Die Minute in \":75\" liegt nicht zwischen 00 und 59.",
       "schedule.time"},
      {withSchedule(R"({"type":"daily","time":"07:30:00"})"), 422,
       "Die Minute in \"07:30:00\" liegt nicht zwischen 00 und 59.", "schedule.time"},
      {withSchedule(R"({"type":"daily","weekdays":[1,7]})"), 422,
       "Der Wochentag 7 ist unbekannt; zulässig sind 0 (Sonntag) bis 6 (Samstag).", "schedule.weekdays[1]"},
      {withSchedule(R"({"type":"daily","time":"02:00","time_zone":"Mars/Olympus"})"), 422,
       invalid + "die zeitzone \"Mars/Olympus\" ist unbekannt: Mars/Olympus not found in timezone database",
       "schedule.time_zone"},
      {withSchedule(R"({"type":"weekly","time":"02:00"})"), 422,
       invalid + "ein wöchentlicher zeitplan braucht mindestens einen wochentag", "schedule.weekdays"},
      {withSchedule(R"({"type":"monthly","month_days":[32]})"), 422,
       invalid + "32 ist kein tag des monats (-1 bedeutet letzter tag)", "schedule.month_days"},
      {withSchedule(R"({"type":"cron","cron_expression":"* * *"})"), 422,
       invalid + "ein cron-ausdruck braucht 5 felder (minute stunde tag monat wochentag), angegeben waren 3",
       "schedule.cron_expression"},
      {withSchedule(R"({"type":"interval","interval_seconds":59})"), 422,
       invalid + "der abstand muss mindestens 1m0s betragen, angegeben war 59s", "schedule.interval_seconds"},
      // Beyond the longest interval a schedule holds: refused naming the bound, never clamped to it.
      {withSchedule(R"({"type":"interval","interval_seconds":9007199254740992})"), 422,
       "Der Wert von schedule.interval_seconds darf höchstens 9223372036 Sekunden betragen, angegeben waren "
       "9007199254740992.",
       "schedule.interval_seconds"},
      {JobBody("neu", R"(,"rpo_seconds":9223372037)"), 422,
       "Der Wert von rpo_seconds darf höchstens 9223372036 Sekunden betragen, angegeben waren 9223372037.",
       "rpo_seconds"},
      {JobBody("neu", R"(,"schedule":{"type":"manual"},"rpo_seconds":3600)"), 422,
       "der sicherungsauftrag ist unbrauchbar: ein zeitplan auf anforderung kann keinen wiederherstellungspunkt von "
       "1h0m0s einhalten",
       "rpo_seconds"},
      {JobBody(" "), 422, "der sicherungsauftrag ist unbrauchbar: der auftrag braucht einen namen", "name"},
      {JobBody("neu", R"(,"sources":[{"type":"filesystem","id":"/a"},{"type":"filesystem","id":" "}])"), 422,
       "der sicherungsauftrag ist unbrauchbar: die 2. quelle hat keine kennung", "sources[1].id"},
      {JobBody("neu", R"(,"bandwidth_limit_bps":-1)"), 422,
       "der sicherungsauftrag ist unbrauchbar: die bandbreitengrenze darf nicht negativ sein", "bandwidth_limit_bps"},
      {JobBody("vorhanden"), 409, "Ein Sicherungsauftrag dieses Namens besteht bereits.", "<absent>"},
      {JobBody("neu", R"(,"unbekannt":1)"), 400, "Die Anfrage konnte nicht gelesen werden. Erwartet wird gültiges JSON.",
       "unbekannt"},
      {fmt::format(R"({{"name":"neu","schedule":{{"type":"manual"}},"sources":[{{"type":"filesystem","id":"/d"}}],)"
                   R"("repository_id":"{}"}})",
                   nowhere.String()),
       422,
       "der auftrag konnte nicht angelegt werden: der sicherungsauftrag ist unbrauchbar: das ziel-repository " +
           nowhere.String() + " ist nicht eingetragen",
       "repository_id"},
      {JobBody("neu", R"(,"sources":[{"type":"proxmox_vm","id":"qemu/100"}])"), 422,
       "die quelle qemu/100 konnte nicht angelegt werden: der sicherungsauftrag ist unbrauchbar: eine proxmox-quelle "
       "braucht einen verbund",
       "sources[0].cluster_id"},
      {JobBody("neu", fmt::format(R"(,"depends_on_job_ids":["{}"])", nowhere.String())), 422,
       "die abhängigkeit von " + nowhere.String() +
           " konnte nicht angelegt werden: der sicherungsauftrag ist unbrauchbar: diesen auftrag gibt es nicht",
       "depends_on_job_ids"},
  };
  for (const auto& c : cases) {
    Writer w = Serve("POST", "/api/v1/jobs", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body << "\n" << w.body();
    EXPECT_EQ(At(w.json(), "error.message"), c.message) << c.body;
    EXPECT_EQ(At(w.json(), "error.details.field"), c.field) << c.body << "\n" << w.body();
  }
  // The single stored job is the one created by CreateJob, so every refused request above left
  // nothing behind.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backup_jobs"), 1);
}

// Every text field and query filter must refuse NUL with the same code and message, on job,
// repository, backup and audit routes alike.
TEST_F(JobRoutesTest, NulInTextIsRefusedBeforeAnyStore) {
  const std::string nul = "BAD_REQUEST Die Eingabe enthält ein NUL-Zeichen.";
  struct Case {
    std::string method, target, body;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/jobs", JobBody(R"(n\u0000)")},
      {"POST", "/api/v1/jobs", JobBody("neu", R"(,"description":"\u0000")")},
      {"POST", "/api/v1/jobs", JobBody("neu", R"(,"sources":[{"type":"filesystem","id":"/da\u0000ten"}])")},
      {"POST", "/api/v1/repositories", R"({"name":"r\u0000","location":"/srv/anders"})"},
      {"GET", "/api/v1/jobs?status=%00", ""},
      {"GET", "/api/v1/jobs?search=a%00", ""},
      {"GET", "/api/v1/backups?status=%00", ""},
      {"GET", "/api/v1/backups?classification=x%00y", ""},
      {"GET", "/api/v1/audit-events?action=%00", ""},
      {"GET", "/api/v1/audit-events?result=%00", ""},
  };
  for (const auto& c : cases) {
    Writer w = Serve(c.method, c.target, c.body);
    EXPECT_EQ(w.status(), 400) << c.method << " " << c.target << " " << c.body << "\n" << w.body();
    EXPECT_EQ(At(w.json(), "error.code") + " " + At(w.json(), "error.message"), nul) << c.target << " " << c.body;
  }
  // No job was stored, and the only repository is the one already present, so each NUL was refused
  // before any store.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backup_jobs"), 0);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM repositories"), 1);
  // A filter without one still lists.
  EXPECT_EQ(Serve("GET", "/api/v1/jobs?status=active&search=x").status(), 200);
  EXPECT_EQ(Serve("GET", "/api/v1/backups?status=complete").status(), 200);
}

TEST_F(JobRoutesTest, RunPauseResumeCancelAndDelete) {
  std::string id = CreateJob("nacht");
  Writer run = Serve("POST", "/api/v1/jobs/" + id + "/run");
  ASSERT_EQ(run.status(), 202) << run.body();
  EXPECT_EQ(At(run.json(), "data.trigger"), "manual");
  EXPECT_EQ(At(run.json(), "data.status"), "queued");
  EXPECT_EQ(At(run.json(), "data.scheduler_instance"), "<absent>");
  std::string runID = At(run.json(), "data.id");
  // The first run is still queued, so a second one is refused with 409.
  Writer again = Serve("POST", "/api/v1/jobs/" + id + "/run");
  EXPECT_EQ(again.status(), 409);
  EXPECT_EQ(At(again.json(), "error.message"),
            "Für diesen Auftrag läuft bereits ein Sicherungslauf. Warten Sie dessen Ende ab.");

  Writer paused = Serve("POST", "/api/v1/jobs/" + id + "/pause");
  ASSERT_EQ(paused.status(), 200) << paused.body();
  EXPECT_EQ(At(paused.json(), "data.status"), "paused");
  EXPECT_NE(At(paused.json(), "data.paused_at"), "<absent>");
  // A paused job cannot be run, and is refused with 422 until it is resumed.
  Writer refused = Serve("POST", "/api/v1/jobs/" + id + "/run");
  EXPECT_EQ(refused.status(), 422);
  EXPECT_EQ(At(refused.json(), "error.message"),
            "Der Auftrag ist ausgesetzt. Setzen Sie ihn zuerst fort, bevor Sie ihn ausführen.");
  Writer resumed = Serve("POST", "/api/v1/jobs/" + id + "/resume");
  ASSERT_EQ(resumed.status(), 200);
  EXPECT_EQ(At(resumed.json(), "data.status"), "active");
  EXPECT_EQ(At(resumed.json(), "data.paused_at"), "<absent>");
  // Exactly one pause event is recorded, with the from and to status in its details.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM audit_events WHERE action = 'BACKUP_JOB_PAUSED' AND "
                            "details->>'von_status' = 'active' AND details->>'nach_status' = 'paused'"),
            1);

  Writer runs = Serve("GET", "/api/v1/jobs/" + id + "/runs");
  ASSERT_EQ(runs.status(), 200);
  // Only the first run exists, because the refused run requests created none.
  EXPECT_EQ(At(runs.json(), "meta.total"), "1");
  Writer cancel = Serve("POST", "/api/v1/backup-runs/" + runID + "/cancel");
  ASSERT_EQ(cancel.status(), 200) << cancel.body();
  EXPECT_EQ(At(cancel.json(), "data.run.status"), "cancelled");
  // The cancelled run's error message names the acting account, here admin.
  EXPECT_EQ(At(cancel.json(), "data.run.error_message"), "Der Lauf wurde von admin abgebrochen.");
  // The answer keeps the order of cancelRunResponse's fields, with run before message.
  EXPECT_LT(cancel.body().find("\"run\""), cancel.body().find("\"message\""));
  EXPECT_EQ(At(cancel.json(), "data.message"),
            "Der Abbruch wurde vermerkt. Ein bereits laufender Vorgang wird in Kürze beendet.");
  Writer twice = Serve("POST", "/api/v1/backup-runs/" + runID + "/cancel");
  // Once cancelled, the run counts as ended, so a second cancel is answered with 404.
  EXPECT_EQ(twice.status(), 404);
  EXPECT_EQ(At(twice.json(), "error.message"), "Der Sicherungslauf wurde nicht gefunden oder ist bereits beendet.");
  // A run id that is not a UUID is answered with 400 instead of 404.
  EXPECT_EQ(Serve("POST", "/api/v1/backup-runs/kaputt/cancel").status(), 400);

  Writer deleted = Serve("DELETE", "/api/v1/jobs/" + id);
  ASSERT_EQ(deleted.status(), 200);
  EXPECT_TRUE(deleted.body().starts_with(
      R"({"data":{"status":"deleted","message":"Der Auftrag wurde gelöscht. Seine bisherigen Läufe bleiben als )"
      R"(Nachweis erhalten."})"))
      << deleted.body();
  // After the delete, every route under the job's id answers 404 with the same message.
  for (auto [method, suffix] : std::vector<std::pair<std::string, std::string>>{
           {"GET", ""}, {"DELETE", ""}, {"POST", "/run"}, {"POST", "/pause"}, {"POST", "/resume"}, {"GET", "/runs"}}) {
    Writer w = Serve(method, "/api/v1/jobs/" + id + suffix);
    EXPECT_EQ(w.status(), 404) << method << suffix;
    EXPECT_EQ(At(w.json(), "error.message"), "Der Sicherungsauftrag wurde nicht gefunden.");
  }
  EXPECT_EQ(Serve("GET", "/api/v1/jobs/" + UUID::MustNewRandom().String() + "/runs").status(), 404);
  // A malformed job id is answered with 400, while a well-formed unknown one is answered with 404.
  EXPECT_EQ(Serve("GET", "/api/v1/jobs/nicht-uuid").status(), 400);
}

// A manual schedule has no next run and no time. An hourly schedule answers only the minute and
// can be sent back in that form.
TEST_F(JobRoutesTest, ManualScheduleHasNoNextRunAndHourlyAnswersTheMinute) {
  Writer manual = Serve("POST", "/api/v1/jobs",
                        fmt::format(R"({{"name":"manuell","schedule":{{"type":"manual","time":"05:00"}},)"
                                    R"("sources":[{{"type":"filesystem","id":"/d"}}],"repository_id":"{}"}})",
                                    repo_id_));
  ASSERT_EQ(manual.status(), 201) << manual.body();
  EXPECT_EQ(At(manual.json(), "data.next_run_at"), "<absent>");
  // The time "05:00" sent with the manual schedule is dropped.
  EXPECT_EQ(At(manual.json(), "data.schedule.time"), "<absent>");
  std::string id = At(manual.json(), "data.id");
  // Resume does not give a manual job a next run.
  EXPECT_EQ(At(Serve("POST", "/api/v1/jobs/" + id + "/resume").json(), "data.next_run_at"), "<absent>");
  Writer runs = Serve("GET", "/api/v1/jobs/" + id + "/runs");
  EXPECT_NE(runs.body().find(R"("data":[])"), std::string::npos) << runs.body();

  Writer hourly = Serve("POST", "/api/v1/jobs",
                        fmt::format(R"({{"name":"stuendlich","schedule":{{"type":"hourly","time":"23:15",)"
                                    R"("interval_seconds":90}},"sources":[{{"type":"filesystem","id":"/d"}}],)"
                                    R"("repository_id":"{}"}})",
                                    repo_id_));
  ASSERT_EQ(hourly.status(), 201) << hourly.body();
  // The hour of "23:15" is dropped, leaving ":15". interval_seconds is answered as it was sent.
  EXPECT_EQ(At(hourly.json(), "data.schedule.time"), ":15");
  EXPECT_EQ(At(hourly.json(), "data.schedule.interval_seconds"), "90");

  // The answer's hourly form is taken back as it was given.
  Writer again = Serve("POST", "/api/v1/jobs",
                       fmt::format(R"({{"name":"stuendlich-zurueck","schedule":{{"type":"hourly","time":" :15"}},)"
                                   R"("sources":[{{"type":"filesystem","id":"/d"}}],"repository_id":"{}"}})",
                                   repo_id_));
  ASSERT_EQ(again.status(), 201) << again.body();
  EXPECT_EQ(At(again.json(), "data.schedule.time"), ":15");
  // " :15" is read as minute 15, so the schedule is described as the 15th minute of each hour.
  EXPECT_EQ(At(again.json(), "data.schedule_description"), "stündlich zur Minute 15");
}

// One-digit parts and a leading "+" are accepted, and surrounding white space is trimmed. Refusals
// quote the text as it was sent, with the tab escaped as \t.
TEST(ParseClockTime, AcceptsShortFormsAndQuotesTheTextAsSent) {
  struct Case {
    std::string text;
    int hour, minute;
    std::string error;
  } cases[] = {
      {"7:5", 7, 5, ""},
      {" 07:30 ", 7, 30, ""},
      {"+1:+2", 1, 2, ""},
      {"24:00", 0, 0, "Die Stunde in \"24:00\" liegt nicht zwischen 00 und 23."},
      {"12:60", 0, 0, "Die Minute in \"12:60\" liegt nicht zwischen 00 und 59."},
      {" 1230\t", 0, 0, "Die Uhrzeit \" 1230\\t\" muss im Format HH:MM angegeben werden."},
  };
  for (const auto& c : cases) {
    auto got = parseClockTime(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(got->first, c.hour);
      EXPECT_EQ(got->second, c.minute);
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace vantrel::httpapi

namespace vantrel::httpapi {
namespace {

// The backup list and dashboard answer an empty backup store as well as invalid filters.
TEST_F(JobRoutesTest, BackupListAndDashboardRoutes) {
  Writer list = Serve("GET", "/api/v1/backups?page_size=500&include_deleted=TRUE");
  ASSERT_EQ(list.status(), 200) << list.body();
  // A page_size of 500 is answered as 50 here, not as the job list's 200.
  EXPECT_EQ(At(list.json(), "meta.page_size"), "50");
  EXPECT_EQ(At(list.json(), "meta.total"), "0");
  EXPECT_NE(list.body().find(R"("data":[])"), std::string::npos);
  // With both ids invalid, the repository id is the one reported.
  Writer bad = Serve("GET", "/api/v1/backups?job_id=x&repository_id=y");
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(At(bad.json(), "error.message"), "Die Repositorykennung ist keine gültige UUID.");
  // A bad job_id alone is reported as the job id.
  EXPECT_EQ(At(Serve("GET", "/api/v1/backups?job_id=x").json(), "error.message"),
            "Die Auftragskennung ist keine gültige UUID.");

  Writer dashboard = Serve("GET", "/api/v1/dashboard");
  ASSERT_EQ(dashboard.status(), 200) << dashboard.body();
  // The dashboard holds ten widgets, and nine of them count as available.
  EXPECT_EQ(At(dashboard.json(), "data.widgets"), "[10]");
  EXPECT_EQ(At(dashboard.json(), "data.available_count"), "9");
  EXPECT_TRUE(At(dashboard.json(), "data.generated_at").ends_with("Z"));
  EXPECT_EQ(At(dashboard.json(), "data.widgets.5.value"), "1");  // the fixture's active repository
}

}  // namespace
}  // namespace vantrel::httpapi
