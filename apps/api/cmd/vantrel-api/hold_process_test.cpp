// Two real vantrel-api instances on one database with a short stale limit: an instance paused
// while it restores loses its work to the other, and once continued it writes nothing more.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/api/cmd/vantrel-api/process_test_support.h"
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
  // The execution has returned once its loop judged the outcome.
  const bool returned = vantrel::testing::WaitUntil(
      [&] { return paused.Log().find("das ergebnis wird nicht festgeschrieben") != std::string::npos; },
      std::chrono::seconds(30), std::chrono::milliseconds(20));
  ASSERT_TRUE(stall->Rollback(Context::Background()));
  EXPECT_TRUE(returned) << paused.Log();
  const auto differing = Differing(second, target);
  EXPECT_LE(differing.size(), 1u) << differing.size() << " files hold the first backup again, e.g. "
                                  << differing.front();
  EXPECT_NE(paused.Log().find("die ausfuehrung hat ihren anspruch verloren"), std::string::npos);
  EXPECT_EQ(Text("SELECT status || ' ' || coalesce(error_code, '') FROM restore_jobs WHERE id = $1::uuid", lost),
            "failed SCHEDULER_LOST");
  EXPECT_EQ(Text("SELECT status FROM restore_jobs WHERE id = $1::uuid", replacing), "succeeded");
  EXPECT_EQ(other->Stop(), 0) << other->Stderr();
}

}  // namespace
}  // namespace vantrel::api::holdtest
