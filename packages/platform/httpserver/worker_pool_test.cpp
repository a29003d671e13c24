#include "httpserver/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "testing/wait.h"

namespace vantrel::httpserver {
namespace {

// Handlers blocked in a slow call must not starve the requests queued behind them: the pool grows
// until every one of them runs at the same time.
TEST(WorkerPoolTest, BlockedWorkersMakeThePoolGrowUntilEveryTaskRuns) {
  WorkerPool::Options options;
  options.core_workers = 2;
  options.max_workers = 64;
  options.grow_after = std::chrono::milliseconds(1);
  WorkerPool pool(options);

  constexpr int kTasks = 40;
  std::atomic<int> running{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < kTasks; ++i) {
    pool.Submit([&running, released] {
      ++running;
      released.wait();
    });
  }
  const bool allRunning = vantrel::testing::WaitUntil([&] { return running.load() == kTasks; });
  // Released in any case: the pool's destructor waits for its tasks.
  release.set_value();
  EXPECT_TRUE(allRunning) << running.load() << " of " << kTasks << " tasks ran at once";
}

TEST(WorkerPoolTest, QueuedTasksStillRunWhenThePoolIsDestroyed) {
  std::atomic<int> done{0};
  {
    WorkerPool::Options options;
    options.core_workers = 1;
    options.max_workers = 1;
    WorkerPool pool(options);
    for (int i = 0; i < 100; ++i) pool.Submit([&done] { ++done; });
  }
  EXPECT_EQ(done.load(), 100);
}

}  // namespace
}  // namespace vantrel::httpserver
