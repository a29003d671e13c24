// SIGINT and SIGTERM as one cancellation.
//
// main blocks both signals (and ignores SIGPIPE) before any thread starts, so every thread
// inherits the mask and only the watcher's sigwait ever sees them. Child processes inherit the
// mask too: code that starts one must unblock the signals in the child.
#pragma once

#include <atomic>
#include <thread>

#include "core/context.h"

namespace vantrel::api {

// For main, before any thread exists.
void BlockShutdownSignals();

// While it lives, the first SIGINT or SIGTERM calls cancel; later ones are absorbed. Destroying
// it releases the binding.
class SignalWatcher {
 public:
  explicit SignalWatcher(CancelFunc cancel);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  std::atomic<bool> released_{false};
  std::thread thread_;
};

}  // namespace vantrel::api
