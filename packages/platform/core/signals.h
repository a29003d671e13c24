// SIGINT and SIGTERM as one cancellation, for the two programs.
//
// A signal blocked in every thread reaches only the watcher's sigwait. A program blocks both
// before it starts any thread (BlockShutdownSignals), or creates the watcher first: the watcher
// keeps them blocked in the creating thread while it lives, so threads started afterwards inherit
// the mask. Child processes inherit it too: code that starts one must unblock the signals in the
// child.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "core/context.h"

namespace vantrel {

// For main, before any thread exists. Also ignores SIGPIPE.
void BlockShutdownSignals();

// While it lives, the first SIGINT or SIGTERM calls cancel; later ones are absorbed. Destroying
// it (in the thread that created it) releases the binding and restores that thread's mask.
class SignalWatcher {
 public:
  explicit SignalWatcher(CancelFunc cancel);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  std::atomic<bool> released_{false};
  std::thread thread_;
  sigset_t oldMask_;
};

}  // namespace vantrel
