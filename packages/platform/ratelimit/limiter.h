// Bandwidth limiter: a token bucket that caps how fast a backup reads its sources, in bytes per
// second; a rate of 0 means no limit. One limiter is created per run and may be shared by any
// number of threads and readers; a LimitedReader belongs to one reader task.
//
// Each caller takes its tokens first and then sleeps off its own debt, so a caller arriving while
// another sleeps sees the debt and waits behind it: readers sharing one limiter stay under the
// rate together. No background task: tokens are computed from the elapsed time at each call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "ratelimit/reader.h"

namespace vantrel::ratelimit {

inline const Sentinel ErrInvalidBandwidthLimit{"die bandbreitengrenze ist unbrauchbar"};

// Smallest limited rate, and the smallest bucket.
inline constexpr int64_t kMinimumBurstBytes = 32768;

class Limiter {
 public:
  // How to wait: returns the context's error when it ends first.
  using SleepFunction = std::function<Status(const Context&, Duration)>;

  // Returns when n bytes may pass, or with the context's error. Large counts are booked in steps
  // of at most one bucket, so cancellation is noticed between steps.
  Status Wait(const Context& ctx, int64_t n);
  int64_t BytesPerSecond() const { return bytesPerSecond_; }
  bool IsUnlimited() const { return bytesPerSecond_ == 0; }
  int64_t BurstBytes() const { return burstBytes_; }

 private:
  friend Result<std::shared_ptr<Limiter>> NewLimiter(int64_t, std::shared_ptr<const Clock>, SleepFunction);
  Limiter() = default;
  Duration reserve(int64_t n);

  std::mutex mutex_;
  int64_t bytesPerSecond_ = 0;
  int64_t burstBytes_ = 0;
  double availableTokens_ = 0;
  Time lastRefillTime_;
  std::shared_ptr<const Clock> clock_;
  SleepFunction sleepFunction_;
};

// rate < 0 and 1..32767 are refused with ErrInvalidBandwidthLimit.
Result<std::shared_ptr<Limiter>> NewLimiter(int64_t bytesPerSecond);
// For tests: an injected clock and sleep (nullptr: the system clock, a sleep bounded by ctx).
Result<std::shared_ptr<Limiter>> NewLimiter(int64_t bytesPerSecond, std::shared_ptr<const Clock> clock,
                                            Limiter::SleepFunction sleep);

// A missing limiter means no limit.
Status Wait(Limiter* limiter, const Context& ctx, int64_t n);
int64_t BytesPerSecond(const Limiter* limiter);
bool IsUnlimited(const Limiter* limiter);

// Sleeps d or until ctx ends (then its error).
Status sleepWithContext(const Context& ctx, Duration d);

// Reads from inner and then waits for the bytes it delivered, so the delay follows the read that
// caused it. A failed wait returns the bytes together with the wait's error.
class LimitedReader final : public Reader {
 public:
  LimitedReader(Reader* inner, std::shared_ptr<Limiter> limiter, Context ctx)
      : innerReader_(inner), limiter_(std::move(limiter)), readContext_(std::move(ctx)) {}
  ReadResult Read(char* buffer, size_t length) override;

 private:
  Reader* innerReader_;
  std::shared_ptr<Limiter> limiter_;
  Context readContext_;
};

// "unbegrenzt", "1023 B/s", "32.0 KB/s", "119.2 MB/s", "1.0 GB/s".
std::string FormatBandwidthLimit(int64_t bytesPerSecond);

}  // namespace vantrel::ratelimit
