// The fixture of the job store tests: a migrated database of its own and the real store on it,
// with the catalog for the repositories the jobs refer to.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "catalog/store.h"
#include "database/pool.h"
#include "jobs/executor.h"
#include "jobs/store.h"
#include "testing/pool_test.h"

namespace vantrel::jobs {

// Counts a loop's agent-task passes (install it with SetAgentTaskReclaimer). Each pass is woken
// by a tick, before that tick claims anything, and by no tick that came while the pass before
// still ran; so the count's fourth step after a moment comes from a tick that began after a whole
// tick had run past that moment.
class TickCounter final : public AgentTaskReclaimer {
 public:
  Result<ReclaimedAgentTasks> ReclaimStaleTasks(const Context&, Duration) override {
    ++ticks;
    return ReclaimedAgentTasks{};
  }
  std::atomic<int64_t> ticks{0};
};

class StoreTest : public vantrel::testing::PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_shared<PostgresStore>(pool_);
    catalog_ = std::make_shared<catalog::PostgresStore>(pool_);
  }
  void TearDown() override {
    store_.reset();
    catalog_.reset();
    PoolTest::TearDown();
  }

  UUID NewRepository(const std::string& name) {
    auto r = catalog_->RegisterRepository(ctx_, {.Name = name, .RepositoryType = "local", .Location = "/srv/" + name});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? r->ID : UUID();
  }

  // A valid daily job on the repository, backing up /daten.
  static Job DailyJob(const std::string& name, const UUID& repository) {
    Job job;
    job.Name = name;
    job.Status = "active";
    job.Priority = "normal";
    job.Schedule.ScheduleType = "daily";
    job.Schedule.Hour = 2;
    job.RepositoryID = repository;
    job.Sources = {JobSource{.SourceType = "filesystem", .SourceID = "/daten"}};
    job.MaximumConcurrency = 1;
    job.RetryPolicy = {.MaximumAttempts = 3, .InitialDelay = std::chrono::seconds(30),
                       .MaximumDelay = std::chrono::minutes(15), .JitterFraction = 0.2};
    return job;
  }

  UUID CreateJob(Job job) {
    auto id = store_->CreateJob(ctx_, job);
    EXPECT_TRUE(id.has_value()) << id.error().Message();
    return id.value_or(UUID());
  }

  // A due daily job (next run an hour ago).
  UUID CreateDueJob(const std::string& name, const UUID& repository) {
    Job job = DailyJob(name, repository);
    job.NextRunAt = Now().Add(-std::chrono::hours(1));
    return CreateJob(job);
  }

  std::shared_ptr<PostgresStore> store_;
  std::shared_ptr<catalog::PostgresStore> catalog_;  // the registrations the jobs refer to
};

}  // namespace vantrel::jobs
