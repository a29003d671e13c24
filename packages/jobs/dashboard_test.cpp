/*
 * Tests the dashboard end to end against the store fixture's database. It covers the widget list
 * on an empty database and its JSON encoding, figures and severities derived from seeded rows, and
 * how a job's recovery point objective is judged. It also covers concurrent readers against a
 * writer, and the byte formatter. Widgets are looked up by key through Widget, except where the
 * empty-database test checks their order by index.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "jobs/dashboard_json.h"
#include "jobs/test_fixture.h"

namespace vantrel::jobs {
namespace {

using DashboardTest = StoreTest;

// Finds a widget by key. A missing key records a failure and returns a static empty widget, so the
// test goes on instead of reading nothing.
const DashboardWidget& Widget(const Dashboard& d, std::string_view key) {
  for (const auto& w : d.widgets) {
    if (w.key == key) return w;
  }
  static const DashboardWidget none;
  ADD_FAILURE() << "no widget " << key;
  return none;
}

TEST_F(DashboardTest, EmptyDatabaseShowsEveryWidget) {
  auto d = store_->Dashboard(ctx_);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  // Eight counted widgets plus the score and the forecast make ten. Only the forecast is
  // unavailable, hence nine.
  ASSERT_EQ(d->widgets.size(), 10u);
  EXPECT_EQ(d->available_count, 9);
  // Expected key, severity and value in the builders' order. The value is empty wherever a builder
  // has nothing to divide by or no sample.
  struct Case {
    const char* key;
    const char* severity;
    std::optional<double> value;
  } cases[] = {
      {"protected_systems", "warning", 0}, {"backup_success_rate", "warning", std::nullopt},
      {"failed_jobs", "warning", 0},       {"storage", "warning", std::nullopt},
      {"recovery_assurance", "warning", std::nullopt}, {"repository_health", "warning", 0},
      {"rpo_compliance", "information", std::nullopt}, {"critical_alerts", "healthy", 0},
      {"security_score", "information", std::nullopt}, {"capacity_forecast", "information", std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(d->widgets[i].key, cases[i].key);
    EXPECT_EQ(d->widgets[i].severity, cases[i].severity) << cases[i].key;
    EXPECT_EQ(d->widgets[i].value, cases[i].value) << cases[i].key;
  }
  EXPECT_FALSE(Widget(*d, "capacity_forecast").available);
  EXPECT_FALSE(Widget(*d, "security_score").breakdown.has_value());
  auto text = json::Encode(*d);
  ASSERT_TRUE(text.has_value());
  // The substring pins the field order from JsonFields. It also shows that the empty
  // unavailable_reason is omitted and that an engaged value of 0 is still written.
  EXPECT_NE(text->find(R"("key":"protected_systems","title":"Geschuetzte Systeme","available":true,"value":0,)"),
            std::string::npos)
      << *text;
}

TEST_F(DashboardTest, FiguresAndSeveritiesFollowTheData) {
  // Two repositories, neither with a capacity, which gives the informational storage widget below.
  UUID repo = NewRepository("a");
  NewRepository("b");
  UUID job = CreateJob(DailyJob("nacht", repo));
  UUID quiet = CreateJob(DailyJob("ruhig", repo));
  Exec("UPDATE backup_jobs SET rpo_seconds = 3600 WHERE id = $1", quiet);  // never succeeded: violated
  // Five runs a day old: three succeeded, one partial, one cancelled. The cancelled run is outside
  // the rate's denominator.
  Exec("INSERT INTO backup_job_runs (job_id, status, started_at, completed_at, files_skipped, correlation_id) "
       "SELECT $1, s, now() - interval '1 day', now() - interval '1 day', CASE WHEN s = 'partial_failure' THEN 1 ELSE 0 "
       "END, gen_random_uuid() FROM unnest(ARRAY['succeeded', 'succeeded', 'succeeded', 'partial_failure', 'cancelled']) s",
       job);
  // Started eight days ago, outside the seven-day window, so the rate still shows 0 failed.
  Exec("INSERT INTO backup_job_runs (job_id, status, started_at, completed_at, correlation_id) "
       "VALUES ($1, 'failed', now() - interval '8 days', now() - interval '8 days', gen_random_uuid())",
       job);
  // One backup classified 'failed' and one 'successful'. Neither is recoverable, so assurance is 0
  // and high.
  Exec("INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, status, manifest_ref, classification) "
       "VALUES ($1, 'x', 'full', 'complete', 'm', 'failed'), ($1, 'y', 'full', 'complete', 'm', 'successful')",
       repo);
  // A score of 69.5 that is three and a half minutes old gives high and an age of 3.
  Exec("INSERT INTO metric_samples (metric_name, subject_type, subject_id, value, unit, measured_at) VALUES "
       "('security_score', 'installation', gen_random_uuid(), 69.5, '%', now() - interval '3 minutes 30 seconds')");

  auto d = store_->Dashboard(ctx_);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  const auto& rate = Widget(*d, "backup_success_rate");
  // 3 of 4 finished runs gives 75, and a partial failure with no failures is high.
  EXPECT_EQ(rate.value, 75);
  EXPECT_EQ(rate.severity, "high");
  EXPECT_EQ(rate.detail, "3 von 4 Laeufen vollstaendig erfolgreich, 1 Teilfehler, 0 gescheitert.");
  const auto& storage = Widget(*d, "storage");
  EXPECT_EQ(storage.severity, "information");
  EXPECT_FALSE(storage.value.has_value());
  EXPECT_EQ(storage.detail,
            "Belegt sind 0 B. Die Gesamtkapazitaet ist fuer 2 von 2 Repositories nicht hinterlegt; ein Prozentsatz "
            "laesst sich daraus nicht bilden.");
  const auto& assurance = Widget(*d, "recovery_assurance");
  EXPECT_EQ(assurance.value, 0);
  EXPECT_EQ(assurance.severity, "high");
  EXPECT_EQ(assurance.breakdown->at("ungeprueft"), 1);  // the failed one counts only in the whole
  const auto& rpo = Widget(*d, "rpo_compliance");
  // Only the quiet job has an objective, and it never succeeded.
  EXPECT_EQ(rpo.breakdown->at("verletzt"), 1);
  EXPECT_EQ(rpo.severity, "critical");
  const auto& score = Widget(*d, "security_score");
  EXPECT_EQ(score.value, 69.5);
  EXPECT_EQ(score.severity, "high");
  ASSERT_TRUE(score.breakdown.has_value());
  EXPECT_EQ(score.breakdown->at("alter_minuten"), 3);

  Exec("UPDATE repositories SET capacity_bytes = 500, used_bytes = 450");  // 90 %
  EXPECT_EQ(Widget(*store_->Dashboard(ctx_), "storage").severity, "critical");
  Exec("UPDATE repositories SET used_bytes = 299");  // 59.8 %
  EXPECT_EQ(Widget(*store_->Dashboard(ctx_), "storage").severity, "healthy");

  // A failing count fails the whole dashboard; a failing score read does not.
  Exec("ALTER TABLE metric_samples RENAME TO metric_samples_weg");
  // The score is read after every count, so its failing statement leaves the counts intact and
  // only the score empties.
  auto noScore = store_->Dashboard(ctx_);
  ASSERT_TRUE(noScore.has_value()) << noScore.error().Message();
  EXPECT_FALSE(Widget(*noScore, "security_score").value.has_value());
  // Now the alerts count fails, and the error starts with that widget's sentence.
  Exec("ALTER TABLE alerts RENAME TO alerts_weg");
  auto failed = store_->Dashboard(ctx_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Message().starts_with("die meldungslage konnte nicht erhoben werden: "));
}

// A job keeps its objective by its newest completion, not by its newest start: runs may complete out
// of order, the newest run may have failed, and a queued run has no start yet.
TEST_F(DashboardTest, RecoveryPointFollowsTheNewestCompletion) {
  UUID repo = NewRepository("a");
  struct Run {
    const char* status;
    const char* started;  // ago; nullptr: not started
    const char* completed;
  };
  struct Case {
    const char* name;
    // An empty rpo leaves the objective NULL, and deleted marks the job as deleted.
    std::optional<int64_t> rpo;
    bool deleted;
    std::vector<Run> runs;
  } cases[] = {
      {"lang", 3600, false, {{"succeeded", "30 hours", "10 minutes"}, {"succeeded", "5 hours", "4 hours"}}},
      {"zuletzt-gescheitert", 3600, false,
       {{"partial_failure", "40 minutes", "30 minutes"}, {"failed", "20 minutes", "10 minutes"}}},
      {"wartet", 3600, false, {{"succeeded", "20 minutes", "10 minutes"}, {"queued", nullptr, nullptr}}},
      {"nur-fehler", 3600, false,
       {{"failed", "20 minutes", "10 minutes"}, {"cancelled", "20 minutes", "5 minutes"},
        {"succeeded", "3 hours", "2 hours"}}},
      {"ohne-laeufe", 3600, false, {}},
      {"geloescht", 3600, true, {{"succeeded", "3 hours", "2 hours"}}},
      {"ohne-vorgabe", std::nullopt, false, {{"succeeded", "3 hours", "2 hours"}}},
      {"vorgabe-null", 0, false, {{"succeeded", "3 hours", "2 hours"}}},
  };
  for (const auto& c : cases) {
    UUID job = CreateJob(DailyJob(c.name, repo));
    // The CASE without ELSE yields NULL for jobs that are not deleted.
    Exec("UPDATE backup_jobs SET rpo_seconds = $2, deleted_at = CASE WHEN $3 THEN now() END WHERE id = $1", job, c.rpo,
         c.deleted);
    for (const auto& r : c.runs) {
      // A null interval makes now() - NULL null, so the queued run gets neither a start nor a
      // completion.
      Exec("INSERT INTO backup_job_runs (job_id, status, started_at, completed_at, correlation_id) "
           "VALUES ($1, $2, now() - $3::interval, now() - $4::interval, gen_random_uuid())",
           job, std::string(r.status), r.started ? std::optional<std::string>(r.started) : std::nullopt,
           r.completed ? std::optional<std::string>(r.completed) : std::nullopt);
    }
  }
  auto d = store_->Dashboard(ctx_);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  const auto& rpo = Widget(*d, "rpo_compliance");
  ASSERT_TRUE(rpo.breakdown.has_value());
  // lang, zuletzt-gescheitert (a partial failure counts) and wartet completed a success within the
  // hour. nur-fehler's only success is two hours old, and ohne-laeufe has none. The deleted job
  // and those with a NULL or 0 objective are left out, giving 3 of 5, or 60.
  EXPECT_EQ(*rpo.breakdown, (std::map<std::string, int64_t>{{"eingehalten", 3}, {"verletzt", 2}, {"mit_vorgabe", 5}}));
  EXPECT_EQ(rpo.value, 60);
  EXPECT_EQ(rpo.severity, "critical");
}

// Callers share readings, yet none is answered from a reading that began before it asked: each
// sees at least the jobs committed before its call.
TEST_F(DashboardTest, ConcurrentCallersNeverGetAReadingOlderThanTheirCall) {
  UUID repo = NewRepository("a");
  std::atomic<int64_t> committed{0};
  std::atomic<bool> writing{true};
  // Sixty jobs are committed one by one while twelve readers call Dashboard.
  std::thread writer([&] {
    for (int i = 0; i < 60; ++i) {
      CreateJob(DailyJob("auftrag-" + std::to_string(i), repo));
      committed.store(i + 1);
    }
    writing.store(false);
  });
  std::atomic<int> stale{0}, failed{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 12; ++r) {
    readers.emplace_back([&] {
      // A few calls each even when the writer is done first (a slow machine): the readers still
      // overlap one another, so readings are shared.
      for (int n = 0; writing.load() || n < 3; ++n) {
        // Read before the call, so every job counted here was committed before Dashboard was
        // asked, and gesamt must be at least this.
        const int64_t before = committed.load();
        auto d = store_->Dashboard(ctx_);
        if (!d) {
          failed.fetch_add(1);
          continue;
        }
        for (const auto& w : d->widgets) {
          // gesamt in failed_jobs counts undeleted jobs, which only grow during this test.
          if (w.key == "failed_jobs" && w.breakdown && w.breakdown->at("gesamt") < before) stale.fetch_add(1);
        }
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(stale.load(), 0);
}

TEST(FormatBytes, UnitsAndOneDecimal) {
  struct Case {
    int64_t bytes;
    const char* want;
  } cases[] = {{0, "0 B"}, {-5, "-5 B"}, {1023, "1023 B"}, {1536, "1.5 KiB"}, {1048576, "1.0 MiB"},
               {int64_t{1} << 60, "1024.0 PiB"}};
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.want);
}

}  // namespace
}  // namespace vantrel::jobs
