// The hold of claimed work on what it writes. Work that another instance may take over once this
// one falls silent (a paused process, a lost database) must write nothing more after that point:
// every place that puts data where others rely on it (a restored file, a manifest, the catalog)
// asks CheckHold first. The claim loop puts a Hold into the context of each execution.
#pragma once

#include <memory>

#include "core/context.h"
#include "core/error.h"

namespace vantrel {

inline const Sentinel ErrHoldLost{"die ausfuehrung hat ihren anspruch verloren"};

class Hold {
 public:
  virtual ~Hold() = default;
  // Ok while the work is still held here; an error that Is(ErrHoldLost) otherwise. Cheap and safe
  // from any thread: it reads a clock and an atomic, never the database.
  virtual Status Check() const = 0;
};

inline const ContextKey<std::shared_ptr<const Hold>> kHoldKey;

inline Context WithHold(const Context& ctx, std::shared_ptr<const Hold> hold) {
  return ctx.WithValue(kHoldKey, std::move(hold));
}

// Ok when ctx carries no hold: work that no other instance can take over (the agent, a tool).
inline Status CheckHold(const Context& ctx) {
  const auto* hold = ctx.Value(kHoldKey);
  if (hold == nullptr || !*hold) return Ok();
  return (*hold)->Check();
}

}  // namespace vantrel
