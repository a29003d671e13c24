// A database outage under the real vantrel-api: the program's own cluster is halted while a
// backup run and a restore do their work, and resumed after both have ended and beaten at least
// once more. The cluster is the test's own (testing/pg-harness), so the outage is a real server
// shutdown that no test running beside this one sees.
#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/api/cmd/vantrel-api/process_test_support.h"
#include "core/random.h"
#include "testing/api_process.h"

namespace vantrel::api {
namespace {

using namespace processtest;
using vantrel::testing::HttpResponse;
using vantrel::testing::LogAttribute;
using vantrel::testing::LogMessage;
using vantrel::testing::WaitUntil;

constexpr std::string_view kDeferred =
    "das ergebnis konnte nicht festgeschrieben werden; es wird erneut versucht, solange die arbeit hier gehalten wird";

// The files below a directory with their content, by relative path.
std::map<std::string, std::string> Files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = ReadFile(it->path());
  }
  return out;
}

class OutageProcessTest : public ProgramTest {
 protected:
  bool WantPrivateCluster() const override { return true; }
  // Short beats and ticks, and the default stale limit of minutes: the outage lies between.
  vantrel::testing::Variables ProgramVariables() override {
    return {{"VANTREL_LOOP_TICK_INTERVAL", "1s"}, {"VANTREL_LOOP_HEARTBEAT_INTERVAL", "300ms"}};
  }

  HttpResponse Call(std::string method, std::string target, std::string body = "") {
    return Send(std::move(method), std::move(target), std::move(body), admin_);
  }

  std::string AwaitStatus(std::string_view table, const std::string& id) {
    return AwaitQueryText(*pool_, fmt::format("SELECT status FROM {} WHERE id = $1::uuid", table), id,
                          {"succeeded", "partial_failure", "failed", "cancelled"}, std::chrono::seconds(60));
  }

  std::string CreateJob(const fs::path& source, int64_t bandwidth = 0) {
    HttpResponse job = Call("POST", "/api/v1/jobs",
                            fmt::format(R"({{"name":"quelle-{}","schedule":{{"type":"manual"}},)"
                                        R"("sources":[{{"type":"filesystem","id":"{}"}}],"repository_id":"{}"{}}})",
                                        source.filename().string(), source.string(), repositoryID_,
                                        bandwidth > 0 ? fmt::format(R"(,"bandwidth_limit_bps":{})", bandwidth) : ""));
    EXPECT_EQ(job.status, 201) << job.body;
    return Str(job.Json(), "data.id");
  }

  std::string RunNow(const std::string& job) {
    HttpResponse run = Call("POST", "/api/v1/jobs/" + job + "/run");
    EXPECT_EQ(run.status, 202) << run.body;
    return Str(run.Json(), "data.id");
  }

  // Whether a log line with msg and key=id comes after the first line with `after` and key=id.
  bool LoggedAfter(std::string_view after, std::string_view msg, std::string_view key, const std::string& id) {
    std::istringstream lines(api_->Log());
    bool seen = false;
    for (std::string line; std::getline(lines, line);) {
      if (LogAttribute(line, key).value_or("") != id) continue;
      if (seen && LogMessage(line) == msg) return true;
      if (LogMessage(line) == after) seen = true;
    }
    return false;
  }
};

TEST_F(OutageProcessTest, FinishedWorkWritesItsOutcomeOnceTheDatabaseIsBack) {
  // A backup of many small files to restore: long enough to be under way when the database goes.
  const fs::path tree = scratch_ / "baum";
  for (int d = 0; d < 60; ++d) {
    for (int f = 0; f < 100; ++f) {
      WriteFile(tree / fmt::format("d{:02}/f{:03}.txt", d, f), fmt::format("{}/{} ", d, f) + std::string(800, 'a' + f % 26));
    }
  }
  const std::string treeRun = RunNow(CreateJob(tree));
  ASSERT_EQ(AwaitStatus("backup_job_runs", treeRun), "succeeded") << api_->Log();
  const std::string treeBackup = Text("SELECT id::text FROM backups WHERE job_run_id = $1::uuid", treeRun);

  // A source that a bandwidth limit keeps busy for seconds.
  const fs::path slow = scratch_ / "langsam";
  WriteFile(slow / "daten.bin", RandomString(3 << 20).value_or(""));
  const std::string slowJob = CreateJob(slow, 512 * 1024);

  const fs::path target = scratch_ / "ziel";
  HttpResponse restore =
      Call("POST", "/api/v1/restores", fmt::format(R"({{"backup_id":"{}","target_path":"{}"}})", treeBackup, target.string()));
  ASSERT_EQ(restore.status, 202) << restore.body;
  const std::string restoreID = Str(restore.Json(), "data.id");
  const std::string runID = RunNow(slowJob);

  // Both are past what they ask of the database before their work: the restore holds its target
  // and writes, the run has its chain and writes its data.
  ASSERT_TRUE(WaitUntil([&] {
    std::error_code ec;
    return fs::exists(target / "d00", ec) && LoggedAfter("lauf gestartet", "quelle wird gesichert", "run_id", runID);
  })) << api_->Log();
  ASSERT_TRUE(cluster()->Halt());
  size_t placed = 0;
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
    placed += it->is_regular_file() ? 1 : 0;
  }
  ASSERT_LT(placed, 6000u) << "the restore ended before the database went away";

  // Both ended meanwhile, could not write their outcome, and kept beating after that.
  ASSERT_TRUE(WaitUntil([&] {
    return LoggedAfter(kDeferred, "die lebendmeldung schlug fehl", "run_id", runID) &&
           LoggedAfter(kDeferred, "die lebendmeldung schlug fehl", "restore_id", restoreID);
  })) << api_->Log();
  ASSERT_TRUE(cluster()->Resume());

  EXPECT_EQ(AwaitStatus("backup_job_runs", runID), "succeeded") << api_->Log();
  EXPECT_EQ(AwaitStatus("restore_jobs", restoreID), "succeeded") << api_->Log();
  EXPECT_EQ(Files(target), Files(tree));
  // The run's backup record came with its outcome.
  EXPECT_NE(api_->Log().find("das backup liegt im repository und wird mit dem ergebnis des laufs vermerkt"),
            std::string::npos);
  HttpResponse list = Call("GET", "/api/v1/backups?job_id=" + slowJob);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(AtText(list.Json(), "meta.total"), "1") << list.body;
  EXPECT_TRUE(AtText(list.Json(), "data.0.backup_id_in_repository").starts_with("run-" + runID)) << list.body;

  // The job is free again: a run now is taken and succeeds, incremental on the recorded backup.
  const std::string again = RunNow(slowJob);
  EXPECT_EQ(AwaitStatus("backup_job_runs", again), "succeeded") << api_->Log();
  EXPECT_EQ(Text("SELECT backup_type FROM backups WHERE job_run_id = $1::uuid", again), "incremental");
}

// One instance whose stale limit (3 s, beats every 300 ms) is shorter than the outages below.
class LongOutageProcessTest : public OutageProcessTest {
 protected:
  vantrel::testing::Variables ProgramVariables() override {
    return {{"VANTREL_LOOP_TICK_INTERVAL", "1s"}, {"VANTREL_SCHEDULER_STALE_TIMEOUT", "3s"}};
  }

  // Whether a statement of the program that holds `text` waits for a lock.
  bool Waits(std::string_view text) {
    return Text("SELECT count(*)::text FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND strpos(query, $1) > 0",
                text) != "0";
  }

  // How many lines with msg follow the first line with `after` and key=id.
  size_t CountAfter(std::string_view after, std::string_view key, const std::string& id, std::string_view msg) {
    std::istringstream lines(api_->Log());
    bool seen = false;
    size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
      if (seen && LogMessage(line) == msg) ++n;
      if (!seen && LogMessage(line) == after && LogAttribute(line, key).value_or("") == id) seen = true;
    }
    return n;
  }

  // Waits until the hold of the work with key=id has lapsed and two more ticks of the backup loop
  // found the database away: it has then been away for longer than the stale limit since the
  // work's last confirmed heartbeat.
  bool AwayPastTheLimit(std::string_view key, const std::string& id) {
    return WaitUntil([&] {
      return CountAfter("die ausfuehrung hat ihren anspruch verloren und wird beendet", key, id,
                        "verwaiste läufe konnten nicht freigegeben werden") >= 2;
    });
  }

  std::string ParentOf(const std::string& run) {
    return Text("SELECT coalesce(parent_backup_id::text, '<none>') FROM backups WHERE job_run_id = $1::uuid", run);
  }
  std::string BackupOfRun(const std::string& run) {
    return Text("SELECT id::text FROM backups WHERE job_run_id = $1::uuid", run);
  }
};

// The database goes away once the work has finished its data and stays away longer than the
// stale limit: at the outcome of a backup run and a restore, and at the record of a committed
// backup. Each write waits for a lock this test holds, and the cluster halts meanwhile. Once the
// database is back, the true outcomes are written with their counters and the backups' records,
// and the next incremental backup builds on the one recorded so late.
TEST_F(LongOutageProcessTest, WorkThatFinishedIsRecordedAfterAnOutageLongerThanTheLimit) {
  const fs::path tree = scratch_ / "baum";
  int64_t treeBytes = 0;
  for (int d = 0; d < 4; ++d) {
    for (int f = 0; f < 100; ++f) {
      const std::string content = fmt::format("{}/{} ", d, f) + std::string(1000, 'a' + f % 26);
      WriteFile(tree / fmt::format("d{}/f{:03}.txt", d, f), content);
      treeBytes += static_cast<int64_t>(content.size());
    }
  }
  const std::string treeRun = RunNow(CreateJob(tree));
  ASSERT_EQ(AwaitStatus("backup_job_runs", treeRun), "succeeded") << api_->Log();
  const std::string treeBackup = BackupOfRun(treeRun);
  // A source that a bandwidth limit keeps busy for seconds.
  const fs::path slow = scratch_ / "langsam";
  constexpr int64_t kSlowBytes = 2 << 20;
  WriteFile(slow / "daten.bin", RandomString(kSlowBytes).value_or(""));
  const std::string slowJob = CreateJob(slow, 512 * 1024);

  // At the outcomes: the run's last write and the restore's last checkpoint wait for their locks.
  const std::string first = RunNow(slowJob);
  ASSERT_TRUE(WaitUntil([&] { return LoggedAfter("lauf gestartet", "quelle wird gesichert", "run_id", first); }))
      << api_->Log();
  const fs::path target = scratch_ / "ziel";
  std::string restoreID;
  {
    auto locks = pool_->Begin(Context::Background());
    ASSERT_TRUE(locks) << locks.error().Message();
    ASSERT_TRUE(locks->Exec(Context::Background(), "LOCK TABLE backup_jobs IN EXCLUSIVE MODE"));
    // The outcome's first statement locks the run's job.
    ASSERT_TRUE(WaitUntil([&] { return Waits("FROM backup_jobs WHERE id = (SELECT job_id FROM backup_job_runs"); },
                          kGuard, std::chrono::milliseconds(20)))
        << api_->Log();
    HttpResponse restore = Call("POST", "/api/v1/restores",
                                fmt::format(R"({{"backup_id":"{}","target_path":"{}"}})", treeBackup, target.string()));
    ASSERT_EQ(restore.status, 202) << restore.body;
    restoreID = Str(restore.Json(), "data.id");
    ASSERT_TRUE(locks->Exec(Context::Background(),
                            "SELECT 1 FROM restore_sessions WHERE restore_job_id = $1::uuid FOR UPDATE", restoreID));
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::error_code ec;
          return Waits("UPDATE restore_sessions") && fs::exists(target, ec) && Files(target).size() == Files(tree).size();
        },
        kGuard, std::chrono::milliseconds(20)))
        << api_->Log();
    ASSERT_TRUE(cluster()->Halt());
  }
  ASSERT_TRUE(AwayPastTheLimit("run_id", first)) << api_->Log();
  ASSERT_TRUE(AwayPastTheLimit("restore_id", restoreID)) << api_->Log();
  ASSERT_TRUE(cluster()->Resume());
  EXPECT_EQ(AwaitStatus("backup_job_runs", first), "succeeded") << api_->Log();
  EXPECT_EQ(AwaitStatus("restore_jobs", restoreID), "succeeded") << api_->Log();
  EXPECT_EQ(Text("SELECT bytes_processed::text FROM backup_job_runs WHERE id = $1::uuid", first),
            std::to_string(kSlowBytes));
  EXPECT_EQ(Text("SELECT bytes_restored::text || ' ' || files_skipped::text FROM restore_jobs WHERE id = $1::uuid",
                 restoreID),
            fmt::format("{} 0", treeBytes));
  EXPECT_EQ(Files(target), Files(tree));
  const std::string firstBackup = BackupOfRun(first);
  ASSERT_FALSE(firstBackup.starts_with("<")) << firstBackup;

  // At the record: the committed backup's row waits for its lock. It comes with the outcome.
  WriteFile(slow / "daten.bin", RandomString(kSlowBytes).value_or(""));
  const std::string second = RunNow(slowJob);
  ASSERT_TRUE(WaitUntil([&] { return LoggedAfter("lauf gestartet", "quelle wird gesichert", "run_id", second); }))
      << api_->Log();
  {
    auto locks = pool_->Begin(Context::Background());
    ASSERT_TRUE(locks) << locks.error().Message();
    ASSERT_TRUE(locks->Exec(Context::Background(), "LOCK TABLE backups IN EXCLUSIVE MODE"));
    ASSERT_TRUE(WaitUntil([&] { return Waits("INSERT INTO backups"); }, kGuard, std::chrono::milliseconds(20)))
        << api_->Log();
    ASSERT_TRUE(cluster()->Halt());
  }
  ASSERT_TRUE(AwayPastTheLimit("run_id", second)) << api_->Log();
  ASSERT_TRUE(cluster()->Resume());
  EXPECT_EQ(AwaitStatus("backup_job_runs", second), "succeeded") << api_->Log();
  EXPECT_EQ(Text("SELECT bytes_processed::text FROM backup_job_runs WHERE id = $1::uuid", second),
            std::to_string(kSlowBytes));
  EXPECT_TRUE(LoggedAfter("lauf gestartet", "das backup liegt im repository und wird mit dem ergebnis des laufs vermerkt",
                          "run_id", second));
  const std::string secondBackup = BackupOfRun(second);
  ASSERT_FALSE(secondBackup.starts_with("<")) << secondBackup;
  EXPECT_EQ(ParentOf(second), firstBackup);
  HttpResponse list = Call("GET", "/api/v1/backups?job_id=" + slowJob);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(AtText(list.Json(), "meta.total"), "2") << list.body;

  // The next incremental builds on the backup recorded after the outage.
  const std::string third = RunNow(slowJob);
  EXPECT_EQ(AwaitStatus("backup_job_runs", third), "succeeded") << api_->Log();
  EXPECT_EQ(Text("SELECT backup_type FROM backups WHERE job_run_id = $1::uuid", third), "incremental");
  EXPECT_EQ(ParentOf(third), secondBackup);
  for (const char* reclaimed : {"verwaiste läufe freigegeben", "verwaiste wiederherstellungen freigegeben"}) {
    EXPECT_EQ(api_->Log().find(reclaimed), std::string::npos);
  }
}

}  // namespace
}  // namespace vantrel::api
