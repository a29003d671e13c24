// Retention and protection against the real vantrel-api: a repository filled by backup jobs, its
// backups spread over several days, then policies, previews, applications, holds, extensions,
// single deletions and enforcement measurement over HTTP. Runs start on the job loop's tick
// (10 s); every wait is only a guard against a hung program.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/api/cmd/vantrel-api/process_test_support.h"
#include "runners/restore_runner.h"
#include "backupengine/engine.h"
#include "core/json.h"
#include "crypto/secret_store.h"
#include "database/pool.h"
#include "logging/logger.h"
#include "repository/repository.h"
#include "repository/repository_json.h"
#include "runners/restore_runner_json.h"
#include "testing/api_process.h"
#include "testing/pg_harness.h"

namespace vantrel::api {
namespace {

using namespace processtest;

namespace fs = std::filesystem;
using vantrel::testing::ApiProcess;
using vantrel::testing::HttpRequest;
using vantrel::testing::HttpResponse;

// A dotted path into a JSON value as text ("<absent>" when missing; arrays by index, "[n]" for
// an array itself).
class RetentionProcessTest : public ProgramTest {
 protected:
  HttpResponse Call(std::string method, std::string target, std::string body = "") {
    return Send(std::move(method), std::move(target), std::move(body), admin_);
  }

  std::string Text(std::string_view sql, std::string_view arg = "") {
    auto row = arg.empty() ? pool_->QueryRow(Context::Background(), sql) : pool_->QueryRow(Context::Background(), sql, arg);
    if (!row) return "<" + row.error().Message() + ">";
    return row->Get<std::optional<std::string>>(0).value_or(std::nullopt).value_or("<null>");
  }

  // A manual job that backs up `source` into the repository; returns its id.
  std::string CreateJob(std::string_view name, const fs::path& source) {
    HttpResponse job = Call("POST", "/api/v1/jobs",
                            fmt::format(R"({{"name":"{}","schedule":{{"type":"manual"}},)"
                                        R"("sources":[{{"type":"filesystem","id":"{}"}}],"repository_id":"{}"}})",
                                        name, source.string(), repositoryID_));
    EXPECT_EQ(job.status, 201) << job.body;
    return AtText(job.Json(), "data.id");
  }

  // Runs the job once and returns the repository identifier of its one backup.
  std::string RunOnce(const std::string& jobID) {
    HttpResponse r = Call("POST", "/api/v1/jobs/" + jobID + "/run");
    EXPECT_EQ(r.status, 202) << r.body;
    const std::string runID = AtText(r.Json(), "data.id");
    const std::string status = AwaitQueryText(*pool_, "SELECT status FROM backup_job_runs WHERE id = $1::uuid", runID,
                                              {"succeeded", "failed", "partial_failure", "cancelled"}, kGuard);
    EXPECT_EQ(status, "succeeded") << api_->Log();
    return Text("SELECT backup_id_in_repository FROM backups WHERE job_run_id = $1::uuid", runID);
  }

  std::string RowID(const std::string& inRepository) {
    return Text("SELECT id::text FROM backups WHERE backup_id_in_repository = $1", inRepository);
  }

  // Restores a backup with the shared restore runner; true when every file came back.
  bool RestoresCompletely(const std::string& backupID) {
    std::ostringstream log;
    logging::Logger logger = logging::New(log, "test", "info", "json");
    auto repo = repository::Open(Context::Background(), repoPath_, true, logger);
    if (!repo) return false;
    std::string key(32, '\0');
    for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(i);
    auto store = crypto::NewLocalSecretStore({{"v1", key}}, "v1");
    if (!store) return false;
    runners::RestoreRunner runner{backupengine::NewEngine(*repo, *store, logger), logger};
    runners::RestoreRunOptions options;
    options.BackupID = backupID;
    options.TargetPath = (scratch_ / ("zurueck-" + backupID)).string();
    auto res = runner.RunRestore(Context::Background(), options);
    EXPECT_TRUE(res) << res.error().Message();
    return res.has_value();
  }

};

TEST_F(RetentionProcessTest, PoliciesPreviewsApplicationsAndProtectionOfBackupsOverSeveralDays) {
  // Four backups of a tree in which a few files change between runs.
  const fs::path source = scratch_ / "quelle";
  for (int i = 0; i < 40; ++i) WriteFile(source / fmt::format("d{}/f{}.txt", i % 4, i), std::string(3000 + i, 'a' + i % 26));
  const std::string jobID = CreateJob("taeglich", source);
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> backups;  // oldest first
  for (int run = 0; run < 4; ++run) {
    // One file changes its content each run, so every backup has chunks of its own.
    WriteFile(source / "d0/stand.txt", fmt::format("stand {} {}", run, std::string(5000, 'p' + run)));
    backups.push_back(RunOnce(jobID));
    ASSERT_FALSE(backups.back().empty());
  }

  // Spread them over four days through the repository's catalog, the newest yesterday noon.
  {
    auto repo = repository::Open(Context::Background(), repoPath_, false, logging::Logger{});
    ASSERT_TRUE(repo) << repo.error().Message();
    auto catalog = (*repo)->Catalog(Context::Background());
    ASSERT_TRUE(catalog) << catalog.error().Message();
    ASSERT_EQ(catalog->Entries.size(), 4u);
    const Time yesterday = Now().Add(-std::chrono::hours(24)).Truncate(std::chrono::hours(24)).Add(std::chrono::hours(12));
    for (repository::CatalogEntry entry : catalog->Entries) {
      const auto age = std::find(backups.rbegin(), backups.rend(), entry.BackupID) - backups.rbegin();
      entry.CompletedAt = yesterday.Add(-std::chrono::hours(24) * age);
      ASSERT_TRUE((*repo)->removeFromCatalog(entry.BackupID));
      ASSERT_TRUE((*repo)->appendToCatalog(entry));
    }
    ASSERT_TRUE((*repo)->Close());
  }

  // Policies: created with the notice, listed, changed; one that a job names cannot be deleted.
  HttpResponse created = Call("POST", "/api/v1/retention-policies", R"({"name":"zwei Tage","keep_daily":2})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(AtText(created.Json(), "data.notice").substr(0, 34), "Ohne Angabe von keep_last wurde 1 ");
  const std::string policyID = AtText(created.Json(), "data.policy.id");
  EXPECT_EQ(AtText(created.Json(), "data.policy.description"), "Behalten werden die letzten 1 Backups, 2 Tagesstaende.");
  HttpResponse list = Call("GET", "/api/v1/retention-policies");
  EXPECT_EQ(AtText(list.Json(), "data.policies"), "[1]");
  EXPECT_EQ(AtText(list.Json(), "data.predefined"), "[6]");
  HttpResponse spare = Call("POST", "/api/v1/retention-policies", R"({"name":"frei","keep_last":3})");
  ASSERT_EQ(spare.status, 201);
  HttpResponse changed = Call("PATCH", "/api/v1/retention-policies/" + AtText(spare.Json(), "data.policy.id"),
                              R"({"name":"frei","keep_last":4,"time_zone":"Europe/Berlin"})");
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(AtText(changed.Json(), "data.policy.policy.time_zone"), "Europe/Berlin");
  EXPECT_EQ(Call("DELETE", "/api/v1/retention-policies/" + AtText(spare.Json(), "data.policy.id")).status, 200);
  HttpResponse user = Call("POST", "/api/v1/jobs",
                           fmt::format(R"({{"name":"mit-regel","schedule":{{"type":"manual"}},)"
                                       R"("sources":[{{"type":"filesystem","id":"/nirgends"}}],"repository_id":"{}",)"
                                       R"("retention_policy_id":"{}"}})",
                                       repositoryID_, policyID));
  ASSERT_EQ(user.status, 201) << user.body;
  HttpResponse refused = Call("DELETE", "/api/v1/retention-policies/" + policyID);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(AtText(refused.Json(), "error.message"),
            "Diese Aufbewahrungsregel wird noch von Sicherungsauftraegen verwendet. Weisen Sie ihnen zuerst eine "
            "andere Regel zu.");

  // The oldest backup is held: a hold needs a reason.
  const std::string oldest = "/api/v1/backups/" + RowID(backups[0]);
  EXPECT_EQ(Call("POST", oldest + "/legal-hold", R"({"reason":""})").status, 422);
  HttpResponse held = Call("POST", oldest + "/legal-hold", R"({"reason":"Verfahren 12"})");
  ASSERT_EQ(held.status, 200) << held.body;
  EXPECT_EQ(AtText(held.Json(), "data.is_protected"), "true");

  // The preview explains every decision and is recorded as a dry run.
  const std::string base = "/api/v1/repositories/" + repositoryID_ + "/retention/";
  HttpResponse preview = Call("POST", base + "preview", fmt::format(R"({{"policy_id":"{}"}})", policyID));
  ASSERT_EQ(preview.status, 200) << preview.body;
  const json::Value plan = preview.Json();
  EXPECT_EQ(AtText(plan, "data.summary"),
            "1 von 4 Backups werden geloescht, 3 bleiben. Weitere 1 waeren faellig, stehen aber unter "
            "Aufbewahrungsschutz.");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {backups[3], "Gehoert zu den letzten 1 Backups."},
      {backups[2], "Juengstes Backup seines Tages (2/2)"},
      {backups[1], "Keine Haltevorgabe der Regel trifft auf dieses Backup zu."},
      {backups[0], "Fuer Beweiszwecke gehalten."},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(AtText(plan, fmt::format("data.plan.decisions.{}.backup_id", i)), expected[i].first);
    EXPECT_EQ(AtText(plan, fmt::format("data.plan.decisions.{}.reason", i)), expected[i].second);
  }
  EXPECT_EQ(Text("SELECT count(*)::text FROM retention_runs WHERE dry_run"), "1");

  // Without or with a wrong confirmation nothing happens.
  for (const char* confirm : {"", R"(,"confirm_deletion":"4")"}) {
    HttpResponse r = Call("POST", base + "apply", fmt::format(R"({{"policy_id":"{}"{}}})", policyID, confirm));
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(AtText(r.Json(), "error.details.confirm_with"), "1");
  }
  ASSERT_TRUE(fs::exists(fs::path(repoPath_) / "manifests" / (backups[1] + ".manifest.json")));

  // With the count: exactly the previewed backup goes, its own chunks are pruned.
  HttpResponse applied =
      Call("POST", base + "apply", fmt::format(R"({{"policy_id":"{}","confirm_deletion":"1"}})", policyID));
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(AtText(applied.Json(), "data.result.deleted_backup_ids"), "[1]");
  EXPECT_EQ(AtText(applied.Json(), "data.result.deleted_backup_ids.0"), backups[1]);
  EXPECT_NE(AtText(applied.Json(), "data.result.chunks_removed"), "0");
  EXPECT_FALSE(fs::exists(fs::path(repoPath_) / "manifests" / (backups[1] + ".manifest.json")));
  EXPECT_EQ(Text("SELECT (deleted_at IS NOT NULL)::text || deletion_reason FROM backups WHERE "
                 "backup_id_in_repository = $1",
                 backups[1]),
            "trueAufbewahrungsregel zwei Tage");
  EXPECT_EQ(Text("SELECT count(*)::text FROM retention_runs WHERE NOT dry_run AND deleted_count = 1"), "1");
  EXPECT_EQ(Text("SELECT details->>'policy' FROM audit_events WHERE action = 'RETENTION_APPLIED'"), "zwei Tage");
  for (const std::string& id : {backups[0], backups[2], backups[3]}) EXPECT_TRUE(RestoresCompletely(id)) << id;

  // The held backup survived and refuses a single deletion; released, it can go.
  HttpResponse denied = Call("DELETE", oldest, fmt::format(R"({{"confirm_backup_id":"{}"}})", backups[0]));
  EXPECT_EQ(denied.status, 409) << denied.body;
  EXPECT_EQ(Text("SELECT result FROM audit_events WHERE action = 'BACKUP_DELETION_DENIED'"), "failure");
  EXPECT_EQ(Call("DELETE", oldest + "/legal-hold", R"({"reason":"Verfahren beendet"})").status, 200);
  EXPECT_EQ(Call("DELETE", oldest + "/legal-hold", R"({"reason":"nochmals"})").status, 409);

  // Extended, never shortened.
  const std::string middle = "/api/v1/backups/" + RowID(backups[2]);
  EXPECT_EQ(Call("POST", middle + "/retention/extend", R"({"immutable_until":"2090-06-01T00:00:00Z","reason":"Audit"})")
                .status,
            200);
  HttpResponse shorter = Call("POST", middle + "/retention/extend", R"({"immutable_until":"2080-01-01T00:00:00Z"})");
  EXPECT_EQ(shorter.status, 422) << shorter.body;
  EXPECT_EQ(Text("SELECT immutable_until::text FROM backups WHERE backup_id_in_repository = $1", backups[2]),
            "2090-06-01 00:00:00+00");

  // Single deletion with the right identifier.
  HttpResponse wrong = Call("DELETE", oldest, R"({"confirm_backup_id":"falsch"})");
  EXPECT_EQ(wrong.status, 422);
  EXPECT_EQ(AtText(wrong.Json(), "error.details.confirm_with"), backups[0]);
  EXPECT_EQ(Call("DELETE", oldest, fmt::format(R"({{"confirm_backup_id":"{}","reason":"frei"}})", backups[0])).status,
            200);
  EXPECT_EQ(Text("SELECT deletion_reason FROM backups WHERE backup_id_in_repository = $1", backups[0]), "frei");

  // A plan that deletes nothing needs no confirmation; it gives back the chunks the single
  // deletion left and says so.
  HttpResponse nothing = Call("POST", base + "apply", fmt::format(R"({{"policy_id":"{}"}})", policyID));
  EXPECT_EQ(nothing.status, 200) << nothing.body;
  EXPECT_EQ(AtText(nothing.Json(), "data.result.deleted_backup_ids"), "[0]");
  const std::string freedChunks = AtText(nothing.Json(), "data.result.chunks_removed");
  EXPECT_NE(freedChunks, "0");
  EXPECT_EQ(AtText(nothing.Json(), "data.summary"),
            fmt::format("0 Backups geloescht, {} Bloecke bereinigt, {} Byte frei.", freedChunks,
                        AtText(nothing.Json(), "data.result.bytes_freed")));

  // Enforcement measured and shown with the protection.
  HttpResponse measured = Call("POST", "/api/v1/repositories/" + repositoryID_ + "/enforcement/measure");
  ASSERT_EQ(measured.status, 200) << measured.body;
  EXPECT_EQ(Text("SELECT enforcement_level FROM repositories WHERE id = $1::uuid", repositoryID_),
            AtText(measured.Json(), "data.level"));
  HttpResponse protection = Call("GET", middle + "/protection");
  EXPECT_EQ(AtText(protection.Json(), "data.enforcement_level"), AtText(measured.Json(), "data.level"));
  EXPECT_EQ(AtText(protection.Json(), "data.description"), "Geschuetzt bis 2090-06-01T00:00:00Z.");
}

// Deleting the newest backup of a source, by hand or by an application, must not stop that
// source's later backups: their parent is the newest backup that is left, or they are full.
TEST_F(RetentionProcessTest, BackupsOfASourceGoOnAfterItsNewestBackupWasDeleted) {
  const fs::path a = scratch_ / "a";
  const fs::path b = scratch_ / "b";
  for (int i = 0; i < 10; ++i) WriteFile(a / fmt::format("f{}.txt", i), std::string(2000 + i, 'a' + i));
  WriteFile(b / "nur.txt", "b");
  const std::string jobA = CreateJob("quelle-a", a);
  const std::string jobB = CreateJob("quelle-b", b);
  ASSERT_FALSE(HasFailure());
  auto parentOf = [&](const std::string& inRepository) {
    return Text("SELECT c.backup_type || ':' || COALESCE(p.backup_id_in_repository, '-') FROM backups c "
                "LEFT JOIN backups p ON p.id = c.parent_backup_id WHERE c.backup_id_in_repository = $1",
                inRepository);
  };
  const std::string a1 = RunOnce(jobA);
  WriteFile(a / "f0.txt", "zweiter stand");
  const std::string a2 = RunOnce(jobA);
  ASSERT_FALSE(a1.empty() || a2.empty());
  EXPECT_EQ(parentOf(a2), "incremental:" + a1);

  // By hand: the newest goes, the next backup builds on the one before it.
  HttpResponse deleted =
      Call("DELETE", "/api/v1/backups/" + RowID(a2), fmt::format(R"({{"confirm_backup_id":"{}"}})", a2));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  WriteFile(a / "f1.txt", "dritter stand");
  const std::string a3 = RunOnce(jobA);
  ASSERT_FALSE(a3.empty());
  EXPECT_EQ(parentOf(a3), "incremental:" + a1);
  EXPECT_TRUE(RestoresCompletely(a3));

  // By an application: keep the last one of the repository, which is the other source's; the
  // newest of this source goes (its parent a1 stays as the parent of a3 only while a3 exists).
  const std::string b1 = RunOnce(jobB);
  ASSERT_FALSE(b1.empty());
  HttpResponse policy = Call("POST", "/api/v1/retention-policies", R"({"name":"letztes","keep_last":1})");
  ASSERT_EQ(policy.status, 201) << policy.body;
  const std::string base = "/api/v1/repositories/" + repositoryID_ + "/retention/";
  const std::string body = fmt::format(R"({{"policy_id":"{}")", AtText(policy.Json(), "data.policy.id"));
  HttpResponse preview = Call("POST", base + "preview", body + "}");
  ASSERT_EQ(preview.status, 200) << preview.body;
  const std::string count = AtText(preview.Json(), "data.plan.deletable_count");
  HttpResponse applied = Call("POST", base + "apply", body + fmt::format(R"(,"confirm_deletion":"{}"}})", count));
  ASSERT_EQ(applied.status, 200) << applied.body;
  ASSERT_EQ(Text("SELECT (deleted_at IS NOT NULL)::text FROM backups WHERE backup_id_in_repository = $1", a3), "true")
      << applied.body;
  const std::string left = Text(
      "SELECT COALESCE(string_agg(backup_id_in_repository, ','), '-') FROM backups b JOIN backup_job_runs r "
      "ON r.id = b.job_run_id WHERE r.job_id = $1::uuid AND b.deleted_at IS NULL",
      jobA);

  WriteFile(a / "f2.txt", "vierter stand");
  const std::string a4 = RunOnce(jobA);
  ASSERT_FALSE(a4.empty()) << api_->Log();
  EXPECT_EQ(parentOf(a4), left == "-" ? "full:-" : "incremental:" + left);
  EXPECT_TRUE(RestoresCompletely(a4));
}

// The assessment over the signals that real backup runs record: normal runs of a tree in which
// one file changes, then a run after most files were rewritten with random bytes and renamed.
TEST_F(RetentionProcessTest, RansomwareAssessmentOfRealRunsSeesAMassRewrite) {
  const fs::path source = scratch_ / "daten";
  constexpr int kFiles = 60;
  for (int i = 0; i < kFiles; ++i) {
    WriteFile(source / fmt::format("d{}/f{}.txt", i % 3, i), std::string(4000 + i, 'a' + i % 26));
  }
  const std::string jobID = CreateJob("ablage", source);
  ASSERT_FALSE(HasFailure());
  std::string normal;
  for (int run = 0; run < 6; ++run) {
    WriteFile(source / "d0/stand.txt", fmt::format("stand {} {}", run, std::string(3000, 'k' + run)));
    normal = RunOnce(jobID);
    ASSERT_FALSE(normal.empty());
  }
  HttpResponse calm = Call("GET", "/api/v1/backups/" + RowID(normal) + "/ransomware-assessment");
  ASSERT_EQ(calm.status, 200) << calm.body;
  EXPECT_EQ(AtText(calm.Json(), "data.level"), "none") << calm.body;
  EXPECT_EQ(AtText(calm.Json(), "data.comparable_run_count"), "5");
  EXPECT_EQ(AtText(calm.Json(), "data.summary"), "Der Lauf entspricht dem ueblichen Verlauf.");

  // Two thirds of the files replaced by random bytes under a new extension.
  std::mt19937_64 random(4711);
  for (int i = 0; i < kFiles; ++i) {
    if (i % 3 == 2) continue;
    const fs::path old = source / fmt::format("d{}/f{}.txt", i % 3, i);
    std::string noise(8192, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    WriteFile(fs::path(old).replace_extension(".gesperrt"), noise);
    fs::remove(old);
  }
  const std::string attacked = RunOnce(jobID);
  ASSERT_FALSE(attacked.empty());
  HttpResponse alarm = Call("GET", "/api/v1/backups/" + RowID(attacked) + "/ransomware-assessment");
  ASSERT_EQ(alarm.status, 200) << alarm.body;
  const json::Value a = alarm.Json();
  EXPECT_EQ(AtText(a, "data.level"), "high") << alarm.body;
  EXPECT_EQ(AtText(a, "data.comparable_run_count"), "6");
  std::map<std::string, std::string> unusual;
  for (int i = 0; i < 6; ++i) {
    unusual[AtText(a, fmt::format("data.signals.{}.name", i))] =
        AtText(a, fmt::format("data.signals.{}.deviation.is_unusual", i));
  }
  const std::map<std::string, std::string> expected = {
      {"changed_bytes", "false"},  // a few hundred kilobytes stay under the 100 MB floor
      {"changed_files", "true"},        {"deleted_files", "true"},   {"incompressible_share", "true"},
      {"backup_size", "false"},         {"new_extensions", "true"},
  };
  EXPECT_EQ(unusual, expected) << alarm.body;
  EXPECT_EQ(AtText(a, "data.summary"),
            "4 von 6 Signalen sind auffaellig. Dieses Muster hinterlaesst massenhafte Verschluesselung — ein grosses "
            "Update oder ein Umzug des Datenbestands aber auch.");
}

}  // namespace
}  // namespace vantrel::api
