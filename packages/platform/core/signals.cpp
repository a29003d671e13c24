#include "core/signals.h"

#include <pthread.h>

namespace vantrel {

namespace {

sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockShutdownSignals() {
  sigset_t set = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A parent may have started us with them ignored (a background job of a script), and an
  // ignored signal never reaches sigwait. Blocked, the default action cannot strike.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  // A peer that closes early must give a write error, not end the process.
  signal(SIGPIPE, SIG_IGN);
}

SignalWatcher::SignalWatcher(CancelFunc cancel) {
  // The watcher thread starts with the signals blocked whatever its creator did, so the wake-up
  // signal of the destructor can never end the process.
  sigset_t set = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, &oldMask_);
  thread_ = std::thread([this, cancel = std::move(cancel)] {
    const sigset_t waited = ShutdownSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&waited, &sig) != 0) continue;
      if (released_.load()) return;
      cancel();
    }
  });
}

SignalWatcher::~SignalWatcher() {
  released_.store(true);
  // Wakes the watcher's sigwait; it sees the flag and ends.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
  pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

}  // namespace vantrel
