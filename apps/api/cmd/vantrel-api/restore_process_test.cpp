// Restores through the real vantrel-api: a backup written by a backup job of the program itself,
// then the restore routes, the restore loop and the executor on it. Each wait is only a guard
// against a hung program; the loops' ticks (10 s for backups, 5 s for restores) set the pace.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/api/cmd/vantrel-api/process_test_support.h"
#include "core/json.h"
#include "database/pool.h"
#include "recovery/validation.h"
#include "recovery/validation_json.h"
#include "testing/api_process.h"
#include "testing/pg_harness.h"

namespace vantrel::api {
namespace {

using namespace processtest;

namespace fs = std::filesystem;
using vantrel::testing::ApiProcess;
using vantrel::testing::HttpRequest;
using vantrel::testing::HttpResponse;

constexpr std::string_view kUserPassword = "Zweites-Passwort-fuer-Tests-8";

// Every object below a directory: "d" and the mode for a directory, "l:" and the target for a
// link, "f", the mode, the modification time and the content for a file.
std::map<std::string, std::string> TreeWithTimes(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "l:" + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = fmt::format("d{:o}", st.st_mode & 0777);
    } else {
      out[rel] = fmt::format("f{:o}:{}.{}:", st.st_mode & 0777, st.st_mtim.tv_sec, st.st_mtim.tv_nsec) +
                 ReadFile(it->path());
    }
  }
  return out;
}

struct TreeCounts {
  int64_t objects = 0;  // files, directories and links below the root
  int64_t bytes = 0;    // of the files
};
TreeCounts Count(const fs::path& root) {
  TreeCounts c;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    ++c.objects;
    if (it->is_regular_file() && !it->is_symlink()) c.bytes += static_cast<int64_t>(it->file_size());
  }
  return c;
}

// A small tree: nested directories, an empty file, a link, several chunks of content.
void MakeSmallTree(const fs::path& root) {
  WriteFile(root / "brief.txt", "Hallo\n");
  WriteFile(root / "leer", "");
  std::string big;
  for (int i = 0; i < 100000; ++i) big += fmt::format("{};", i * 7919 % 10007);
  WriteFile(root / "etc/tief/gross.bin", big);
  WriteFile(root / "etc/hosts", "127.0.0.1 localhost\n");
  fs::create_directories(root / "leerer-ordner");
  fs::create_symlink("etc/tief/gross.bin", root / "verweis");
  ::chmod((root / "brief.txt").c_str(), 0640);
}

// Many small files, so that a restore of it lasts long enough to be interrupted. Trees of one
// size share their paths; the salt changes every file's content.
void MakeLargeTree(const fs::path& root, int directories = 40, char salt = 'a') {
  for (int d = 0; d < directories; ++d) {
    for (int f = 0; f < 100; ++f) {
      WriteFile(root / fmt::format("d{:03}/f{:03}.txt", d, f),
                fmt::format("{:04}/{:04} ", d, f) + std::string(1500, static_cast<char>(salt + f % 20)));
    }
  }
}

// The files under their final names below a directory, by relative path (temporary restore files
// left out).
std::vector<std::string> PlacedFiles(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file() || it->path().filename().string().starts_with(".vantrel-restore-")) continue;
    out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The "time" of the first log line with this message and restore_id; empty when there is none.
std::string LogTime(const std::string& log, std::string_view msg, const std::string& restoreID) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (vantrel::testing::LogMessage(line) == msg &&
        vantrel::testing::LogAttribute(line, "restore_id").value_or("") == restoreID) {
      return vantrel::testing::LogAttribute(line, "time").value_or("");
    }
  }
  return {};
}

class RestoreProcessTest : public ProgramTest {
 protected:
  // A user holding exactly the given permissions through a role of its own.
  std::string UserWith(std::string_view name, const std::vector<std::string>& permissions) {
    const std::string role = fmt::format("rolle_{}", name);
    EXPECT_TRUE(pool_->Exec(Context::Background(), "INSERT INTO roles (name, description) VALUES ($1, 'test')", role));
    EXPECT_TRUE(pool_->Exec(Context::Background(),
                            "INSERT INTO role_permissions (role_id, permission_id) SELECT r.id, p.id FROM roles r, "
                            "permissions p WHERE r.name = $1 AND p.name = ANY($2)",
                            role, permissions));
    HttpResponse r = Call("POST", "/api/v1/users",
                          fmt::format(R"({{"username":"{}","email":"{}@example.org","password":"{}","roles":["{}"]}})",
                                      name, name, kUserPassword, role),
                          admin_);
    EXPECT_EQ(r.status, 201) << r.body;
    return Login(name, kUserPassword);
  }

  HttpResponse Call(std::string method, std::string target, std::string body = "", std::string token = "") {
    return Send(std::move(method), std::move(target), std::move(body), token, {{"User-Agent", "restore-test/1"}});
  }

  std::string AwaitText(std::string_view sql, std::string_view arg, const std::vector<std::string>& wanted) {
    return AwaitQueryText(*pool_, sql, arg, wanted, kGuard);
  }

  std::string AwaitRestore(const std::string& id) {
    return AwaitText("SELECT status FROM restore_jobs WHERE id = $1::uuid", id,
                     {"succeeded", "partial_failure", "failed", "cancelled"});
  }

  // Backs the directory up with a manual job of the program and returns the backup's database id.
  std::string BackupOf(const fs::path& source) {
    HttpResponse job = Call("POST", "/api/v1/jobs",
                            fmt::format(R"({{"name":"quelle-{}","schedule":{{"type":"manual"}},)"
                                        R"("sources":[{{"type":"filesystem","id":"{}"}}],"repository_id":"{}"}})",
                                        source.filename().string(), source.string(), repositoryID_),
                            admin_);
    EXPECT_EQ(job.status, 201) << job.body;
    HttpResponse run = Call("POST", "/api/v1/jobs/" + Str(job.Json(), "data.id") + "/run", "", admin_);
    EXPECT_EQ(run.status, 202) << run.body;
    const std::string runID = Str(run.Json(), "data.id");
    EXPECT_EQ(AwaitText("SELECT status FROM backup_job_runs WHERE id = $1::uuid", runID,
                        {"succeeded", "partial_failure", "failed", "cancelled"}),
              "succeeded")
        << api_->Log();
    return Text("SELECT id::text FROM backups WHERE job_run_id = $1::uuid", runID);
  }

  std::string RestoreBody(const std::string& backup, const std::string& target, std::string extra = "") {
    return fmt::format(R"({{"backup_id":"{}","target_path":"{}"{}}})", backup, target, extra);
  }

  std::string OverwritingBody(const std::string& backup, const std::string& target, bool skipDeepCheck = false) {
    return RestoreBody(backup, target,
                       fmt::format(R"(,"overwrite_existing":true,"confirm_overwrite":"{}","skip_deep_check":{})",
                                   target, skipDeepCheck));
  }

  // A backup of a large tree, and a restore of it into a fresh target, queued.
  struct LargeRestore {
    fs::path source, target;
    std::string id;
  };
  LargeRestore StartLargeRestore(int directories = 40) {
    LargeRestore r{scratch_ / "gross", scratch_ / "ziel", ""};
    MakeLargeTree(r.source, directories);
    const std::string backup = BackupOf(r.source);
    EXPECT_FALSE(backup.starts_with("<")) << backup;
    HttpResponse c = Call("POST", "/api/v1/restores", RestoreBody(backup, r.target.string()), admin_);
    EXPECT_EQ(c.status, 202) << c.body;
    r.id = Str(c.Json(), "data.id");
    return r;
  }

  // The instance name under which a program claims its work.
  static std::string InstanceOf(const ApiProcess& api) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == 0) std::snprintf(host, sizeof host, "unbekannt");
    return fmt::format("{}-{}", host, api.Pid());
  }

  int AuditCount(std::string_view action) {
    return std::stoi(Text("SELECT count(*)::text FROM audit_events WHERE action = $1", action));
  }

  // A job whose last attempt failed, as a resume finds it.
  std::string FailedJob(const std::string& backup, const std::string& target, std::string_view code,
                        std::string_view message) {
    auto row = pool_->QueryRow(Context::Background(),
                               "INSERT INTO restore_jobs (backup_id, source_type, target_type, target_ref, status, "
                               "started_at, completed_at, error_code, error_message, correlation_id) VALUES ($1::uuid, "
                               "'filesystem', 'filesystem', $2, 'failed', now(), now(), $3, $4, gen_random_uuid()) "
                               "RETURNING id::text",
                               backup, target, code, message);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Get<std::string>(0).value_or("") : "";
  }

};

TEST_F(RestoreProcessTest, ValidateCreateOverwriteAndTheRoutes) {
  const fs::path source = scratch_ / "quelle";
  MakeSmallTree(source);
  const std::string backup = BackupOf(source);
  ASSERT_FALSE(backup.starts_with("<")) << backup;
  const std::string target = (scratch_ / "ziel").string();

  // The pre-check of a fresh target.
  HttpResponse v = Call("POST", "/api/v1/restores/validate", RestoreBody(backup, target), admin_);
  ASSERT_EQ(v.status, 200) << v.body;
  json::Value vj = v.Json();
  EXPECT_EQ(Keys(ValueAt(vj, "data")),
            (std::vector<std::string>{"can_proceed", "requires_overwrite_confirmation", "summary", "report"}));
  EXPECT_EQ(Str(vj, "data.summary"),
            fmt::format("Wiederherstellbar: 4 Dateien, {}.", recovery::formatByteCount(Count(source).bytes)));
  EXPECT_EQ(ValueAt(vj, "data.can_proceed")->AsBool(), true);
  EXPECT_EQ(Str(vj, "data.report.target_path"), target);

  // Create, run, identical tree.
  HttpResponse c = Call("POST", "/api/v1/restores", RestoreBody(backup, target), admin_);
  ASSERT_EQ(c.status, 202) << c.body;
  json::Value cj = c.Json();
  EXPECT_EQ(Str(cj, "data.status"), "queued");
  EXPECT_EQ(Str(cj, "data.target_type"), "filesystem");
  const std::string first = Str(cj, "data.id");
  EXPECT_EQ(Keys(ValueAt(cj, "data")),
            (std::vector<std::string>{"id", "backup_id", "target_type", "target_path", "status", "overwrite_existing",
                                      "bytes_restored", "files_restored", "files_skipped", "validation_report",
                                      "correlation_id", "created_at"}));
  ASSERT_EQ(AwaitRestore(first), "succeeded") << api_->Log();
  EXPECT_EQ(TreeWithTimes(fs::path(target)), TreeWithTimes(source));
  HttpResponse got = Call("GET", "/api/v1/restores/" + first, "", admin_);
  ASSERT_EQ(got.status, 200) << got.body;
  const TreeCounts counts = Count(source);
  EXPECT_EQ(Int(got.Json(), "data.files_restored"), counts.objects);
  EXPECT_EQ(Int(got.Json(), "data.bytes_restored"), counts.bytes);
  EXPECT_EQ(ValueAt(got.Json(), "data.checkpoint"), nullptr);
  EXPECT_EQ(AuditCount("RESTORE_REQUESTED"), 1);
  EXPECT_EQ(Text("SELECT details->>'backup_in_repository' FROM audit_events WHERE action = $1", "RESTORE_REQUESTED"),
            Text("SELECT backup_id_in_repository FROM backups WHERE id = $1::uuid", backup));

  // The same target again: not empty. A confirmation alone does not allow overwriting; the answer
  // names the field that does.
  for (const std::string& confirm : {std::string(""), fmt::format(R"(,"confirm_overwrite":"{}")", target)}) {
    SCOPED_TRACE(confirm);
    HttpResponse full = Call("POST", "/api/v1/restores", RestoreBody(backup, target, confirm), admin_);
    ASSERT_EQ(full.status, 422) << full.body;
    EXPECT_EQ(Str(full.Json(), "error.code"), "VALIDATION_FAILED");
    EXPECT_EQ(Str(full.Json(), "error.message"),
              "Das Zielverzeichnis enthaelt bereits 5 Objekte. Ohne ausdrueckliche Zustimmung zum Ueberschreiben wird "
              "nicht wiederhergestellt.");
    EXPECT_EQ(Str(full.Json(), "error.details.field"), "overwrite_existing");
    EXPECT_EQ(Str(full.Json(), "error.details.problem"), "invalid_value");
    EXPECT_EQ(Str(full.Json(), "error.details.summary"), "NICHT WIEDERHERSTELLBAR: 1 Hindernisse, 0 fehlende Bloecke.");
    ASSERT_NE(ValueAt(full.Json(), "error.details.findings"), nullptr);
    EXPECT_EQ(ValueAt(full.Json(), "error.details.findings")->AsArray().size(), 1u);
  }
  HttpResponse vfull = Call("POST", "/api/v1/restores/validate", RestoreBody(backup, target), admin_);
  EXPECT_EQ(ValueAt(vfull.Json(), "data.can_proceed")->AsBool(), false);
  EXPECT_EQ(ValueAt(vfull.Json(), "data.requires_overwrite_confirmation")->AsBool(), true);

  // Overwriting: the second permission, then the typed confirmation.
  const std::string limited = UserWith("begrenzt", {"restores.read", "restores.execute"});
  HttpResponse denied = Call("POST", "/api/v1/restores", RestoreBody(backup, target, R"(,"overwrite_existing":true)"), limited);
  ASSERT_EQ(denied.status, 403) << denied.body;
  EXPECT_EQ(Str(denied.Json(), "error.message"),
            "Fuer das Ueberschreiben vorhandener Daten fehlt die Berechtigung restores.overwrite.");
  EXPECT_EQ(ValueAt(denied.Json(), "error.details"), nullptr);
  for (std::string confirm : {std::string(""), R"(,"confirm_overwrite":" )" + target + "\""}) {
    HttpResponse unconfirmed =
        Call("POST", "/api/v1/restores", RestoreBody(backup, target, R"(,"overwrite_existing":true)" + confirm), admin_);
    ASSERT_EQ(unconfirmed.status, 422) << unconfirmed.body;
    EXPECT_EQ(Str(unconfirmed.Json(), "error.message"),
              "Diese Wiederherstellung ueberschreibt vorhandene Daten. Wiederholen Sie zur Bestaetigung den Zielpfad im "
              "Feld confirm_overwrite.");
    EXPECT_EQ(Str(unconfirmed.Json(), "error.details.confirm_with"), target);
    EXPECT_EQ(Str(unconfirmed.Json(), "error.details.target_path"), target);
  }
  fs::remove(fs::path(target) / "brief.txt");
  WriteFile(fs::path(target) / "etc/hosts", "verändert\n");
  HttpResponse confirmed = Call(
      "POST", "/api/v1/restores",
      RestoreBody(backup, target, fmt::format(R"(,"overwrite_existing":true,"confirm_overwrite":"{}")", target)), admin_);
  ASSERT_EQ(confirmed.status, 202) << confirmed.body;
  ASSERT_EQ(AwaitRestore(Str(confirmed.Json(), "data.id")), "succeeded") << api_->Log();
  EXPECT_EQ(TreeWithTimes(fs::path(target)), TreeWithTimes(source));
  EXPECT_EQ(AuditCount("RESTORE_OVERWRITE_REQUESTED"), 1);

  // A target that another instance restores into is busy, however its path is spelt.
  const std::string besetzt = (scratch_ / "besetzt").string();
  ASSERT_TRUE(pool_->Exec(Context::Background(),
                          "INSERT INTO restore_jobs (backup_id, source_type, target_type, target_ref, status, started_at, "
                          "correlation_id, scheduler_instance, heartbeat_at) VALUES ($1::uuid, 'filesystem', "
                          "'filesystem', $2, 'running', now(), gen_random_uuid(), 'anderswo-1', now())",
                          backup, besetzt));
  for (const std::string& spelling : {besetzt, besetzt + "/", " " + besetzt, (scratch_ / "./besetzt").string()}) {
    HttpResponse busy = Call("POST", "/api/v1/restores", RestoreBody(backup, spelling), admin_);
    ASSERT_EQ(busy.status, 409) << spelling << busy.body;
    EXPECT_EQ(Str(busy.Json(), "error.message"), "In dieses Ziel wird bereits wiederhergestellt. Warten Sie das Ende ab.");
  }
  ASSERT_TRUE(pool_->Exec(Context::Background(), "DELETE FROM restore_jobs WHERE target_ref = $1", besetzt));

  // Targets in a repository, also behind a link, are refused.
  fs::create_symlink(repoPath_, scratch_ / "abkuerzung");
  for (const std::string& t : {repoPath_ + "/neu", (scratch_ / "abkuerzung/neu").string()}) {
    HttpResponse refused = Call("POST", "/api/v1/restores/validate", RestoreBody(backup, t), admin_);
    ASSERT_EQ(refused.status, 422) << refused.body;
    EXPECT_NE(Str(refused.Json(), "error.message").find("liegt im repository"), std::string::npos) << refused.body;
  }
  // A prefix written with slashes restores what the pre-check selected.
  const std::string part = (scratch_ / "teil").string();
  HttpResponse prefixed = Call("POST", "/api/v1/restores", RestoreBody(backup, part, R"(,"path_prefix":"/etc/")"), admin_);
  ASSERT_EQ(prefixed.status, 202) << prefixed.body;
  EXPECT_EQ(Str(prefixed.Json(), "data.path_prefix"), "/etc/");
  ASSERT_EQ(AwaitRestore(Str(prefixed.Json(), "data.id")), "succeeded") << api_->Log();
  EXPECT_EQ(ReadFile(fs::path(part) / "etc/hosts"), "127.0.0.1 localhost\n");
  EXPECT_FALSE(fs::exists(fs::path(part) / "brief.txt"));

  // Reading, listing, cancelling and resuming with their permissions and texts.
  const std::string viewer = UserWith("leser", {"restores.read"});
  HttpResponse notAllowed = Call("POST", "/api/v1/restores/" + first + "/cancel", "", viewer);
  EXPECT_EQ(notAllowed.status, 403);
  EXPECT_EQ(Str(notAllowed.Json(), "error.details.required_permission"), "restores.execute");
  EXPECT_EQ(Call("GET", "/api/v1/restores/123", "", viewer).status, 400);
  EXPECT_EQ(Str(Call("GET", "/api/v1/restores/123", "", viewer).Json(), "error.message"),
            "Die Auftragskennung ist keine gueltige UUID.");
  HttpResponse list = Call("GET", "/api/v1/restores?page=0&page_size=abc", "", viewer);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(Int(list.Json(), "meta.page"), 1);
  EXPECT_EQ(Int(list.Json(), "meta.page_size"), 50);
  EXPECT_EQ(Int(list.Json(), "meta.total"), 3);
  EXPECT_EQ(ValueAt(list.Json(), "data")->AsArray().size(), 3u);
  EXPECT_EQ(ValueAt(list.Json(), "data")->AsArray()[0].Find("validation_report"), nullptr);
  EXPECT_EQ(Int(Call("GET", "/api/v1/restores?page_size=500", "", viewer).Json(), "meta.page_size"), 50);
  EXPECT_EQ(Int(Call("GET", "/api/v1/restores?page_size=200", "", viewer).Json(), "meta.page_size"), 200);
  HttpResponse beyond = Call("GET", "/api/v1/restores?page=7", "", viewer);
  EXPECT_EQ(ValueAt(beyond.Json(), "data")->AsArray().size(), 0u);
  EXPECT_EQ(Int(beyond.Json(), "meta.total"), 0);

  HttpResponse cancelDone = Call("POST", "/api/v1/restores/" + first + "/cancel", "", admin_);
  EXPECT_EQ(cancelDone.status, 404);
  EXPECT_EQ(Str(cancelDone.Json(), "error.message"), "Der Wiederherstellungsauftrag wurde nicht gefunden.");
  HttpResponse resumeDone = Call("POST", "/api/v1/restores/" + first + "/resume", "", admin_);
  EXPECT_EQ(resumeDone.status, 409);
  EXPECT_EQ(Str(resumeDone.Json(), "error.message"),
            "Nur ein gescheiterter oder abgebrochener Auftrag laesst sich fortsetzen.");

  // A queued job is cancelled with the caller's name; its reservation of the target ends. A create
  // wakes the loop, so the loop is held first: its next tick waits to reclaim a lost job whose row
  // this test keeps locked.
  const std::string lost = (scratch_ / "verloren").string();
  ASSERT_TRUE(pool_->Exec(Context::Background(),
                          "INSERT INTO restore_jobs (backup_id, source_type, target_type, target_ref, status, started_at, "
                          "correlation_id, scheduler_instance, heartbeat_at) VALUES ($1::uuid, 'filesystem', "
                          "'filesystem', $2, 'running', now(), gen_random_uuid(), 'anderswo-2', now() - interval '1 hour')",
                          backup, lost));
  auto hold = pool_->Begin(Context::Background());
  ASSERT_TRUE(hold.has_value());
  auto lostRow = hold->QueryRow(Context::Background(),
                                "SELECT status FROM restore_jobs WHERE target_ref = $1 FOR UPDATE", lost);
  ASSERT_TRUE(lostRow.has_value());
  ASSERT_EQ(lostRow->Get<std::string>(0).value_or(""), "running");  // not reclaimed before the lock
  const std::string other = (scratch_ / "anderes").string();
  HttpResponse queued = Call("POST", "/api/v1/restores", RestoreBody(backup, other), admin_);
  ASSERT_EQ(queued.status, 202) << queued.body;
  HttpResponse cancelled = Call("POST", "/api/v1/restores/" + Str(queued.Json(), "data.id") + "/cancel", "", admin_);
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(Keys(ValueAt(cancelled.Json(), "data")), (std::vector<std::string>{"message", "restore"}));
  EXPECT_EQ(Str(cancelled.Json(), "data.message"),
            "Der Abbruch wurde vermerkt. Bereits zurueckgeschriebene Daten bleiben am Ziel liegen; der Pruefpunkt "
            "erlaubt eine Fortsetzung.");
  EXPECT_EQ(Str(cancelled.Json(), "data.restore.status"), "cancelled");
  EXPECT_EQ(Str(cancelled.Json(), "data.restore.error_message"), "Die Wiederherstellung wurde von admin abgebrochen.");
  EXPECT_EQ(AuditCount("RESTORE_CANCELLED"), 1);
  EXPECT_EQ(Text("SELECT user_agent FROM audit_events WHERE action = $1", "RESTORE_CANCELLED"), "restore-test/1");
  EXPECT_EQ(Text("SELECT entity_type || ' ' || entity_id::text FROM audit_events WHERE action = $1", "RESTORE_CANCELLED"),
            "backup " + backup);
  ASSERT_TRUE(hold->Rollback(Context::Background()));
  EXPECT_EQ(AwaitRestore(Str(queued.Json(), "data.id")), "cancelled");
}

// Two instances on one database. A running restore is cancelled through the instance that does
// not run it, and the one that runs it is killed before it could stop. Resumed through the
// survivor, the job waits queued behind the dead execution; once the reclaim has freed that
// execution's hold (its heartbeat aged here), the resume runs from the last checkpoint and
// completes the tree. The tree is large enough that the restore outlasts its first checkpoint
// on an idle machine too.
TEST_F(RestoreProcessTest, ResumeQueuedBehindAKilledExecutionRunsOnceReclaimed) {
  std::unique_ptr<ApiProcess> other = StartAnother();
  ASSERT_TRUE(other);
  const auto [source, target, id] = StartLargeRestore(200);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(AwaitText("SELECT status FROM restore_jobs WHERE id = $1::uuid", id, {"running"}), "running");
  const bool fixtureRuns =
      Text("SELECT scheduler_instance FROM restore_jobs WHERE id = $1::uuid", id) == InstanceOf(*api_);
  ApiProcess* const running = (fixtureRuns ? api_ : other).get();
  ApiProcess* const survivor = (fixtureRuns ? other : api_).get();
  auto call = [&](std::string method, std::string path) {
    return SendTo(*survivor, std::move(method), std::move(path), "", admin_);
  };
  const std::string checkpointSQL =
      "SELECT coalesce(checkpoint->>'last_completed_path', '') FROM restore_sessions WHERE restore_job_id = $1::uuid";
  ASSERT_TRUE(vantrel::testing::WaitUntil([&] { return !Text(checkpointSQL, id).empty(); }, kGuard))
      << running->Log();

  // Stopped first, so that the execution cannot see the cancel before it dies.
  running->Signal(SIGSTOP);
  EXPECT_EQ(Text("SELECT status FROM restore_jobs WHERE id = $1::uuid", id), "running") << "ended before the stop";
  HttpResponse cancelled = call("POST", "/api/v1/restores/" + id + "/cancel");
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  running->Signal(SIGKILL);
  EXPECT_EQ(running->Wait(), 128 + SIGKILL);
  if (fixtureRuns) std::swap(api_, other);  // the fixture stops the survivor
  const std::string position = Text(checkpointSQL, id);

  HttpResponse resumed = call("POST", "/api/v1/restores/" + id + "/resume");
  ASSERT_EQ(resumed.status, 202) << resumed.body;
  EXPECT_EQ(Str(resumed.Json(), "data.restore.status"), "queued");
  // Held behind the dead execution until the reclaim.
  EXPECT_EQ(Text("SELECT executing::text FROM restore_jobs WHERE id = $1::uuid", id), "true");
  ASSERT_TRUE(pool_->Exec(Context::Background(),
                          "UPDATE restore_jobs SET heartbeat_at = now() - interval '1 hour', "
                          "lease_expires_at = now() - interval '1 hour' WHERE id = $1::uuid",
                          id));
  ASSERT_EQ(AwaitRestore(id), "succeeded") << Text("SELECT error_message FROM restore_jobs WHERE id = $1::uuid", id)
                                           << survivor->Log();
  EXPECT_EQ(TreeWithTimes(target), TreeWithTimes(source));
  std::istringstream lines(survivor->Log());
  std::string from = "<none>";
  for (std::string line; std::getline(lines, line);) {
    if (vantrel::testing::LogMessage(line) == "wiederherstellung wird fortgesetzt" &&
        vantrel::testing::LogAttribute(line, "restore_id").value_or("") == id) {
      from = vantrel::testing::LogAttribute(line, "ab_pfad").value_or("");
    }
  }
  EXPECT_EQ(from, position);
  EXPECT_EQ(Int(call("GET", "/api/v1/restores/" + id).Json(), "data.files_restored"), Count(source).objects);
}

// An instance whose key carries the version name of the key that sealed the repository's data key
// but is another key: the pre-check opens the data key, finds that it cannot, and blocks.
TEST_F(RestoreProcessTest, PreCheckWithAnotherKeyOfTheSameVersionFindsTheDataKeyMissing) {
  const fs::path source = scratch_ / "quelle";
  MakeSmallTree(source);
  const std::string backup = BackupOf(source);
  ASSERT_FALSE(backup.starts_with("<")) << backup;
  auto started =
      ApiProcess::Start(conninfo(), {{"VANTREL_ENCRYPTION_KEYS", "v1:ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8="},
                                     {"VANTREL_ENCRYPTION_CURRENT_KEY", "v1"}});
  ASSERT_TRUE(started) << started.error().Message();
  std::unique_ptr<ApiProcess> other = std::move(*started);
  const std::string target = (scratch_ / "ziel").string();
  auto call = [&](std::string path) { return SendTo(*other, "POST", std::move(path), RestoreBody(backup, target), admin_); };
  constexpr std::string_view kMissing =
      "Der Datenschluessel des Repositorys ist nicht auffindbar. Die Bloecke liegen vor, lassen sich aber nicht "
      "entschluesseln.";
  HttpResponse v = call("/api/v1/restores/validate");
  ASSERT_EQ(v.status, 200) << v.body;
  EXPECT_EQ(ValueAt(v.Json(), "data.can_proceed")->AsBool(), false);
  EXPECT_EQ(Str(v.Json(), "data.summary"), "NICHT WIEDERHERSTELLBAR: 1 Hindernisse, 0 fehlende Bloecke.");
  EXPECT_EQ(AtText(v.Json(), "data.report.findings.0.code"), "DATA_KEY_MISSING");
  EXPECT_EQ(AtText(v.Json(), "data.report.findings.0.severity"), "blocking");
  EXPECT_EQ(AtText(v.Json(), "data.report.findings.0.message"), kMissing);
  EXPECT_EQ(AtText(v.Json(), "data.report.findings.0.detail"),
            "der datenschlüssel des repositorys ist nicht verfügbar: der übergeordnete schlüssel der version \"v1\" "
            "fehlt oder passt nicht");
  HttpResponse c = call("/api/v1/restores");
  ASSERT_EQ(c.status, 422) << c.body;
  EXPECT_EQ(Str(c.Json(), "error.message"), kMissing);
  EXPECT_EQ(Text("SELECT count(*)::text FROM restore_jobs WHERE target_ref = $1", target), "0");
  // The instance with the key that sealed it passes.
  HttpResponse right = Call("POST", "/api/v1/restores/validate", RestoreBody(backup, target), admin_);
  EXPECT_EQ(ValueAt(right.Json(), "data.can_proceed")->AsBool(), true) << right.body;
  EXPECT_EQ(other->Stop(), 0) << other->Stderr();
}

// A restore of a dead instance: its heartbeat aged in SQL, the next tick fails it.
// A cancel through the instance that runs the restore stops it before its next file: afterwards at
// most the file that was being renamed into place then appears, and the job's counters and
// checkpoint are the files in place, the unbroken run up to the checkpoint.
TEST_F(RestoreProcessTest, CancelStopsAtTheNextFileAndRecordsWhatIsInPlace) {
  const auto [source, target, id] = StartLargeRestore(80);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(vantrel::testing::WaitUntil([&] { return fs::exists(target / "d002/f000.txt"); }, kGuard))
      << api_->Log();

  HttpResponse cancelled = Call("POST", "/api/v1/restores/" + id + "/cancel", "", admin_);
  ASSERT_EQ(cancelled.status, 200) << cancelled.body << "\nthe restore ended before the cancel";
  const std::vector<std::string> atAnswer = PlacedFiles(target);
  ASSERT_TRUE(vantrel::testing::WaitUntil(
      [&] { return !LogTime(api_->Log(), "wiederherstellung abgebrochen", id).empty(); }, kGuard))
      << api_->Log();
  const std::vector<std::string> placed = PlacedFiles(target);
  EXPECT_LE(placed.size(), atAnswer.size() + 1) << "files were started after the cancel";
  EXPECT_TRUE(std::includes(placed.begin(), placed.end(), atAnswer.begin(), atAnswer.end()));

  const std::string position =
      Text("SELECT checkpoint->>'last_completed_path' FROM restore_sessions WHERE restore_job_id = $1::uuid", id);
  std::vector<std::string> expected;
  int64_t bytes = 0;
  for (const std::string& rel : PlacedFiles(source)) {
    if (rel > position) continue;
    expected.push_back(rel);
    bytes += static_cast<int64_t>(fs::file_size(source / rel));
  }
  EXPECT_EQ(placed, expected) << "checkpoint " << position;
  HttpResponse read = Call("GET", "/api/v1/restores/" + id, "", admin_);
  EXPECT_EQ(Str(read.Json(), "data.status"), "cancelled");
  EXPECT_EQ(Str(read.Json(), "data.error_message"), "Die Wiederherstellung wurde von admin abgebrochen.");
  EXPECT_EQ(Int(read.Json(), "data.files_restored"), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(Int(read.Json(), "data.bytes_restored"), bytes);
  EXPECT_EQ(Int(read.Json(), "data.checkpoint.files_completed"), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(Int(read.Json(), "data.checkpoint.bytes_completed"), bytes);
}

// Two instances on one database. A running overwriting restore is cancelled through one of them
// (in turn the one that runs it and the other), and a second overwriting restore into the same
// target, spelt through a link, is created right away through the other: it is refused until the
// first execution has stopped, never runs beside it, and the target ends, and stays, exactly the
// second backup.
TEST_F(RestoreProcessTest, CancelledRestoreHoldsItsTargetUntilItsExecutionStopped) {
  const fs::path first = scratch_ / "erste";
  const fs::path second = scratch_ / "zweite";
  MakeLargeTree(first, 120, 'a');
  MakeLargeTree(second, 120, 'A');
  const std::string firstBackup = BackupOf(first);
  const std::string secondBackup = BackupOf(second);
  ASSERT_FALSE(firstBackup.starts_with("<") || secondBackup.starts_with("<"));
  std::unique_ptr<ApiProcess> other = StartAnother();
  ASSERT_TRUE(other);
  const fs::path target = scratch_ / "ziel";
  fs::create_directories(target);
  fs::create_symlink(target, scratch_ / "verweis");
  const std::string viaLink = (scratch_ / "verweis").string();
  auto call = [&](ApiProcess& api, std::string method, std::string path, std::string body) {
    return SendTo(api, std::move(method), std::move(path), std::move(body), admin_);
  };

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    HttpResponse c = call(*api_, "POST", "/api/v1/restores", OverwritingBody(firstBackup, target.string()));
    ASSERT_EQ(c.status, 202) << c.body;
    const std::string id1 = Str(c.Json(), "data.id");
    // Well under way: a file of the fourth directory holds the first backup's content.
    const std::string marker = ReadFile(first / "d003/f050.txt");
    ASSERT_TRUE(vantrel::testing::WaitUntil([&] { return ReadFile(target / "d003/f050.txt") == marker; }, kGuard,
                                            std::chrono::milliseconds(5)))
        << api_->Log() << other->Log();
    const std::string runner = Text("SELECT scheduler_instance FROM restore_jobs WHERE id = $1::uuid", id1);
    ApiProcess& running = runner == InstanceOf(*api_) ? *api_ : *other;
    ApiProcess& idle = &running == api_.get() ? *other : *api_;
    ASSERT_EQ(runner, InstanceOf(running));
    // The first round cancels through the other instance, the second through the one that runs
    // it; the second restore comes through the instance that did not cancel.
    ApiProcess& canceller = round == 0 ? idle : running;
    ApiProcess& creator = round == 0 ? running : idle;
    HttpResponse cancelled = call(canceller, "POST", "/api/v1/restores/" + id1 + "/cancel", "");
    ASSERT_EQ(cancelled.status, 200) << cancelled.body;

    std::string id2;
    int refused = 0;
    ASSERT_TRUE(vantrel::testing::WaitUntil(
        [&] {
          // Without the deep check, so that the refused attempts come quickly.
          HttpResponse r = call(creator, "POST", "/api/v1/restores", OverwritingBody(secondBackup, viaLink, true));
          if (r.status == 409) {
            ++refused;
            return false;
          }
          EXPECT_EQ(r.status, 202) << r.body;
          id2 = Str(r.Json(), "data.id");
          return true;
        },
        kGuard, std::chrono::milliseconds(50)));
    ASSERT_EQ(AwaitRestore(id2), "succeeded") << api_->Log() << other->Log();
    // The first execution had returned, and flushed its checkpoint after its last file, before the
    // second was started.
    auto order = pool_->QueryRow(Context::Background(),
                                 "SELECT (SELECT updated_at FROM restore_sessions WHERE restore_job_id = $1::uuid) < "
                                 "(SELECT started_at FROM restore_jobs WHERE id = $2::uuid)",
                                 id1, id2);
    ASSERT_TRUE(order) << order.error().Message();
    EXPECT_TRUE(order->Get<bool>(0).value_or(false)) << "refused " << refused << " times";
    EXPECT_FALSE(LogTime(api_->Log() + other->Log(), "wiederherstellung abgebrochen", id1).empty());
    EXPECT_EQ(Text("SELECT status FROM restore_jobs WHERE id = $1::uuid", id1), "cancelled");
    EXPECT_EQ(Text("SELECT files_restored::text FROM restore_jobs WHERE id = $1::uuid", id1),
              Text("SELECT checkpoint->>'files_completed' FROM restore_sessions WHERE restore_job_id = $1::uuid", id1));
    std::this_thread::sleep_for(std::chrono::seconds(10));
    EXPECT_TRUE(TreeWithTimes(target) == TreeWithTimes(second)) << "the target differs from the second backup";
  }
  EXPECT_EQ(other->Stop(), 0) << other->Stderr();
}

TEST_F(RestoreProcessTest, RunningRestoreOfADeadInstanceIsLostWithinOneTick) {
  auto repo = Text("SELECT id::text FROM repositories WHERE name = $1", "haupt");
  auto backup = pool_->QueryRow(Context::Background(),
                                "INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, status, "
                                "manifest_ref) VALUES ($1::uuid, 'b1', 'full', 'complete', 'm') RETURNING id::text",
                                repo);
  ASSERT_TRUE(backup) << backup.error().Message();
  auto job = pool_->QueryRow(Context::Background(),
                             "INSERT INTO restore_jobs (backup_id, source_type, target_type, target_ref, status, "
                             "started_at, correlation_id, scheduler_instance, heartbeat_at) VALUES ($1::uuid, "
                             "'filesystem', 'filesystem', '/srv/verloren', 'running', now(), gen_random_uuid(), "
                             "'tot-1', now() - interval '301 seconds') RETURNING id::text",
                             backup->Get<std::string>(0).value());
  ASSERT_TRUE(job) << job.error().Message();
  const std::string id = job->Get<std::string>(0).value();
  ASSERT_EQ(AwaitRestore(id), "failed");
  HttpResponse got = Call("GET", "/api/v1/restores/" + id, "", admin_);
  EXPECT_EQ(Str(got.Json(), "data.error_code"), "SCHEDULER_LOST");
  EXPECT_EQ(Str(got.Json(), "data.error_message"),
            "Der ausfuehrende Control-Server meldete sich nicht mehr. Die Wiederherstellung wurde nicht automatisch "
            "fortgesetzt: Ein zweiter Lauf koennte bereits zurueckgeschriebene Daten beschaedigen. Der Pruefpunkt der "
            "Sitzung bleibt erhalten.");
}

TEST_F(RestoreProcessTest, StopDuringALargeRestoreThenResumeCompletesIt) {
  const auto [source, target, id] = StartLargeRestore();
  ASSERT_FALSE(HasFailure());

  // Stop the program once the first files are in place. Files are reported after they land, so
  // the stop waits for a later file: by then the first ones have reached the checkpoint.
  const bool written = vantrel::testing::WaitUntil(
      [&] {
        std::error_code ec;
        return fs::exists(target / "d000/f020.txt", ec);
      },
      kGuard);
  ASSERT_TRUE(written) << api_->Log();
  EXPECT_EQ(api_->Stop(), 0) << api_->Stderr();
  ASSERT_EQ(Text("SELECT status FROM restore_jobs WHERE id = $1::uuid", id), "cancelled") << api_->Log();
  EXPECT_EQ(Text("SELECT error_code FROM restore_jobs WHERE id = $1::uuid", id), "CANCELLED");
  const std::string position =
      Text("SELECT checkpoint->>'last_completed_path' FROM restore_sessions WHERE restore_job_id = $1::uuid", id);
  ASSERT_TRUE(position.starts_with("d")) << position << api_->Log();
  // The stopped attempt keeps the counts of what it placed, as its checkpoint says.
  EXPECT_EQ(Text("SELECT files_restored::text FROM restore_jobs WHERE id = $1::uuid", id),
            Text("SELECT checkpoint->>'files_completed' FROM restore_sessions WHERE restore_job_id = $1::uuid", id));
  EXPECT_EQ(Text("SELECT bytes_restored::text FROM restore_jobs WHERE id = $1::uuid", id),
            Text("SELECT checkpoint->>'bytes_completed' FROM restore_sessions WHERE restore_job_id = $1::uuid", id));
  ASSERT_LT(Count(target).objects, Count(source).objects) << "the restore ended before the stop";
  // The files in place are exactly those up to the checkpoint (the tree's paths come in byte
  // order), and its counts are theirs: nothing written ahead of it stays behind, not even as a
  // temporary file.
  std::vector<std::string> placed, expected;
  int64_t placedBytes = 0;
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    placed.push_back(fs::relative(it->path(), target).string());
    placedBytes += static_cast<int64_t>(it->file_size());
  }
  for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), source).string();
    if (it->is_regular_file() && rel <= position) expected.push_back(rel);
  }
  std::sort(placed.begin(), placed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(placed, expected) << "checkpoint " << position;
  EXPECT_EQ(Text("SELECT checkpoint->>'files_completed' FROM restore_sessions WHERE restore_job_id = $1::uuid", id),
            std::to_string(expected.size()));
  EXPECT_EQ(Text("SELECT checkpoint->>'bytes_completed' FROM restore_sessions WHERE restore_job_id = $1::uuid", id),
            std::to_string(placedBytes));

  StartApi();
  admin_ = Login("admin", kAdminPassword);
  HttpResponse read = Call("GET", "/api/v1/restores/" + id, "", admin_);
  EXPECT_EQ(Str(read.Json(), "data.checkpoint.last_completed_path"), position);
  HttpResponse resumed = Call("POST", "/api/v1/restores/" + id + "/resume", "", admin_);
  ASSERT_EQ(resumed.status, 202) << resumed.body;
  EXPECT_EQ(Str(resumed.Json(), "data.message"), "Der Auftrag wurde erneut eingereiht und setzt nach " + position + " fort.");
  EXPECT_EQ(Str(resumed.Json(), "data.restore.checkpoint.last_completed_path"), position);
  EXPECT_EQ(Text("SELECT details->>'resume_from' FROM audit_events WHERE action = $1", "RESTORE_RESUMED"), position);
  ASSERT_EQ(AwaitRestore(id), "succeeded") << api_->Log();
  EXPECT_EQ(TreeWithTimes(target), TreeWithTimes(source));
  HttpResponse done = Call("GET", "/api/v1/restores/" + id, "", admin_);
  const TreeCounts counts = Count(source);
  EXPECT_EQ(Int(done.Json(), "data.files_restored"), counts.objects);
  EXPECT_EQ(Int(done.Json(), "data.bytes_restored"), counts.bytes);
  EXPECT_EQ(Text("SELECT state FROM restore_sessions WHERE restore_job_id = $1::uuid", id), "completed");
}

// Targets that no restore may use, across the three routes that take a target: a blank one (never
// the service's working directory), a relative one, a link that leads nowhere, and a directory
// that holds the repository (an overwriting restore of it would roll the catalog back).
TEST_F(RestoreProcessTest, TargetsNoRestoreMayUseAcrossValidateCreateAndResume) {
  const fs::path source = scratch_ / "quelle";
  MakeSmallTree(source);
  const std::string backup = BackupOf(source);
  ASSERT_FALSE(backup.starts_with("<")) << backup;
  fs::create_symlink(scratch_ / "nirgends", scratch_ / "verweis");
  const std::string dangling = (scratch_ / "verweis").string();
  const std::string danglingDetail =
      fmt::format("das ziel \"{}\" ist ein verweis auf \"{}\", das nicht vorhanden ist", dangling,
                  (scratch_ / "nirgends").string());
  const std::string holder = scratch_.path();
  const std::string catalogBefore = ReadFile(fs::path(repoPath_) / "indexes/catalog.json");

  struct Case {
    std::string target;
    std::string refusal;  // the 422 text of create; for validate too unless a finding says it
    std::string finding;  // validate answers 200 with this blocking finding instead of 422
    std::string detail;   // of that finding
    bool resumeRefused;   // resume answers 422 with the refusal; else the executor refuses
  };
  const std::vector<Case> cases = {
      {"", "Es wurde kein Zielverzeichnis angegeben.", "TARGET_MISSING", "", true},
      {" ", "Es wurde kein Zielverzeichnis angegeben.", "TARGET_MISSING", "", true},
      {"ziel/unter",
       "das ziel \"ziel/unter\" ist kein absoluter pfad. geben sie das zielverzeichnis vollstaendig an, beginnend mit /",
       "", "", true},
      {dangling, "Auf das Zielverzeichnis kann nicht zugegriffen werden.", "TARGET_UNREACHABLE", danglingDetail, false},
      {holder,
       fmt::format("das ziel \"{}\" enthaelt das repository \"{}\". eine wiederherstellung dorthin beschaedigt die "
                   "gesicherten daten",
                   holder, repoPath_),
       "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse v = Call("POST", "/api/v1/restores/validate", RestoreBody(backup, c.target), admin_);
    if (c.finding.empty()) {
      ASSERT_EQ(v.status, 422) << v.body;
      EXPECT_EQ(Str(v.Json(), "error.message"), c.refusal);
      EXPECT_EQ(Str(v.Json(), "error.details.field"), "target_path");
    } else {
      ASSERT_EQ(v.status, 200) << v.body;
      EXPECT_EQ(ValueAt(v.Json(), "data.can_proceed")->AsBool(), false);
      EXPECT_EQ(ValueAt(v.Json(), "data.requires_overwrite_confirmation")->AsBool(), false);
      EXPECT_EQ(Str(v.Json(), "data.report.target_path"), c.target);
      const json::Value vj = v.Json();
      const auto& findings = ValueAt(vj, "data.report.findings")->AsArray();
      ASSERT_FALSE(findings.empty()) << v.body;
      const json::Value& last = findings.back();
      EXPECT_EQ(Str(last, "code"), c.finding);
      EXPECT_EQ(Str(last, "severity"), "blocking");
      EXPECT_EQ(Str(last, "message"), c.refusal);
      if (!c.detail.empty()) {
        EXPECT_EQ(Str(last, "detail"), c.detail);
      }
      EXPECT_EQ(Int(v.Json(), "data.report.available_target_bytes"), -1) << "the target was examined";
    }

    // Create, also overwriting with its confirmation.
    for (std::string extra : {std::string(""), fmt::format(R"(,"overwrite_existing":true,"confirm_overwrite":"{}")", c.target)}) {
      HttpResponse created = Call("POST", "/api/v1/restores", RestoreBody(backup, c.target, extra), admin_);
      ASSERT_EQ(created.status, 422) << extra << created.body;
      EXPECT_EQ(Str(created.Json(), "error.code"), "VALIDATION_FAILED");
      EXPECT_EQ(Str(created.Json(), "error.message"), c.refusal);
      if (!c.detail.empty()) {
        EXPECT_EQ(AtText(created.Json(), "error.details.findings.0.detail"), c.detail);
      }
      if (c.finding.empty()) {
        EXPECT_EQ(Str(created.Json(), "error.details.field"), "target_path");
      }
    }

    // A job row that names the target (written before these rules, or by hand).
    const std::string job = FailedJob(backup, c.target, "REPOSITORY_UNAVAILABLE",
                                      "Das Repository unter /weg liess sich nicht oeffnen.");
    HttpResponse resumed = Call("POST", "/api/v1/restores/" + job + "/resume", "", admin_);
    if (c.resumeRefused) {
      ASSERT_EQ(resumed.status, 422) << resumed.body;
      EXPECT_EQ(Str(resumed.Json(), "error.message"), c.refusal);
      EXPECT_EQ(Str(resumed.Json(), "error.details.field"), "target_path");
      EXPECT_EQ(Text("SELECT status FROM restore_jobs WHERE id = $1::uuid", job), "failed");
    } else {
      ASSERT_EQ(resumed.status, 202) << resumed.body;
      ASSERT_EQ(AwaitRestore(job), "failed") << api_->Log();
      EXPECT_EQ(Text("SELECT error_code FROM restore_jobs WHERE id = $1::uuid", job), "PRECONDITION_FAILED");
      EXPECT_EQ(Text("SELECT error_message FROM restore_jobs WHERE id = $1::uuid", job),
                "Die Wiederherstellung wurde vor dem Schreiben abgelehnt: " + c.refusal);
    }
  }
  EXPECT_EQ(AuditCount("RESTORE_REQUESTED") + AuditCount("RESTORE_OVERWRITE_REQUESTED"), 0);
  EXPECT_FALSE(fs::exists(scratch_ / "nirgends"));
  EXPECT_EQ(ReadFile(fs::path(repoPath_) / "indexes/catalog.json"), catalogBefore);
}

// A job whose first attempt was refused for a full target wrote nothing: its resume may not
// replace what lies there, since the job never had the consent to overwrite.
TEST_F(RestoreProcessTest, ResumeOfAJobThatWroteNothingDoesNotOverwrite) {
  const fs::path source = scratch_ / "quelle";
  MakeSmallTree(source);
  const std::string backup = BackupOf(source);
  ASSERT_FALSE(backup.starts_with("<")) << backup;
  const fs::path target = scratch_ / "belegt";
  WriteFile(target / "brief.txt", "mein eigener brief\n");
  WriteFile(target / "notizen.txt", "nicht aus dem backup\n");
  const auto before = TreeWithTimes(target);
  const std::string job = FailedJob(backup, target.string(), "PRECONDITION_FAILED",
                                    "Die Wiederherstellung wurde vor dem Schreiben abgelehnt: Das Zielverzeichnis "
                                    "enthaelt bereits 2 Objekte. Ohne ausdrueckliche Zustimmung zum Ueberschreiben "
                                    "wird nicht wiederhergestellt.");
  // Allowed to resume, not to overwrite.
  const std::string limited = UserWith("fortsetzer", {"restores.read", "restores.execute"});
  HttpResponse resumed = Call("POST", "/api/v1/restores/" + job + "/resume", "", limited);
  ASSERT_EQ(resumed.status, 202) << resumed.body;
  EXPECT_EQ(Str(resumed.Json(), "data.message"), "Der Auftrag wurde erneut eingereiht und beginnt von vorn.");
  ASSERT_EQ(AwaitRestore(job), "failed") << api_->Log();
  EXPECT_EQ(Text("SELECT error_code FROM restore_jobs WHERE id = $1::uuid", job), "PRECONDITION_FAILED");
  EXPECT_EQ(Text("SELECT error_message FROM restore_jobs WHERE id = $1::uuid", job),
            "Die Wiederherstellung wurde vor dem Schreiben abgelehnt: Das Zielverzeichnis enthaelt 2 Objekte, die kein "
            "frueherer Lauf dieses Auftrags geschrieben hat (etwa brief.txt, notizen.txt). Ohne ausdrueckliche "
            "Zustimmung zum Ueberschreiben wird nicht fortgesetzt.");
  EXPECT_EQ(TreeWithTimes(target), before);
}

}  // namespace
}  // namespace vantrel::api
