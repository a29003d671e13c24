#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "jobs/run_json.h"
#include "jobs/test_fixture.h"

namespace vantrel::jobs {
namespace {

using namespace std::chrono_literals;

// The stale limit of the instances these tests stand for.
constexpr Duration kLease = 5min;

class RunStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = NewRepository("haupt");
    user_ = Scalar<UUID>("INSERT INTO users (username) VALUES ('operator') RETURNING id");
    job_ = CreateJob(DailyJob("nacht", repo_));
  }

  jobs::Run Manual(const UUID& job) {
    auto run = store_->CreateManualRun(ctx_, job, user_);
    EXPECT_TRUE(run.has_value()) << run.error().Message();
    return run.value_or(jobs::Run());
  }

  std::string RunText(const UUID& run, std::string_view column) {
    return Scalar<std::string>(fmt::format("SELECT COALESCE({}::text, '<null>') FROM backup_job_runs WHERE id = $1", column),
                               run);
  }

  UUID repo_, user_, job_;
};

TEST_F(RunStoreTest, ManualAndRetryRunsAreRefusedWhileTheJobHasAnActiveRun) {
  jobs::Run run = Manual(job_);
  EXPECT_EQ(run.JobID, job_);
  EXPECT_EQ(run.Status, "queued");
  EXPECT_EQ(run.Trigger, "manual");
  EXPECT_EQ(run.AttemptNumber, 1);
  EXPECT_TRUE(run.ScheduledFor.has_value());
  EXPECT_TRUE(run.SchedulerInstance.empty());
  EXPECT_FALSE(run.CorrelationID.IsNil());
  EXPECT_EQ(RunText(run.ID, "triggered_by"), user_.String());
  EXPECT_EQ(RunText(run.ID, "heartbeat_at"), "<null>");

  auto second = store_->CreateManualRun(ctx_, job_, std::nullopt);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), ErrRunAlreadyActive.Text());
  auto retry = store_->ScheduleRetry(ctx_, job_, 2, Now());
  ASSERT_FALSE(retry.has_value());
  EXPECT_TRUE(retry.error().Is(ErrRunAlreadyActive));

  ASSERT_TRUE(store_->CancelRun(ctx_, run.ID, "Der Lauf wurde von operator abgebrochen."));
  Time planned = Time::FromCivil(2030, 1, 1, 12);
  auto scheduled = store_->ScheduleRetry(ctx_, job_, 2, planned);
  ASSERT_TRUE(scheduled.has_value()) << scheduled.error().Message();
  EXPECT_EQ(scheduled->Trigger, "retry");
  EXPECT_EQ(scheduled->AttemptNumber, 2);
  EXPECT_EQ(scheduled->ScheduledFor, planned);

  auto orphan = store_->CreateManualRun(ctx_, UUID::MustNewRandom(), std::nullopt);
  ASSERT_FALSE(orphan.has_value());
  EXPECT_TRUE(orphan.error().Message().starts_with("der lauf konnte nicht angelegt werden: "));
}

TEST_F(RunStoreTest, LifecycleFromClaimToFinishRecordsTheJobsOutcome) {
  jobs::Run run = Manual(job_);
  auto claimed = store_->ClaimQueuedRuns(ctx_, Now(), 5, "control-a", kLease);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ(claimed->front().ID, run.ID);
  EXPECT_TRUE(claimed->front().SchedulerInstance.empty());  // as selected, before the stamp
  EXPECT_EQ(RunText(run.ID, "status"), "queued");
  EXPECT_EQ(RunText(run.ID, "scheduler_instance"), "control-a");
  EXPECT_NE(RunText(run.ID, "heartbeat_at"), "<null>");

  ASSERT_TRUE(store_->StartRun(ctx_, run.ID, "control-a", kLease));
  auto second = store_->StartRun(ctx_, run.ID, "control-b", kLease);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrRunNotFound));
  EXPECT_EQ(second.error().Message(),
            "der sicherungslauf wurde nicht gefunden: " + run.ID.String() + " steht nicht mehr auf 'queued'");

  Exec("UPDATE backup_job_runs SET heartbeat_at = now() - interval '1 minute', started_at = now() - interval '10 seconds', "
       "lease_expires_at = now() + interval '1 minute' WHERE id = $1", run.ID);
  EXPECT_EQ(store_->RecordHeartbeat(ctx_, run.ID, "control-a", kLease).value(), std::optional<std::string>("running"));
  EXPECT_TRUE(Scalar<bool>("SELECT heartbeat_at > now() - interval '30 seconds' FROM backup_job_runs WHERE id = $1", run.ID));
  // The beat moves the deadline on by the instance's own limit, from the database's time.
  EXPECT_TRUE(Scalar<bool>("SELECT lease_expires_at = heartbeat_at + interval '5 minutes' FROM backup_job_runs "
                           "WHERE id = $1", run.ID));

  ASSERT_TRUE(store_->FinishRun(ctx_, run.ID, "control-a", "partial_failure", 1000, 400, 7, 2, "PARTIAL_FAILURE",
                                "2 Objekte wurden übergangen.", ""));
  auto got = store_->GetRun(ctx_, run.ID);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Status, "partial_failure");
  EXPECT_EQ(got->BytesProcessed, 1000);
  EXPECT_EQ(got->BytesWritten, 400);
  EXPECT_EQ(got->FilesProcessed, 7);
  EXPECT_EQ(got->FilesSkipped, 2);
  EXPECT_EQ(got->ErrorCode, "PARTIAL_FAILURE");
  EXPECT_TRUE(got->FailureClass.empty());
  EXPECT_EQ(RunText(run.ID, "failure_class"), "<null>");
  EXPECT_EQ(got->SchedulerInstance, "control-a");
  EXPECT_GT(got->Duration(), std::chrono::seconds(9));
  // 1000 bytes over about ten seconds.
  int64_t throughput = Scalar<int64_t>("SELECT throughput_bps FROM backup_job_runs WHERE id = $1", run.ID);
  EXPECT_GE(throughput, 80);
  EXPECT_LE(throughput, 100);
  EXPECT_TRUE(Scalar<bool>("SELECT j.last_outcome = 'partial_failure' AND j.last_run_at = r.started_at "
                           "FROM backup_jobs j JOIN backup_job_runs r ON r.job_id = j.id WHERE r.id = $1",
                           run.ID));

  // A finished run takes no heartbeat and no cancellation.
  EXPECT_EQ(store_->RecordHeartbeat(ctx_, run.ID, "control-a", kLease).value(), std::nullopt);
  auto cancel = store_->CancelRun(ctx_, run.ID, "x");
  ASSERT_FALSE(cancel.has_value());
  EXPECT_EQ(cancel.error().Message(), "der sicherungslauf wurde nicht gefunden: " + run.ID.String() + " läuft nicht mehr");
}

TEST_F(RunStoreTest, CancelledRunIsNeverStartedNorHeartbeated) {
  jobs::Run run = Manual(job_);
  ASSERT_TRUE(store_->CancelRun(ctx_, run.ID, "Der Lauf wurde von operator abgebrochen."));
  std::string before = RunText(run.ID, "row_to_json(backup_job_runs.*)");
  auto start = store_->StartRun(ctx_, run.ID, "control-a", kLease);
  ASSERT_FALSE(start.has_value());
  EXPECT_TRUE(start.error().Message().ends_with("steht nicht mehr auf 'queued'"));
  EXPECT_EQ(store_->RecordHeartbeat(ctx_, run.ID, "control-a", kLease).value(), std::nullopt);
  EXPECT_EQ(RunText(run.ID, "row_to_json(backup_job_runs.*)"), before);
  EXPECT_TRUE(Scalar<bool>("SELECT status = 'cancelled' AND error_code = 'CANCELLED' AND completed_at IS NOT NULL "
                           "FROM backup_job_runs WHERE id = $1",
                           run.ID));
  EXPECT_TRUE(Scalar<bool>("SELECT last_outcome IS NULL FROM backup_jobs WHERE id = $1", job_));
}

// A heartbeat confirms the executing instance's hold only while the run is its own: another
// instance, a reclaim or an end confirm nothing; a cancel stops the run without taking it away.
TEST_F(RunStoreTest, HeartbeatSaysWhetherTheRunIsStillThisInstancesOwn) {
  jobs::Run run = Manual(job_);
  ASSERT_TRUE(store_->ClaimQueuedRuns(ctx_, Now(), 5, "control-a", kLease));
  ASSERT_TRUE(store_->StartRun(ctx_, run.ID, "control-a", kLease));
  auto aged = [&] {
    Exec("UPDATE backup_job_runs SET heartbeat_at = now() - interval '1 minute' WHERE id = $1", run.ID);
  };
  auto stamped = [&] {
    return Scalar<bool>("SELECT heartbeat_at > now() - interval '30 seconds' FROM backup_job_runs WHERE id = $1", run.ID);
  };
  aged();
  EXPECT_EQ(store_->RecordHeartbeat(ctx_, run.ID, "control-b", kLease).value(), std::nullopt);
  EXPECT_FALSE(stamped());
  EXPECT_EQ(store_->RecordHeartbeat(ctx_, run.ID, "control-a", kLease).value(), std::optional<std::string>("running"));
  EXPECT_TRUE(stamped());

  ASSERT_TRUE(store_->CancelRun(ctx_, run.ID, "abgebrochen"));
  aged();
  EXPECT_EQ(store_->RecordHeartbeat(ctx_, run.ID, "control-a", kLease).value(), std::optional<std::string>("cancelled"));
  EXPECT_FALSE(stamped());

  jobs::Run second = Manual(job_);
  ASSERT_TRUE(store_->ClaimQueuedRuns(ctx_, Now(), 5, "control-a", kLease));
  ASSERT_TRUE(store_->StartRun(ctx_, second.ID, "control-a", kLease));
  Exec("UPDATE backup_job_runs SET lease_expires_at = now() - interval '1 second' WHERE id = $1", second.ID);
  ASSERT_EQ(store_->ReclaimStaleRuns(ctx_, std::chrono::minutes(5)).value(), 1);
  EXPECT_EQ(store_->RecordHeartbeat(ctx_, second.ID, "control-a", kLease).value(), std::nullopt);
  EXPECT_EQ(RunText(second.ID, "error_code"), "SCHEDULER_LOST");
}

TEST_F(RunStoreTest, FinishingEdgeCases) {
  // Unknown run: nothing changes on any job.
  std::string jobBefore = Scalar<std::string>("SELECT row_to_json(j)::text FROM backup_jobs j WHERE id = $1", job_);
  UUID missing = UUID::MustNewRandom();
  auto none = store_->FinishRun(ctx_, missing, "control-a", "failed", 0, 0, 0, 0, "X", "y", "permanent");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrRunNotFound));
  EXPECT_EQ(none.error().Message(),
            "der sicherungslauf wurde nicht gefunden: " + missing.String() + " läuft nicht für diese instanz");
  EXPECT_EQ(Scalar<std::string>("SELECT row_to_json(j)::text FROM backup_jobs j WHERE id = $1", job_), jobBefore);

  // Failed before its start: no throughput, no last run time.
  Exec("UPDATE backup_jobs SET last_run_at = now() WHERE id = $1", job_);
  jobs::Run never = Manual(job_);
  ASSERT_TRUE(store_->ClaimQueuedRuns(ctx_, Now(), 5, "control-a", kLease));
  ASSERT_TRUE(store_->FinishRun(ctx_, never.ID, "control-a", "failed", 50, 0, 0, 0, "JOB_UNREADABLE",
                                "Der zugehörige Auftrag war nicht lesbar.", "transient"));
  EXPECT_EQ(RunText(never.ID, "throughput_bps"), "<null>");
  EXPECT_TRUE(Scalar<bool>("SELECT last_run_at IS NULL AND last_outcome = 'failed' FROM backup_jobs WHERE id = $1", job_));
  EXPECT_EQ(RunText(never.ID, "failure_class"), "transient");

  // Success with skipped files is refused by the table, and the job keeps its outcome.
  jobs::Run skipped = Manual(job_);
  ASSERT_TRUE(store_->StartRun(ctx_, skipped.ID, "control-a", kLease));
  auto refused = store_->FinishRun(ctx_, skipped.ID, "control-a", "succeeded", 1, 1, 1, 1, "", "", "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("das ergebnis konnte nicht festgeschrieben werden: "));
  EXPECT_EQ(RunText(skipped.ID, "status"), "running");
  EXPECT_EQ(Scalar<std::string>("SELECT last_outcome FROM backup_jobs WHERE id = $1", job_), "failed");

  // A cancelled run is overwritten by a later finish.
  ASSERT_TRUE(store_->CancelRun(ctx_, skipped.ID, "weg"));
  ASSERT_TRUE(store_->FinishRun(ctx_, skipped.ID, "control-a", "succeeded", 1, 1, 1, 0, "", "", ""));
  EXPECT_EQ(RunText(skipped.ID, "status"), "succeeded");
  EXPECT_EQ(RunText(skipped.ID, "error_code"), "<null>");
  EXPECT_EQ(Scalar<std::string>("SELECT last_outcome FROM backup_jobs WHERE id = $1", job_), "succeeded");
}

// The finish writes only this instance's execution, with the backups it stored: a run reclaimed
// as lost or taken by another instance keeps that record (and gets no backup), however its
// execution ended; a finish repeated after a lost answer finds its own outcome.
TEST_F(RunStoreTest, AFinishWritesOnlyItsOwnExecutionAndIsSafeToRepeat) {
  const UUID chain = Scalar<UUID>(
      "INSERT INTO backup_chains (source_reference, repository_id) VALUES ('filesystem:/daten', $1) RETURNING id", repo_);
  auto backupOf = [&](const jobs::Run& run) {
    return catalog::BackupRecord{.RunID = run.ID, .RepositoryID = repo_, .ChainID = chain,
                                 .BackupIDInRepository = "run-" + run.ID.String() + "-daten", .BackupType = "full",
                                 .ManifestRef = "manifests/run-" + run.ID.String() + "-daten.manifest.json",
                                 .StartedAt = Now(), .CompletedAt = Now()};
  };
  auto backups = [&](const jobs::Run& run) {
    return Scalar<int64_t>("SELECT count(*) FROM backups WHERE job_run_id = $1", run.ID);
  };
  auto finish = [&](const jobs::Run& run, std::string_view instance) {
    return store_->FinishRun(ctx_, run.ID, instance, "succeeded", 10, 10, 1, 0, "", "", "", {backupOf(run)});
  };

  jobs::Run lost = Manual(job_);
  ASSERT_TRUE(store_->StartRun(ctx_, lost.ID, "control-a", kLease));
  Exec("UPDATE backup_job_runs SET lease_expires_at = now() - interval '1 second' WHERE id = $1", lost.ID);
  ASSERT_EQ(store_->ReclaimStaleRuns(ctx_, std::chrono::minutes(5)).value_or(-1), 1);
  auto late = finish(lost, "control-a");
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(ErrRunNotFound));
  EXPECT_EQ(RunText(lost.ID, "status"), "failed");
  EXPECT_EQ(RunText(lost.ID, "error_code"), "SCHEDULER_LOST");
  EXPECT_EQ(Scalar<std::string>("SELECT last_outcome FROM backup_jobs WHERE id = $1", job_), "failed");
  EXPECT_EQ(backups(lost), 0);

  jobs::Run elsewhere = Manual(job_);
  ASSERT_TRUE(store_->StartRun(ctx_, elsewhere.ID, "control-b", kLease));
  EXPECT_TRUE(finish(elsewhere, "control-a").error().Is(ErrRunNotFound));
  EXPECT_EQ(RunText(elsewhere.ID, "status"), "running");
  EXPECT_EQ(backups(elsewhere), 0);

  ASSERT_TRUE(finish(elsewhere, "control-b"));
  ASSERT_TRUE(finish(elsewhere, "control-b"));
  EXPECT_EQ(RunText(elsewhere.ID, "status"), "succeeded");
  EXPECT_EQ(backups(elsewhere), 1);
  EXPECT_EQ(Scalar<std::string>("SELECT last_outcome FROM backup_jobs WHERE id = $1", job_), "succeeded");
  // Another outcome is no repeat: the recorded one stands.
  EXPECT_TRUE(store_->FinishRun(ctx_, elsewhere.ID, "control-b", "failed", 0, 0, 0, 0, "X", "y", "permanent")
                  .error()
                  .Is(ErrRunNotFound));
  EXPECT_EQ(RunText(elsewhere.ID, "status"), "succeeded");
}

// The outcome's transaction meets another writer that holds what its backup record refers to
// and asks for the job's row the outcome holds: the server aborts the outcome as a deadlock. It
// is run again from its start and written whole, backup and all. The server aborts the one whose
// wait closes the cycle, once its own deadlock timeout has passed; the outcome closes it here (a
// third session holds the run until the writer waits), and the writer looks for cycles only
// after a minute, so the victim never depends on how fast the test's threads run.
TEST_F(RunStoreTest, AnOutcomeAbortedAsADeadlockIsWrittenWholeOnTheRetry) {
  const UUID chain = Scalar<UUID>(
      "INSERT INTO backup_chains (source_reference, repository_id) VALUES ('filesystem:/daten', $1) RETURNING id", repo_);
  jobs::Run run = Manual(job_);
  ASSERT_TRUE(store_->StartRun(ctx_, run.ID, "control-a", kLease));
  const catalog::BackupRecord record{.RunID = run.ID, .RepositoryID = repo_, .ChainID = chain,
                                     .BackupIDInRepository = "run-" + run.ID.String() + "-daten", .BackupType = "full",
                                     .ManifestRef = "manifests/run-" + run.ID.String() + "-daten.manifest.json",
                                     .StartedAt = Now(), .CompletedAt = Now()};

  auto gate = pool_->Begin(ctx_);
  ASSERT_TRUE(gate.has_value()) << gate.error().Message();
  ASSERT_TRUE(gate->Exec(ctx_, "SELECT 1 FROM backup_job_runs WHERE id = $1 FOR UPDATE", run.ID));
  auto other = pool_->Begin(ctx_);
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  ASSERT_TRUE(other->Exec(ctx_, "SET LOCAL deadlock_timeout = '1min'"));
  ASSERT_TRUE(other->Exec(ctx_, "SELECT 1 FROM backup_chains WHERE id = $1 FOR UPDATE", chain));
  Status finished = Fail(Error("nicht gelaufen"));
  std::thread finisher([&] {
    finished = store_->FinishRun(ctx_, run.ID, "control-a", "succeeded", 10, 10, 1, 0, "", "", "", {record});
  });
  WaitForLockWaiters(1);  // the outcome holds the job's row and waits for the run's
  Status jobTaken = Fail(Error("nicht gelaufen"));
  std::thread writer([&] {
    auto taken = other->Exec(ctx_, "SELECT 1 FROM backup_jobs WHERE id = $1 FOR UPDATE", job_);
    jobTaken = taken ? Status(Ok()) : Status(Fail(taken.error()));
  });
  WaitForLockWaiters(2);
  EXPECT_TRUE(gate->Rollback(ctx_));  // the outcome goes on to its backup record and waits for the chain
  writer.join();  // granted while this transaction still holds the chain: the outcome's first try was rolled back
  ASSERT_TRUE(jobTaken.has_value()) << jobTaken.error().Message();
  auto seen = other->QueryRow(ctx_, "SELECT status FROM backup_job_runs WHERE id = $1", run.ID);
  Status released = other->Rollback(ctx_);
  finisher.join();
  ASSERT_TRUE(seen.has_value()) << seen.error().Message();
  EXPECT_EQ(seen->Get<std::string>(0).value_or(""), "running");
  ASSERT_TRUE(released.has_value()) << released.error().Message();

  ASSERT_TRUE(finished.has_value()) << finished.error().Message();
  EXPECT_EQ(RunText(run.ID, "status"), "succeeded");
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backups WHERE job_run_id = $1 AND status = 'complete'", run.ID), 1);
  EXPECT_EQ(Scalar<std::string>("SELECT last_outcome FROM backup_jobs WHERE id = $1", job_), "succeeded");
}

// A run is lost once the deadline its holder wrote has passed, whatever the limit of the instance
// that looks: a long deadline keeps a run whose heartbeat is old, a short one gives up a run
// whose heartbeat is recent. A run stamped before deadlines existed is judged by its heartbeat and
// the looking instance's limit; runs named as pending (still executing at the looking instance)
// are left alone.
TEST_F(RunStoreTest, StaleRunsAreFailedByTheirHoldersDeadline) {
  auto runOf = [&](const std::string& name) { return Manual(CreateJob(DailyJob(name, repo_))); };
  jobs::Run longHeld = runOf("lang");          // old heartbeat, deadline ahead
  jobs::Run shortHeld = runOf("kurz");         // fresh heartbeat, deadline passed
  jobs::Run before = runOf("alt");             // no deadline, heartbeat older than the limit
  jobs::Run beforeFresh = runOf("alt-frisch");  // no deadline, heartbeat within the limit
  jobs::Run pending = runOf("hier");           // deadline passed, but still executing here
  jobs::Run unclaimed = runOf("ruhig");        // no heartbeat at all
  for (const jobs::Run& r : {longHeld, shortHeld, before, beforeFresh, pending}) {
    ASSERT_TRUE(store_->StartRun(ctx_, r.ID, "control-a", kLease));
  }
  // A scheduled run of a job paused before the run started: queued, with the claimer's deadline.
  UUID pausedJob = CreateJob(DailyJob("pausiert", repo_));
  ASSERT_TRUE(store_->SetNextRun(ctx_, pausedJob, Now().Add(-std::chrono::minutes(1))));
  ASSERT_TRUE(store_->ClaimDueJobs(ctx_, Now(), 5, "control-a", 2h));
  ASSERT_TRUE(store_->SetJobStatus(ctx_, pausedJob, "paused", user_));
  UUID scheduled = Scalar<UUID>("SELECT id FROM backup_job_runs WHERE job_id = $1", pausedJob);
  EXPECT_TRUE(Scalar<bool>("SELECT lease_expires_at = heartbeat_at + interval '2 hours' FROM backup_job_runs "
                           "WHERE id = $1", scheduled));

  Exec("UPDATE backup_job_runs SET heartbeat_at = now() - interval '1 hour', "
       "lease_expires_at = now() + interval '1 minute' WHERE id = ANY($1::uuid[])",
       std::vector<UUID>{longHeld.ID, scheduled});
  Exec("UPDATE backup_job_runs SET lease_expires_at = now() - interval '1 second' WHERE id = ANY($1::uuid[])",
       std::vector<UUID>{shortHeld.ID, pending.ID});
  Exec("UPDATE backup_job_runs SET lease_expires_at = NULL, heartbeat_at = now() - interval '5 minutes 1 second' "
       "WHERE id = $1", before.ID);
  Exec("UPDATE backup_job_runs SET lease_expires_at = NULL, heartbeat_at = now() - interval '4 minutes 59 seconds' "
       "WHERE id = $1", beforeFresh.ID);
  auto count = store_->ReclaimStaleRuns(ctx_, std::chrono::minutes(5), {pending.ID});
  ASSERT_TRUE(count.has_value()) << count.error().Message();
  EXPECT_EQ(*count, 2);
  for (const UUID& id : {shortHeld.ID, before.ID}) {
    EXPECT_TRUE(Scalar<bool>(
        "SELECT status = 'failed' AND error_code = 'SCHEDULER_LOST' AND failure_class = 'transient' AND "
        "completed_at IS NOT NULL AND error_message = 'Der ausführende Control-Server meldete sich nicht mehr. Der Lauf "
        "wurde freigegeben, damit der Auftrag nicht dauerhaft blockiert bleibt.' FROM backup_job_runs WHERE id = $1",
        id));
  }
  for (const UUID& id : {longHeld.ID, beforeFresh.ID, pending.ID}) EXPECT_EQ(RunText(id, "status"), "running");
  EXPECT_EQ(RunText(scheduled, "status"), "queued");
  EXPECT_EQ(RunText(unclaimed.ID, "status"), "queued");
  EXPECT_TRUE(Scalar<bool>("SELECT last_run_at IS NULL FROM backup_jobs WHERE id = $1", job_));
  EXPECT_EQ(*store_->ReclaimStaleRuns(ctx_, std::chrono::minutes(5), {pending.ID}), 0);

  // Once its deadline has passed, the paused job's scheduled run goes too; and the pending run
  // once it is no longer pending.
  Exec("UPDATE backup_job_runs SET lease_expires_at = now() - interval '1 second' WHERE id = $1", scheduled);
  EXPECT_EQ(*store_->ReclaimStaleRuns(ctx_, std::chrono::minutes(5)), 2);
  EXPECT_EQ(Scalar<std::string>("SELECT last_outcome FROM backup_jobs WHERE id = $1", pausedJob), "failed");
  EXPECT_EQ(RunText(pending.ID, "error_code"), "SCHEDULER_LOST");
}

// The backups a run committed are recorded apart from its outcome, once each however often asked.
TEST_F(RunStoreTest, BackupRecordsAreWrittenApartFromTheRunOnce) {
  const UUID chain = Scalar<UUID>(
      "INSERT INTO backup_chains (source_reference, repository_id) VALUES ('filesystem:/daten', $1) RETURNING id", repo_);
  jobs::Run run = Manual(job_);
  const catalog::BackupRecord record{.RunID = run.ID, .RepositoryID = repo_, .ChainID = chain,
                                     .BackupIDInRepository = "run-" + run.ID.String() + "-daten", .BackupType = "full",
                                     .ManifestRef = "manifests/run-" + run.ID.String() + "-daten.manifest.json",
                                     .StartedAt = Now(), .CompletedAt = Now()};
  ASSERT_TRUE(store_->RecordBackups(ctx_, {}));
  ASSERT_TRUE(store_->RecordBackups(ctx_, {record}));
  ASSERT_TRUE(store_->RecordBackups(ctx_, {record}));
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backups WHERE job_run_id = $1 AND status = 'complete'", run.ID), 1);
  EXPECT_EQ(RunText(run.ID, "status"), "queued");

  // Failed as lost afterwards, the run does not hide what it committed.
  ASSERT_TRUE(store_->StartRun(ctx_, run.ID, "control-a", kLease));
  Exec("UPDATE backup_job_runs SET lease_expires_at = now() - interval '1 second' WHERE id = $1", run.ID);
  ASSERT_EQ(store_->ReclaimStaleRuns(ctx_, std::chrono::minutes(5)).value_or(-1), 1);
  EXPECT_EQ(RunText(run.ID, "error_message"),
            "Der ausführende Control-Server meldete sich nicht mehr. Der Lauf wurde freigegeben, damit der Auftrag "
            "nicht dauerhaft blockiert bleibt. Das Backup " + record.BackupIDInRepository +
                " wurde für diesen Lauf vermerkt.");
}

TEST_F(RunStoreTest, QueuedRunsOfPausedJobsWaitAndLockedRunsAreSkipped) {
  UUID pausedJob = CreateJob(DailyJob("pausiert", repo_));
  UUID other = CreateJob(DailyJob("anderer", repo_));
  jobs::Run waiting = Manual(pausedJob);
  ASSERT_TRUE(store_->SetJobStatus(ctx_, pausedJob, "paused", user_));
  jobs::Run a = Manual(job_);
  jobs::Run b = Manual(other);
  auto future = store_->ScheduleRetry(ctx_, CreateJob(DailyJob("spaeter", repo_)), 2, Now().Add(std::chrono::hours(1)));
  ASSERT_TRUE(future.has_value());

  // Another instance holds run a.
  auto tx = pool_->Begin(ctx_);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Exec(ctx_, "SELECT 1 FROM backup_job_runs WHERE id = $1 FOR UPDATE", a.ID));
  auto claimed = store_->ClaimQueuedRuns(ctx_, Now(), 10, "control-b", kLease);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().Message();
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ(claimed->front().ID, b.ID);
  ASSERT_TRUE(tx->Rollback(ctx_));

  auto rest = store_->ClaimQueuedRuns(ctx_, Now(), 10, "control-b", kLease);
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->size(), 2u);  // a, and b again: a claim does not change the status
  EXPECT_EQ(RunText(waiting.ID, "heartbeat_at"), "<null>");
  EXPECT_EQ(*store_->ReclaimStaleRuns(ctx_, std::chrono::minutes(5)), 0);
  EXPECT_TRUE(store_->ClaimQueuedRuns(ctx_, Now(), 0, "control-b", kLease)->empty());
}

TEST_F(RunStoreTest, TwoClaimersNeverTakeTheSameQueuedRun) {
  for (int i = 0; i < 10; ++i) Manual(CreateJob(DailyJob(fmt::format("job-{}", i), repo_)));
  std::vector<jobs::Run> a, b;
  std::barrier start(2);
  auto claimer = [&](std::vector<jobs::Run>& out, const char* name) {
    start.arrive_and_wait();
    auto got = store_->ClaimQueuedRuns(ctx_, Now(), 10, name, kLease);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    for (const jobs::Run& r : *got) {
      // As the loop does: only the claimer whose start succeeds runs it.
      if (store_->StartRun(ctx_, r.ID, name, kLease)) out.push_back(r);
    }
  };
  std::thread ta(claimer, std::ref(a), "control-a");
  std::thread tb(claimer, std::ref(b), "control-b");
  ta.join();
  tb.join();
  EXPECT_EQ(a.size() + b.size(), 10u);
  for (const jobs::Run& x : a) {
    for (const jobs::Run& y : b) EXPECT_NE(x.ID, y.ID);
  }
}

TEST_F(RunStoreTest, ListRunsPagesNewestFirst) {
  Exec("INSERT INTO backup_job_runs (job_id, status, completed_at, correlation_id, created_at) "
       "SELECT $1, 'succeeded', now(), gen_random_uuid(), now() - i * interval '1 minute' FROM generate_series(1, 230) i",
       job_);
  jobs::Run newest = Manual(job_);
  struct Case {
    int64_t page, size;
    size_t want;
    int64_t total;
  } cases[] = {{0, 0, 50, 231},    {1, 500, 200, 231}, {2, 200, 31, 231}, {3, 200, 0, 0},
               {INT64_MAX, 200, 0, 0}, {-5, -5, 50, 231}};
  for (const auto& c : cases) {
    auto list = store_->ListRuns(ctx_, job_, c.page, c.size);
    ASSERT_TRUE(list.has_value()) << c.page << "/" << c.size << ": " << list.error().Message();
    EXPECT_EQ(list->Runs.size(), c.want) << c.page << "/" << c.size;
    EXPECT_EQ(list->Total, c.total) << c.page << "/" << c.size;
  }
  EXPECT_EQ(store_->ListRuns(ctx_, job_, 1, 1)->Runs.front().ID, newest.ID);
  auto other = store_->ListRuns(ctx_, UUID::MustNewRandom(), 1, 50);
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->Runs.empty());
}

TEST_F(RunStoreTest, GetRunOfUnknownIdIsNotFound) {
  UUID missing = UUID::MustNewRandom();
  auto got = store_->GetRun(ctx_, missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrRunNotFound));
  EXPECT_EQ(got.error().Message(), "der sicherungslauf wurde nicht gefunden: " + missing.String());
  auto json = json::Encode(Manual(job_));
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->find("error_code"), std::string::npos);
  EXPECT_EQ(json->find("started_at"), std::string::npos);
  EXPECT_NE(json->find("\"trigger\":\"manual\""), std::string::npos);
}

}  // namespace
}  // namespace vantrel::jobs
