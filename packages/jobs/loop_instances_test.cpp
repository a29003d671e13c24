// Two loops of two instances on one database, each on a pool of its own, race for the same due
// jobs: the claims in the database alone must keep every job to one run and every run to one
// execution.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "jobs/loop.h"
#include "jobs/test_fixture.h"
#include "testing/wait.h"

namespace vantrel::jobs {
namespace {

using namespace std::chrono_literals;

// Counts executions per job and per run; answers success at once.
class CountingExecutor final : public Executor {
 public:
  ExecutionAnswer Execute(const Context&, const ExecutionRequest& request) override {
    std::lock_guard lock(mutex_);
    ++byJob_[request.Job->ID.String()];
    ++byRun_[request.RunID.String()];
    ++calls_;
    return {ExecutionResult{.BytesProcessed = 1, .FilesProcessed = 1}, std::nullopt};
  }
  int Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::map<std::string, int> ByJob() const {
    std::lock_guard lock(mutex_);
    return byJob_;
  }
  std::map<std::string, int> ByRun() const {
    std::lock_guard lock(mutex_);
    return byRun_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> byJob_;
  std::map<std::string, int> byRun_;
  int calls_ = 0;
};

class Instance {
 public:
  Instance(std::shared_ptr<PostgresStore> store, std::shared_ptr<Executor> executor, std::string name,
           std::shared_ptr<const Clock> clock) {
    auto loop = NewLoop(std::move(store), std::move(executor), logging::Logger(),
                        LoopOptions{.InstanceName = std::move(name), .TickInterval = 10ms, .MaximumConcurrentRuns = 32},
                        std::move(clock));
    EXPECT_TRUE(loop) << loop.error().Message();
    if (!loop) return;
    loop_ = *loop;
    loop_->SetAgentTaskReclaimer(ticks_);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] { result_ = loop_->Run(ctx); });
  }
  ~Instance() { (void)Stop(); }
  Status Stop() {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
    return result_;
  }
  int64_t Ticks() const { return ticks_->ticks.load(); }

 private:
  std::shared_ptr<TickCounter> ticks_ = std::make_shared<TickCounter>();
  std::shared_ptr<Loop> loop_;
  CancelFunc cancel_;
  std::thread thread_;
  Status result_;
};

class LoopInstancesTest : public StoreTest {};

TEST_F(LoopInstancesTest, TwoInstancesRunEachOfAThousandDueJobsExactlyOnce) {
  constexpr int kJobs = 1000;
  const UUID repository = NewRepository("gemeinsam");
  // A six-hourly interval job due an hour ago: after its one run it is next due in five hours.
  const Time now = Time::FromUnix(Now().Unix());
  Exec(R"(INSERT INTO backup_jobs (name, status, schedule_type, schedule_config, repository_id, retry_policy, next_run_at)
          SELECT 'auftrag-' || lpad(j::text, 4, '0'), 'active', 'interval',
                 '{"type":"interval","interval":21600000000000}', $1,
                 '{"maximum_attempts":3,"initial_delay":30000000000,"maximum_delay":900000000000,"jitter_fraction":0.2}',
                 $2
          FROM generate_series(1, $3::int) j)",
       repository, now.Add(-1h), kJobs);
  Exec("INSERT INTO backup_job_sources (job_id, source_type, source_id) SELECT id, 'filesystem', '/daten' FROM backup_jobs");

  // Pools of their own with room for the run threads of a full set of slots.
  auto first = database::NewPool(database::PoolConfig{.conninfo = conninfo(), .max_conns = 12});
  auto second = database::NewPool(database::PoolConfig{.conninfo = conninfo(), .max_conns = 12});
  ASSERT_TRUE(first && second);
  auto oneStore = std::make_shared<PostgresStore>(*first);
  auto otherStore = std::make_shared<PostgresStore>(*second);
  auto executor = std::make_shared<CountingExecutor>();
  auto clock = std::make_shared<FakeClock>(now);
  {
    Instance a(oneStore, executor, "instanz-a", clock);
    Instance b(otherStore, executor, "instanz-b", clock);
    // A guard against a hang only: the test waits for the outcome, not for a time.
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          return Scalar<int64_t>("SELECT count(*) FROM backup_job_runs WHERE status NOT IN ('queued', 'running')") >=
                 kJobs;
        },
        240s, 20ms));
    // A few more whole ticks of both loops, in which a fault would claim or start something twice.
    const int64_t ticksA = a.Ticks(), ticksB = b.Ticks();
    EXPECT_TRUE(testing::WaitUntil([&] { return a.Ticks() >= ticksA + 3 && b.Ticks() >= ticksB + 3; }));
    EXPECT_TRUE(a.Stop());
    EXPECT_TRUE(b.Stop());
  }
  (*first)->Close();
  (*second)->Close();

  EXPECT_EQ(executor->Calls(), kJobs);
  const auto byJob = executor->ByJob();
  EXPECT_EQ(byJob.size(), static_cast<size_t>(kJobs));
  for (const auto& [job, n] : byJob) EXPECT_EQ(n, 1) << job;
  const auto byRun = executor->ByRun();
  EXPECT_EQ(byRun.size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backup_job_runs"), kJobs);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(DISTINCT job_id) FROM backup_job_runs WHERE status = 'succeeded' "
                            "AND trigger = 'schedule'"),
            kJobs);
  // Both instances took part, and every job moved on to its next planned time.
  EXPECT_GT(Scalar<int64_t>("SELECT count(*) FROM backup_job_runs WHERE scheduler_instance = 'instanz-a'"), 0);
  EXPECT_GT(Scalar<int64_t>("SELECT count(*) FROM backup_job_runs WHERE scheduler_instance = 'instanz-b'"), 0);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backup_jobs WHERE next_run_at = $1", now.Add(5h)), kJobs);
}

}  // namespace
}  // namespace vantrel::jobs
