/*
 * Implements the per-key sliding-window rate limiter, its background cleanup thread and the
 * middleware that applies it per client address. Allow and Cleanup share mutex_ over the attempt
 * map. The cleanup thread waits on cleanup_cv_ under cleanup_mutex_ and ends when the destructor
 * sets stopping_.
 */
#include "httpserver/rate_limiter.h"

#include "httpserver/middleware.h"
#include "httpserver/response.h"

namespace vantrel::httpserver {

RateLimiter::RateLimiter(int64_t max_attempts, Duration window, std::shared_ptr<const Clock> clock)
    : max_attempts_(max_attempts), window_(window), clock_(clock ? std::move(clock) : SystemClock()) {}

RateLimiter::~RateLimiter() {
  {
    std::lock_guard lock(cleanup_mutex_);
    // stopping_ changes under cleanup_mutex_ before the notify, so the waiting thread's predicate
    // cannot miss it; the join then finishes before the members it uses are destroyed.
    stopping_ = true;
  }
  cleanup_cv_.notify_all();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
}

bool RateLimiter::Allow(std::string_view key) {
  std::lock_guard lock(mutex_);
  TimePoint now = clock_->Steady();
  TimePoint cutoff = now - window_;
  // operator[] creates an empty deque for a key seen for the first time.
  auto& attempts = attempts_by_key_[std::string(key)];
  // A time point exactly one window old no longer counts.
  while (!attempts.empty() && attempts.front() <= cutoff) attempts.pop_front();
  // With max_attempts 10 and a 300 s window, attempts at 0, 10 … 90 s refuse until t=300 s, when
  // the one at 0 s is dropped.
  if (static_cast<int64_t>(attempts.size()) < max_attempts_) {
    attempts.push_back(now);
    return true;
  }
  return false;
}

void RateLimiter::Cleanup() {
  std::lock_guard lock(mutex_);
  TimePoint cutoff = clock_->Steady() - window_;
  std::erase_if(attempts_by_key_, [&](const auto& entry) {
    // Drops a key whose newest attempt is at or before the cutoff, since all of its attempts have
    // left the window.
    return entry.second.empty() || entry.second.back() <= cutoff;
  });
}

void startRateLimiterCleanup(RateLimiter& limiter, Duration interval) {
  // A second call finds the thread running and does nothing.
  if (limiter.cleanup_thread_.joinable()) return;
  limiter.cleanup_thread_ = std::thread([&limiter, interval] {
    std::unique_lock lock(limiter.cleanup_mutex_);
    // wait_for returns false on timeout, which runs Cleanup; the lock is released around it so the
    // destructor is not kept waiting.
    while (!limiter.cleanup_cv_.wait_for(lock, interval, [&] { return limiter.stopping_; })) {
      lock.unlock();
      limiter.Cleanup();
      lock.lock();
    }
  });
}

Middleware RateLimitMiddleware(std::shared_ptr<RateLimiter> limiter, logging::Logger logger) {
  return [limiter, logger](Handler next) -> Handler {
    return [limiter, logger, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (limiter->Allow(clientIPAddress(r))) {
        next(w, r);
        return;
      }
      logging::Logger log = logger.WithContext(r.Context());
      log.Warn("anfrage wegen zu vieler versuche abgewiesen", {logging::Str("path", r.Path())});
      WriteError(w, r, log,
                 NewAPIError(429, ErrorCodeRateLimited,
                             "Zu viele Versuche. Bitte einige Minuten warten und erneut versuchen."));
    };
  };
}

}  // namespace vantrel::httpserver
