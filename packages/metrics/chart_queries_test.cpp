#include <gtest/gtest.h>

#include "database/pool.h"
#include "metrics/store.h"
#include "testing/pool_test.h"

namespace vantrel::metrics {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

class ChartQueryTest : public vantrel::testing::PoolTest {
 protected:
  int32_t PoolSize() const override { return 4; }
  void SetUp() override {
    PoolTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = NewStore(pool_);
    repo_ = Insert("INSERT INTO repositories (name, location) VALUES ('haupt', '/srv/haupt') RETURNING id");
    job_ = Insert("INSERT INTO backup_jobs (name, schedule_type, repository_id) VALUES ('nacht', 'manual', $1) "
                  "RETURNING id",
                  repo_);
  }

  void Run(std::string_view status, std::optional<Time> started, Time completed, int64_t processed = 0,
           int64_t written = 0) {
    Exec("INSERT INTO backup_job_runs (job_id, status, started_at, completed_at, bytes_processed, bytes_written, "
         "correlation_id) VALUES ($1, $2, $3, $4, $5, $6, gen_random_uuid())",
         job_, status, started, completed, processed, written);
  }
  UUID Backup(std::string_view id, std::optional<Time> completed, std::optional<int64_t> logical = std::nullopt,
              std::optional<int64_t> unique = std::nullopt, std::string_view status = "complete") {
    return Insert("INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, status, manifest_ref, "
                  "completed_at, logical_bytes, unique_bytes) VALUES ($1, $2, 'full', $3, 'm', $4, $5, $6) RETURNING id",
                  repo_, id, status, completed, logical, unique);
  }
  void Sample(std::string_view metric, const UUID& subject, double value, Time at) {
    Exec("INSERT INTO metric_samples (metric_name, subject_type, subject_id, value, unit, measured_at) "
         "VALUES ($1, 'repository', $2, $3, 'x', $4)",
         metric, subject, value, at);
  }

  Chart Build(std::string_view metric, const Window& w, std::optional<UUID> repository = std::nullopt) {
    auto chart = store_->BuildChart(ctx_, metric, repository, w);
    EXPECT_TRUE(chart) << chart.error().Message();
    return chart.value_or(Chart{});
  }

  // A custom window of ten one-minute buckets whose start carries nanoseconds the database drops.
  Window TenMinutes() {
    Time from = Time::FromCivil(2024, 3, 1, 10, 0, 0, 123'456'789);
    auto w = ResolveWindow("custom", from, from.Add(minutes(10)), from);
    EXPECT_TRUE(w);
    return *w;
  }

  std::shared_ptr<Store> store_;
  UUID repo_, job_;
};

struct PointView {
  bool has;
  double value;
  int64_t count;
};
PointView P(const Chart& c, size_t series, size_t point) {
  const DataPoint& p = c.Series.at(series).Points.at(point);
  return {p.HasValue, p.Value, p.SampleCount};
}
void ExpectPoint(const Chart& c, size_t series, size_t point, double value, int64_t count) {
  SCOPED_TRACE(c.Metric + " series " + std::to_string(series) + " point " + std::to_string(point));
  PointView p = P(c, series, point);
  EXPECT_TRUE(p.has);
  EXPECT_DOUBLE_EQ(p.value, value);
  EXPECT_EQ(p.count, count);
}

TEST_F(ChartQueryTest, OutcomesFallIntoTheirBucketsFromStartToJustBeforeEnd) {
  Window w = TenMinutes();
  Time from = w.From;
  Run("succeeded", from.Add(-seconds(30)), from);                 // exactly at from: bucket 0
  Run("failed", std::nullopt, from.Add(seconds(59)));             // bucket 0
  Run("cancelled", from, from.Add(seconds(10)));                  // counts nowhere
  Run("partial_failure", from, from.Add(minutes(3)));             // bucket 3
  Run("succeeded", from, w.To);                                   // at to: outside
  Chart c = Build("backup_outcome", w);
  ASSERT_EQ(c.Series.size(), 3u);
  EXPECT_EQ(c.Series[0].Name, "succeeded");
  EXPECT_EQ(c.Series[1].Label, "Teilfehler");
  ASSERT_EQ(c.Series[2].Points.size(), 10u);
  ExpectPoint(c, 0, 0, 1, 2);
  ExpectPoint(c, 1, 0, 0, 2);
  ExpectPoint(c, 2, 0, 1, 2);
  ExpectPoint(c, 1, 3, 1, 1);
  ExpectPoint(c, 0, 3, 0, 1);
  for (size_t s = 0; s < 3; ++s) {
    EXPECT_FALSE(P(c, s, 1).has);
    EXPECT_FALSE(P(c, s, 9).has);
  }
  EXPECT_EQ(c.Note, "Die Reihe enthaelt nur 2 Messungen. Das ist zu wenig fuer eine Aussage ueber eine Entwicklung.");
  EXPECT_EQ(c.Window.From, w.From);
}

TEST_F(ChartQueryTest, DurationThroughputAndVolume) {
  Window w = TenMinutes();
  Time from = w.From;
  Run("succeeded", from, from.Add(seconds(10)), 1000, 100);
  Run("partial_failure", from, from.Add(seconds(30)), 5000, 700);
  Run("succeeded", from.Add(seconds(40)), from.Add(seconds(40) + std::chrono::milliseconds(500)), 9000, 9);  // too short
  Run("failed", from, from.Add(seconds(50)), 77, 7);
  Run("cancelled", from, from.Add(seconds(55)), 88, 8);
  Chart d = Build("backup_duration", w);
  ExpectPoint(d, 0, 0, (10 + 30 + 0.5) / 3, 3);
  Chart t = Build("backup_throughput", w);
  ExpectPoint(t, 0, 0, 6000.0 / 40, 2);
  Chart v = Build("backup_volume", w);
  ASSERT_EQ(v.Series.size(), 2u);
  ExpectPoint(v, 0, 0, 15000, 3);
  ExpectPoint(v, 1, 0, 809, 3);
}

TEST_F(ChartQueryTest, SampleChartsTakeTheNewestSamplePerRepository) {
  Window w = TenMinutes();
  Time from = w.From;
  UUID second = Insert("INSERT INTO repositories (name, location) VALUES ('zwei', '/srv/zwei') RETURNING id");
  Sample("repository_used_percent", repo_, 20, from.Add(seconds(5)));
  Sample("repository_used_percent", repo_, 80, from.Add(seconds(50)));
  Sample("repository_used_percent", second, 60, from.Add(seconds(20)));
  Sample("repository_used_bytes", repo_, 1000, from.Add(seconds(50)));
  Sample("repository_used_bytes", second, 500, from.Add(seconds(20)));
  Sample("security_score", UUID{}, 75, from.Add(minutes(2)));
  Sample("security_score", UUID{}, 82, from.Add(minutes(2) + seconds(3)));
  // A sample on a bucket's start belongs to that bucket, not to the one before it.
  Sample("repository_used_bytes", second, 700, from.Add(minutes(1)));
  Sample("repository_used_bytes", repo_, 4000, from.Add(minutes(9) + seconds(59)));

  ExpectPoint(Build("repository_capacity", w), 0, 0, 70, 2);
  Chart growth = Build("storage_growth", w);
  ExpectPoint(growth, 0, 0, 1500, 2);
  ExpectPoint(growth, 0, 1, 700, 1);
  ExpectPoint(growth, 0, 9, 4000, 1);
  EXPECT_EQ(growth.Series.at(0).PointsWithValue(), 3);
  ExpectPoint(Build("storage_growth", w, second), 0, 0, 500, 1);
  ExpectPoint(Build("security_score", w), 0, 2, 82, 1);
  // The filter does nothing to the score or to the event charts.
  ExpectPoint(Build("security_score", w, second), 0, 2, 82, 1);

  Chart none = Build("repository_capacity", w, UUID::Parse("00000000-0000-4000-8000-000000000001").value());
  EXPECT_FALSE(none.HasAnyData());
  EXPECT_EQ(none.Note,
            "In diesem Zeitraum wurde nichts gemessen. Die leere Flaeche bedeutet 'keine Daten', nicht 'Wert null'.");
}

TEST_F(ChartQueryTest, DeduplicationAndRecoveryPointAgeSkipDeletedBackups) {
  Window w = TenMinutes();
  Time from = w.From.Truncate(std::chrono::microseconds(1));
  Backup("a", from.Add(seconds(10)), 1000, 1200);  // unique beyond logical: negative savings
  UUID gone = Backup("b", from.Add(seconds(20)), 1000, 0);
  Exec("UPDATE backups SET deleted_at = now() WHERE id = $1", gone);
  Backup("c", from.Add(minutes(2)), 1000, 100);
  Backup("d", from.Add(minutes(1)), 1000, 100, "incomplete");

  Chart dedup = Build("deduplication", w);
  ExpectPoint(dedup, 0, 0, -20, 1);
  ExpectPoint(dedup, 0, 2, 90, 1);

  Chart age = Build("recovery_point_age", w);
  ASSERT_EQ(age.Series[0].Points.size(), 10u);
  EXPECT_FALSE(P(age, 0, 0).has);                 // before the first backup
  ExpectPoint(age, 0, 1, 60 - 10, 1);             // "a" only: the deleted "b" counts nowhere
  ExpectPoint(age, 0, 2, 0, 1);                   // "c" completed exactly at the bucket start
  ExpectPoint(age, 0, 9, 7 * 60, 1);
}

TEST_F(ChartQueryTest, RestoresAndVerifications) {
  Window w = TenMinutes();
  Time from = w.From;
  UUID backup = Backup("a", from.Add(-hours(1)));
  auto restore = [&](std::string_view status, Time started, Time completed, std::string_view target) {
    Exec("INSERT INTO restore_jobs (backup_id, source_type, target_type, target_ref, status, started_at, "
         "completed_at, correlation_id) VALUES ($1, 'filesystem', 'filesystem', $2, $3, $4, $5, gen_random_uuid())",
         backup, target, status, started, completed);
  };
  restore("succeeded", from, from.Add(seconds(20)), "/a");
  restore("partial_failure", from, from.Add(seconds(40)), "/b");
  restore("cancelled", from, from.Add(seconds(50)), "/c");
  ExpectPoint(Build("recovery_duration", w), 0, 0, 30, 2);

  auto verification = [&](std::string_view status, std::optional<std::string> result, Time completed) {
    Exec("INSERT INTO verification_jobs (backup_id, verification_type, status, result, completed_at, correlation_id) "
         "VALUES ($1, 'manifest', $2, $3, $4, gen_random_uuid())",
         backup, status, result, completed);
  };
  verification("completed", "clean", from.Add(seconds(1)));
  verification("completed", "corrupted", from.Add(seconds(2)));
  verification("completed", "incomplete", from.Add(seconds(3)));
  verification("failed", std::nullopt, from.Add(seconds(4)));
  Chart v = Build("verification_outcome", w);
  ExpectPoint(v, 0, 0, 1, 4);
  ExpectPoint(v, 1, 0, 2, 4);
  ExpectPoint(v, 2, 0, 1, 4);
}

TEST_F(ChartQueryTest, EveryAvailableChartForEveryNamedWindowHasTheGrid) {
  Time now = Time::FromCivil(2024, 6, 1, 12, 34, 56, 789'000'000);
  Run("succeeded", now.Add(-hours(2)), now.Add(-minutes(30)), 10, 5);
  std::map<std::string, size_t> buckets = {{"1h", 60}, {"24h", 96}, {"7d", 168}, {"30d", 120}, {"90d", 90}, {"1y", 53}};
  for (const auto& def : Catalog()) {
    for (const auto& [range, count] : buckets) {
      SCOPED_TRACE(def.Metric + " " + range);
      auto w = ResolveWindow(range, {}, {}, now);
      ASSERT_TRUE(w);
      auto chart = store_->BuildChart(ctx_, def.Metric, std::nullopt, *w);
      if (!def.Available) {
        ASSERT_FALSE(chart);
        EXPECT_TRUE(chart.error().Is(ErrChartUnavailable));
        EXPECT_EQ(chart.error().Message(), std::string(ErrChartUnavailable.Text()) + ": " + def.UnavailableReason);
        continue;
      }
      ASSERT_TRUE(chart) << chart.error().Message();
      EXPECT_EQ(chart->Title, def.Title);
      ASSERT_FALSE(chart->Series.empty());
      for (const auto& s : chart->Series) {
        ASSERT_EQ(s.Points.size(), count);
        EXPECT_EQ(s.Points.front().Timestamp, w->From);
      }
    }
  }
  auto unknown = store_->BuildChart(ctx_, "Backup_outcome", std::nullopt, TenMinutes());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrUnknownChart));
  EXPECT_EQ(unknown.error().Message(), "das diagramm ist nicht bekannt: Backup_outcome");
}

}  // namespace
}  // namespace vantrel::metrics
