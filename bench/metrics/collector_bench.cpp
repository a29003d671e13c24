// One collection pass of the metric sample collector over 100 registered repositories, each
// measured by the real file-system probe, with the real store on PostgreSQL and the security
// score of a full inspection. The budget is one second per pass.
//
//   VANTREL_BENCH_PG='<conninfo of a migrated, empty database>' collector_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "database/pool.h"
#include "logging/logger.h"
#include "metrics/collector.h"
#include "metrics/store.h"
#include "repository/health.h"
#include "security/inspector.h"

namespace {

using namespace vantrel;

// A repository source that returns the same fixed list on every call.
class listedRepositories final : public metrics::RepositorySource {
 public:
  explicit listedRepositories(std::vector<metrics::MeasurableRepository> list) : list_(std::move(list)) {}
  Result<std::vector<metrics::MeasurableRepository>> MeasurableRepositories(const Context&) override { return list_; }

 private:
  std::vector<metrics::MeasurableRepository> list_;
};

// Forwards the collector's score request to a security inspector, so each pass includes a full
// inspection.
class inspectorScore final : public metrics::SecurityScoreSource {
 public:
  explicit inspectorScore(std::shared_ptr<security::Inspector> i) : inspector_(std::move(i)) {}
  Result<double> CurrentSecurityScore(const Context& ctx) override { return inspector_->CurrentSecurityScore(ctx); }

 private:
  std::shared_ptr<security::Inspector> inspector_;
};

// Drops every log line, so the pass writes nothing to a terminal or file.
class discardLines final : public logging::Output {
 public:
  void WriteLine(std::string_view) override {}
};

void BM_CollectionPass(benchmark::State& state) {
  const char* conninfo = std::getenv("VANTREL_BENCH_PG");
  if (!conninfo) {
    state.SkipWithError("VANTREL_BENCH_PG is not set");
    return;
  }
  auto pool = database::NewPool(database::PoolConfig{.conninfo = conninfo, .max_conns = 4});
  if (!pool) {
    state.SkipWithError(pool.error().Message().c_str());
    return;
  }
  Context ctx = Context::Background();
  std::vector<metrics::MeasurableRepository> repositories;
  const std::string base = std::filesystem::temp_directory_path() / "vantrel-collector-bench";
  // state.range(0) is the count given by Arg below, 100.
  for (int i = 0; i < state.range(0); ++i) {
    std::string location = fmt::format("{}/repo-{}", base, i);
    std::filesystem::create_directories(location);
    // The upsert on name lets the benchmark rerun against the same database: an existing row gets
    // the new location instead of a conflict error, and RETURNING id yields its identifier either
    // way.
    auto row = (*pool)->QueryRow(ctx,
                                 "INSERT INTO repositories (name, location) VALUES ($1, $2) "
                                 "ON CONFLICT (name) DO UPDATE SET location = EXCLUDED.location RETURNING id",
                                 fmt::format("bench-{}", i), location);
    if (!row) {
      state.SkipWithError(row.error().Message().c_str());
      return;
    }
    repositories.push_back({.ID = row->Get<UUID>(0).value(), .Name = fmt::format("bench-{}", i), .Location = location});
  }
  // Each repository is measured by the file system holding its directory: used bytes and total
  // bytes become the capacity sample.
  auto probe = [](const std::string& location) -> Result<metrics::CapacityMeasurement> {
    VANTREL_ASSIGN_OR_RETURN(auto usage, repository::MeasureFilesystemUsage(location));
    return metrics::CapacityMeasurement{.UsedBytes = usage.UsedBytes, .CapacityBytes = usage.TotalBytes};
  };
  // The store writes into the same pool that holds the repositories inserted above.
  auto collector = metrics::NewCollector(metrics::NewStore(*pool),
                                         std::make_shared<listedRepositories>(repositories), probe, {},
                                         logging::New(std::make_shared<discardLines>(), "bench", "info", "json"));
  (*collector)->SetSecurityScoreSource(std::make_shared<inspectorScore>(security::NewInspector(*pool, "v1")));
  for (auto _ : state) {
    // Fresh samples each pass: within one minute the inserts would meet their own rows.
    state.PauseTiming();
    (void)(*pool)->Exec(ctx, "DELETE FROM metric_samples");
    state.ResumeTiming();
    (*collector)->Collect(ctx);
  }
  // Only the directories are removed; the repository rows stay in the database for the next run.
  std::filesystem::remove_all(base);
}
// Real time is used because the pass spends most of its time waiting on PostgreSQL and the file
// system, not on this thread's CPU.
BENCHMARK(BM_CollectionPass)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
