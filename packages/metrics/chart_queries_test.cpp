/*
 * Tests how the metrics store builds charts against a live database pool, by writing real rows
 * with SQL and reading the resulting bucketed points back. The fixture's SetUp runs the base pool
 * setup first, then creates the store and a repository holding one manual backup job; its helpers
 * insert job runs, backups and metric samples tied to those ids. Each test resolves a window with
 * ResolveWindow, calls BuildChart for a metric and checks series, notes and each bucket's point
 * through P and ExpectPoint. A point's presence, value and sample count are checked separately,
 * because a missing point means no data rather than zero.
 */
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
    // Stops after a skipped or fatally failed base setup so none of the inserts below run; store_,
    // repo_ and job_ then keep their default values.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = NewStore(pool_);
    // Every row the helpers write hangs off these two ids: runs belong to job_, and backups and
    // the default sample subject belong to repo_.
    repo_ = Insert("INSERT INTO repositories (name, location) VALUES ('haupt', '/srv/haupt') RETURNING id");
    job_ = Insert("INSERT INTO backup_jobs (name, schedule_type, repository_id) VALUES ('nacht', 'manual', $1) "
                  "RETURNING id",
                  repo_);
  }

  // A null started leaves started_at empty, which models a run that completed without ever
  // starting. Bytes default to zero, and each row gets a fresh random correlation id.
  void Run(std::string_view status, std::optional<Time> started, Time completed, int64_t processed = 0,
           int64_t written = 0) {
    Exec("INSERT INTO backup_job_runs (job_id, status, started_at, completed_at, bytes_processed, bytes_written, "
         "correlation_id) VALUES ($1, $2, $3, $4, $5, $6, gen_random_uuid())",
         job_, status, started, completed, processed, written);
  }
  // Always writes a full backup in repo_ with manifest 'm'. Sizes may be null and the status
  // defaults to complete. The returned id lets a test delete or update that backup afterwards.
  UUID Backup(std::string_view id, std::optional<Time> completed, std::optional<int64_t> logical = std::nullopt,
              std::optional<int64_t> unique = std::nullopt, std::string_view status = "complete") {
    return Insert("INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, status, manifest_ref, "
                  "completed_at, logical_bytes, unique_bytes) VALUES ($1, $2, 'full', $3, 'm', $4, $5, $6) RETURNING id",
                  repo_, id, status, completed, logical, unique);
  }
  // Always files the sample under subject_type 'repository' with unit 'x'. The subject may be the
  // nil UUID, as the security_score samples use.
  void Sample(std::string_view metric, const UUID& subject, double value, Time at) {
    Exec("INSERT INTO metric_samples (metric_name, subject_type, subject_id, value, unit, measured_at) "
         "VALUES ($1, 'repository', $2, $3, 'x', $4)",
         metric, subject, value, at);
  }

  // A failed build is recorded as a non-fatal expectation and an empty Chart is returned so the
  // test keeps running; any later .at() lookup on its empty Series then throws and fails the test.
  Chart Build(std::string_view metric, const Window& w, std::optional<UUID> repository = std::nullopt) {
    auto chart = store_->BuildChart(ctx_, metric, repository, w);
    EXPECT_TRUE(chart) << chart.error().Message();
    return chart.value_or(Chart{});
  }

  // A custom window of ten one-minute buckets whose start carries nanoseconds the database drops.
  Window TenMinutes() {
    Time from = Time::FromCivil(2024, 3, 1, 10, 0, 0, 123'456'789);
    auto w = ResolveWindow("custom", from, from.Add(minutes(10)), from);
    // ASSERT_* cannot be used in a function that returns a value, so this check is non-fatal.
    EXPECT_TRUE(w);
    return *w;
  }

  // Built from pool_ in SetUp and shared by every Build call in a test.
  std::shared_ptr<Store> store_;
  UUID repo_, job_;
};

// Copies the three fields the tests compare, so absent points can be checked without also
// asserting a value.
struct PointView {
  bool has;
  double value;
  int64_t count;
};
// Uses .at() on both levels, so a wrong series or point index throws instead of reading past the
// end.
PointView P(const Chart& c, size_t series, size_t point) {
  const DataPoint& p = c.Series.at(series).Points.at(point);
  return {p.HasValue, p.Value, p.SampleCount};
}
// Requires a present point. EXPECT_DOUBLE_EQ tolerates a few ULPs of difference; the test that
// checks summation order compares values with EXPECT_EQ instead.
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
  // Counted runs land in two buckets: succeeded and failed in bucket 0, partial_failure in bucket
  // 3. Each point's count is the bucket's total of counted runs across all three series, so bucket
  // 0 reports (1, 0, 1) with count 2 and bucket 3 reports (0, 1, 0) with count 1.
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
  // Buckets without any counted run have no point in any series, not a zero.
  for (size_t s = 0; s < 3; ++s) {
    EXPECT_FALSE(P(c, s, 1).has);
    EXPECT_FALSE(P(c, s, 9).has);
  }
  // Only two buckets carry data, and the note reports those two measurements as too few to show a
  // trend.
  EXPECT_EQ(c.Note, "Die Reihe enthaelt nur 2 Messungen. Das ist zu wenig fuer eine Aussage ueber eine Entwicklung.");
  // The chart reports the window it was given, nanoseconds included.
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
  // Failed and cancelled runs are left out. The three remaining durations 10, 30 and 0.5 seconds
  // average to 13.5 over 3 runs.
  Chart d = Build("backup_duration", w);
  ExpectPoint(d, 0, 0, (10 + 30 + 0.5) / 3, 3);
  // The 0.5 second run is dropped as too short, leaving (1000 + 5000) bytes over (10 + 30) seconds
  // = 150 per second from 2 runs.
  Chart t = Build("backup_throughput", w);
  ExpectPoint(t, 0, 0, 6000.0 / 40, 2);
  // Series 0 sums processed bytes (1000 + 5000 + 9000) and series 1 sums written bytes (100 + 700
  // + 9) over the same three runs. The short run counts here, and failed and cancelled runs still
  // do not.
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

  // Bucket 0 takes each repository's newest sample, 80 at +50 s rather than 20, plus 60, giving a
  // mean of 70 over 2 repositories.
  ExpectPoint(Build("repository_capacity", w), 0, 0, 70, 2);
  // Growth sums the newest values instead: bucket 0 is 1000 + 500. The 700 at exactly one minute
  // opens bucket 1, and the 4000 at 9:59 falls in the last bucket.
  Chart growth = Build("storage_growth", w);
  ExpectPoint(growth, 0, 0, 1500, 2);
  ExpectPoint(growth, 0, 1, 700, 1);
  ExpectPoint(growth, 0, 9, 4000, 1);
  EXPECT_EQ(growth.Series.at(0).PointsWithValue(), 3);
  // Filtering to the second repository leaves only its 500 in bucket 0.
  ExpectPoint(Build("storage_growth", w, second), 0, 0, 500, 1);
  // Both scores fall in bucket 2, and the later 82 replaces the 75.
  ExpectPoint(Build("security_score", w), 0, 2, 82, 1);
  // The filter does nothing to the score or to the event charts.
  ExpectPoint(Build("security_score", w, second), 0, 2, 82, 1);

  // A repository id that has no samples yields a chart without data. Its note says that the empty
  // area means no data, not a value of zero.
  Chart none = Build("repository_capacity", w, UUID::Parse("00000000-0000-4000-8000-000000000001").value());
  EXPECT_FALSE(none.HasAnyData());
  EXPECT_EQ(none.Note,
            "In diesem Zeitraum wurde nichts gemessen. Die leere Flaeche bedeutet 'keine Daten', nicht 'Wert null'.");
}

// Repositories measured together, one that misses a pass, one that joins and one that leaves:
// every bucket holds each living repository's newest sample, summed in repository order (the
// values are chosen so that any other order gives another last bit).
TEST_F(ChartQueryTest, SampleChartsOverRepositoriesThatComeGoAndMissPasses) {
  Window w = TenMinutes();
  Time from = w.From;
  // The ids differ only in their last hex digit, so they sort as a, b, c, d.
  auto id = [](char last) { return UUID::Parse(std::string("00000000-0000-4000-8000-00000000000") + last).value(); };
  const UUID a = id('a'), b = id('b'), c = id('c'), d = id('d');
  struct SampleAt {
    UUID subject;
    Duration at;
    double value;
  };
  const std::vector<SampleAt> samples = {
      // Bucket 0: two common passes, written in reverse repository order.
      {c, seconds(10), 7}, {b, seconds(10), 6}, {a, seconds(10), 5},
      {c, seconds(40), 0.3}, {b, seconds(40), 0.2}, {a, seconds(40), 0.1},
      // Bucket 1: c misses the newest pass.
      {c, seconds(70), 0.3}, {b, seconds(90), 0.2}, {a, seconds(90), 0.1},
      // Bucket 2: nobody. Bucket 3: c lives on without a sample.
      {b, minutes(3) + seconds(20), 24}, {a, minutes(3) + seconds(20), 1000},
      // Bucket 4: d joins after the others' pass at the bucket's start.
      {a, minutes(4), 1}, {b, minutes(4), 2}, {c, minutes(4), 3}, {d, minutes(4) + seconds(45), 100},
      // Bucket 5: all four; b leaves.
      {a, minutes(5) + seconds(30), 1}, {b, minutes(5) + seconds(30), 1}, {c, minutes(5) + seconds(30), 1},
      {d, minutes(5) + seconds(30), 1},
      // Bucket 6: the three left.
      {a, minutes(6) + seconds(30), 2}, {c, minutes(6) + seconds(30), 2}, {d, minutes(6) + seconds(30), 2},
      // Bucket 7: d's last sample lies exactly on the bucket's start, before the others' pass.
      {d, minutes(7), 50}, {a, minutes(7) + seconds(30), 3}, {c, minutes(7) + seconds(30), 3},
      // Bucket 8: a and c.
      {a, minutes(8) + seconds(10), 4}, {c, minutes(8) + seconds(10), 4},
  };
  for (const auto& s : samples) {
    // Each sample goes to both metrics, so the growth sums and the capacity means below come from
    // identical inputs.
    for (std::string_view metric : {"repository_used_bytes", "repository_used_percent"}) {
      Sample(metric, s.subject, s.value, from.Add(s.at));
    }
  }
  struct Expected {
    size_t bucket;
    double sum;
    int64_t count;
  };
  // Traced bucket by bucket: in bucket 1, c's older 0.3 still counts; in bucket 3 only a and b
  // have samples (1000 + 24); in bucket 7, d's 50 at the bucket start joins a's 3 and c's 3.
  // Buckets 2 and 9 have no samples and therefore no point.
  const Expected expected[] = {{0, 0.1 + 0.2 + 0.3, 3}, {1, 0.1 + 0.2 + 0.3, 3}, {3, 1024, 2}, {4, 106, 4},
                               {5, 4, 4},               {6, 6, 3},               {7, 56, 3},   {8, 8, 2}};
  // In IEEE doubles, 0.1 + 0.2 + 0.3 and 0.3 + 0.2 + 0.1 differ in the last bit, so the exact
  // comparisons below really do fix the summation order.
  ASSERT_NE(0.1 + 0.2 + 0.3, 0.3 + 0.2 + 0.1);
  Chart growth = Build("storage_growth", w);
  Chart capacity = Build("repository_capacity", w);
  EXPECT_EQ(growth.Series.at(0).PointsWithValue(), 8);
  EXPECT_EQ(capacity.Series.at(0).PointsWithValue(), 8);
  for (const Expected& e : expected) {
    SCOPED_TRACE("bucket " + std::to_string(e.bucket));
    PointView g = P(growth, 0, e.bucket), p = P(capacity, 0, e.bucket);
    EXPECT_TRUE(g.has);
    EXPECT_EQ(g.value, e.sum);
    EXPECT_EQ(g.count, e.count);
    EXPECT_TRUE(p.has);
    // Capacity is the mean of the same newest values: the growth sum divided by the repository
    // count.
    EXPECT_EQ(p.value, e.sum / static_cast<double>(e.count));
    EXPECT_EQ(p.count, e.count);
  }

  // With the filter set to b, only b's buckets 0, 1, 3, 4 and 5 have points; after b leaves in
  // bucket 5, bucket 6 is empty.
  Chart one = Build("storage_growth", w, b);
  EXPECT_EQ(one.Series.at(0).PointsWithValue(), 5);
  ExpectPoint(one, 0, 0, 0.2, 1);
  ExpectPoint(one, 0, 4, 2, 1);
  ExpectPoint(one, 0, 5, 1, 1);
  EXPECT_FALSE(P(one, 0, 6).has);
}

TEST_F(ChartQueryTest, DeduplicationAndRecoveryPointAgeSkipDeletedBackups) {
  Window w = TenMinutes();
  // Truncating to microseconds makes these times equal the stored ones, so "c" completes exactly
  // on bucket 2's start.
  Time from = w.From.Truncate(std::chrono::microseconds(1));
  Backup("a", from.Add(seconds(10)), 1000, 1200);  // unique beyond logical: negative savings
  UUID gone = Backup("b", from.Add(seconds(20)), 1000, 0);
  Exec("UPDATE backups SET deleted_at = now() WHERE id = $1", gone);
  Backup("c", from.Add(minutes(2)), 1000, 100);
  Backup("d", from.Add(minutes(1)), 1000, 100, "incomplete");

  Chart dedup = Build("deduplication", w);
  // Savings are (1 - unique / logical) * 100: "a" gives (1 - 1200/1000) * 100 = -20, and "c" gives
  // 90. The deleted "b" and the incomplete "d" never appear.
  ExpectPoint(dedup, 0, 0, -20, 1);
  ExpectPoint(dedup, 0, 2, 90, 1);

  Chart age = Build("recovery_point_age", w);
  ASSERT_EQ(age.Series[0].Points.size(), 10u);
  // The age at a bucket's start is measured from the newest complete, undeleted backup at or
  // before that start. Bucket 9 starts at +540 s, and 540 - 120 = 420. The incomplete "d" at +60 s
  // is ignored in bucket 1.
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
  // The cancelled restore is left out; the remaining 20 and 40 seconds average to 30 over 2
  // restores.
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
  // The four checks split 1, 2 and 1 across the three series, and each point carries the bucket's
  // total of 4.
  Chart v = Build("verification_outcome", w);
  ExpectPoint(v, 0, 0, 1, 4);
  ExpectPoint(v, 1, 0, 2, 4);
  ExpectPoint(v, 2, 0, 1, 4);
}

// A month of six-hour buckets starting at an odd time: each bucket is added up from whole hours,
// whole minutes at its ends and the seconds beside its edges, kept by triggers as rows change.
// The rows are written in a session zone 5:45 off UTC, which must change nothing.
TEST_F(ChartQueryTest, MonthChartsAddUpAcrossBucketHourAndDayEdges) {
  const Time now = Time::FromCivil(2024, 3, 31, 10, 17, 42, 123'456'000);
  // The 30d range ends at now and starts exactly 30 days earlier. The grid test expects 120
  // buckets for it, which here are six hours each.
  auto resolved = ResolveWindow("30d", {}, {}, now);
  ASSERT_TRUE(resolved);
  const Window w = *resolved;
  ASSERT_EQ(w.From, Time::FromCivil(2024, 3, 1, 10, 17, 42, 123'456'000));
  auto at = [](int day, int h, int m, int s, int64_t nanos = 0) { return Time::FromCivil(2024, 3, day, h, m, s, nanos); };
  using std::chrono::microseconds;
  using std::chrono::milliseconds;

  auto tx = pool_->Begin(ctx_);
  ASSERT_TRUE(tx);
  // SET LOCAL lasts only for this transaction. Asia/Kathmandu is 5:45 off UTC, so the expectations
  // below are the same ones UTC would give.
  ASSERT_TRUE(tx->Exec(ctx_, "SET LOCAL TIME ZONE 'Asia/Kathmandu'"));
  auto run = [&](std::string_view status, std::optional<Duration> took, Time completed, int64_t processed,
                 int64_t written) {
    std::optional<Time> started;
    // Without a duration, started_at stays null, as for a run that never started.
    if (took) started = completed.Add(-*took);
    auto id = tx->QueryRow(ctx_,
                           "INSERT INTO backup_job_runs (job_id, status, started_at, completed_at, bytes_processed, "
                           "bytes_written, correlation_id) VALUES ($1, $2, $3, $4, $5, $6, gen_random_uuid()) "
                           "RETURNING id",
                           job_, status, started, completed, processed, written);
    EXPECT_TRUE(id) << id.error().Message();
    // Returns the nil UUID when the insert failed, after the expectation above has recorded the
    // failure.
    return id ? id->Get<UUID>(0).value_or(UUID{}) : UUID{};
  };
  // Bucket 0 runs from 10:17:42.123456 to 16:17:42.123456 on 1 March.
  run("succeeded", milliseconds(10'500), w.From, 1000, 100);                  // edge seconds
  run("failed", std::nullopt, at(1, 10, 17, 59, 999'999'000), 0, 0);           // edge seconds
  run("partial_failure", milliseconds(2'250), at(1, 10, 18, 0), 500, 50);      // minutes
  run("succeeded", milliseconds(500), at(1, 10, 59, 59, 500'000'000), 700, 70);  // minutes; under 1 s
  run("succeeded", seconds(100), at(1, 11, 0, 0), 0, 0);                      // hours; no bytes
  run("succeeded", seconds(60), at(1, 15, 59, 59, 999'999'000), 6000, 600);   // hours
  run("failed", std::nullopt, at(1, 16, 0, 0), 0, 0);                         // minutes
  run("succeeded", std::nullopt, at(1, 16, 17, 30), 100, 10);                 // edge seconds; never started
  run("cancelled", seconds(5), at(1, 12, 0, 0), 900, 90);                     // counts nowhere
  UUID gone = run("succeeded", seconds(5), at(1, 13, 0, 0), 900, 90);
  UUID failedLater = run("succeeded", seconds(5), at(1, 14, 30, 0), 900, 90);
  // Bucket 1 starts exactly with this run; bucket 2 runs over midnight.
  run("succeeded", seconds(1), at(1, 16, 17, 42, 123'456'000), 50, 5);
  run("succeeded", seconds(4), at(1, 23, 59, 59, 500'000'000), 400, 40);
  run("failed", std::nullopt, at(2, 0, 0, 0), 0, 0);
  // The last bucket ends at now: a run just before it counts, one at it and one before from do not.
  run("succeeded", seconds(3), now.Add(-microseconds(1)), 300, 30);
  run("succeeded", seconds(3), now, 300, 30);
  run("succeeded", seconds(3), w.From.Add(-microseconds(1)), 300, 30);
  // A running run has no completion time, so it counts in no bucket.
  ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO backup_job_runs (job_id, status, started_at, correlation_id) "
                             "VALUES ($1, 'running', $2, gen_random_uuid())",
                       job_, at(1, 12, 0, 0)));
  // Deleting a run and relabelling another below must take both out of the succeeded totals.
  // failedLater becomes a failed run in bucket 0 and keeps its 90 written bytes.
  ASSERT_TRUE(tx->Exec(ctx_, "DELETE FROM backup_job_runs WHERE id = $1", gone));
  ASSERT_TRUE(tx->Exec(ctx_, "UPDATE backup_job_runs SET status = 'failed', bytes_processed = 0 WHERE id = $1",
                       failedLater));
  // Progress on a finished run changes no total.
  ASSERT_TRUE(tx->Exec(ctx_, "UPDATE backup_job_runs SET heartbeat_at = now(), files_processed = 3"));

  auto backup = [&](std::string_view name, Time completed, int64_t logical, int64_t unique,
                    std::string_view status = "complete") {
    auto id = tx->QueryRow(ctx_,
                           "INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, status, "
                           "manifest_ref, completed_at, logical_bytes, unique_bytes) "
                           "VALUES ($1, $2, 'full', $3, 'm', $4, $5, $6) RETURNING id",
                           repo_, name, status, completed, logical, unique);
    EXPECT_TRUE(id) << id.error().Message();
    return id ? id->Get<UUID>(0).value_or(UUID{}) : UUID{};
  };
  // Counted backups are b1 and b2 in bucket 0 and b5 in bucket 2. b3 is deleted below and b4 is
  // incomplete.
  UUID first = backup("b1", w.From, 1000, 100);
  backup("b2", at(1, 11, 30, 0), 1000, 300);
  UUID deleted = backup("b3", at(1, 12, 0, 0), 1000, 1000);
  backup("b4", at(1, 12, 30, 0), 1000, 1000, "incomplete");
  backup("b5", at(1, 23, 59, 59, 500'000'000), 100, 150);
  ASSERT_TRUE(tx->Exec(ctx_, "UPDATE backups SET deleted_at = now(), deletion_reason = 'x' WHERE id = $1", deleted));
  // The score the assurance route keeps changes no total either.
  ASSERT_TRUE(tx->Exec(ctx_, "UPDATE backups SET assurance_score = 5"));

  auto verification = [&](std::string_view status, std::optional<std::string> result, Time completed) {
    ASSERT_TRUE(tx->Exec(ctx_,
                         "INSERT INTO verification_jobs (backup_id, verification_type, status, result, completed_at, "
                         "correlation_id) VALUES ($1, 'manifest', $2, $3, $4, gen_random_uuid())",
                         first, status, result, completed));
  };
  verification("completed", "clean", w.From);
  verification("completed", "corrupted", at(1, 10, 30, 0));
  verification("failed", "failed", at(1, 11, 0, 0));
  verification("cancelled", "failed", at(2, 5, 0, 0));  // bucket 3: a point whose three counts are 0
  ASSERT_TRUE(tx->Commit(ctx_));

  // Our own connections always run in UTC; the zone above stands for any other writer.
  {
    Store* store = store_.get();
    auto build = [&](std::string_view metric) {
      auto chart = store->BuildChart(ctx_, metric, std::nullopt, w);
      EXPECT_TRUE(chart) << chart.error().Message();
      return chart.value_or(Chart{});
    };
    Chart outcome = build("backup_outcome");
    ASSERT_EQ(outcome.Series.size(), 3u);
    ASSERT_EQ(outcome.Series[0].PointsWithValue(), 4);
    // Bucket 0 holds 5 succeeded runs (from, 10:59:59.5, 11:00, 15:59:59.999999 and the
    // never-started 16:17:30), 1 partial failure and 3 failed runs (10:17:59.999999, 16:00 and
    // failedLater), 9 in all. Cancelled, deleted and running rows are left out.
    for (auto [series, value] : {std::pair{0, 5}, {1, 1}, {2, 3}}) ExpectPoint(outcome, series, 0, value, 9);
    for (auto [series, value] : {std::pair{0, 1}, {1, 0}, {2, 0}}) ExpectPoint(outcome, series, 1, value, 1);
    for (auto [series, value] : {std::pair{0, 1}, {1, 0}, {2, 1}}) ExpectPoint(outcome, series, 2, value, 2);
    // Bucket 119 is the last one. Only the run 1 µs before now lands in it; the run at now and the
    // one before from count nowhere.
    for (auto [series, value] : {std::pair{0, 1}, {1, 0}, {2, 0}}) ExpectPoint(outcome, series, 119, value, 1);

    Chart duration = build("backup_duration");
    EXPECT_EQ(duration.Series[0].PointsWithValue(), 4);
    // Durations need a start, so the never-started run is dropped: (10.5 + 2.25 + 0.5 + 100 + 60)
    // / 5.
    ExpectPoint(duration, 0, 0, (10.5 + 2.25 + 0.5 + 100 + 60) / 5, 5);
    ExpectPoint(duration, 0, 1, 1, 1);
    ExpectPoint(duration, 0, 2, 4, 1);
    ExpectPoint(duration, 0, 119, 3, 1);

    Chart throughput = build("backup_throughput");
    EXPECT_EQ(throughput.Series[0].PointsWithValue(), 4);
    // Runs under one second or with no bytes are dropped, leaving (1000 + 500 + 6000) bytes over
    // (10.5 + 2.25 + 60) seconds from 3 runs.
    ExpectPoint(throughput, 0, 0, 7500 / 72.75, 3);
    ExpectPoint(throughput, 0, 1, 50, 1);
    ExpectPoint(throughput, 0, 2, 100, 1);

    Chart volume = build("backup_volume");
    // Succeeded and partial runs count here even when short, unstarted or without bytes: processed
    // 1000 + 500 + 700 + 0 + 6000 + 100 = 8300 and written 830, over 6 runs.
    ExpectPoint(volume, 0, 0, 8300, 6);
    ExpectPoint(volume, 1, 0, 830, 6);
    ExpectPoint(volume, 0, 2, 400, 1);
    ExpectPoint(volume, 1, 119, 30, 1);
    EXPECT_EQ(volume.Series[1].PointsWithValue(), 4);

    Chart savings = build("deduplication");
    EXPECT_EQ(savings.Series[0].PointsWithValue(), 2);
    // Savings come from the summed sizes, not from a mean of per-backup ratios: 1 - (100 + 300) /
    // (1000 + 1000) gives 80. b5 alone gives (1 - 150/100) * 100 = -50.
    ExpectPoint(savings, 0, 0, (1 - 400.0 / 2000.0) * 100, 2);
    ExpectPoint(savings, 0, 2, -50, 1);

    Chart checks = build("verification_outcome");
    EXPECT_EQ(checks.Series[0].PointsWithValue(), 2);
    for (auto [series, value] : {std::pair{0, 1}, {1, 1}, {2, 1}}) ExpectPoint(checks, series, 0, value, 3);
    // The cancelled check in bucket 3 still produces a present point with all three counts at
    // zero, and PointsWithValue counts it as one of the 2 points.
    for (size_t series = 0; series < 3; ++series) ExpectPoint(checks, series, 3, 0, 0);
  }

  // Deleting every run leaves totals of zero, which are no points.
  Exec("DELETE FROM backup_job_runs");
  // With every run deleted, the maintained totals fall to zero, and the chart shows no points and
  // gives the no-data note.
  Chart empty = Build("backup_outcome", w);
  EXPECT_EQ(empty.Series[0].PointsWithValue(), 0);
  EXPECT_EQ(empty.Note, "In diesem Zeitraum wurde nichts gemessen. Die leere Flaeche bedeutet 'keine Daten', nicht 'Wert null'.");
}

TEST_F(ChartQueryTest, EveryAvailableChartForEveryNamedWindowHasTheGrid) {
  Time now = Time::FromCivil(2024, 6, 1, 12, 34, 56, 789'000'000);
  Run("succeeded", now.Add(-hours(2)), now.Add(-minutes(30)), 10, 5);
  // Expected bucket counts per named range: 60 for an hour matches one-minute buckets, and 30d
  // matches the 120 six-hour buckets of the month test.
  std::map<std::string, size_t> buckets = {{"1h", 60}, {"24h", 96}, {"7d", 168}, {"30d", 120}, {"90d", 90}, {"1y", 53}};
  for (const auto& def : Catalog()) {
    for (const auto& [range, count] : buckets) {
      SCOPED_TRACE(def.Metric + " " + range);
      auto w = ResolveWindow(range, {}, {}, now);
      ASSERT_TRUE(w);
      auto chart = store_->BuildChart(ctx_, def.Metric, std::nullopt, *w);
      // Charts that the catalog marks unavailable must fail with ErrChartUnavailable, and the
      // message must carry the catalog's reason after the error text.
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
        // Every series must span the full grid, starting exactly at the window start, even where
        // the data is sparse.
        EXPECT_EQ(s.Points.front().Timestamp, w->From);
      }
    }
  }
  // Metric names are matched case-sensitively, so a name that differs only in its first letter is
  // rejected as unknown, and the name is echoed in the message.
  auto unknown = store_->BuildChart(ctx_, "Backup_outcome", std::nullopt, TenMinutes());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrUnknownChart));
  EXPECT_EQ(unknown.error().Message(), "das diagramm ist nicht bekannt: Backup_outcome");
}

}  // namespace
}  // namespace vantrel::metrics
