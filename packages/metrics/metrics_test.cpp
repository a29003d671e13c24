/*
 * Tests the metrics store against a database pool, and the collector with fakes. The fakes are a
 * repository source that can be made to fail, a score source that counts calls, and a capacity
 * probe whose answer depends on the location, with "/tot" blocking until released. The store tests
 * cover one sample per minute, skipped capacity series and pruning by the database clock. The
 * collector tests cover a full pass with a failing repository, a hanging probe's isolation and
 * later reuse, Run's immediate first pass and its end on cancellation, and the constructor's
 * checks. Log assertions count captured lines through LogCapture::Count with fragments of the
 * expected message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "database/pool.h"
#include "logging/logger.h"
#include "metrics/collector.h"
#include "metrics/store.h"
#include "testing/log_capture.h"
#include "testing/pool_test.h"
#include "testing/wait.h"

namespace vantrel::metrics {
namespace {

class FakeRepositories final : public RepositorySource {
 public:
  // Returns the list set by the test, or an error while fail is true; tests change both between
  // passes.
  Result<std::vector<MeasurableRepository>> MeasurableRepositories(const Context&) override {
    if (fail) return Fail(Error("liste kaputt"));
    return repositories;
  }
  std::vector<MeasurableRepository> repositories;
  bool fail = false;
};

class FakeScore final : public SecurityScoreSource {
 public:
  // Always returns 73. The count is atomic because a pass may run on an async thread while the
  // test reads it.
  Result<double> CurrentSecurityScore(const Context&) override {
    ++calls;
    return 73.0;
  }
  std::atomic<int> calls = 0;
};

// Probes by location: a fixed answer, a failure, or (for "/tot") a wait until released.
class ScriptedProbe {
 public:
  CapacityProbe Probe() {
    // The wait holds its own copy of the future: a thread the collector left behind may still be
    // waking from it when the test has ended and this probe is gone.
    return [this, released = released_](const std::string& location) -> Result<CapacityMeasurement> {
      {
        std::lock_guard lock(mutex_);
        // Counted before any wait, so a hanging probe is already visible through Calls.
        ++calls_[location];
      }
      // Blocks until Release; after that, calls for "/tot" return the fixed answer at once.
      if (location == "/tot") released.wait();
      if (location == "/kaputt") return Fail(Error("statfs: Eingabe-/Ausgabefehler"));
      // Capacity 0 here makes the store write the used-bytes series only.
      if (location == "/leer") return CapacityMeasurement{.UsedBytes = 4096, .CapacityBytes = 0};
      return CapacityMeasurement{.UsedBytes = 250, .CapacityBytes = 1000};
    };
  }
  int Calls(const std::string& location) {
    std::lock_guard lock(mutex_);
    return calls_[location];
  }
  // Meant to be called once per probe, since a second set_value on the same promise throws.
  void Release() { release_.set_value(); }

 private:
  std::mutex mutex_;
  std::map<std::string, int> calls_;
  std::promise<void> release_;
  // Initialised from release_, which is declared before it, so the promise exists when get_future
  // runs.
  std::shared_future<void> released_ = release_.get_future().share();
};

class MetricsTest : public vantrel::testing::PoolTest {
 protected:
  int32_t PoolSize() const override { return 3; }
  void SetUp() override {
    PoolTest::SetUp();
    // A skipped or failed base setup leaves pool_ unusable, so no store is made.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = NewStore(pool_);
  }

  MeasurableRepository Register(const std::string& name, const std::string& location) {
    auto row = pool_->QueryRow(ctx_, "INSERT INTO repositories (name, location) VALUES ($1, $2) RETURNING id", name,
                               location);
    EXPECT_TRUE(row) << row.error().Message();
    // Falls back to a default UUID when the insert failed, after the EXPECT has recorded the
    // failure.
    return MeasurableRepository{.ID = row ? row->template Get<UUID>(0).value_or(UUID()) : UUID(), .Name = name,
                                .Location = location};
  }
  int64_t Samples(std::string_view metric, const UUID& subject) {
    return Scalar<int64_t>("SELECT COUNT(*) FROM metric_samples WHERE metric_name = $1 AND subject_id = $2", metric,
                           subject);
  }
  std::optional<Time> CollectedAt(const UUID& repository) {
    return Scalar<std::optional<Time>>("SELECT metrics_collected_at FROM repositories WHERE id = $1", repository);
  }
  std::shared_ptr<Collector> NewTestCollector(CapacityProbe probe, CollectorOptions options = {}) {
    auto c = NewCollector(store_, repositories_, std::move(probe), options, vantrel::testing::CapturingLogger(log_, "vantrel-api"));
    EXPECT_TRUE(c) << c.error().Message();
    // Null on failure; the EXPECT above has already reported why before a test uses it.
    return c.value_or(nullptr);
  }

  std::shared_ptr<Store> store_;
  std::shared_ptr<FakeRepositories> repositories_ = std::make_shared<FakeRepositories>();
  std::shared_ptr<vantrel::testing::LogCapture> log_ = std::make_shared<vantrel::testing::LogCapture>();
};

TEST_F(MetricsTest, MeasurementsPerMinuteAndCollectionStamp) {
  MeasurableRepository full = Register("voll", "/voll");
  MeasurableRepository empty = Register("leer", "/leer");
  Time at = Time::FromCivil(2026, 3, 1, 10, 15, 42, 5000);
  ASSERT_TRUE(store_->RecordRepositoryMeasurement(ctx_, at, full.ID, 250, 1000));
  ASSERT_TRUE(store_->RecordRepositoryMeasurement(ctx_, at, empty.ID, 4096, 0));
  // The same minute again: nothing new, no error, the stamp set again.
  ASSERT_TRUE(store_->RecordRepositoryMeasurement(ctx_, at.Add(std::chrono::seconds(10)), full.ID, 300, 1000));
  ASSERT_TRUE(store_->RecordSecurityScore(ctx_, at, 61));

  Time minute = Time::FromCivil(2026, 3, 1, 10, 15);
  // One sample despite two writes in the same minute, because the second insert hits the conflict
  // rule.
  EXPECT_EQ(Samples("repository_used_bytes", full.ID), 1);
  // 250 used of 1000 gives 25 percent.
  EXPECT_EQ(Scalar<double>("SELECT value FROM metric_samples WHERE metric_name = 'repository_used_percent'"), 25.0);
  // The stored time is the measurement truncated to 10:15:00.
  EXPECT_EQ(Scalar<Time>("SELECT measured_at FROM metric_samples WHERE metric_name = 'repository_capacity_bytes'"),
            minute);
  EXPECT_EQ(Samples("repository_used_bytes", empty.ID), 1);
  // Capacity 0 writes neither the capacity series nor the percent series.
  EXPECT_EQ(Samples("repository_capacity_bytes", empty.ID), 0);
  EXPECT_EQ(Samples("repository_used_percent", empty.ID), 0);
  // The second write in the same minute still sets the stamp, to the truncated minute.
  EXPECT_EQ(CollectedAt(full.ID), minute);
  EXPECT_EQ(CollectedAt(empty.ID), minute);
  EXPECT_EQ(Scalar<std::string>("SELECT subject_type || ' ' || unit || ' ' || value FROM metric_samples "
                                "WHERE metric_name = 'security_score' AND subject_id = $1",
                                systemSubjectID),
            "system percent 61");
}

TEST_F(MetricsTest, PruneCountsOnTheDatabaseClock) {
  MeasurableRepository repo = Register("voll", "/voll");
  // 401 days back lies beyond the 400-day retention; 399 days back does not.
  ASSERT_TRUE(store_->RecordRepositoryMeasurement(ctx_, Now().Add(-std::chrono::hours(24 * 401)), repo.ID, 1, 10));
  ASSERT_TRUE(store_->RecordRepositoryMeasurement(ctx_, Now().Add(-std::chrono::hours(24 * 399)), repo.ID, 1, 10));
  auto deleted = store_->PruneSamples(ctx_, std::chrono::hours(24 * 400));
  ASSERT_TRUE(deleted) << deleted.error().Message();
  // Three rows: the used, capacity and percent samples of the 401-day measurement.
  EXPECT_EQ(*deleted, 3);
  EXPECT_EQ(Samples("repository_used_bytes", repo.ID), 1);

  ScriptedProbe probe;
  // A one-hour retention deletes the three samples left from the 399-day measurement, which the
  // logged count must show; the zero options take their defaults.
  auto collector = NewTestCollector(probe.Probe(), {.Interval = {}, .RetentionPeriod = std::chrono::hours(1),
                                                    .ProbeTimeout = {}});
  collector->Prune(ctx_);
  EXPECT_EQ(log_->Count({"alte messungen entfernt", "\"anzahl\":3"}), 1u);
}

TEST_F(MetricsTest, CollectionPass) {
  MeasurableRepository full = Register("voll", "/voll");
  MeasurableRepository empty = Register("leer", "/leer");
  MeasurableRepository broken = Register("kaputt", "/kaputt");
  // The broken repository comes first, so its failure must not keep the later ones from being
  // recorded.
  repositories_->repositories = {broken, empty, full};
  ScriptedProbe probe;
  auto score = std::make_shared<FakeScore>();
  auto collector = NewTestCollector(probe.Probe());
  collector->SetSecurityScoreSource(score);

  auto brokenWarnings = [&] {
    return log_->Count({"ein repository liess sich nicht vermessen", "\"repository\":\"kaputt\"",
                        "Eingabe-/Ausgabefehler", "\"component\":\"metrics-collector\""});
  };
  // Two passes in one minute leave one sample per series; should the minute turn between them,
  // the pair is taken again.
  size_t warned = 0;  // by the pair that counts
  // At most three attempts; warned keeps the count of the last pair taken.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_TRUE(pool_->Exec(ctx_, "DELETE FROM metric_samples"));
    const size_t earlier = brokenWarnings();
    Time before = Now().Truncate(std::chrono::minutes(1));
    collector->Collect(ctx_);
    collector->Collect(ctx_);
    // Each pass warns once for "/kaputt", so a pair gives 2.
    warned = brokenWarnings() - earlier;
    if (Now().Truncate(std::chrono::minutes(1)) == before) break;
  }
  for (auto name : {"repository_used_bytes", "repository_capacity_bytes", "repository_used_percent"}) {
    EXPECT_EQ(Samples(name, full.ID), 1) << name;
  }
  EXPECT_EQ(Samples("repository_used_bytes", empty.ID), 1);
  EXPECT_EQ(Samples("repository_used_bytes", broken.ID), 0);
  EXPECT_EQ(Samples("security_score", systemSubjectID), 1);
  EXPECT_TRUE(CollectedAt(full.ID).has_value());
  EXPECT_TRUE(CollectedAt(empty.ID).has_value());
  EXPECT_FALSE(CollectedAt(broken.ID).has_value());
  EXPECT_EQ(warned, 2u);

  // A failing listing loses the whole pass, the security score included.
  repositories_->fail = true;
  // Read before the failing pass to show that the pass never reaches the score source.
  int calls = score->calls;
  collector->Collect(ctx_);
  EXPECT_EQ(score->calls, calls);
  EXPECT_EQ(log_->Count({"die repositories konnten nicht ermittelt werden", "liste kaputt"}), 1u);
}

TEST_F(MetricsTest, AHangingProbeCostsOnlyItsRepository) {
  MeasurableRepository dead = Register("tot", "/tot");
  MeasurableRepository good = Register("voll", "/voll");
  repositories_->repositories = {dead, good};
  ScriptedProbe probe;
  auto score = std::make_shared<FakeScore>();
  // A 200 ms time-out keeps the pass short while "/tot" blocks until released.
  auto collector = NewTestCollector(probe.Probe(), {.Interval = {}, .RetentionPeriod = {},
                                                    .ProbeTimeout = std::chrono::milliseconds(200)});
  collector->SetSecurityScoreSource(score);

  // The pass runs on another thread, so the test can give up after 20 seconds instead of hanging
  // with it.
  auto pass = std::async(std::launch::async, [&] { collector->Collect(ctx_); });
  bool finished = pass.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(finished) << "the pass waits on the hanging probe";
  if (finished) {
    EXPECT_EQ(Samples("repository_used_bytes", good.ID), 1);
    EXPECT_TRUE(CollectedAt(good.ID).has_value());
    EXPECT_FALSE(CollectedAt(dead.ID).has_value());
    EXPECT_EQ(score->calls, 1);
    EXPECT_EQ(log_->Count({"ein repository liess sich nicht vermessen", "\"repository\":\"tot\"",
                           "die messung blieb nach 200ms ohne antwort"}),
              1u);

    // While the first probe still hangs, the next pass does not start a second one there.
    collector->Collect(ctx_);
    // Still one call: the second pass refused "/tot" while the first probe was outstanding.
    EXPECT_EQ(probe.Calls("/tot"), 1);
    EXPECT_EQ(probe.Calls("/voll"), 2);
    EXPECT_EQ(log_->Count({"\"repository\":\"tot\"", "die vorige messung von /tot"}), 1u);
  }
  // Released before waiting on pass, so the test can end even if the pass was stuck.
  probe.Release();
  pass.wait();
  // The late probe, once returned, is reaped by the next pass.
  EXPECT_TRUE(vantrel::testing::WaitUntil([&] {
    collector->Collect(ctx_);
    return probe.Calls("/tot") >= 2;
  }));
  // WaitUntil stops at the first pass that probed "/tot" again, so the count is exactly two.
  EXPECT_EQ(probe.Calls("/tot"), 2);
}

TEST_F(MetricsTest, RunPassesAtOnceAndEndsWithItsContext) {
  MeasurableRepository good = Register("voll", "/voll");
  repositories_->repositories = {good};
  ScriptedProbe probe;
  auto collector = NewTestCollector(probe.Probe());
  // Zero options received their defaults from NewCollector.
  EXPECT_EQ(collector->Options().Interval, std::chrono::minutes(5));
  EXPECT_EQ(collector->Options().RetentionPeriod, std::chrono::hours(24 * 400));
  auto [ctx, cancel] = WithCancel(ctx_);
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return collector->Run(ctx); });
  // The first pass runs at once, so the stamp appears without a five-minute wait.
  EXPECT_TRUE(vantrel::testing::WaitUntil([&] { return CollectedAt(good.ID).has_value(); }));
  cancel();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_EQ(log_->Count({"die kennzahlenerfassung beginnt", "\"abstand\""}), 1u);
  EXPECT_EQ(log_->Count({"die kennzahlenerfassung wird beendet"}), 1u);
}

// A probe that hangs on a dead mount holds neither the pass nor the shutdown: the cancellation
// ends Run long before the probe's own bound of an hour.
TEST_F(MetricsTest, CancellationEndsRunWhileAProbeHangs) {
  MeasurableRepository dead = Register("tot", "/tot");
  repositories_->repositories = {dead};
  ScriptedProbe probe;
  auto collector = NewTestCollector(probe.Probe(), {.Interval = {}, .RetentionPeriod = {},
                                                    .ProbeTimeout = std::chrono::hours(1)});
  auto [ctx, cancel] = WithCancel(ctx_);
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return collector->Run(ctx); });
  vantrel::testing::WaitUntil([&] { return probe.Calls("/tot") > 0; });
  // Run's first pass has started exactly one probe, which now blocks.
  ASSERT_EQ(probe.Calls("/tot"), 1);
  cancel();
  bool ended = run.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Released only after the wait, so the probe still hangs while Run is expected to end, yet
  // before the ASSERT so a failure leaves no thread blocked.
  probe.Release();
  ASSERT_TRUE(ended) << "Run waits on the hanging probe";
  EXPECT_TRUE(run.get());
  EXPECT_EQ(log_->Count({"die kennzahlenerfassung wird beendet"}), 1u);
  // The cancelled probe recorded nothing.
  EXPECT_FALSE(CollectedAt(dead.ID).has_value());
}

TEST(CollectorTest, ConstructionNeedsItsParts) {
  // A store over a null pool is enough here, because each call fails its checks before using
  // anything.
  auto store = std::make_shared<Store>(nullptr);
  auto source = std::make_shared<FakeRepositories>();
  CapacityProbe probe = [](const std::string&) { return Result<CapacityMeasurement>(CapacityMeasurement{}); };
  logging::Logger logger = logging::New(std::make_shared<vantrel::testing::LogCapture>(), "vantrel-api", "info", "json");
  // Each call leaves out one part, and the checks' order gives each its own message.
  EXPECT_EQ(NewCollector(nullptr, source, probe, {}, logger).error().Message(),
            "die erfassung braucht eine datenzugriffsschicht");
  EXPECT_EQ(NewCollector(store, nullptr, probe, {}, logger).error().Message(),
            "die erfassung braucht eine quelle fuer repositories");
  EXPECT_EQ(NewCollector(store, source, nullptr, {}, logger).error().Message(),
            "die erfassung braucht eine messung fuer belegung und kapazitaet");
}

}  // namespace
}  // namespace vantrel::metrics
