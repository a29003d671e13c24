// The fixture of the report tests: a migrated database of its own, the generator on it, and
// helpers that seed runs, backups, restores and repositories in SQL.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "database/pool.h"
#include "reports/generator.h"
#include "testing/pool_test.h"

namespace vantrel::reports::testing {

// Each test gets the generator and one repository row; every job from Job belongs to that
// repository, so SetUp must seed repo_ before any helper that calls Job.
class ReportTest : public vantrel::testing::PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    // When the base setup skipped the test or failed fatally, nothing is seeded and generator_
    // stays null, so no helper may run against the missing database.
    if (IsSkipped() || HasFatalFailure()) return;
    generator_ = NewGenerator(pool_, nullptr);
    repo_ = Insert("INSERT INTO repositories (name, location) VALUES ('haupt', '/srv/haupt') RETURNING id");
  }
  int32_t PoolSize() const override { return 4; }


  // Each job gets the schedule type 'manual' and repo_, and rpo and rto are bound as given.
  UUID Job(std::string_view name, std::optional<int64_t> rpo = std::nullopt, std::optional<int64_t> rto = std::nullopt) {
    return Insert("INSERT INTO backup_jobs (name, schedule_type, repository_id, rpo_seconds, rto_seconds) "
                  "VALUES ($1, 'manual', $2, $3, $4) RETURNING id",
                  name, repo_, rpo, rto);
  }
  // The defaults describe a succeeded run with zero bytes processed and zero files skipped;
  // created has no default of its own, so a test sets it.
  struct RunSpec {
    std::string status = "succeeded";
    Time created;
    std::optional<Time> started;
    std::optional<Time> completed;
    int64_t processed = 0;
    int64_t skipped = 0;
    std::optional<std::string> code;
    std::optional<std::string> failureClass;
  };
  // Each run gets a fresh correlation id from gen_random_uuid(), so seeding several runs never
  // collides on it.
  UUID Run(const UUID& job, const RunSpec& r) {
    return Insert("INSERT INTO backup_job_runs (job_id, status, created_at, started_at, completed_at, "
                  "bytes_processed, files_skipped, error_code, failure_class, correlation_id) "
                  "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, gen_random_uuid()) RETURNING id",
                  job, r.status, r.created, r.started, r.completed, r.processed, r.skipped, r.code, r.failureClass);
  }
  // Each backup is a complete full backup of repo_ with completion time now(); run, when given,
  // links it to a job run.
  UUID Backup(std::string_view id, std::optional<UUID> run = std::nullopt) {
    return Insert("INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, status, manifest_ref, "
                  "completed_at, job_run_id) VALUES ($1, $2, 'full', 'complete', 'm', now(), $3) RETURNING id",
                  repo_, id, run);
  }
  // target is bound to target_ref ($2) ahead of status ($3), so the argument order differs from
  // the column order of the parameter list.
  UUID Restore(const UUID& backup, std::string_view status, Time created, std::optional<Time> started,
               std::optional<Time> completed, std::string_view target) {
    return Insert("INSERT INTO restore_jobs (backup_id, source_type, target_type, target_ref, status, created_at, "
                  "started_at, completed_at, correlation_id) VALUES ($1, 'filesystem', 'filesystem', $2, $3, $4, $5, "
                  "$6, gen_random_uuid()) RETURNING id",
                  backup, target, status, created, started, completed);
  }

  // A failed generation fails the test through EXPECT_TRUE but goes on, returning an empty Report
  // so that later lookups find nothing instead of touching a missing value.
  Report Generate(std::string_view type, Time from, Time to) {
    auto report = generator_->Generate(ctx_, type, from, to, "anna");
    EXPECT_TRUE(report) << report.error().Message();
    return report.value_or(Report{});
  }

  std::shared_ptr<Generator> generator_;
  UUID repo_;
};

// Sections are matched by title and searching goes on through later sections with the same title;
// the first matching metric wins, and nullptr comes back when none matches.
inline const Metric* FindMetric(const Report& r, std::string_view section, std::string_view label) {
  for (const auto& s : r.Sections) {
    if (s.Title != section) continue;
    for (const auto& m : s.Metrics) {
      if (m.Label == label) return &m;
    }
  }
  return nullptr;
}
// A missing metric shows as "<fehlt>", so an equality assertion fails with readable text instead
// of dereferencing null.
inline std::string Shown(const Report& r, std::string_view section, std::string_view label) {
  const Metric* m = FindMetric(r, section, label);
  return m ? m->Display() : "<fehlt>";
}
// Unlike FindMetric, the section title is ignored: the first table with this title in any section
// is returned.
inline const Table* FindTable(const Report& r, std::string_view title) {
  for (const auto& s : r.Sections) {
    for (const auto& t : s.Tables) {
      if (t.Title == title) return &t;
    }
  }
  return nullptr;
}

}  // namespace vantrel::reports::testing
