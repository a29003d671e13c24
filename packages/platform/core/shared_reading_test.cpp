#include "core/shared_reading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// A reading that holds until released, numbering its runs.
struct GatedRead {
  std::atomic<int> started{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  Result<int> operator()(const Context& ctx) {
    const int n = ++started;
    if (n == 1) {
      while (released.wait_for(1ms) != std::future_status::ready) {
        if (auto err = ctx.Err()) return Fail(*err);
      }
    }
    return n;
  }
};

void WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(done());
}

// Callers that arrive while a reading runs all get the one after it, read once for all of them;
// the first caller gets its own.
TEST(SharedReading, CallersDuringAReadingShareTheNextOne) {
  SharedReading<int> shared;
  GatedRead read;
  const Context ctx = Context::Background();
  auto first = std::async(std::launch::async, [&] { return shared.Get(ctx, std::ref(read)); });
  WaitFor([&] { return read.started.load() == 1; });

  std::vector<std::future<Result<int>>> later;
  for (int i = 0; i < 6; ++i) later.push_back(std::async(std::launch::async, [&] { return shared.Get(ctx, std::ref(read)); }));
  std::this_thread::sleep_for(50ms);  // all six are waiting
  EXPECT_EQ(read.started.load(), 1);
  read.release.set_value();

  EXPECT_EQ(first.get().value(), 1);
  for (auto& f : later) EXPECT_EQ(f.get().value(), 2);
  EXPECT_EQ(read.started.load(), 2);
}

// A waiting caller whose request ends leaves with its cancellation; the reading it waited for still
// serves the others.
TEST(SharedReading, ACancelledWaiterLeavesAndTheOthersAreServed) {
  SharedReading<int> shared;
  GatedRead read;
  const Context ctx = Context::Background();
  auto first = std::async(std::launch::async, [&] { return shared.Get(ctx, std::ref(read)); });
  WaitFor([&] { return read.started.load() == 1; });

  auto [cancellable, cancel] = WithCancel(ctx);
  auto leaving = std::async(std::launch::async, [&, c = cancellable] { return shared.Get(c, std::ref(read)); });
  auto staying = std::async(std::launch::async, [&] { return shared.Get(ctx, std::ref(read)); });
  std::this_thread::sleep_for(20ms);
  cancel();
  auto left = leaving.get();
  ASSERT_FALSE(left.has_value());
  EXPECT_TRUE(left.error().Is(ErrCanceled));

  read.release.set_value();
  EXPECT_EQ(first.get().value(), 1);
  EXPECT_EQ(staying.get().value(), 2);
}

// The reading ends with its starter's request; those who waited for it get one begun anew.
TEST(SharedReading, AReadingWhoseStarterLeavesIsReadAgainForTheWaiters) {
  SharedReading<int> shared;
  GatedRead read;
  auto [cancellable, cancel] = WithCancel(Context::Background());
  auto starter = std::async(std::launch::async, [&, c = cancellable] { return shared.Get(c, std::ref(read)); });
  WaitFor([&] { return read.started.load() == 1; });
  std::vector<std::future<Result<int>>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return shared.Get(Context::Background(), std::ref(read)); }));
  }
  std::this_thread::sleep_for(20ms);
  cancel();
  auto gone = starter.get();
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrCanceled));
  for (auto& w : waiters) EXPECT_EQ(w.get().value(), 2);
  EXPECT_EQ(read.started.load(), 2);
}

}  // namespace
}  // namespace vantrel
