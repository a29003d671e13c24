/*
 * Supplies the log message for each loop kind's failed shutdown and runs a group of loops, one
 * thread per loop, all under the same context. Each thread lowers a shared count under the mutex
 * when its loop returns, and Wait blocks on the condition variable until that count reaches zero.
 */
#include "apps/api/cmd/vantrel-api/loops.h"

namespace vantrel::api {

std::string_view UncleanShutdownMessage(LoopKind kind) {
  switch (kind) {
    case LoopKind::kJobs:
      return "die ausführungsschleife wurde nicht sauber beendet";
    case LoopKind::kRestores:
      return "die wiederherstellungsschleife wurde nicht sauber beendet";
    case LoopKind::kVerification:
      return "die prüfschleife wurde nicht sauber beendet";
    case LoopKind::kMetrics:
      return "die kennzahlenerfassung wurde nicht sauber beendet";
    case LoopKind::kAlerting:
      return "die meldungsauswertung wurde nicht sauber beendet";
  }
  // Reached only for a kind value outside the five enumerators.
  return "eine hintergrundschleife wurde nicht sauber beendet";
}

LoopGroup::LoopGroup(const Context& ctx, std::vector<BackgroundLoop> loops, logging::Logger logger) {
  // Set before any thread starts, so a loop that returns at once cannot push the count past zero
  // or let Wait return early.
  running_ = loops.size();
  threads_.reserve(loops.size());
  for (BackgroundLoop& entry : loops) {
    threads_.emplace_back([this, ctx, entry = std::move(entry), logger] {
      // Counts the thread finished on every way out of Run.
      struct Done {
        LoopGroup* group;
        ~Done() {
          std::lock_guard lock(group->mutex_);
          if (--group->running_ == 0) group->finished_.notify_all();
        }
      } done{this};
      if (Status st = entry.loop->Run(ctx); !st) {
        logger.Error(UncleanShutdownMessage(entry.kind), {logging::Err("grund", st.error())});
      }
    });
  }
}

LoopGroup::~LoopGroup() { Wait(); }

void LoopGroup::Wait() {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace vantrel::api
