// A loop's wait for its next tick that another thread can cut short. A wake that comes while the
// loop is busy is kept, so the next wait returns at once: work queued meanwhile never waits out a
// whole tick.
#pragma once

#include <mutex>

#include "core/context.h"
#include "core/time.h"

namespace vantrel {

class TickWait {
 public:
  enum class End { kElapsed, kWoken, kStopped };

  void Wake() {
    CancelFunc interrupt;
    {
      std::lock_guard lock(mutex_);
      pending_ = true;
      interrupt = interrupt_;
    }
    if (interrupt) interrupt();
  }

  // Waits up to d, or until Wake or the end of ctx.
  End Wait(const Context& ctx, Duration d) {
    auto [waitCtx, interrupt] = WithCancel(ctx);
    {
      std::lock_guard lock(mutex_);
      if (pending_) {
        pending_ = false;
        interrupt();
        return ctx.Done() ? End::kStopped : End::kWoken;
      }
      interrupt_ = interrupt;
    }
    const bool elapsed = waitCtx.Wait(d);
    {
      std::lock_guard lock(mutex_);
      interrupt_ = nullptr;
      pending_ = false;
    }
    interrupt();
    if (ctx.Done()) return End::kStopped;
    return elapsed ? End::kElapsed : End::kWoken;
  }

 private:
  std::mutex mutex_;
  bool pending_ = false;   // a wake came before the wait began
  CancelFunc interrupt_;   // ends the wait under way
};

}  // namespace vantrel
