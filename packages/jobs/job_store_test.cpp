/*
 * Tests the job store against a live database through the StoreTest fixture: creating, reading,
 * listing, pausing and soft deleting jobs, and claiming due jobs into scheduled runs. Each test
 * builds jobs with the fixture helpers CreateJob, DailyJob and CreateDueJob. It then checks both
 * what the store returns and the stored rows, read directly with Scalar and Exec. The concurrency
 * tests force races between claims and new runs using threads, row locks, advisory locks and
 * triggers installed in the test database.
 */
#include <barrier>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "jobs/test_fixture.h"

namespace vantrel::jobs {
namespace {

class JobStoreTest : public StoreTest {
 protected:
  // Returns early when the base fixture skipped or failed fatally, so no repository or user row is
  // inserted in that case.
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = NewRepository("haupt");
    // The user acts as CreatedBy and as the actor for pausing and manual runs in the tests below.
    user_ = Scalar<UUID>("INSERT INTO users (username) VALUES ('operator') RETURNING id");
  }
  // Every job in these tests targets this repository.
  UUID repo_;
  UUID user_;
};

TEST_F(JobStoreTest, CreatedJobReadsBackWithSourcesByIdAndDependencies) {
  UUID first = CreateJob(DailyJob("erst", repo_));
  Job job = DailyJob("zweit", repo_);
  job.Description = "nachts";
  job.Sources = {JobSource{.SourceType = "filesystem", .SourceID = "/b", .IncludePatterns = {"*.txt"}},
                 JobSource{.SourceType = "filesystem", .SourceID = "/a", .SourceName = "A", .ExcludePatterns = {"tmp"}}};
  job.DependsOnJobIDs = {first};
  job.RecoveryPointObjective = std::chrono::milliseconds(90'061'500);  // 25h1m1.5s: fractions dropped
  job.BandwidthLimitBytesPerSecond = 1 << 20;
  job.CreatedBy = user_;
  UUID id = CreateJob(job);

  auto got = store_->GetJob(ctx_, id);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Name, "zweit");
  EXPECT_EQ(got->Description, "nachts");
  EXPECT_EQ(got->Status, "active");
  EXPECT_EQ(got->Schedule.ScheduleType, "daily");
  EXPECT_EQ(got->Schedule.Hour, 2);
  ASSERT_EQ(got->Sources.size(), 2u);
  // Sources read back in a different order than given: "/a" comes first although it was added
  // second.
  EXPECT_EQ(got->Sources[0].SourceID, "/a");
  EXPECT_EQ(got->Sources[0].SourceName, "A");
  EXPECT_EQ(got->Sources[0].ExcludePatterns, std::vector<std::string>{"tmp"});
  EXPECT_EQ(got->Sources[1].IncludePatterns, std::vector<std::string>{"*.txt"});
  EXPECT_EQ(got->DependsOnJobIDs, std::vector<UUID>{first});
  // 90'061'500 ms read back as whole seconds: 90061 s.
  EXPECT_EQ(got->RecoveryPointObjective, std::chrono::seconds(90061));
  // An unset recovery time objective reads as zero and is stored as NULL, which the SQL check
  // below confirms.
  EXPECT_EQ(got->RecoveryTimeObjective, Duration::zero());
  EXPECT_EQ(got->BandwidthLimitBytesPerSecond, 1 << 20);
  EXPECT_EQ(got->CreatedBy, user_);
  EXPECT_EQ(got->RetryPolicy.MaximumAttempts, 3);
  EXPECT_TRUE(Scalar<bool>("SELECT schedule_type = 'daily' AND rto_seconds IS NULL FROM backup_jobs WHERE id = $1", id));

  // A random id matches no job, so the read fails with ErrJobNotFound rather than returning an
  // empty job.
  auto missing = store_->GetJob(ctx_, UUID::MustNewRandom());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrJobNotFound));
}

// Each case breaks exactly one reference. The refusal must be ErrInvalidJob and carry an
// InvalidJobReference whose Field names the offending field. An empty text means only the field is
// checked.
TEST_F(JobStoreTest, RefusedReferencesNameTheFieldAndLeaveNothingBehind) {
  UUID other = CreateJob(DailyJob("anderer", repo_));
  UUID nowhere = UUID::MustNewRandom();
  struct Case {
    const char* name;
    std::function<void(Job&)> change;
    std::string field;
    std::string text;
  };
  std::vector<Case> cases = {
      {"repository", [&](Job& j) { j.RepositoryID = nowhere; }, "repository_id",
       "der auftrag konnte nicht angelegt werden: der sicherungsauftrag ist unbrauchbar: das ziel-repository " +
           nowhere.String() + " ist nicht eingetragen"},
      {"retention policy", [&](Job& j) { j.RetentionPolicyID = nowhere; }, "retention_policy_id", ""},
      {"agent", [&](Job& j) { j.Sources.push_back({.SourceType = "linux_system", .SourceID = "/", .AgentID = nowhere}); },
       "sources[1].agent_id",
       "die quelle / konnte nicht angelegt werden: der sicherungsauftrag ist unbrauchbar: der agent " +
           nowhere.String() + " ist nicht bekannt"},
      {"cluster",
       [&](Job& j) { j.Sources = {{.SourceType = "proxmox_vm", .SourceID = "qemu/100", .ClusterID = nowhere}}; },
       "sources[0].cluster_id", ""},
      {"proxmox source without cluster", [&](Job& j) { j.Sources = {{.SourceType = "proxmox_vm", .SourceID = "qemu/100"}}; },
       "sources[0].cluster_id",
       "die quelle qemu/100 konnte nicht angelegt werden: der sicherungsauftrag ist unbrauchbar: eine proxmox-quelle "
       "braucht einen verbund"},
      {"dependency", [&](Job& j) { j.DependsOnJobIDs = {other, nowhere}; }, "depends_on_job_ids",
       "die abhängigkeit von " + nowhere.String() +
           " konnte nicht angelegt werden: der sicherungsauftrag ist unbrauchbar: diesen auftrag gibt es nicht"},
      {"dependency twice", [&](Job& j) { j.DependsOnJobIDs = {other, other}; }, "depends_on_job_ids", ""},
  };
  // After each refusal no row named "neu" may remain, so a failure part way through leaves no
  // partly written job.
  for (const auto& c : cases) {
    Job job = DailyJob("neu", repo_);
    c.change(job);
    auto id = store_->CreateJob(ctx_, job);
    ASSERT_FALSE(id.has_value()) << c.name;
    EXPECT_TRUE(id.error().Is(ErrInvalidJob)) << c.name << ": " << id.error().Message();
    const auto* ref = id.error().As<InvalidJobReference>();
    ASSERT_NE(ref, nullptr) << c.name << ": " << id.error().Message();
    EXPECT_EQ(ref->Field, c.field) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(id.error().Message(), c.text) << c.name;
    }
    EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backup_jobs WHERE name = 'neu'"), 0) << c.name;
  }
  // The one source row left belongs to the job created at the start. No dependency row survives,
  // not even the valid dependency on "anderer" from the dependency cases.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backup_job_sources"), 1);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backup_job_dependencies"), 0);

  // The job's own refusal comes unchanged, before anything is written.
  Job invalid = DailyJob("", repo_);
  // Unlike the reference refusals, the message has no "konnte nicht angelegt werden" prefix and
  // carries no InvalidJobReference.
  auto refused = store_->CreateJob(ctx_, invalid);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "der sicherungsauftrag ist unbrauchbar: der auftrag braucht einen namen");
  EXPECT_EQ(refused.error().As<InvalidJobReference>(), nullptr);
}

// A soft-deleted job keeps its name reserved, so a new job with the same name fails with
// ErrJobNameTaken.
TEST_F(JobStoreTest, NameStaysTakenAfterSoftDelete) {
  UUID id = CreateJob(DailyJob("nacht", repo_));
  ASSERT_TRUE(store_->SoftDeleteJob(ctx_, id));
  auto again = store_->CreateJob(ctx_, DailyJob("nacht", repo_));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrJobNameTaken));
  EXPECT_EQ(again.error().Message(), "ein sicherungsauftrag dieses namens besteht bereits: nacht");
}

TEST_F(JobStoreTest, PauseResumeAndSoftDelete) {
  UUID id = CreateJob(DailyJob("nacht", repo_));
  // Pausing records when and by whom; resuming clears both columns again.
  ASSERT_TRUE(store_->SetJobStatus(ctx_, id, "paused", user_));
  EXPECT_TRUE(Scalar<bool>("SELECT status = 'paused' AND paused_at IS NOT NULL AND paused_by = $2 FROM backup_jobs "
                           "WHERE id = $1",
                           id, user_));
  ASSERT_TRUE(store_->SetJobStatus(ctx_, id, "active", user_));
  EXPECT_TRUE(Scalar<bool>(
      "SELECT status = 'active' AND paused_at IS NULL AND paused_by IS NULL FROM backup_jobs WHERE id = $1", id));
  // Pausing without an actor is accepted.
  ASSERT_TRUE(store_->SetJobStatus(ctx_, id, "paused", std::nullopt));

  ASSERT_TRUE(store_->SetNextRun(ctx_, id, Time::FromCivil(2027, 1, 1)));
  // Soft deletion disables the job and clears next_run_at, so a deleted job is never due again.
  ASSERT_TRUE(store_->SoftDeleteJob(ctx_, id));
  EXPECT_TRUE(Scalar<bool>("SELECT status = 'disabled' AND deleted_at IS NOT NULL AND next_run_at IS NULL "
                           "FROM backup_jobs WHERE id = $1",
                           id));
  auto read = store_->GetJob(ctx_, id);
  ASSERT_FALSE(read.has_value());
  // The GetJob error is wrapped into a Status, so the three not-found results share one loop and
  // must carry the identical message.
  for (const Status& st : {store_->SetJobStatus(ctx_, id, "paused", user_), store_->SoftDeleteJob(ctx_, id),
                           Status(Fail(read.error()))}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrJobNotFound));
    EXPECT_EQ(st.error().Message(), "der sicherungsauftrag wurde nicht gefunden: " + id.String());
  }
  // SetNextRun succeeds for a deleted job and for an unknown id, so the scheduler loop does not
  // fail on jobs that vanished.
  EXPECT_TRUE(store_->SetNextRun(ctx_, id, Time::FromCivil(2027, 1, 1)));
  EXPECT_TRUE(store_->SetNextRun(ctx_, UUID::MustNewRandom(), std::nullopt));
}

// An empty retry_policy object reads as the defaults 3 attempts, 30 s, 15 min and 0.2 jitter. An
// unreadable policy fails GetJob for that job, but ListJobs still lists it with MaximumAttempts 3.
// An unreadable schedule fails the whole list.
TEST_F(JobStoreTest, RetryPolicyReadsAsDefaultWhenEmptyAndUnreadableOnlyFailsSingleReads) {
  UUID id = CreateJob(DailyJob("nacht", repo_));
  Exec("UPDATE backup_jobs SET retry_policy = '{}' WHERE id = $1", id);
  auto got = store_->GetJob(ctx_, id);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->RetryPolicy.MaximumAttempts, 3);
  EXPECT_EQ(got->RetryPolicy.InitialDelay, std::chrono::seconds(30));
  EXPECT_EQ(got->RetryPolicy.MaximumDelay, std::chrono::minutes(15));
  EXPECT_EQ(got->RetryPolicy.JitterFraction, 0.2);

  Exec("UPDATE backup_jobs SET retry_policy = '{\"maximum_attempts\": \"viele\"}' WHERE id = $1", id);
  auto single = store_->GetJob(ctx_, id);
  ASSERT_FALSE(single.has_value());
  EXPECT_TRUE(single.error().Message().starts_with("der auftrag konnte nicht gelesen werden: die wiederholungsstrategie "
                                                   "des auftrags " + id.String() + " ist unlesbar: "))
      << single.error().Message();
  // Empty status, no repository and empty search mean no filter; then page 1 with 10 per page.
  auto list = store_->ListJobs(ctx_, "", std::nullopt, "", 1, 10);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->Jobs.size(), 1u);
  EXPECT_EQ(list->Jobs[0].RetryPolicy.MaximumAttempts, 3);

  Exec("UPDATE backup_jobs SET schedule_config = '{\"type\": 7}' WHERE id = $1", id);
  auto broken = store_->ListJobs(ctx_, "", std::nullopt, "", 1, 10);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Message().starts_with("ein auftrag konnte nicht gelesen werden: der zeitplan des auftrags"));
}

// Each case is page, size, expected count, expected Total and first name. A page below 1 reads as
// page 1 and a size of 0 as 50. A size of 500 is capped at 200, and page 2 of 200 holds the last
// 30 jobs, j200 to j229. A page past the end, even INT64_MAX, must return no jobs and a Total of 0
// rather than an error or an overflowed offset.
TEST_F(JobStoreTest, ListPagesAndFilters) {
  // 230 jobs straight in SQL: names j000..j229, every tenth paused.
  Exec("INSERT INTO backup_jobs (name, status, schedule_type, schedule_config, repository_id, retry_policy) "
       "SELECT 'j' || lpad(i::text, 3, '0'), CASE WHEN i % 10 = 0 THEN 'paused' ELSE 'active' END, 'daily', "
       "'{\"type\":\"daily\"}', $1, '{\"maximum_attempts\":2}' FROM generate_series(0, 229) i",
       repo_);
  struct Case {
    int64_t page, size;
    size_t want;
    int64_t total;
    const char* first;
  } cases[] = {
      {1, 0, 50, 230, "j000"},  {0, 0, 50, 230, "j000"},   {-3, 500, 200, 230, "j000"}, {2, 200, 30, 230, "j200"},
      {3, 200, 0, 0, nullptr},  {INT64_MAX, 200, 0, 0, nullptr}, {INT64_MAX / 2, 3, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto list = store_->ListJobs(ctx_, "", std::nullopt, "", c.page, c.size);
    ASSERT_TRUE(list.has_value()) << c.page << "/" << c.size << ": " << list.error().Message();
    EXPECT_EQ(list->Jobs.size(), c.want) << c.page << "/" << c.size;
    EXPECT_EQ(list->Total, c.total) << c.page << "/" << c.size;
    if (c.first) {
      EXPECT_EQ(list->Jobs.front().Name, c.first);
    }
  }
  // Names j000 to j229 with every tenth paused give i = 0, 10, …, 220, so 23 paused jobs.
  auto paused = store_->ListJobs(ctx_, "paused", repo_, "", 1, 200);
  ASSERT_TRUE(paused.has_value());
  EXPECT_EQ(paused->Total, 23);
  auto elsewhere = store_->ListJobs(ctx_, "", UUID::MustNewRandom(), "", 1, 200);
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_EQ(elsewhere->Total, 0);

  Job ab = DailyJob("AB-Sicherung", repo_);
  ab.Description = "Daten";
  UUID abID = CreateJob(ab);
  CreateJob(DailyJob("aXb", repo_));
  // The search ignores case: "ab" finds "AB-Sicherung" but not "aXb", whose a and b are not
  // adjacent.
  auto byCase = store_->ListJobs(ctx_, "", std::nullopt, "ab", 1, 50);
  ASSERT_TRUE(byCase.has_value());
  ASSERT_EQ(byCase->Jobs.size(), 1u);
  EXPECT_EQ(byCase->Jobs[0].ID, abID);
  ASSERT_EQ(byCase->Jobs[0].Sources.size(), 1u);  // listed jobs carry their sources
  EXPECT_TRUE(byCase->Jobs[0].DependsOnJobIDs.empty());
  // An underscore in the search matches any single character, so "a_b" finds "aXb".
  auto wildcard = store_->ListJobs(ctx_, "", std::nullopt, "a_b", 1, 50);
  ASSERT_TRUE(wildcard.has_value());
  EXPECT_EQ(wildcard->Total, 1);
  EXPECT_EQ(wildcard->Jobs[0].Name, "aXb");
  // The description is searched too, and "DATEN" matches "Daten" regardless of case.
  auto byDescription = store_->ListJobs(ctx_, "", std::nullopt, "DATEN", 1, 50);
  ASSERT_TRUE(byDescription.has_value());
  EXPECT_EQ(byDescription->Total, 1);
}

// Only "faellig" qualifies. "beschaeftigt" already has a manual run, "pausiert" is paused and
// "spaeter" is not yet due.
TEST_F(JobStoreTest, ClaimInsertsScheduledRunsOnlyForDueActiveJobsWithoutActiveRun) {
  UUID due = CreateDueJob("faellig", repo_);
  UUID busy = CreateDueJob("beschaeftigt", repo_);
  UUID paused = CreateDueJob("pausiert", repo_);
  Job later = DailyJob("spaeter", repo_);
  later.NextRunAt = Now().Add(std::chrono::hours(1));
  CreateJob(later);
  ASSERT_TRUE(store_->SetJobStatus(ctx_, paused, "paused", user_));
  ASSERT_TRUE(store_->CreateManualRun(ctx_, busy, user_));

  auto claimed = store_->ClaimDueJobs(ctx_, Now(), 10, "control-a", std::chrono::minutes(5));
  ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
  EXPECT_EQ(*claimed, std::vector<UUID>{due});
  // The claimed run is queued with trigger 'schedule' and attempt 1. Its scheduled_for equals the
  // job's next_run_at, and it records the claiming instance and a heartbeat.
  EXPECT_TRUE(Scalar<bool>(
      "SELECT r.status = 'queued' AND r.trigger = 'schedule' AND r.scheduled_for = j.next_run_at AND "
      "r.scheduler_instance = 'control-a' AND r.heartbeat_at IS NOT NULL AND r.attempt_number = 1 "
      "FROM backup_job_runs r JOIN backup_jobs j ON j.id = r.job_id WHERE r.job_id = $1",
      due));
  // The loop advances the next run; until then the job has its active run and is not claimed again.
  auto again = store_->ClaimDueJobs(ctx_, Now(), 10, "control-a", std::chrono::minutes(5));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
  // A limit of zero or below claims nothing instead of failing.
  EXPECT_TRUE(store_->ClaimDueJobs(ctx_, Now(), 0, "control-a", std::chrono::minutes(5))->empty());
  EXPECT_TRUE(store_->ClaimDueJobs(ctx_, Now(), -1, "control-a", std::chrono::minutes(5))->empty());
}

// Twelve due jobs. The first claim runs while jobs[0] is row-locked in another transaction and
// must return a different job at once. Two threads then claim two at a time, six rounds each. The
// union must contain no duplicate and, together with the first claim, cover all twelve jobs with
// exactly twelve run rows.
TEST_F(JobStoreTest, TwoClaimersNeverClaimTheSameJob) {
  std::vector<UUID> jobs;
  for (int i = 0; i < 12; ++i) jobs.push_back(CreateDueJob(fmt::format("job-{:02d}", i), repo_));

  // A row locked elsewhere is passed over, not waited for.
  auto tx = pool_->Begin(ctx_);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Exec(ctx_, "SELECT 1 FROM backup_jobs WHERE id = $1 FOR UPDATE", jobs[0]));
  auto withoutLocked = store_->ClaimDueJobs(ctx_, Now(), 1, "control-a", std::chrono::minutes(5));
  ASSERT_TRUE(withoutLocked.has_value()) << withoutLocked.error().Message();
  ASSERT_EQ(withoutLocked->size(), 1u);
  EXPECT_NE(withoutLocked->front(), jobs[0]);
  // Rolling back frees jobs[0], so the two threads can still claim it.
  ASSERT_TRUE(tx->Rollback(ctx_));

  std::vector<UUID> a, b;
  // Both threads wait here so their claims overlap instead of running one after the other.
  std::barrier start(2);
  auto claimer = [&](std::vector<UUID>& out, const char* name) {
    start.arrive_and_wait();
    for (int i = 0; i < 6; ++i) {
      auto got = store_->ClaimDueJobs(ctx_, Now(), 2, name, std::chrono::minutes(5));
      // An ASSERT inside the lambda returns only from the lambda, so the thread ends and is still
      // joined.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      out.insert(out.end(), got->begin(), got->end());
    }
  };
  std::thread ta(claimer, std::ref(a), "control-a");
  std::thread tb(claimer, std::ref(b), "control-b");
  ta.join();
  tb.join();
  std::set<UUID> all(a.begin(), a.end());
  for (const UUID& id : b) EXPECT_TRUE(all.insert(id).second) << "twice: " << id.String();
  EXPECT_EQ(all.size() + withoutLocked->size(), jobs.size());
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backup_job_runs"), 12);
}

// The trigger inserts a manual run for the raced job just before its scheduled run is inserted.
// The claim must not fail: it reports three jobs, the raced job ends with only the manual run, and
// the other two still get their scheduled runs.
TEST_F(JobStoreTest, ManualRunBetweenSelectionAndInsertIsSkippedAndTheOthersStillRun) {
  UUID first = CreateDueJob("a-erst", repo_);
  UUID raced = CreateDueJob("b-umkaempft", repo_);
  UUID last = CreateDueJob("c-letzt", repo_);
  // Stands in for a run-now request committed after the claim's select: before the scheduled run
  // of the raced job is inserted, a manual one appears.
  Exec(fmt::format(R"sql(
CREATE FUNCTION race_manual_run() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.trigger = 'schedule' AND NEW.job_id = '{}' THEN
    INSERT INTO backup_job_runs (job_id, status, trigger, correlation_id) VALUES (NEW.job_id, 'queued', 'manual', gen_random_uuid());
  END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER race BEFORE INSERT ON backup_job_runs FOR EACH ROW EXECUTE FUNCTION race_manual_run();)sql",
                   raced.String()));
  auto claimed = store_->ClaimDueJobs(ctx_, Now(), 10, "control-a", std::chrono::minutes(5));
  ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
  ASSERT_EQ(claimed->size(), 3u);
  EXPECT_EQ(Scalar<std::string>("SELECT string_agg(trigger, ',') FROM backup_job_runs WHERE job_id = $1", raced),
            "manual");
  for (const UUID& id : {first, last}) {
    EXPECT_EQ(Scalar<std::string>("SELECT string_agg(trigger, ',') FROM backup_job_runs WHERE job_id = $1", id),
              "schedule");
  }
}

// A claim holds a due job's row and is about to insert its run when "run now" or a retry comes
// for the same job. The newcomer waits for the claim instead of the claim waiting for the
// newcomer's run: the claim's run stands, the newcomer is told the job has an active run, and
// neither is aborted as a deadlock and run again (each inserts once).
TEST_F(JobStoreTest, ANewRunForAJobBeingClaimedWaitsForTheClaimWithoutADeadlock) {
  // The claim's insert waits for an advisory lock that this test holds; the sequences count
  // every insert tried, rolled back or not.
  Exec(R"sql(
CREATE SEQUENCE claim_inserts;
CREATE SEQUENCE other_inserts;
CREATE FUNCTION hold_claim() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.trigger = 'schedule' THEN
    PERFORM nextval('claim_inserts');
    PERFORM pg_advisory_xact_lock(4711);
  ELSE
    PERFORM nextval('other_inserts');
  END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER hold_claim BEFORE INSERT ON backup_job_runs FOR EACH ROW EXECUTE FUNCTION hold_claim();)sql");
  // Reads how often nextval ran since the reset: after setval with is_called false the sequence
  // reads 0, and after one nextval it reads 1.
  auto inserts = [&](std::string_view sequence) {
    return Scalar<int64_t>(fmt::format("SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM {}", sequence));
  };
  struct Case {
    std::string name;
    std::function<Status(const UUID&)> newRun;
  } cases[] = {
      {"manuell",
       [&](const UUID& job) -> Status {
         VANTREL_TRY(store_->CreateManualRun(ctx_, job, user_));
         return Ok();
       }},
      {"wiederholung",
       [&](const UUID& job) -> Status {
         VANTREL_TRY(store_->ScheduleRetry(ctx_, job, 2, Now()));
         return Ok();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UUID job = CreateDueJob(c.name, repo_);
    // Resets both counters for this case, so each case counts only its own inserts.
    Exec("SELECT setval('claim_inserts', 1, false), setval('other_inserts', 1, false)");
    auto hold = pool_->Begin(ctx_);
    ASSERT_TRUE(hold.has_value()) << hold.error().Message();
    // While this transaction holds the advisory lock, the trigger blocks every scheduled insert.
    ASSERT_TRUE(hold->Exec(ctx_, "SELECT pg_advisory_xact_lock(4711)"));

    // Both results start as failures, so a thread that never assigned its result cannot pass as
    // success.
    Result<std::vector<UUID>> claimed = Fail(Error("nicht gelaufen"));
    std::thread claimer([&] { claimed = store_->ClaimDueJobs(ctx_, Now(), 10, "control-a", std::chrono::minutes(5)); });
    WaitForLockWaiters(1);  // the claim holds the job's row and waits before its insert
    Status added = Fail(Error("nicht gelaufen"));
    std::thread adder([&] { added = c.newRun(job); });
    // The hold is released only after the new run is also waiting, so the newcomer is queued
    // behind the claim before the claim can go on.
    WaitForLockWaiters(2);
    EXPECT_TRUE(hold->Rollback(ctx_));
    claimer.join();
    adder.join();

    ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
    EXPECT_EQ(*claimed, std::vector<UUID>{job});
    ASSERT_FALSE(added.has_value());
    EXPECT_TRUE(added.error().Is(ErrRunAlreadyActive)) << added.error().Message();
    EXPECT_EQ(Scalar<std::string>("SELECT string_agg(trigger || ':' || status, ',') FROM backup_job_runs "
                                  "WHERE job_id = $1",
                                  job),
              "schedule:queued");
    // Exactly one insert each means neither transaction was aborted and retried.
    EXPECT_EQ(inserts("claim_inserts"), 1);
    EXPECT_EQ(inserts("other_inserts"), 1);
  }
}

// A job whose schedule is unreadable and a manual job with a past next run are both claimed once.
// Their next_run_at is then cleared so later ticks skip them, while a healthy job keeps its time
// for the loop to advance.
TEST_F(JobStoreTest, JobWhoseScheduleCanNeverRunAgainIsNotClaimedOnEveryTick) {
  UUID unreadable = CreateDueJob("kaputt", repo_);
  Exec("UPDATE backup_jobs SET schedule_config = '{\"type\": [1]}' WHERE id = $1", unreadable);
  Job manual = DailyJob("manuell", repo_);
  manual.Schedule = scheduler::Schedule();
  manual.Schedule.ScheduleType = "manual";
  // Five minutes in the past makes the manual job due for this claim.
  manual.NextRunAt = Now().Add(-std::chrono::minutes(5));
  UUID manualID = CreateJob(manual);
  UUID healthy = CreateDueJob("gesund", repo_);

  auto claimed = store_->ClaimDueJobs(ctx_, Now(), 10, "control-a", std::chrono::minutes(5));
  ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
  EXPECT_EQ(claimed->size(), 3u);
  EXPECT_TRUE(Scalar<bool>("SELECT next_run_at IS NULL FROM backup_jobs WHERE id = $1", unreadable));
  EXPECT_TRUE(Scalar<bool>("SELECT next_run_at IS NULL FROM backup_jobs WHERE id = $1", manualID));
  // An ordinary job keeps its time: the loop advances it.
  EXPECT_TRUE(Scalar<bool>("SELECT next_run_at IS NOT NULL FROM backup_jobs WHERE id = $1", healthy));

  // Once their runs have ended, neither is claimed again.
  Exec("UPDATE backup_job_runs SET status = 'failed', completed_at = now()");
  auto again = store_->ClaimDueJobs(ctx_, Now(), 10, "control-a", std::chrono::minutes(5));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, std::vector<UUID>{healthy});
}

}  // namespace
}  // namespace vantrel::jobs
