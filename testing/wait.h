// Waiting on observed state in tests: every wait has a deadline, so that a fault fails the test
// with a message instead of hanging it. The deadline is a guard only; no test measures time by it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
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

// Whether a thread of this process (its gettid()) sleeps in the kernel, as one blocked on a lock,
// a condition or a silent peer: a test acts on a call only once the call has begun to wait.
inline bool ThreadSleeps(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

}  // namespace vantrel::testing
