// One alert evaluation pass on a seeded database: every rule's check timed on its own (best of
// the repetitions) and the whole pass, with each rule's share of it.
//
//   vantrel_bench_alert_pass CONNINFO [REPETITIONS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "alerting/evaluator.h"
#include "database/pool.h"

using namespace vantrel;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "aufruf: %s CONNINFO [WIEDERHOLUNGEN]\n", argv[0]);
    return 2;
  }
  // std::atoi yields 0 for text that is not a number, and with zero or fewer repetitions no check
  // or pass is run, so every best time stays at its 1e18 start value.
  int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  // Two connections are enough here: the checks and the passes run one after another on this
  // thread.
  auto pool = database::NewPool(database::PoolConfig{.conninfo = argv[1], .max_conns = 2});
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().Message().c_str());
    return 1;
  }
  alerting::Evaluator evaluator(*pool);
  Context ctx = Context::Background();
  using Check = Result<std::vector<alerting::Finding>> (alerting::Evaluator::*)(const Context&) const;
  const std::pair<const char*, Check> checks[] = {
      {"backup_failure", &alerting::Evaluator::evaluateBackupFailures},
      {"repeated_backup_failure", &alerting::Evaluator::evaluateRepeatedFailures},
      {"repository_unavailable", &alerting::Evaluator::evaluateUnavailableRepositories},
      {"repository_filling", &alerting::Evaluator::evaluateFillingRepositories},
      {"repository_full", &alerting::Evaluator::evaluateFullRepositories},
      {"agent_offline", &alerting::Evaluator::evaluateOfflineAgents},
      {"rpo_violation", &alerting::Evaluator::evaluateRecoveryPointViolations},
      {"verification_failure", &alerting::Evaluator::evaluateVerificationFailures},
      {"unusual_change_rate", &alerting::Evaluator::evaluateUnusualChangeRates},
      {"immutable_copy_missing", &alerting::Evaluator::evaluateUnprotectedBackups},
  };
  // Converts any std::chrono duration to fractional milliseconds, e.g. 1500 microseconds gives
  // 1.5.
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  double sum = 0;
  std::vector<std::pair<std::string, double>> best;
  for (const auto& [name, check] : checks) {
    // Starts far above any real time, so the first repetition's time always replaces it under
    // std::min.
    double b = 1e18;
    size_t findings = 0;
    for (int i = 0; i < reps; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto r = (evaluator.*check)(ctx);
      auto t = ms(std::chrono::steady_clock::now() - start);
      // The first failing check ends the whole run with exit code 1, before any table is printed.
      if (!r) {
        std::fprintf(stderr, "%s: %s\n", name, r.error().Message().c_str());
        return 1;
      }
      // Only the last repetition's count is kept; the repetitions run against the same database
      // one after another.
      findings = r->size();
      b = std::min(b, t);
    }
    // The label carries the finding count, e.g. "agent_offline (3)".
    best.emplace_back(std::string(name) + " (" + std::to_string(findings) + ")", b);
    // The shares are taken against this sum of per-rule best times, not against the EvaluateAll
    // time, so they add up to 100%.
    sum += b;
  }
  double pass = 1e18;
  for (int i = 0; i < reps; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = evaluator.EvaluateAll(ctx);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().Message().c_str());
      return 1;
    }
    pass = std::min(pass, ms(std::chrono::steady_clock::now() - start));
  }
  std::printf("%-40s %10s %8s\n", "regel (befunde)", "ms", "anteil");
  // Share is 100 * t / sum, e.g. a 2.0 ms rule out of an 8.0 ms sum prints 25.0%.
  for (const auto& [name, t] : best) std::printf("%-40s %10.1f %7.1f%%\n", name.c_str(), t, 100 * t / sum);
  std::printf("%-40s %10.1f\n", "ganzer durchlauf (EvaluateAll)", pass);
  return 0;
}
