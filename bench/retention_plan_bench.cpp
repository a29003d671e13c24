// Cost of one retention plan over the history of one repository: 100,000 backups, one an hour
// (about eleven years), some held, with the predefined GFS rules, in UTC and in Europe/Berlin.
#include <benchmark/benchmark.h>

#include <vector>

#include "retention/policy.h"

namespace {

using vantrel::Time;
using vantrel::retention::BackupCandidate;
using vantrel::retention::Policy;

std::vector<BackupCandidate> History(int n) {
  std::vector<BackupCandidate> out;
  out.reserve(n);
  const Time newest = Time::FromCivil(2026, 12, 15, 6);
  for (int i = 0; i < n; ++i) {
    out.push_back(BackupCandidate{.BackupID = "run-" + std::to_string(i),
                                  .CompletedAt = newest.Add(-std::chrono::hours(i)),
                                  .SizeBytes = 1 << 20,
                                  .ImmutableUntil = std::nullopt,
                                  .LegalHold = i % 997 == 0,
                                  .IsIncrementalParent = false});
  }
  return out;
}

void Run(benchmark::State& state, const Policy& policy) {
  const std::vector<BackupCandidate> history = History(static_cast<int>(state.range(0)));
  const Time now = Time::FromCivil(2026, 12, 15, 7);
  for (auto _ : state) {
    auto plan = vantrel::retention::Apply(history, now, policy);
    benchmark::DoNotOptimize(plan);
  }
}

const Policy kGFS{.Name = "GFS", .KeepLast = 1, .KeepDaily = 30, .KeepWeekly = 8, .KeepMonthly = 12, .KeepYearly = 7};

void BM_PlanGFSUTC(benchmark::State& st) { Run(st, kGFS); }
void BM_PlanGFSBerlin(benchmark::State& st) {
  Policy p = kGFS;
  p.TimeZone = "Europe/Berlin";
  Run(st, p);
}
void BM_PlanWithin90Days(benchmark::State& st) {
  Run(st, Policy{.Name = "90", .KeepWithin = std::chrono::hours(24 * 90), .KeepLast = 1});
}

BENCHMARK(BM_PlanGFSUTC)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanGFSBerlin)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanWithin90Days)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
