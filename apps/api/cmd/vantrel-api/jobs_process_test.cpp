// Repositories, jobs, runs, the backup list and the dashboard of the real program, over HTTP
// only, with the database as the one place a test reaches behind it: to seed backups and to move
// a job's next run into the past, which the loop of the next start backs up on its first tick.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/test_fixture.h"
#include "httpapi/job_test_fixture.h"
#include "testing/api_process.h"
#include "testing/wait.h"

namespace vantrel::api {
namespace {

using namespace std::chrono_literals;
using httpapi::At;
using vantrel::testing::ApiProcess;
using vantrel::testing::HttpRequest;
using vantrel::testing::HttpResponse;

// Runs the real API process against the test database and drives it only through HTTP calls,
// checking repositories, jobs, runs, the backup list, the dashboard and access rules in one long
// test. Answer holds one reply: its status, the parsed JSON body and the raw text. The
// JobsProcessTest fixture makes a temporary directory, starts the process, sends requests with
// bearer tokens, logs users in, and makes repository directories with the command-line tool.
// Accounts must exist before StartApi, and Login must come after it. Midway the test stops the
// process and starts a new one on the same database and directory, so state from the first half
// carries into the second.
struct Answer {
  int status = 0;
  json::Value body;
  std::string text;
};

class JobsProcessTest : public auth::AuthTest {
 protected:
  // Returns early when the base fixture skipped or failed, so no directory is made and dir_ stays
  // empty. mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl then holds the created path.
  void SetUp() override {
    AuthTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    char tmpl[] = "/tmp/vantrel-jobs-process-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The process is reset first so it has ended before the repository and source trees under dir_
  // are removed. Removal runs only if SetUp made a directory.
  void TearDown() override {
    api_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    AuthTest::TearDown();
  }

  // A failed ASSERT here ends only this helper, so callers check api_ themselves after calling it.
  void StartApi() {
    auto api = ApiProcess::Start(conninfo());
    ASSERT_TRUE(api) << api.error().Message();
    api_ = std::move(*api);
  }

  // An empty token sends no Authorization header, which the 401 checks rely on. If the transport
  // fails, a non-fatal failure is recorded and a default Answer with status 0 comes back, so the
  // caller's status check fails instead of reading a missing reply.
  Answer Call(const std::string& method, const std::string& target, const std::string& token,
              const std::string& body = "") {
    HttpRequest req{.method = method, .target = target, .body = body};
    if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
    auto res = api_->Call(req);
    EXPECT_TRUE(res) << method << " " << target << ": " << res.error().Message();
    if (!res) return {};
    return {res->status, res->Json(), res->body};
  }

  // The doubled braces in the format string produce literal JSON braces. The password is the
  // shared test password that the base fixture's accounts are given.
  std::string Login(const std::string& user) {
    Answer a = Call("POST", "/api/v1/auth/login", "",
                    fmt::format(R"({{"username":"{}","password":"{}"}})", user, auth::kTestPassword));
    EXPECT_EQ(a.status, 200) << a.text;
    return At(a.body, "data.tokens.access_token");
  }

  // Makes a repository directory with the tool, as an operator does.
  std::string NewRepositoryDir(const std::string& name) {
    // The repository lives under the test directory, so TearDown removes it along with everything
    // else.
    const std::string path = (dir_ / name).string();
    auto made = vantrel::testing::RunTool("vantrel-repo", {"create", path, "--name", name}, "", {});
    EXPECT_TRUE(made) << made.error().Message();
    if (made) EXPECT_EQ(made->exitStatus, 0) << made->err;
    return path;
  }

  // backup_id_in_repository of every entry of a backup list answer, in order.
  static std::vector<std::string> BackupNames(const json::Value& body) {
    std::vector<std::string> out;
    const json::Value* data = body.Find("data");
    if (!data || data->kind() != json::Value::Kind::kArray) return out;
    for (const auto& e : data->AsArray()) out.push_back(e.Find("backup_id_in_repository")->AsString());
    return out;
  }

  // The dashboard widget with this key; null when absent.
  static json::Value Widget(const json::Value& body, std::string_view key) {
    const json::Value* widgets = body.Find("data") ? body.Find("data")->Find("widgets") : nullptr;
    if (!widgets || widgets->kind() != json::Value::Kind::kArray) return json::Value();
    for (const auto& w : widgets->AsArray()) {
      if (w.Find("key") && w.Find("key")->AsString() == key) return w;
    }
    return json::Value();
  }

  // Empty until SetUp succeeds, which lets TearDown skip removal.
  std::filesystem::path dir_;
  // Replaced by StartApi when the instance is restarted; TearDown resets it.
  std::unique_ptr<ApiProcess> api_;
};

TEST_F(JobsProcessTest, RepositoriesJobsRunsAndBackupsOverHTTP) {
  // Accounts are created in the database before the process starts. leser holds only the viewer
  // role and is used for every read and every expected 403.
  CreateAccount("admin", {"super_administrator"});
  CreateAccount("leser", {"viewer"});
  StartApi();
  ASSERT_TRUE(api_);
  const std::string admin = Login("admin");
  const std::string viewer = Login("leser");
  ASSERT_FALSE(admin.empty());
  ASSERT_FALSE(viewer.empty());

  // ---- the dashboard of an empty installation ----
  {
    Answer empty = Call("GET", "/api/v1/dashboard", viewer);
    ASSERT_EQ(empty.status, 200) << empty.text;
    // The count of ten matches widgets indexed 0 through 9. Of these, nine are available and
    // capacity_forecast is not.
    EXPECT_EQ(At(empty.body, "data.widgets"), "[10]");
    EXPECT_EQ(At(empty.body, "data.available_count"), "9");
    EXPECT_EQ(At(empty.body, "data.widgets.0.key"), "protected_systems");
    EXPECT_EQ(At(empty.body, "data.widgets.9.key"), "capacity_forecast");
    EXPECT_EQ(At(empty.body, "data.widgets.9.available"), "false");
    // A value of "<absent>" marks widgets that report no value at all on an empty installation, as
    // opposed to a value of zero.
    struct Expect {
      const char* key;
      const char* severity;
      const char* detail;
      const char* value;
    };
    for (const Expect& e : {
             Expect{"protected_systems", "warning", "Es ist keine Quelle eingerichtet. Es wird nichts gesichert.", "0"},
             Expect{"backup_success_rate", "warning",
                    "In den letzten sieben Tagen lief keine Sicherung. Es gibt keine Quote, die man berechnen koennte.",
                    "<absent>"},
             Expect{"failed_jobs", "warning", "Es ist kein Sicherungsauftrag eingerichtet.", "0"},
             Expect{"storage", "warning", "Es ist kein Repository eingerichtet.", "<absent>"},
             Expect{"recovery_assurance", "warning", "Es gibt keinen Wiederherstellungspunkt.", "<absent>"},
             Expect{"repository_health", "warning", "Es ist kein Repository eingerichtet.", "0"},
         }) {
      SCOPED_TRACE(e.key);
      const json::Value w = Widget(empty.body, e.key);
      EXPECT_EQ(At(w, "severity"), e.severity);
      EXPECT_EQ(At(w, "detail"), e.detail);
      EXPECT_EQ(At(w, "value"), e.value);
    }
    // The dashboard refuses an anonymous call even though any role may read it.
    EXPECT_EQ(Call("GET", "/api/v1/dashboard", "").status, 401);
  }

  // ---- repositories ----
  const std::string location = NewRepositoryDir("eins");
  // The location must be the directory the tool just initialised. The id that comes back forms
  // every repository path below.
  Answer reg = Call("POST", "/api/v1/repositories", admin,
                    fmt::format(R"({{"name":"eins","location":"{}"}})", location));
  ASSERT_EQ(reg.status, 201) << reg.text;
  const std::string repo = At(reg.body, "data.id");
  EXPECT_EQ(At(reg.body, "data.location"), location);
  EXPECT_EQ(At(reg.body, "data.accepts_backups"), "true");

  Answer list = Call("GET", "/api/v1/repositories", viewer);
  ASSERT_EQ(list.status, 200) << list.text;
  EXPECT_EQ(At(list.body, "data"), "[1]");
  EXPECT_EQ(At(list.body, "data.0.id"), repo);

  // Maintenance stops the repository from accepting backups. Offline cannot be set through PATCH
  // (422), and the status stays maintenance, as the next read shows.
  Answer patched = Call("PATCH", "/api/v1/repositories/" + repo, admin, R"({"status":"maintenance"})");
  ASSERT_EQ(patched.status, 200) << patched.text;
  EXPECT_EQ(At(patched.body, "data.status"), "maintenance");
  EXPECT_EQ(At(patched.body, "data.accepts_backups"), "false");
  EXPECT_EQ(Call("PATCH", "/api/v1/repositories/" + repo, admin, R"({"status":"offline"})").status, 422);
  EXPECT_EQ(At(Call("GET", "/api/v1/repositories/" + repo, viewer).body, "data.status"), "maintenance");

  const std::string base = "/api/v1/repositories/" + repo;
  // A viewer may run the test call, and it succeeds even in maintenance. The repository_uuid it
  // reports is kept as the identity for the mismatch check further down.
  Answer test = Call("POST", base + "/test", viewer);
  ASSERT_EQ(test.status, 200) << test.text;
  EXPECT_EQ(At(test.body, "data.reachable"), "true") << test.text;
  const std::string identity = At(test.body, "data.repository_uuid");
  EXPECT_EQ(At(test.body, "data.details.repository_uuid"), identity);
  EXPECT_EQ(At(test.body, "data.details.identity_mismatch"), "<absent>");

  Answer health = Call("POST", base + "/health-check", viewer);
  ASSERT_EQ(health.status, 200) << health.text;
  EXPECT_EQ(At(health.body, "data.reachable"), "true") << health.text;
  EXPECT_EQ(At(health.body, "data.details.backup_count"), "0");
  EXPECT_NE(At(health.body, "data.details.status"), "<absent>");

  struct Scan {
    std::string query;
    std::string deep;
  };
  // Only the exact lowercase value false turns the deep scan off. A missing parameter and
  // ?deep=FALSE both give a deep scan that verifies chunk contents.
  for (const Scan& s : {Scan{"?deep=false", "false"}, Scan{"", "true"}, Scan{"?deep=FALSE", "true"}}) {
    SCOPED_TRACE(s.query);
    Answer scan = Call("POST", base + "/integrity-scan" + s.query, admin);
    ASSERT_EQ(scan.status, 200) << scan.text;
    EXPECT_EQ(At(scan.body, "data.reachable"), "true") << scan.text;
    EXPECT_EQ(At(scan.body, "data.details.verified_chunk_contents"), s.deep);
    EXPECT_EQ(At(scan.body, "data.details.healthy"), "true");
    EXPECT_EQ(At(scan.body, "data.details.affected_backup_ids"), "null");
  }
  // The catalog rebuilt from the empty repository holds zero backups.
  Answer rebuilt = Call("POST", base + "/rebuild-catalog", admin);
  ASSERT_EQ(rebuilt.status, 200) << rebuilt.text;
  EXPECT_EQ(At(rebuilt.body, "data.reachable"), "true") << rebuilt.text;
  EXPECT_EQ(At(rebuilt.body, "data.details.backups_in_catalog"), "0");

  // Another repository in the registered place is not the registered one.
  std::filesystem::rename(location, dir_ / "eins-alt");
  NewRepositoryDir("eins");
  Answer swapped = Call("POST", base + "/test", viewer);
  ASSERT_EQ(swapped.status, 200) << swapped.text;
  EXPECT_EQ(At(swapped.body, "data.reachable"), "false");
  EXPECT_EQ(At(swapped.body, "data.details.identity_mismatch"), "true");
  const std::string found = At(swapped.body, "data.repository_uuid");
  EXPECT_NE(found, identity);
  // The error message carries both uuids, the expected one first and the one found second.
  EXPECT_EQ(At(swapped.body, "data.error"), "das repository unter diesem pfad ist nicht mehr dasselbe (erwartet " +
                                                identity + ", vorgefunden " + found + ")");

  // A vanished directory is reported inside the answer.
  std::filesystem::remove_all(location);
  for (const char* check : {"/test", "/health-check"}) {
    SCOPED_TRACE(check);
    Answer gone = Call("POST", base + check, viewer);
    ASSERT_EQ(gone.status, 200) << gone.text;
    EXPECT_EQ(At(gone.body, "data.reachable"), "false");
    EXPECT_NE(At(gone.body, "data.error"), "<absent>");
    EXPECT_EQ(At(gone.body, "data.details"), "<absent>");
    EXPECT_EQ(At(gone.body, "data.repository_uuid"), "<absent>");
  }
  // The registered repository comes back for the backups below.
  std::filesystem::rename(dir_ / "eins-alt", location);
  // Setting the status back to active lets the repository accept backups again, which the
  // scheduled run after the restart needs.
  ASSERT_EQ(Call("PATCH", base, admin, R"({"status":"active"})").status, 200);
  EXPECT_EQ(At(Call("POST", base + "/test", viewer).body, "data.reachable"), "true");

  // ---- jobs ----
  const std::filesystem::path source = dir_ / "quelle";
  std::filesystem::create_directories(source / "unter");
  // Each file holds "inhalt von " plus its name and a newline: 11+5+1 = 17 bytes for a.txt and
  // 11+11+1 = 23 for unter/b.txt, 40 bytes in total.
  for (const char* file : {"a.txt", "unter/b.txt"}) std::ofstream(source / file) << "inhalt von " << file << "\n";
  struct NewJob {
    std::string name;
    std::string schedule;
    // Local hour and minute in Asia/Tokyo (no summer time) of the next run; -1: not a clock time.
    int hour, minute;
    std::set<int> weekdays;  // empty: any
  };
  // All four jobs back up the same source into the one repository. Asia/Tokyo is a fixed UTC+9, so
  // a local time converts to UTC without calendar rules.
  const NewJob created[] = {
      {"täglich", R"({"type":"daily","time":"02:30","time_zone":"Asia/Tokyo"})", 2, 30, {}},
      {"wöchentlich", R"({"type":"weekly","time":"04:00","weekdays":[1,4],"time_zone":"Asia/Tokyo"})", 4, 0, {1, 4}},
      {"zeitausdruck", R"({"type":"cron","cron_expression":"15 3 * * *","time_zone":"Asia/Tokyo"})", 3, 15, {}},
      {"intervall", R"({"type":"interval","interval_seconds":3600})", -1, -1, {}},
  };
  // ids maps each job name to its id for the later steps. descriptions is a set, so the size check
  // below proves that the four schedules got four different descriptions.
  std::map<std::string, std::string> ids;
  std::set<std::string> descriptions;
  for (const NewJob& j : created) {
    SCOPED_TRACE(j.name);
    // before and after bracket the request. An interval job's first run must fall between
    // before+1h and after+1h, with one extra second of slack.
    const Time before = Now();
    Answer a = Call("POST", "/api/v1/jobs", admin,
                    fmt::format(R"({{"name":"{}","schedule":{},"sources":[{{"type":"filesystem","id":"{}"}}],)"
                                R"("repository_id":"{}"}})",
                                j.name, j.schedule, source.string(), repo));
    const Time after = Now();
    ASSERT_EQ(a.status, 201) << a.text;
    ids[j.name] = At(a.body, "data.id");
    descriptions.insert(At(a.body, "data.schedule_description"));
    auto next = ParseRFC3339(At(a.body, "data.next_run_at"));
    ASSERT_TRUE(next) << a.text;
    if (j.hour < 0) {
      EXPECT_GE(next->Unix(), before.Add(1h).Unix()) << a.text;
      EXPECT_LE(next->Unix(), after.Add(1h).Unix() + 1) << a.text;
      continue;
    }
    // A clock schedule runs within a day, or within a week when weekdays are set. For example,
    // 02:30 in Tokyo is 17:30 UTC the previous day, and adding 9h back gives hour 2, minute 30.
    EXPECT_GT(next->Unix(), after.Unix());
    EXPECT_LE(next->Unix(), after.Add(j.weekdays.empty() ? 24h : 7 * 24h).Unix());
    const Time::Civil tokyo = next->UTC().Add(9h).ToCivil();
    EXPECT_EQ(tokyo.hour, j.hour) << a.text;
    EXPECT_EQ(tokyo.minute, j.minute) << a.text;
    // The weekday from ToCivil must be one of the two numbers given in the weekly schedule.
    if (!j.weekdays.empty()) EXPECT_TRUE(j.weekdays.contains(tokyo.weekday)) << a.text;
  }
  EXPECT_EQ(descriptions.size(), std::size(created));
  EXPECT_FALSE(descriptions.contains("<absent>"));

  struct ListCase {
    std::string query;
    std::vector<std::string> names;  // in order
    std::string total, page, pageSize;
  };
  // The expected lists come back sorted by name. The search matches regardless of case ("ZEIT"
  // finds zeitausdruck), and a random repository id matches nothing. With three per page, page 2
  // holds only the fourth job. Page 0 is answered as page 1, and a page_size of 500 is cut to 200.
  const ListCase lists[] = {
      {"", {"intervall", "täglich", "wöchentlich", "zeitausdruck"}, "4", "1", "50"},
      {"?search=ZEIT", {"zeitausdruck"}, "1", "1", "50"},
      {"?repository=" + repo, {"intervall", "täglich", "wöchentlich", "zeitausdruck"}, "4", "1", "50"},
      {"?repository=" + UUID::MustNewRandom().String(), {}, "0", "1", "50"},
      {"?status=paused", {}, "0", "1", "50"},
      {"?page=2&page_size=3", {"zeitausdruck"}, "4", "2", "3"},
      {"?page=0&page_size=500", {"intervall", "täglich", "wöchentlich", "zeitausdruck"}, "4", "1", "200"},
  };
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.query);
    Answer a = Call("GET", "/api/v1/jobs" + c.query, viewer);
    ASSERT_EQ(a.status, 200) << a.text;
    std::vector<std::string> names;
    // Assumes data is an array whose entries all have a name, which holds for every 200 answer in
    // the cases above.
    for (const auto& e : a.body.Find("data")->AsArray()) names.push_back(e.Find("name")->AsString());
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(At(a.body, "meta.total"), c.total);
    EXPECT_EQ(At(a.body, "meta.page"), c.page);
    EXPECT_EQ(At(a.body, "meta.page_size"), c.pageSize);
  }
  // A repository filter that is not a UUID is refused with 400, not answered with an empty list.
  EXPECT_EQ(Call("GET", "/api/v1/jobs?repository=abc", viewer).status, 400);

  const std::string weekly = ids["wöchentlich"];
  // Pausing records paused_at, and a paused job refuses a manual run with 422. Resuming clears
  // paused_at and sets a next run again.
  Answer paused = Call("POST", "/api/v1/jobs/" + weekly + "/pause", admin);
  ASSERT_EQ(paused.status, 200) << paused.text;
  EXPECT_EQ(At(paused.body, "data.status"), "paused");
  EXPECT_NE(At(paused.body, "data.paused_at"), "<absent>");
  Answer pausedList = Call("GET", "/api/v1/jobs?status=paused", viewer);
  EXPECT_EQ(At(pausedList.body, "meta.total"), "1");
  EXPECT_EQ(At(pausedList.body, "data.0.id"), weekly);
  EXPECT_EQ(Call("POST", "/api/v1/jobs/" + weekly + "/run", admin).status, 422);
  Answer resumed = Call("POST", "/api/v1/jobs/" + weekly + "/resume", admin);
  ASSERT_EQ(resumed.status, 200) << resumed.text;
  EXPECT_EQ(At(resumed.body, "data.status"), "active");
  EXPECT_EQ(At(resumed.body, "data.paused_at"), "<absent>");
  EXPECT_NE(At(resumed.body, "data.next_run_at"), "<absent>");

  // The loop only starts queued runs of active jobs; a job in error keeps its manual run queued
  // for as long as the test needs it, whenever the loop ticks.
  const std::string cron = ids["zeitausdruck"];
  Exec("UPDATE backup_jobs SET status = 'error' WHERE id = $1", UUID::Parse(cron).value());
  // A manual run is accepted with 202 and stays queued, because the job is now in error.
  Answer run = Call("POST", "/api/v1/jobs/" + cron + "/run", admin);
  ASSERT_EQ(run.status, 202) << run.text;
  EXPECT_EQ(At(run.body, "data.status"), "queued");
  EXPECT_EQ(At(run.body, "data.trigger"), "manual");
  const std::string runID = At(run.body, "data.id");
  // A second request while the first run is still queued is refused with 409.
  Answer again = Call("POST", "/api/v1/jobs/" + cron + "/run", admin);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(At(again.body, "error.message"),
            "Für diesen Auftrag läuft bereits ein Sicherungslauf. Warten Sie dessen Ende ab.");
  // The cancel message names the username of the account that cancelled.
  Answer cancelled = Call("POST", "/api/v1/backup-runs/" + runID + "/cancel", admin);
  ASSERT_EQ(cancelled.status, 200) << cancelled.text;
  EXPECT_EQ(At(cancelled.body, "data.run.status"), "cancelled");
  EXPECT_EQ(At(cancelled.body, "data.run.error_message"), "Der Lauf wurde von admin abgebrochen.");
  // Once cancelled, the run counts as ended, so a second cancel finds nothing (404).
  Answer twice = Call("POST", "/api/v1/backup-runs/" + runID + "/cancel", admin);
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(At(twice.body, "error.message"), "Der Sicherungslauf wurde nicht gefunden oder ist bereits beendet.");
  // The cancelled run stays in the job's history as its only run.
  Answer runs = Call("GET", "/api/v1/jobs/" + cron + "/runs", viewer);
  ASSERT_EQ(runs.status, 200) << runs.text;
  EXPECT_EQ(At(runs.body, "meta.total"), "1");
  EXPECT_EQ(At(runs.body, "data.0.status"), "cancelled");

  const std::string interval = ids["intervall"];
  // Deletion answers with status deleted, after which the job no longer appears through GET or in
  // the list, leaving three of four.
  Answer deleted = Call("DELETE", "/api/v1/jobs/" + interval, admin);
  ASSERT_EQ(deleted.status, 200) << deleted.text;
  EXPECT_EQ(At(deleted.body, "data.status"), "deleted");
  EXPECT_EQ(Call("GET", "/api/v1/jobs/" + interval, viewer).status, 404);
  EXPECT_EQ(At(Call("GET", "/api/v1/jobs", viewer).body, "meta.total"), "3");

  // ---- the backup list ----
  // b1 and b4 come from runs of the cron job; b3 is deleted; b1 is immutable for a day, b2 on
  // legal hold, b3 and b4 were immutable once.
  const UUID repoID = UUID::Parse(repo).value();
  const UUID cronID = UUID::Parse(cron).value();
  // A succeeded run of the cron job under a fixed id links b1 and b4 to that job, and gives the
  // dashboard its one run within the last week.
  Exec(R"(INSERT INTO backup_job_runs (id, job_id, status, trigger, correlation_id, completed_at)
          VALUES ($1, $2, 'succeeded', 'manual', gen_random_uuid(), now()))",
       UUID::Parse("00000000-0000-4000-8000-000000000001").value(), cronID);
  // The created_at ages (4, 3, 2 and 1 hours) put the list in the order b4, b3, b2, b1, newest
  // first.
  Exec(R"(INSERT INTO backups (job_run_id, repository_id, backup_id_in_repository, backup_type, status, manifest_ref,
                               classification, last_verified_at, assurance_score, immutable_until, legal_hold,
                               legal_hold_reason, deleted_at, created_at)
          VALUES ($1, $2, 'b1', 'full', 'complete', 'm1', 'verified', now() - interval '1 day', 0,
                  now() + interval '1 day', false, NULL, NULL, now() - interval '4 hours'),
                 (NULL, $2, 'b2', 'full', 'complete', 'm2', 'successful', NULL, NULL, NULL, true, 'Rechtsstreit', NULL,
                  now() - interval '3 hours'),
                 (NULL, $2, 'b3', 'full', 'deleted', 'm3', 'failed', NULL, NULL, now() - interval '1 day', false, NULL,
                  now() - interval '1 hour', now() - interval '2 hours'),
                 ($1, $2, 'b4', 'full', 'incomplete', 'm4', 'corrupted', NULL, 70, now() - interval '1 day', false,
                  NULL, NULL, now() - interval '1 hour'))",
       UUID::Parse("00000000-0000-4000-8000-000000000001").value(), repoID);
  struct BackupCase {
    std::string query;
    std::vector<std::string> names;
    std::string total, pageSize;
  };
  // Deleted backups appear only with the exact value include_deleted=true, even when filtering by
  // status=deleted. Only b1, immutable until tomorrow, and b2, on legal hold, are protected; the
  // immutability of b3 and b4 ran out yesterday. A page_size of 201 falls back to 50, unlike the
  // job list's cut to 200.
  const BackupCase backups[] = {
      {"", {"b4", "b2", "b1"}, "3", "50"},
      {"?include_deleted=true", {"b4", "b3", "b2", "b1"}, "4", "50"},
      {"?include_deleted=TRUE", {"b4", "b2", "b1"}, "3", "50"},
      {"?repository_id=" + repo, {"b4", "b2", "b1"}, "3", "50"},
      {"?repository_id=" + UUID::MustNewRandom().String(), {}, "0", "50"},
      {"?job_id=" + cron, {"b4", "b1"}, "2", "50"},
      {"?status=incomplete", {"b4"}, "1", "50"},
      {"?status=deleted", {}, "0", "50"},
      {"?status=deleted&include_deleted=true", {"b3"}, "1", "50"},
      {"?classification=verified", {"b1"}, "1", "50"},
      {"?only_protected=true", {"b2", "b1"}, "2", "50"},
      {"?only_protected=true&job_id=" + cron + "&repository_id=" + repo, {"b1"}, "1", "50"},
      {"?page=2&page_size=1", {"b2"}, "3", "1"},
      {"?page_size=201", {"b4", "b2", "b1"}, "3", "50"},
  };
  for (const BackupCase& c : backups) {
    SCOPED_TRACE(c.query);
    Answer a = Call("GET", "/api/v1/backups" + c.query, viewer);
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(BackupNames(a.body), c.names);
    EXPECT_EQ(At(a.body, "meta.total"), c.total);
    EXPECT_EQ(At(a.body, "meta.page_size"), c.pageSize);
  }
  // Index 3 is b1 and index 2 is b2. b1 gets its job name through its run and shows a stored
  // assurance score of 0 as "0". b2 has no run, so it has no job_id, and its NULL score is left
  // out.
  Answer all = Call("GET", "/api/v1/backups?include_deleted=true", viewer);
  ASSERT_EQ(BackupNames(all.body).size(), 4u);
  // b4, b3, b2, b1
  EXPECT_EQ(At(all.body, "data.3.job_name"), "zeitausdruck");
  EXPECT_EQ(At(all.body, "data.3.repository_name"), "eins");
  EXPECT_EQ(At(all.body, "data.3.is_protected"), "true");
  EXPECT_EQ(At(all.body, "data.3.assurance_score"), "0");
  EXPECT_EQ(At(all.body, "data.2.is_protected"), "true");
  EXPECT_EQ(At(all.body, "data.2.job_id"), "<absent>");
  EXPECT_EQ(At(all.body, "data.2.assurance_score"), "<absent>");
  EXPECT_EQ(At(all.body, "data.1.is_protected"), "false");
  EXPECT_NE(At(all.body, "data.1.deleted_at"), "<absent>");
  EXPECT_EQ(At(all.body, "data.0.is_protected"), "false");
  struct Refused {
    std::string query, message;
  };
  // With both ids malformed, the repository id is checked first, so its message wins.
  for (const Refused& r : {Refused{"?repository_id=x&job_id=y", "Die Repositorykennung ist keine gültige UUID."},
                           Refused{"?job_id=y", "Die Auftragskennung ist keine gültige UUID."}}) {
    Answer a = Call("GET", "/api/v1/backups" + r.query, viewer);
    EXPECT_EQ(a.status, 400) << r.query;
    EXPECT_EQ(At(a.body, "error.message"), r.message);
  }

  // ---- access ----
  const std::string daily = ids["täglich"];
  // Each write must be refused: 403 for the viewer and 401 without a token. The "{}" body sends a
  // body to every route, and the audit counts below confirm that none of these refusals changed
  // anything.
  const std::pair<std::string, std::string> writes[] = {
      {"POST", "/api/v1/jobs"},
      {"DELETE", "/api/v1/jobs/" + daily},
      {"POST", "/api/v1/jobs/" + daily + "/run"},
      {"POST", "/api/v1/jobs/" + daily + "/pause"},
      {"POST", "/api/v1/jobs/" + daily + "/resume"},
      {"POST", "/api/v1/backup-runs/" + runID + "/cancel"},
      {"POST", "/api/v1/repositories"},
      {"PATCH", base},
      {"POST", base + "/integrity-scan"},
      {"POST", base + "/rebuild-catalog"},
  };
  for (const auto& [method, target] : writes) {
    EXPECT_EQ(Call(method, target, viewer, "{}").status, 403) << method << " " << target;
    EXPECT_EQ(Call(method, target, "", "{}").status, 401) << method << " " << target;
  }
  // Routes the viewer may read still refuse anonymous calls.
  for (const std::string& target : std::vector<std::string>{"/api/v1/jobs", "/api/v1/jobs/" + daily, "/api/v1/jobs/" + daily + "/runs",
                                    "/api/v1/backups", "/api/v1/repositories", base}) {
    EXPECT_EQ(Call("GET", target, "").status, 401) << target;
  }
  EXPECT_EQ(Call("POST", base + "/test", "").status, 401);

  // Each change wrote its one audit row, and no refusal wrote any.
  const std::pair<const char*, int64_t> audited[] = {
      {"REPOSITORY_REGISTERED", 1}, {"REPOSITORY_STATUS_CHANGED", 2}, {"BACKUP_JOB_CREATED", 4},
      {"BACKUP_JOB_PAUSED", 1},     {"BACKUP_JOB_RESUMED", 1},        {"BACKUP_JOB_RUN_REQUESTED", 1},
      {"BACKUP_RUN_CANCELLED", 1},  {"BACKUP_JOB_DELETED", 1},
  };
  for (const auto& [action, n] : audited) EXPECT_EQ(CountEvents(action), n) << action;
  // The cancel is recorded against the job, not the run, and the run id goes into the details.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM audit_events WHERE action = 'BACKUP_RUN_CANCELLED' AND "
                            "entity_type = 'backup_job' AND entity_id = $1 AND details->>'run_id' = $2",
                            cronID, runID),
            1);

  // ---- the loop of a restarted instance ----
  EXPECT_EQ(api_->Stop(), 0) << api_->Stderr();
  EXPECT_EQ(api_->Stderr(), "");
  {
    const auto messages = api_->Messages();
    const std::vector<std::string> order = {"ausführungsschleife gestartet", "ausführungsschleife wird beendet",
                                            "alle läufe beendet", "vantrel-api beendet"};
    // Each search starts at the previous match, so the messages must appear in this order. Once
    // one is missing, every later search also ends at messages.end().
    auto at = messages.begin();
    for (const std::string& m : order) {
      at = std::find(at, messages.end(), m);
      EXPECT_NE(at, messages.end()) << m << " missing or out of order:\n" << api_->Log();
    }
  }

  // The daily job fell due an hour ago while no instance ran; the first tick of the next start
  // claims it at once.
  Exec("UPDATE backup_jobs SET next_run_at = now() - interval '1 hour' WHERE id = $1", UUID::Parse(daily).value());
  StartApi();
  ASSERT_TRUE(api_);
  // A fresh login against the new instance gives the token for the rest of the test.
  const std::string token = Login("admin");
  // Polled over HTTP until the run has ended; the bound only keeps a fault from hanging the test.
  Answer scheduled;
  vantrel::testing::WaitUntil(
      [&] {
        // An absent status keeps the loop polling, because the run may not have been claimed yet.
        scheduled = Call("GET", "/api/v1/jobs/" + daily + "/runs", token);
        const std::string status = At(scheduled.body, "data.0.status");
        return status != "<absent>" && status != "queued" && status != "running";
      },
      120s, 250ms);
  ASSERT_EQ(scheduled.status, 200) << scheduled.text;
  // Exactly one run was made: a first attempt, triggered by the schedule rather than manually.
  EXPECT_EQ(At(scheduled.body, "meta.total"), "1") << scheduled.text;
  EXPECT_EQ(At(scheduled.body, "data.0.trigger"), "schedule");
  EXPECT_EQ(At(scheduled.body, "data.0.status"), "succeeded") << scheduled.text << api_->Log();
  EXPECT_EQ(At(scheduled.body, "data.0.attempt_number"), "1");
  // The two files' contents, 17 and 23 bytes.
  EXPECT_EQ(At(scheduled.body, "data.0.bytes_processed"), "40") << scheduled.text;
  Answer job = Call("GET", "/api/v1/jobs/" + daily, token);
  EXPECT_EQ(At(job.body, "data.last_outcome"), "succeeded");
  // After the run, the next run is computed again from the daily schedule: in the future, at hour
  // 2 Tokyo time.
  auto next = ParseRFC3339(At(job.body, "data.next_run_at"));
  ASSERT_TRUE(next) << job.text;
  EXPECT_GT(next->Unix(), Now().Unix());
  EXPECT_EQ(next->UTC().Add(9h).ToCivil().hour, 2);
  // Its backup joins the list under the job's name.
  Answer made = Call("GET", "/api/v1/backups?job_id=" + daily, token);
  ASSERT_EQ(made.status, 200) << made.text;
  EXPECT_EQ(At(made.body, "meta.total"), "1") << made.text;
  EXPECT_EQ(At(made.body, "data.0.job_name"), "täglich");
  EXPECT_EQ(At(made.body, "data.0.status"), "complete");
  EXPECT_EQ(At(made.body, "data.0.repository_id"), repo);

  // The dashboard of the same installation now: one source in three jobs, one successful run in
  // the last week, three current backups of which none was restored, one active repository.
  Answer board = Call("GET", "/api/v1/dashboard", token);
  ASSERT_EQ(board.status, 200) << board.text;
  EXPECT_EQ(At(board.body, "data.available_count"), "9");
  struct Seeded {
    const char* key;
    const char* severity;
    const char* value;
    const char* detail;
  };
  for (const Seeded& e : {
           Seeded{"protected_systems", "healthy", "1", "1 Quellen in aktiven Auftraegen, 0 angemeldete Agenten."},
           Seeded{"backup_success_rate", "healthy", "100",
                  "1 von 1 Laeufen vollstaendig erfolgreich, 0 Teilfehler, 0 gescheitert."},
           Seeded{"failed_jobs", "healthy", "0", "Alle 3 Auftraege liefen zuletzt ohne Befund."},
           Seeded{"recovery_assurance", "high", "0",
                  "Kein Wiederherstellungspunkt wurde je zurueckgeschrieben. 1 sind geprueft, 2 ungeprueft — beides "
                  "sind Indizien, kein Nachweis."},
           Seeded{"repository_health", "healthy", "1", "Alle 1 Repositories sind erreichbar."},
       }) {
    SCOPED_TRACE(e.key);
    const json::Value w = Widget(board.body, e.key);
    EXPECT_EQ(At(w, "severity"), e.severity);
    EXPECT_EQ(At(w, "value"), e.value);
    EXPECT_EQ(At(w, "detail"), e.detail);
  }
  // The breakdown's total counts the three jobs left after the interval job was deleted.
  EXPECT_EQ(At(Widget(board.body, "failed_jobs"), "breakdown.gesamt"), "3");

  // Only the due job ran.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backup_job_runs WHERE trigger = 'schedule'"), 1);
  // The second instance must also stop cleanly.
  EXPECT_EQ(api_->Stop(), 0) << api_->Stderr();
}

}  // namespace
}  // namespace vantrel::api
