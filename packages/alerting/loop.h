// The alerting loop: every interval it runs all rule checks, raises each finding in the store,
// notifies every newly opened alert once per matching channel, and resolves the alerts whose
// cause was not seen again; once a day it deletes old resolved alerts. All state lives in the
// database, so several instances can run it against one database. Run is called once, on a thread
// of its own; nothing else of the Loop is shared.
#pragma once

#include <memory>

#include "alerting/delivery.h"
#include "alerting/evaluator.h"
#include "alerting/store.h"
#include "core/context.h"
#include "core/time.h"
#include "crypto/secret_store.h"
#include "logging/logger.h"

namespace vantrel::alerting {

struct LoopOptions {
  Duration Interval{};           // zero or negative: 60 s
  Duration ResolvedRetention{};  // zero or negative: 30 days
  bool NotificationsEnabled = false;
};

class Loop {
 public:
  // Returns no error: the loop ends when ctx does.
  Status Run(const Context& ctx);

  // One pass: evaluate, raise, notify, resolve.
  void evaluateOnce(const Context& ctx);
  void pruneResolved(const Context& ctx);

 private:
  friend Result<std::shared_ptr<Loop>> NewLoop(std::shared_ptr<Store>, std::shared_ptr<Evaluator>,
                                              std::shared_ptr<Deliverer>, std::shared_ptr<crypto::SecretStore>,
                                              LoopOptions, logging::Logger);
  Loop() = default;
  void applyRuleResult(const Context& ctx, const RuleResult& result);
  void deliverAlert(const Context& ctx, const Alert& alert);

  std::shared_ptr<Store> store_;
  std::shared_ptr<Evaluator> evaluator_;
  std::shared_ptr<Deliverer> dispatcher_;
  std::shared_ptr<crypto::SecretStore> secrets_;
  LoopOptions options_;
  logging::Logger logger_;
};

Result<std::shared_ptr<Loop>> NewLoop(std::shared_ptr<Store> store, std::shared_ptr<Evaluator> evaluator,
                                      std::shared_ptr<Deliverer> dispatcher,
                                      std::shared_ptr<crypto::SecretStore> secrets, LoopOptions options,
                                      logging::Logger logger);

}  // namespace vantrel::alerting
