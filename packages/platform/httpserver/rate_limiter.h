// A sliding-window request budget per key (the client address). Allowed attempts are recorded
// with the clock's monotonic reading; refused ones are not, so a refusal never prolongs itself.
// Limits are per process.
//
// Thread-safe: requests call Allow concurrently while the cleanup task calls Cleanup; one mutex
// guards the map and is never held while a handler runs. The cleanup task belongs to the limiter
// and is stopped and joined when the limiter is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/time.h"
#include "httpserver/http.h"
#include "logging/logger.h"

namespace vantrel::httpserver {

class RateLimiter {
 public:
  RateLimiter(int64_t max_attempts, Duration window,
              std::shared_ptr<const Clock> clock = SystemClock());
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Whether this attempt is allowed; an allowed attempt is recorded.
  bool Allow(std::string_view key);
  // Drops keys without an attempt inside the window.
  void Cleanup();

 private:
  friend void startRateLimiterCleanup(RateLimiter& limiter, Duration interval);

  using TimePoint = std::chrono::steady_clock::time_point;
  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<TimePoint>> attempts_by_key_;
  const int64_t max_attempts_;
  const Duration window_;
  const std::shared_ptr<const Clock> clock_;

  std::mutex cleanup_mutex_;
  std::condition_variable cleanup_cv_;
  bool stopping_ = false;
  std::thread cleanup_thread_;
};

// Starts the limiter's cleanup task: Cleanup every interval (10 minutes in the service) until the
// limiter is destroyed. Call once per limiter.
void startRateLimiterCleanup(RateLimiter& limiter, Duration interval = std::chrono::minutes(10));

// Refuses a request whose client address is over the limiter's budget with 429 RATE_LIMITED.
Middleware RateLimitMiddleware(std::shared_ptr<RateLimiter> limiter, logging::Logger logger);

}  // namespace vantrel::httpserver
