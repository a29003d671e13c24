#include "httpserver/rate_limiter.h"

#include <gtest/gtest.h>

namespace vantrel::httpserver {
namespace {

TEST(RateLimiterTest, SlidingWindowCountsOnlyAllowedAttempts) {
  auto clock = std::make_shared<FakeClock>(Time::FromCivil(2024, 5, 1));
  RateLimiter limiter(10, std::chrono::seconds(300), clock);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(limiter.Allow("10.0.0.1")) << i;
    clock->Advance(std::chrono::seconds(10));
  }
  // First attempt at t=0, now t=100 s.
  EXPECT_FALSE(limiter.Allow("10.0.0.1"));
  EXPECT_TRUE(limiter.Allow("10.0.0.2")) << "another address has its own budget";

  // Refusals are not recorded: they do not push the end of the refusal further out.
  clock->Advance(std::chrono::seconds(199));  // t=299 s
  EXPECT_FALSE(limiter.Allow("10.0.0.1"));
  clock->Advance(std::chrono::seconds(1));  // t=300 s: the first attempt is exactly one window old
  EXPECT_TRUE(limiter.Allow("10.0.0.1"));
  EXPECT_FALSE(limiter.Allow("10.0.0.1"));
  clock->Advance(std::chrono::seconds(10));  // the second attempt leaves the window
  EXPECT_TRUE(limiter.Allow("10.0.0.1"));
  EXPECT_FALSE(limiter.Allow("10.0.0.1"));
}

TEST(RateLimiterTest, CleanupKeepsKeysWithAttemptsInsideTheWindow) {
  auto clock = std::make_shared<FakeClock>(Time::FromCivil(2024, 5, 1));
  RateLimiter limiter(1, std::chrono::seconds(60), clock);
  startRateLimiterCleanup(limiter, std::chrono::milliseconds(1));
  EXPECT_TRUE(limiter.Allow("a"));
  limiter.Cleanup();
  EXPECT_FALSE(limiter.Allow("a")) << "a key with an attempt inside the window stays";
  clock->Advance(std::chrono::seconds(60));
  limiter.Cleanup();
  EXPECT_TRUE(limiter.Allow("a"));
}

}  // namespace
}  // namespace vantrel::httpserver
