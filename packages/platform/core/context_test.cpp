/*
 * Tests Context: cancellation reaches descendants but not parents or siblings, the timer thread
 * fires deadlines, deadlines are inherited, values survive detaching and can be shadowed, Wait and
 * WaitDone return on time, OnDone runs exactly once or not at all, and cancelling races with
 * registering across threads.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace vantrel {
namespace {

// Keys are compared by address, so two keys of the same type never collide.
inline const ContextKey<std::string> kRequestID;
inline const ContextKey<int> kUser;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_TRUE(bg.Wait(1ms));
}

TEST(Context, CancelPropagatesToDescendantsOnly) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The grandchild hangs from a value node, which shares child's Canceller, so child's cancel
  // still reaches it.
  auto [grandchild, cancel_grandchild] = WithCancel(child.WithValue(kUser, 1));
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(child.Err()->Is(ErrCanceled));
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  // The second cancel keeps the first error and runs no callback again.
  cancel_parent();  // idempotent
  cancel_sibling();
  cancel_grandchild();
  EXPECT_TRUE(parent.Err()->Is(ErrCanceled));
}

TEST(Context, ChildOfEndedParentIsEndedAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  // The parent has already ended, so the child is ended before WithCancel returns.
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  cancel_child();
}

TEST(Context, DeadlineFiresOnDone) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
  ASSERT_TRUE(ctx.Deadline());
  std::promise<void> fired;
  auto handle = ctx.OnDone([&] { fired.set_value(); });
  // The test waits on the promise rather than on Err, because Err would cancel the context itself
  // once the deadline passes, and then the timer thread would not be tested.
  fired.get_future().wait();  // the timer thread must end it without anyone asking
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));  // the first reason stays
}

TEST(Context, ChildInheritsEarlierDeadline) {
  auto [outer, cancel_outer] = WithTimeout(Context::Background(), 1h);
  // The 2h deadline is later than outer's 1h, so inner keeps outer's exact time point.
  auto [inner, cancel_inner] = WithTimeout(outer, 2h);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  // A negative timeout gives a deadline that has already passed, so WithDeadline ends the context
  // at once.
  auto [expired, cancel_expired] = WithTimeout(outer, -1s);
  EXPECT_TRUE(expired.Err()->Is(ErrDeadlineExceeded));
  cancel_outer();
  // Inner ends with ErrCanceled, copied down from outer's cancel before inner's own deadline is
  // reached.
  EXPECT_TRUE(inner.Err()->Is(ErrCanceled));
  cancel_inner();
  cancel_expired();
}

TEST(Context, WithoutCancelKeepsValuesNotCancellation) {
  auto [ctx, cancel] = WithCancel(Context::Background().WithValue(kRequestID, std::string("req-1")));
  Context detached = WithoutCancel(ctx.WithValue(kUser, 7));
  cancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline());
  ASSERT_NE(detached.Value(kRequestID), nullptr);
  EXPECT_EQ(*detached.Value(kRequestID), "req-1");
  EXPECT_EQ(*detached.Value(kUser), 7);
}

TEST(Context, ValuesShadowAndStayTyped) {
  Context a = Context::Background().WithValue(kUser, 1);
  Context b = a.WithValue(kUser, 2);
  EXPECT_EQ(*a.Value(kUser), 1);
  EXPECT_EQ(*b.Value(kUser), 2);
  EXPECT_EQ(b.Value(kRequestID), nullptr);
}

TEST(Context, WaitReturnsEarlyWhenCancelled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&cancel] { cancel(); });
  // If cancelling failed to wake the waiter, this call would block for a whole day.
  EXPECT_FALSE(ctx.Wait(24h));  // returns at all only because the context ended
  canceller.join();
  EXPECT_FALSE(ctx.Wait(1h));
  auto [live, cancel_live] = WithCancel(Context::Background());
  EXPECT_TRUE(live.Wait(1ms));
  cancel_live();
  live.WaitDone();
}

TEST(Context, OnDoneRunsOnceAndHandleUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> kept = 0;
  std::atomic<int> dropped = 0;
  auto keep = ctx.OnDone([&] { ++kept; });
  {
    // Destroying the handle at the end of this scope unregisters the callback before cancel runs.
    auto drop = ctx.OnDone([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);  // already ended: runs at once
}

TEST(Context, ConcurrentCancelAndRegistration) {
  // Fifty rounds vary the order in which the threads meet cancel.
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> calls = 0;
    std::vector<std::thread> threads;
    std::vector<CallbackHandle> handles(4);
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        auto [child, cancel_child] = WithCancel(ctx);
        // Whether the parent's cancel comes before or after this registration, fn runs exactly
        // once: at once if the child has already ended, or later from the propagated cancel.
        handles[i] = child.OnDone([&] { ++calls; });
        child.WaitDone();
        cancel_child();
      });
    }
    cancel();
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls, 4);
  }
}

}  // namespace
}  // namespace vantrel
