// Two real vantrel-api instances on one database: with a short stale limit, an instance paused
// while it restores loses its work to the other, and once continued it writes nothing more; with
// different limits, each instance's work is judged by its own.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/api/cmd/vantrel-api/process_test_support.h"
#include "core/random.h"
#include "testing/api_process.h"

namespace vantrel::api::holdtest {
namespace {

using namespace processtest;

using vantrel::testing::ApiProcess;
using vantrel::testing::HttpResponse;

// Restores a tree of many small files takes long enough to be paused half-way; the salt changes
// every file's content, the paths stay.
void MakeTree(const fs::path& root, char salt) {
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 100; ++f) {
      WriteFile(root / fmt::format("d{:03}/f{:03}.txt", d, f),
                fmt::format("{:04}/{:04} ", d, f) + std::string(1500, static_cast<char>(salt + f % 20)));
    }
  }
}

// The files below `want` whose content differs at the same place below `got` (or is missing).
std::vector<std::string> Differing(const fs::path& want, const fs::path& got) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(want); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    const fs::path rel = fs::relative(it->path(), want);
    if (ReadFile(it->path()) != ReadFile(got / rel)) out.push_back(rel.string());
  }
  return out;
}

class HoldProcessTest : public ProgramTest {
 protected:
  // Heartbeats every 300 ms; an execution gives up 2.7 s after its last confirmed one, and the
  // reclaim takes the work from 3 s on.
  vantrel::testing::Variables ProgramVariables() override { return {{"VANTREL_SCHEDULER_STALE_TIMEOUT", "3s"}}; }

  HttpResponse CallOn(ApiProcess& api, std::string method, std::string target, std::string body = "") {
    return SendTo(api, std::move(method), std::move(target), std::move(body), admin_);
  }

  std::string Await(std::string_view sql, std::string_view arg, const std::vector<std::string>& wanted) {
    return AwaitQueryText(*pool_, sql, arg, wanted, kGuard);
  }

  std::string BackupOf(const fs::path& source) {
    HttpResponse job = CallOn(*api_, "POST", "/api/v1/jobs",
                              fmt::format(R"({{"name":"quelle-{}","schedule":{{"type":"manual"}},)"
                                          R"("sources":[{{"type":"filesystem","id":"{}"}}],"repository_id":"{}"}})",
                                          source.filename().string(), source.string(), repositoryID_));
    EXPECT_EQ(job.status, 201) << job.body;
    HttpResponse run = CallOn(*api_, "POST", "/api/v1/jobs/" + Str(job.Json(), "data.id") + "/run");
    EXPECT_EQ(run.status, 202) << run.body;
    const std::string runID = Str(run.Json(), "data.id");
    EXPECT_EQ(Await("SELECT status FROM backup_job_runs WHERE id = $1::uuid", runID,
                    {"succeeded", "partial_failure", "failed", "cancelled"}),
              "succeeded");
    return Text("SELECT id::text FROM backups WHERE job_run_id = $1::uuid", runID);
  }

  std::string OverwritingRestore(ApiProcess& api, const std::string& backup, const fs::path& target) {
    HttpResponse r = CallOn(api, "POST", "/api/v1/restores",
                            fmt::format(R"({{"backup_id":"{}","target_path":"{}","overwrite_existing":true,)"
                                        R"("confirm_overwrite":"{}","skip_deep_check":true}})",
                                        backup, target.string(), target.string()));
    EXPECT_EQ(r.status, 202) << r.body;
    return Str(r.Json(), "data.id");
  }
};

// Paused (a hung host, a stopped VM) while it restores, an instance loses the restore to the
// other one, which reclaims it and then runs a second restore of other content into the same
// target. Continued, the paused execution finds its hold lapsed before its next file, though the
// database does not tell it so: the target keeps the second backup's content (but for a file
// whose rename had begun before the pause), and the reclaim's record stands.
TEST_F(HoldProcessTest, APausedRestoreThatLostItsHoldWritesNothingMoreWhenContinued) {
  const fs::path first = scratch_ / "erste";
  const fs::path second = scratch_ / "zweite";
  const fs::path target = scratch_ / "ziel";
  MakeTree(first, 'a');
  MakeTree(second, 'A');
  const std::string firstBackup = BackupOf(first);
  const std::string secondBackup = BackupOf(second);
  ASSERT_FALSE(firstBackup.starts_with("<") || secondBackup.starts_with("<"));
  std::unique_ptr<ApiProcess> other = StartAnother();
  ASSERT_TRUE(other);

  const std::string lost = OverwritingRestore(*api_, firstBackup, target);
  const std::string marker = ReadFile(first / "d003/f050.txt");
  ASSERT_TRUE(vantrel::testing::WaitUntil([&] { return ReadFile(target / "d003/f050.txt") == marker; }, kGuard,
                                          std::chrono::milliseconds(2)))
      << api_->Log() << other->Log();
  const std::string runner = Text("SELECT scheduler_instance FROM restore_jobs WHERE id = $1::uuid", lost);
  const bool firstRuns = runner.ends_with(fmt::format("-{}", api_->Pid()));
  ApiProcess& paused = firstRuns ? *api_ : *other;
  ApiProcess& taker = firstRuns ? *other : *api_;
  ASSERT_TRUE(runner.ends_with(fmt::format("-{}", paused.Pid()))) << runner;
  paused.Signal(SIGSTOP);

  EXPECT_EQ(Await("SELECT status || ' ' || coalesce(error_code, '') FROM restore_jobs WHERE id = $1::uuid", lost,
                  {"failed SCHEDULER_LOST"}),
            "failed SCHEDULER_LOST");
  const std::string replacing = OverwritingRestore(taker, secondBackup, target);
  EXPECT_EQ(Await("SELECT status FROM restore_jobs WHERE id = $1::uuid", replacing,
                  {"succeeded", "partial_failure", "failed", "cancelled"}),
            "succeeded")
      << taker.Log();
  ASSERT_TRUE(Differing(second, target).empty());

  // Whatever the continued instance writes about restores stalls meanwhile (the tables are locked
  // here against writes), as on a database that no longer answers it: what it could learn from the
  // database comes too late, only its own bound stops it in time.
  auto stall = pool_->Begin(Context::Background());
  ASSERT_TRUE(stall) << stall.error().Message();
  ASSERT_TRUE(stall->Exec(Context::Background(), "LOCK TABLE restore_jobs, restore_sessions IN EXCLUSIVE MODE"));
  paused.Signal(SIGCONT);
  // The execution has returned once its loop turns to the outcome, which the database refuses
  // once it answers again: the work is the other instance's.
  const bool returned = vantrel::testing::WaitUntil(
      [&] { return paused.Log().find("ihr ergebnis wird festgeschrieben, sofern") != std::string::npos; },
      std::chrono::seconds(30), std::chrono::milliseconds(20));
  ASSERT_TRUE(stall->Rollback(Context::Background()));
  EXPECT_TRUE(returned) << paused.Log();
  const auto differing = Differing(second, target);
  EXPECT_LE(differing.size(), 1u) << differing.size() << " files hold the first backup again, e.g. "
                                  << differing.front();
  EXPECT_NE(paused.Log().find("die ausfuehrung hat ihren anspruch verloren"), std::string::npos);
  EXPECT_TRUE(vantrel::testing::WaitUntil([&] {
    return paused.Log().find("das ergebnis wurde verworfen: der auftrag laeuft nicht mehr fuer diese instanz") !=
           std::string::npos;
  })) << paused.Log();
  EXPECT_EQ(Text("SELECT status || ' ' || coalesce(error_code, '') FROM restore_jobs WHERE id = $1::uuid", lost),
            "failed SCHEDULER_LOST");
  EXPECT_EQ(Text("SELECT status FROM restore_jobs WHERE id = $1::uuid", replacing), "succeeded");
  EXPECT_EQ(other->Stop(), 0) << other->Stderr();
}

// Two instances with different stale limits: the fixture's instance holds its work for 12 s past
// each heartbeat, which it sends every 4 s; the other reclaims every half second with a limit of
// 3 s, shorter than the first one's beats are apart.
class LimitsProcessTest : public HoldProcessTest {
 protected:
  vantrel::testing::Variables ProgramVariables() override {
    return {{"VANTREL_SCHEDULER_STALE_TIMEOUT", "12s"},
            {"VANTREL_LOOP_HEARTBEAT_INTERVAL", "4s"},
            {"VANTREL_LOOP_TICK_INTERVAL", "500ms"}};
  }
  std::unique_ptr<ApiProcess> StartShortLimited() {
    return StartAnother({{"VANTREL_SCHEDULER_STALE_TIMEOUT", "3s"}, {"VANTREL_LOOP_HEARTBEAT_INTERVAL", "300ms"}});
  }

  std::string SlowJob(const fs::path& source) {
    HttpResponse job = CallOn(*api_, "POST", "/api/v1/jobs",
                              fmt::format(R"({{"name":"quelle-{}","schedule":{{"type":"manual"}},)"
                                          R"("sources":[{{"type":"filesystem","id":"{}"}}],"repository_id":"{}",)"
                                          R"("bandwidth_limit_bps":262144}})",
                                          source.filename().string(), source.string(), repositoryID_));
    EXPECT_EQ(job.status, 201) << job.body;
    return Str(job.Json(), "data.id");
  }
  std::string RunOn(ApiProcess& api, const std::string& job) {
    HttpResponse run = CallOn(api, "POST", "/api/v1/jobs/" + job + "/run");
    EXPECT_EQ(run.status, 202) << run.body;
    return Str(run.Json(), "data.id");
  }
  // Running under the instance name of that process, which ends in its process id.
  bool HeldBy(std::string_view table, const std::string& id, const ApiProcess& api) {
    return Text(fmt::format("SELECT (status = 'running' AND scheduler_instance LIKE '%-{}')::text FROM {} "
                            "WHERE id = $1::uuid",
                            api.Pid(), table),
                id) == "true";
  }
};

// The longer-limited instance's backup run and restore go on to their end beside an instance that
// would have taken them for lost by its own limit; killed, its work is taken over once its own
// deadline has passed, not the other instance's limit after its last heartbeat.
TEST_F(LimitsProcessTest, EachInstancesWorkIsJudgedByItsOwnLimit) {
  const fs::path tree = scratch_ / "baum";
  MakeTree(tree, 'a');
  const std::string treeBackup = BackupOf(tree);
  const fs::path slow = scratch_ / "langsam";
  WriteFile(slow / "daten.bin", RandomString(2 << 20).value_or(""));
  const std::string slowJob = SlowJob(slow);

  const std::string run = RunOn(*api_, slowJob);
  const fs::path target = scratch_ / "ziel";
  HttpResponse restore = CallOn(*api_, "POST", "/api/v1/restores",
                                fmt::format(R"({{"backup_id":"{}","target_path":"{}"}})", treeBackup, target.string()));
  ASSERT_EQ(restore.status, 202) << restore.body;
  const std::string restoreID = Str(restore.Json(), "data.id");
  ASSERT_TRUE(vantrel::testing::WaitUntil(
      [&] { return HeldBy("backup_job_runs", run, *api_) && HeldBy("restore_jobs", restoreID, *api_); }, kGuard,
      std::chrono::milliseconds(20)))
      << api_->Log();
  std::unique_ptr<ApiProcess> other = StartShortLimited();
  ASSERT_TRUE(other);

  EXPECT_EQ(Await("SELECT status FROM restore_jobs WHERE id = $1::uuid", restoreID,
                  {"succeeded", "partial_failure", "failed", "cancelled"}),
            "succeeded")
      << other->Log();
  EXPECT_EQ(Await("SELECT status FROM backup_job_runs WHERE id = $1::uuid", run,
                  {"succeeded", "partial_failure", "failed", "cancelled"}),
            "succeeded")
      << other->Log();
  EXPECT_TRUE(Differing(tree, target).empty());
  // The other instance was up while both ran, and reclaimed nothing.
  EXPECT_NE(other->Log().find("ausführungsschleife gestartet"), std::string::npos);
  for (const char* reclaimed : {"verwaiste läufe freigegeben", "verwaiste wiederherstellungen freigegeben"}) {
    EXPECT_EQ(other->Log().find(reclaimed), std::string::npos) << other->Log();
  }

  // Killed while it runs a backup, the instance's run is the other's to reclaim only after the
  // deadline of 12 s it wrote with its last heartbeat: not yet 3 s (and a few ticks) after it.
  const std::string killed = RunOn(*api_, slowJob);
  ASSERT_TRUE(vantrel::testing::WaitUntil([&] { return HeldBy("backup_job_runs", killed, *api_); }, kGuard,
                                          std::chrono::milliseconds(20)));
  api_->Signal(SIGKILL);
  EXPECT_EQ(api_->Wait(), 128 + SIGKILL);
  std::swap(api_, other);  // the fixture stops the survivor
  EXPECT_EQ(Text("SELECT (lease_expires_at - heartbeat_at)::text FROM backup_job_runs WHERE id = $1::uuid", killed),
            "00:00:12");
  ASSERT_TRUE(vantrel::testing::WaitUntil(
      [&] {
        return Text("SELECT (now() > heartbeat_at + interval '5 seconds')::text FROM backup_job_runs "
                    "WHERE id = $1::uuid",
                    killed) == "true";
      },
      kGuard, std::chrono::milliseconds(50)));
  EXPECT_EQ(Text("SELECT status FROM backup_job_runs WHERE id = $1::uuid", killed), "running") << api_->Log();
  EXPECT_EQ(Await("SELECT status || ' ' || coalesce(error_code, '') FROM backup_job_runs WHERE id = $1::uuid", killed,
                  {"failed SCHEDULER_LOST"}),
            "failed SCHEDULER_LOST");
  EXPECT_EQ(Text("SELECT (completed_at >= lease_expires_at)::text FROM backup_job_runs WHERE id = $1::uuid", killed),
            "true");
  EXPECT_NE(api_->Log().find("verwaiste läufe freigegeben"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::api::holdtest
