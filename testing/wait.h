// Waiting on observed state in tests: every wait has a deadline, so that a fault fails the test
// with a message instead of hanging it. The deadline is a guard only; no test measures time by it.
#pragma once

#include <chrono>
#include <thread>

namespace vantrel::testing {

inline constexpr std::chrono::milliseconds kWaitStep{5};
inline constexpr std::chrono::seconds kWaitGuard{60};

// Polls pred until it holds (true) or the guard passes (false).
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::steady_clock::duration guard = kWaitGuard,
               std::chrono::steady_clock::duration step = kWaitStep) {
  const auto end = std::chrono::steady_clock::now() + guard;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace vantrel::testing
