// Cost of one NextRun call: the worst case is a cron expression that never matches, which has to
// look through four years of minutes.
#include <benchmark/benchmark.h>

#include "scheduler/schedule.h"

namespace {

using vantrel::Time;
using vantrel::scheduler::Schedule;

// Make fills every Schedule field, not only the ones named by its arguments: only ScheduleType,
// CronExpression and TimeZone vary between benches. Hour 2, Minute 30, MonthDays {31}, Weekdays
// {1, 5} and a 90-minute Interval are shared, so whichever fields a schedule type reads are
// already set.
Schedule Make(const char* type, const char* cron, const char* zone) {
  Schedule s;
  s.ScheduleType = type;
  s.CronExpression = cron;
  s.TimeZone = zone;
  s.Hour = 2;
  s.Minute = 30;
  s.MonthDays = {31};
  s.Weekdays = {1, 5};
  s.Interval = std::chrono::minutes(90);
  return s;
}

// Every bench starts from the same wall-clock instant, 23:59:30 on 28 March, and only the year
// changes (2026 unless given). The timed loop therefore measures one repeated NextRun call with
// identical input.
void Run(benchmark::State& state, const Schedule& s, int year = 2026) {
  const Time t = Time::FromCivil(year, 3, 28, 23, 59, 30);
  (void)s.NextRun(t);  // loads the zone
  for (auto _ : state) {
    auto next = s.NextRun(t);
    // DoNotOptimize keeps the result observed, so the compiler cannot drop the call whose cost is
    // being measured.
    benchmark::DoNotOptimize(next);
  }
}

// "0 0 30 2 *" asks for 30 February, a date that never exists, so NextRun runs its whole search
// without a match. The UTC, Berlin and Lord Howe variants compare the cost of each zone on that
// path.
void BM_CronNeverMatchesUTC(benchmark::State& st) { Run(st, Make("cron", "0 0 30 2 *", "")); }
void BM_CronNeverMatchesBerlin(benchmark::State& st) { Run(st, Make("cron", "0 0 30 2 *", "Europe/Berlin")); }
void BM_CronNeverMatchesLordHowe(benchmark::State& st) { Run(st, Make("cron", "0 0 30 2 *", "Australia/Lord_Howe")); }
void BM_CronNeverMatchesEveryMinuteField(benchmark::State& st) {
  // Day 31 exists in none of February, April, June, September or November, so this expression
  // never matches either, this time with wildcard minute and hour fields.
  Run(st, Make("cron", "* * 31 2,4,6,9,11 *", "America/New_York"));
}
// This matches only on leap days: from March 2026 the next 29 February is in 2028, almost two
// years of search.
void BM_CronLeapDay(benchmark::State& st) { Run(st, Make("cron", "59 23 29 feb *", "Europe/Berlin")); }
// This matches often: 30 seconds after the start lies the quarter hour at midnight, so the search
// ends almost at once.
void BM_CronEveryFifteenMinutes(benchmark::State& st) { Run(st, Make("cron", "*/15 * * * *", "Europe/Berlin")); }
void BM_DailyBerlin(benchmark::State& st) { Run(st, Make("daily", "", "Europe/Berlin")); }
void BM_WeeklyNewYork(benchmark::State& st) { Run(st, Make("weekly", "", "America/New_York")); }
void BM_MonthlyDay31LordHowe(benchmark::State& st) { Run(st, Make("monthly", "", "Australia/Lord_Howe")); }
// From 2038 on the offsets come from the zone file's closing rule.
void BM_CronNeverMatchesLordHowe2040(benchmark::State& st) {
  Run(st, Make("cron", "0 0 30 2 *", "Australia/Lord_Howe"), 2040);
}
void BM_MonthlyDay31LordHowe2040(benchmark::State& st) { Run(st, Make("monthly", "", "Australia/Lord_Howe"), 2040); }
void BM_WeeklyNewYork9990(benchmark::State& st) { Run(st, Make("weekly", "", "America/New_York"), 9990); }
void BM_Interval(benchmark::State& st) { Run(st, Make("interval", "", "Europe/Berlin")); }

BENCHMARK(BM_CronNeverMatchesUTC);
BENCHMARK(BM_CronNeverMatchesBerlin);
BENCHMARK(BM_CronNeverMatchesLordHowe);
BENCHMARK(BM_CronNeverMatchesEveryMinuteField);
BENCHMARK(BM_CronLeapDay);
BENCHMARK(BM_CronEveryFifteenMinutes);
BENCHMARK(BM_DailyBerlin);
BENCHMARK(BM_WeeklyNewYork);
BENCHMARK(BM_MonthlyDay31LordHowe);
BENCHMARK(BM_CronNeverMatchesLordHowe2040);
BENCHMARK(BM_MonthlyDay31LordHowe2040);
BENCHMARK(BM_WeeklyNewYork9990);
BENCHMARK(BM_Interval);

}  // namespace

BENCHMARK_MAIN();
