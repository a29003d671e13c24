// The background loops of the control plane and how the start-up runs them: each loop on a
// thread of its own under the one cancellation, never restarted, waited for at shutdown.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"

namespace vantrel::api {

// Works until ctx ends, then shuts its own work down and returns; an error only when that
// shutdown did not end cleanly.
class Loop {
 public:
  virtual ~Loop() = default;
  virtual Status Run(const Context& ctx) = 0;
};

// Adapts any component with `Status Run(const Context&)` (the loops of the domain packages,
// which know nothing of this program).
template <class T>
class LoopOf final : public Loop {
 public:
  explicit LoopOf(std::shared_ptr<T> component) : component_(std::move(component)) {}
  Status Run(const Context& ctx) override { return component_->Run(ctx); }

 private:
  std::shared_ptr<T> component_;
};

// The five loops, in the order in which they are started.
enum class LoopKind { kJobs, kRestores, kVerification, kMetrics, kAlerting };

// What the start-up logs when the loop's Run returns an error.
std::string_view UncleanShutdownMessage(LoopKind kind);

struct BackgroundLoop {
  LoopKind kind;
  std::shared_ptr<Loop> loop;
};

// Runs each loop on a std::jthread of its own, in the order given. A loop whose Run fails is
// logged at error level with its message and "grund"; it is not started again.
class LoopGroup {
 public:
  LoopGroup(const Context& ctx, std::vector<BackgroundLoop> loops, logging::Logger logger);
  ~LoopGroup();  // waits, as Wait does
  LoopGroup(const LoopGroup&) = delete;
  LoopGroup& operator=(const LoopGroup&) = delete;

  // Blocks until every loop's Run has returned (no limit of its own).
  void Wait();

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  size_t running_ = 0;
  std::vector<std::jthread> threads_;
};

}  // namespace vantrel::api
