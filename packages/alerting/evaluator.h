// The Evaluator runs one read-only SQL check per rule and turns each qualifying row into a
// Finding. It holds only the shared pool and may be called from any thread; the checks run one
// after another on the caller's thread, each as a query of its own outside any transaction.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "alerting/rules.h"
#include "core/context.h"
#include "core/error.h"
#include "database/pool.h"

namespace vantrel::alerting {

class Evaluator {
 public:
  explicit Evaluator(std::shared_ptr<database::Pool> pool);

  // One result per evaluated rule, in catalogue order; the first failing check fails the pass.
  Result<std::vector<RuleResult>> EvaluateAll(const Context& ctx) const;

  Result<std::vector<Finding>> evaluateBackupFailures(const Context& ctx) const;
  Result<std::vector<Finding>> evaluateRepeatedFailures(const Context& ctx) const;
  Result<std::vector<Finding>> evaluateUnavailableRepositories(const Context& ctx) const;
  Result<std::vector<Finding>> evaluateFillingRepositories(const Context& ctx) const;
  Result<std::vector<Finding>> evaluateFullRepositories(const Context& ctx) const;
  Result<std::vector<Finding>> evaluateRepositoryUsage(const Context& ctx, std::string_view ruleName,
                                                       std::string_view severity, double lowerBound,
                                                       double upperBound) const;
  Result<std::vector<Finding>> evaluateOfflineAgents(const Context& ctx) const;
  Result<std::vector<Finding>> evaluateRecoveryPointViolations(const Context& ctx) const;
  Result<std::vector<Finding>> evaluateVerificationFailures(const Context& ctx) const;
  Result<std::vector<Finding>> evaluateUnusualChangeRates(const Context& ctx) const;
  Result<std::vector<Finding>> evaluateUnprotectedBackups(const Context& ctx) const;

 private:
  std::shared_ptr<database::Pool> pool_;
};

}  // namespace vantrel::alerting
