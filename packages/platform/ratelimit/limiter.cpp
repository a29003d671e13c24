#include "ratelimit/limiter.h"

#include <algorithm>

#include <fmt/format.h>

namespace vantrel::ratelimit {

Result<std::shared_ptr<Limiter>> NewLimiter(int64_t bytesPerSecond) {
  return NewLimiter(bytesPerSecond, nullptr, nullptr);
}

Result<std::shared_ptr<Limiter>> NewLimiter(int64_t bytesPerSecond, std::shared_ptr<const Clock> clock,
                                            Limiter::SleepFunction sleep) {
  if (bytesPerSecond < 0) {
    return Fail(Errorf("{}: {} byte je sekunde", ErrInvalidBandwidthLimit, bytesPerSecond));
  }
  if (bytesPerSecond > 0 && bytesPerSecond < kMinimumBurstBytes) {
    return Fail(Errorf("{}: weniger als {} byte je sekunde sind nicht sinnvoll begrenzbar",
                       ErrInvalidBandwidthLimit, kMinimumBurstBytes));
  }
  std::shared_ptr<Limiter> l(new Limiter());
  l->bytesPerSecond_ = bytesPerSecond;
  l->burstBytes_ = std::max(bytesPerSecond, kMinimumBurstBytes);
  l->availableTokens_ = static_cast<double>(l->burstBytes_);
  l->clock_ = clock ? std::move(clock) : SystemClock();
  l->lastRefillTime_ = l->clock_->Now();
  l->sleepFunction_ = sleep ? std::move(sleep) : Limiter::SleepFunction(sleepWithContext);
  return l;
}

Status Limiter::Wait(const Context& ctx, int64_t n) {
  if (bytesPerSecond_ == 0 || n <= 0) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Ok();
  }
  while (n > 0) {
    if (auto err = ctx.Err()) return Fail(*err);
    const int64_t step = std::min(burstBytes_, n);
    const Duration delay = reserve(step);
    if (delay > Duration::zero()) VANTREL_TRY(sleepFunction_(ctx, delay));
    n -= step;
  }
  return Ok();
}

Duration Limiter::reserve(int64_t n) {
  std::lock_guard lock(mutex_);
  const Time now = clock_->Now();
  const Duration elapsedDuration = now.Sub(lastRefillTime_);
  const double elapsed = static_cast<double>(elapsedDuration.count() / 1000000000) +
                         static_cast<double>(elapsedDuration.count() % 1000000000) / 1e9;
  if (elapsed > 0) {
    availableTokens_ = std::min(static_cast<double>(burstBytes_),
                                availableTokens_ + elapsed * static_cast<double>(bytesPerSecond_));
  }
  lastRefillTime_ = now;
  availableTokens_ -= static_cast<double>(n);
  if (availableTokens_ >= 0) return Duration::zero();
  const double seconds = -availableTokens_ / static_cast<double>(bytesPerSecond_);
  return Duration(static_cast<int64_t>(seconds * 1e9));
}

Status Wait(Limiter* limiter, const Context& ctx, int64_t n) {
  if (limiter == nullptr) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Ok();
  }
  return limiter->Wait(ctx, n);
}

int64_t BytesPerSecond(const Limiter* limiter) { return limiter ? limiter->BytesPerSecond() : 0; }

bool IsUnlimited(const Limiter* limiter) { return limiter == nullptr || limiter->IsUnlimited(); }

Status sleepWithContext(const Context& ctx, Duration d) {
  if (ctx.Wait(d)) return Ok();
  if (auto err = ctx.Err()) return Fail(*err);
  return Ok();
}

ReadResult LimitedReader::Read(char* buffer, size_t length) {
  ReadResult r = innerReader_->Read(buffer, length);
  if (r.Bytes > 0) {
    if (auto st = ratelimit::Wait(limiter_.get(), readContext_, static_cast<int64_t>(r.Bytes)); !st) {
      return ReadResult{r.Bytes, st.error()};
    }
  }
  return r;
}

std::string FormatBandwidthLimit(int64_t r) {
  constexpr int64_t kKiB = 1024, kMiB = 1024 * kKiB, kGiB = 1024 * kMiB;
  if (r <= 0) return "unbegrenzt";
  if (r >= kGiB) return fmt::format("{:.1f} GB/s", static_cast<double>(r) / kGiB);
  if (r >= kMiB) return fmt::format("{:.1f} MB/s", static_cast<double>(r) / kMiB);
  if (r >= kKiB) return fmt::format("{:.1f} KB/s", static_cast<double>(r) / kKiB);
  return fmt::format("{} B/s", r);
}

}  // namespace vantrel::ratelimit
