/*
 * Exercises the retention store against a live database through the jobs store fixture. It covers
 * policy storage and the refusal to delete a policy that jobs use, and the row locks that keep
 * deletions apart from restores, verifications and agent tasks. It also covers the chart totals
 * kept while two repositories mark deletions at once, run records, and the mirrored deletion
 * marks, holds, protection ends and enforcement level. Concurrency tests start the competing call
 * on another thread, wait with WaitForLockWaiters until it blocks on a row lock, then release that
 * lock and check the outcome.
 */
#include "retention/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <thread>

#include "catalog/store.h"
#include "jobs/test_fixture.h"
#include "recovery/store.h"
#include "verification/store.h"

namespace vantrel::retention {
namespace {

// Adds a retention store over the fixture's pool and one repository that every helper's jobs and
// backups belong to.
class RetentionStoreTest : public jobs::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // When the base fixture skipped for lack of a database or failed fatally, the store and
    // repository are left unset.
    if (IsSkipped() || HasFatalFailure()) return;
    retention_ = std::make_shared<Store>(pool_);
    repo_ = NewRepository("haupt");
  }

  // Creates a policy with no creator; a refusal is recorded as a non-fatal failure and an empty
  // record is returned, so the test goes on.
  StoredPolicy MustCreate(Policy p) {
    auto s = retention_->CreatePolicy(ctx_, std::nullopt, p);
    EXPECT_TRUE(s) << s.error().Message();
    return s.value_or(StoredPolicy{});
  }

  // Creates a daily job in the fixture's repository that names the given policy and returns the
  // job's id.
  UUID JobWith(const std::string& name, const UUID& policy) {
    jobs::Job job = DailyJob(name, repo_);
    job.RetentionPolicyID = policy;
    return CreateJob(job);
  }

  // Inserts a complete full backup row directly, leaving completion time and sizes unset; it
  // returns the catalog id, while store calls name the backup by inRepository.
  UUID Backup(const std::string& inRepository) {
    return Scalar<UUID>(
        "INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, status, manifest_ref) "
        "VALUES ($1, $2, 'full', 'complete', 'm') RETURNING id",
        repo_, inRepository);
  }

  std::shared_ptr<Store> retention_;
  UUID repo_;
};

TEST_F(RetentionStoreTest, PoliciesRoundTripThroughTheKeepColumns) {
  StoredPolicy created = MustCreate(Policy{.Name = "b",
                                           .KeepWithin = std::chrono::milliseconds(1500),
                                           .KeepLast = 2,
                                           .KeepWeekly = 4,
                                           .TimeZone = "Europe/Berlin"});
  // 1500 ms comes back as 1 s and keep_within_seconds holds 1, so the window is kept in whole
  // seconds and the half second is cut off; a keep that was not set is a NULL column.
  EXPECT_EQ(created.Policy.KeepWithin, std::chrono::seconds(1));
  // The description is computed on read from the stored policy, so it shows the 1s that was kept,
  // not the 1.5s that was given.
  EXPECT_EQ(created.Description, "Behalten werden alles juenger als 1s, die letzten 2 Backups, 4 Wochenstaende.");
  EXPECT_EQ(Scalar<std::optional<int32_t>>("SELECT keep_daily FROM retention_policies WHERE id = $1", created.ID),
            std::nullopt);
  EXPECT_EQ(Scalar<int64_t>("SELECT keep_within_seconds FROM retention_policies WHERE id = $1", created.ID), 1);
  MustCreate(Policy{.Name = "a", .KeepDaily = 7});

  // The second policy, named "a", is listed first because the list is ordered by name.
  auto list = retention_->ListPolicies(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Policy.Name, "a");
  EXPECT_EQ((*list)[1].Policy.TimeZone, "Europe/Berlin");

  JobWith("nutzer", created.ID);
  // The update replaces the whole policy, so the time zone and weekly keep it omits are cleared
  // rather than kept; the count sees the job made just above.
  auto updated = retention_->UpdatePolicy(ctx_, created.ID, Policy{.Name = "b2", .KeepLast = 1});
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(updated->Policy.TimeZone, "");
  EXPECT_EQ(updated->Policy.KeepWeekly, 0);
  EXPECT_EQ(updated->UsedByJobCount, 1);

  // Names are unique: a second "a" fails with the store's message prefix and still carries the
  // database's unique-violation error.
  auto dup = retention_->CreatePolicy(ctx_, std::nullopt, Policy{.Name = "a", .KeepLast = 1});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Message().starts_with("die aufbewahrungsregel konnte nicht angelegt werden: "));
  EXPECT_TRUE(database::IsUniqueViolation(dup.error()));

  // A policy with no keep set at all is refused with ErrPolicyKeepsNothing.
  auto invalid = retention_->CreatePolicy(ctx_, std::nullopt, Policy{.Name = "x"});
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().Is(ErrPolicyKeepsNothing));

  // A random id names no policy: both get and update fail with not-found, and the get message ends
  // with the id.
  const UUID missing = UUID::MustNewRandom();
  auto get = retention_->GetPolicy(ctx_, missing);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().Message(), "die aufbewahrungsregel wurde nicht gefunden: " + missing.String());
  EXPECT_TRUE(retention_->UpdatePolicy(ctx_, missing, Policy{.Name = "y", .KeepLast = 1}).error().Is(ErrPolicyNotFound));
}

// Two undeleted jobs use the policy, so the refusal counts 2 in its message; a soft-deleted job
// does not count, and deleting the removed policy again finds nothing.
TEST_F(RetentionStoreTest, DeletionIsRefusedWhileUndeletedJobsNameThePolicy) {
  StoredPolicy used = MustCreate(Policy{.Name = "genutzt", .KeepLast = 1});
  JobWith("eins", used.ID);
  JobWith("zwei", used.ID);
  Status st = retention_->DeletePolicy(ctx_, used.ID);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrPolicyInUse));
  EXPECT_EQ(st.error().Message(), "die aufbewahrungsregel wird noch von sicherungsauftraegen verwendet (2 auftraege)");

  StoredPolicy old = MustCreate(Policy{.Name = "alt", .KeepLast = 1});
  UUID gone = JobWith("geloescht", old.ID);
  ASSERT_TRUE(store_->SoftDeleteJob(ctx_, gone));
  EXPECT_TRUE(retention_->DeletePolicy(ctx_, old.ID));
  EXPECT_TRUE(retention_->DeletePolicy(ctx_, old.ID).error().Is(ErrPolicyNotFound));
}

// A job that takes the policy while it is being deleted: the deletion must see it and refuse,
// never delete the policy and let the foreign key clear the job's reference.
TEST_F(RetentionStoreTest, DeletionWaitsForAJobTakingThePolicyAndThenRefuses) {
  // The job is inserted in a transaction that is left open, so its foreign key keeps the policy
  // row locked while DeletePolicy runs on another thread.
  StoredPolicy policy = MustCreate(Policy{.Name = "umkaempft", .KeepLast = 1});
  auto tx = pool_->Begin(ctx_);
  ASSERT_TRUE(tx) << tx.error().Message();
  auto job = tx->QueryRow(ctx_,
                          "INSERT INTO backup_jobs (name, schedule_type, repository_id, retention_policy_id) "
                          "VALUES ('neu', 'manual', $1, $2) RETURNING id",
                          repo_, policy.ID);
  ASSERT_TRUE(job) << job.error().Message();
  const UUID jobID = job->Get<UUID>(0).value();

  auto deletion = std::async(std::launch::async, [&] { return retention_->DeletePolicy(ctx_, policy.ID); });
  // Wait until the deletion is blocked on the job's lock on the policy row.
  WaitForLockWaiters(1);
  // Committing releases the lock; the deletion then sees the committed job and refuses, and the
  // job keeps its reference to the policy.
  ASSERT_TRUE(tx->Commit(ctx_));
  Status st = deletion.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrPolicyInUse)) << st.error().Message();
  EXPECT_EQ(Scalar<std::optional<UUID>>("SELECT retention_policy_id FROM backup_jobs WHERE id = $1", jobID),
            std::optional<UUID>(policy.ID));
}

// A minimal restore request of one backup from filesystem to filesystem, used to create restores
// in the exclusion tests.
recovery::NewRestore RestoreOf(const UUID& backup, const std::string& target) {
  recovery::NewRestore job;
  job.BackupID = backup;
  job.SourceType = "filesystem";
  job.TargetType = "filesystem";
  job.TargetRef = target;
  return job;
}

// The deletion and a restore or verification of the same backup, in both orders: a job committed
// before the deletion's lock keeps the backup; a job that comes while the lock is held waits and
// then finds the backup deleted. Either way no job reads a deleted backup.
TEST_F(RetentionStoreTest, DeletionAndJobsThatReadABackupExcludeEachOther) {
  // r1 to r3 are catalog ids, while the retention calls name the same backups by their repository
  // identifiers "r1" to "r3".
  recovery::Store restores(pool_);
  verification::Store verifications(pool_);
  const UUID r1 = Backup("r1"), r2 = Backup("r2"), r3 = Backup("r3");

  // Jobs that exist: only queued and running ones count.
  auto queued = restores.CreateRestore(ctx_, RestoreOf(r1, "/ziel/eins"));
  ASSERT_TRUE(queued) << queued.error().Message();
  auto verifying = verifications.CreateJob(ctx_, r2, "manifest", std::nullopt);
  ASSERT_TRUE(verifying) << verifying.error().Message();
  auto held = retention_->BackupsHeld(ctx_, repo_);
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(held->InUse, (std::unordered_set<std::string>{"r1", "r2"}));
  // With r1's restore cancelled, only the verification of r2 still holds a backup when the
  // reservation reads the jobs under its locks.
  ASSERT_TRUE(restores.CancelRestore(ctx_, queued->ID, "abgebrochen"));
  auto reserved = retention_->ReserveForDeletion(ctx_, repo_, {"r1", "r2", "r3"});
  ASSERT_TRUE(reserved) << reserved.error().Message();
  EXPECT_EQ((*reserved)->InUse(), (std::unordered_set<std::string>{"r2"}));
  // Destroying the reservation without Commit rolls back its transaction and frees the rows for
  // the next phase.
  reserved->reset();  // rolled back: nothing marked

  // The deletion locks first: a restore and a verification of r3 wait, then are refused.
  reserved = retention_->ReserveForDeletion(ctx_, repo_, {"r3"});
  ASSERT_TRUE(reserved) << reserved.error().Message();
  EXPECT_TRUE((*reserved)->InUse().empty());
  // Both job creations take r3's row FOR SHARE and block on the reservation's FOR UPDATE; the test
  // waits for two waiters before it commits the mark.
  auto restore = std::async(std::launch::async, [&] { return restores.CreateRestore(ctx_, RestoreOf(r3, "/ziel/drei")); });
  auto verification = std::async(std::launch::async, [&] { return verifications.CreateJob(ctx_, r3, "chain", std::nullopt); });
  WaitForLockWaiters(2);
  ASSERT_TRUE((*reserved)->Commit(ctx_, {"r3"}, std::nullopt, "weg"));
  auto refusedRestore = restore.get();
  ASSERT_FALSE(refusedRestore);
  EXPECT_TRUE(refusedRestore.error().Is(catalog::ErrBackupDeleted)) << refusedRestore.error().Message();
  auto refusedVerification = verification.get();
  ASSERT_FALSE(refusedVerification);
  EXPECT_TRUE(refusedVerification.error().Is(catalog::ErrBackupDeleted)) << refusedVerification.error().Message();
  // The refused restore leaves no row behind, and the mark carries the reason that was given to
  // Commit.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM restore_jobs WHERE backup_id = $1", r3), 0);
  EXPECT_EQ(Scalar<std::string>("SELECT deletion_reason FROM backups WHERE id = $1", r3), "weg");
  // Resuming a restore of a deleted backup is refused the same way.
  Exec("UPDATE backups SET deleted_at = now() WHERE id = $1", r1);
  // The refusal leaves the earlier cancelled restore of r1 in the cancelled state.
  auto resumed = restores.ResumeRestore(ctx_, queued->ID);
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(resumed.error().Is(catalog::ErrBackupDeleted)) << resumed.error().Message();
  EXPECT_EQ(Scalar<std::string>("SELECT status FROM restore_jobs WHERE id = $1", queued->ID), "cancelled");

  // The job locks first (its transaction still open): the deletion waits and then sees it.
  const UUID r4 = Backup("r4");
  // Takes the reading lock and inserts the restore by hand, keeping the transaction open so that
  // the lock on r4 is still held when the reservation starts.
  auto tx = pool_->Begin(ctx_);
  ASSERT_TRUE(tx) << tx.error().Message();
  ASSERT_TRUE(catalog::LockBackupForReading(ctx_, *tx, r4));
  ASSERT_TRUE(tx->Exec(ctx_,
                       "INSERT INTO restore_jobs (backup_id, source_type, target_type, target_ref, correlation_id) "
                       "VALUES ($1, 'filesystem', 'filesystem', '/ziel/vier', gen_random_uuid())",
                       r4));
  auto deletion = std::async(std::launch::async, [&] { return retention_->ReserveForDeletion(ctx_, repo_, {"r4"}); });
  WaitForLockWaiters(1);
  // Once the commit releases the lock, the reservation gets r4's row and sees the now-committed
  // restore, so r4 is reported in use.
  ASSERT_TRUE(tx->Commit(ctx_));
  auto late = deletion.get();
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_EQ((*late)->InUse(), (std::unordered_set<std::string>{"r4"}));
}

// What an agent's backup task may still record stays: a task that has not ended, and one given up
// as lost whose late result is still taken, with an hour's margin. A task that ended otherwise, or
// that names another repository, holds nothing; nor does a restore task.
TEST_F(RetentionStoreTest, BackupsThatAnAgentTaskMayStillRecordAreHeld) {
  // Every task shares one job, source and run; only the fields of the task row differ from case to
  // case.
  const UUID job = CreateJob(DailyJob("agent", repo_));
  const UUID source =
      Scalar<UUID>("SELECT id FROM backup_job_sources WHERE job_id = $1 ORDER BY id LIMIT 1", job);
  const UUID run =
      Scalar<UUID>("INSERT INTO backup_job_runs (job_id, correlation_id) VALUES ($1, gen_random_uuid()) RETURNING id", job);
  // A second repository, whose tasks must hold no backups of the first.
  const UUID elsewhere = NewRepository("anderswo");
  struct Case {
    std::string backup;
    std::string status;
    std::string errorCode;      // empty: none
    std::string completedAgo;   // an interval; empty: not ended
    std::string repository;     // as the payload names it; empty: no key
    std::string type = "backup";
    bool held;
  };
  const std::string here = repo_.String();
  // The id in upper case is expected to be held, so the repository id in the payload is compared
  // without regard to case.
  std::string upper = here;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // An AGENT_LOST failure that ended 24 h 30 min ago is held and one that ended 25 h 30 min ago is
  // not, which puts the cutoff between them; a running task with no repository key is held too.
  const std::vector<Case> cases = {
      {"wartend", "pending", "", "", here, "backup", true},
      {"geholt", "claimed", "", "", here, "backup", true},
      {"laeuft", "running", "", "", here, "backup", true},
      {"gross-geschrieben", "running", "", "", upper, "backup", true},
      {"ohne-repository", "running", "", "", "", "backup", true},
      {"verloren", "failed", "AGENT_LOST", "24 hours 30 minutes", here, "backup", true},
      {"zu-lange-verloren", "failed", "AGENT_LOST", "25 hours 30 minutes", here, "backup", false},
      {"gescheitert", "failed", "AGENT_BACKUP_FAILED", "1 minute", here, "backup", false},
      {"abgebrochen", "cancelled", "", "1 minute", here, "backup", false},
      {"fertig", "succeeded", "", "1 minute", here, "backup", false},
      {"anderes-repository", "running", "", "", elsewhere.String(), "backup", false},
      {"wiederherstellung", "running", "", "", here, "restore", false},
  };
  std::unordered_set<std::string> expected;
  for (const Case& c : cases) {
    // Every agent holds one active task at most.
    const UUID agent = Scalar<UUID>("INSERT INTO agents (name, platform) VALUES ($1, 'linux') RETURNING id", c.backup);
    // Without a repository key the payload names only the backup; a restore task gets the same
    // payload wrapped under the "restore" key.
    std::string payload = c.repository.empty()
                              ? fmt::format(R"({{"backup_id":"{}"}})", c.backup)
                              : fmt::format(R"({{"backup_id":"{}","repository_id":"{}"}})", c.backup, c.repository);
    if (c.type == "restore") payload = fmt::format(R"({{"restore":{}}})", payload);
    // NULLIF turns an empty error code and an empty interval into NULL, so tasks that have not
    // ended have no completion time; only failed tasks get a failure class.
    Exec("INSERT INTO agent_tasks (agent_id, job_run_id, job_source_id, task_type, status, task_payload, error_code, "
         "failure_class, completed_at) VALUES ($1, $2, $3, $4, $5, $6::jsonb, NULLIF($7, ''), "
         "CASE WHEN $5 = 'failed' THEN 'transient' END, now() - NULLIF($8, '')::interval)",
         agent, run, source, c.type, c.status, payload, c.errorCode, c.completedAgo);
    if (c.held) expected.insert(c.backup);
  }

  auto held = retention_->BackupsHeld(ctx_, repo_);
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(held->AwaitingRecord, expected);
  // No restore or verification exists in this test, so nothing is in use.
  EXPECT_TRUE(held->InUse.empty());

  // Under the reservation's locks, of the backups it reserves.
  auto reserved = retention_->ReserveForDeletion(ctx_, repo_, {"laeuft", "verloren", "zu-lange-verloren", "fertig"});
  ASSERT_TRUE(reserved) << reserved.error().Message();
  // Held lists only identifiers the reservation names, even though none of these backups has a
  // row; "zu-lange-verloren" and "fertig" are named but hold nothing.
  EXPECT_EQ((*reserved)->Held().AwaitingRecord, (std::unordered_set<std::string>{"laeuft", "verloren"}));
}

// The chart totals of the backups that count, as kept by the triggers and as the rows give them.
constexpr const char* kSavingsSlots =
    "SELECT string_agg(concat_ws('|', span_seconds, slot_start AT TIME ZONE 'UTC', backups, unique_bytes, "
    "logical_bytes), ';' ORDER BY span_seconds, slot_start) FROM backup_savings_chart_slots "
    "WHERE backups <> 0 OR unique_bytes <> 0 OR logical_bytes <> 0";
// Recomputes the same totals from the backup rows: each counted backup falls into a 60 s bin and a
// 3600 s bin aligned to 2000-01-01 UTC, and it counts only when complete, not deleted, with a
// completion time, positive logical bytes and known unique bytes.
constexpr const char* kSavingsFromBackups =
    "SELECT string_agg(concat_ws('|', span, slot AT TIME ZONE 'UTC', n, u, l), ';' ORDER BY span, slot) FROM ("
    "SELECT sp.span, date_bin(make_interval(secs => sp.span), b.completed_at, TIMESTAMPTZ '2000-01-01 00:00:00+00') "
    "AS slot, count(*) AS n, sum(b.unique_bytes) AS u, sum(b.logical_bytes) AS l "
    "FROM backups b CROSS JOIN (VALUES (60), (3600)) sp(span) WHERE b.status = 'complete' AND b.deleted_at IS NULL "
    "AND b.completed_at IS NOT NULL AND b.logical_bytes > 0 AND b.unique_bytes IS NOT NULL GROUP BY 1, 2) t";

// Two retentions on two repositories mark their deleted backups at once. The backups share the
// minute and hour totals of the charts, and the rows of one mark come in the other order of the
// other's; the test holds the shared hour total until both marks wait. Every statement takes the
// totals in one order, so both end with their marks, and the totals are those the rows give.
TEST_F(RetentionStoreTest, MarksOfTwoRepositoriesThatShareChartTotalsBothEnd) {
  // All five backups fall in the 10:00 hour: a1, b2 and bleibt at 10:01:10 (minute 10:01), b1 and
  // a2 at 10:02:10 (minute 10:02).
  const UUID other = NewRepository("zweit");
  const Time hour = Time::FromCivil(2024, 5, 1, 10);
  const Time first = hour.Add(std::chrono::seconds(70)), second = hour.Add(std::chrono::seconds(130));
  struct Row {
    const char* id;  // ascending in this order, as the rows lie in the table
    UUID repository;
    const char* name;
    Time completed;
  };
  // Fixed ids set the table order, so repo_'s marks meet minute 10:01 and then 10:02, while
  // other's meet 10:02 and then 10:01.
  for (const Row& r : {Row{"00000000-0000-0000-0000-000000000001", repo_, "a1", first},
                       Row{"00000000-0000-0000-0000-000000000002", other, "b1", second},
                       Row{"00000000-0000-0000-0000-000000000003", repo_, "a2", second},
                       Row{"00000000-0000-0000-0000-000000000004", other, "b2", first},
                       Row{"00000000-0000-0000-0000-000000000005", repo_, "bleibt", first}}) {
    Exec("INSERT INTO backups (id, repository_id, backup_id_in_repository, backup_type, status, manifest_ref, "
         "completed_at, logical_bytes, unique_bytes) VALUES ($1::uuid, $2, $3, 'full', 'complete', 'm', $4, 100, 10)",
         std::string(r.id), r.repository, std::string(r.name), r.completed);
  }
  // Before any mark, the totals kept by the triggers already match those the rows give.
  ASSERT_EQ(Scalar<std::string>(kSavingsSlots), Scalar<std::string>(kSavingsFromBackups));

  // Holding the shared hour total FOR UPDATE makes both commits block on it, so their marks run at
  // the same time once it is released.
  auto holder = pool_->Begin(ctx_);
  ASSERT_TRUE(holder) << holder.error().Message();
  ASSERT_TRUE(holder->Exec(
      ctx_, "SELECT 1 FROM backup_savings_chart_slots WHERE span_seconds = 3600 AND slot_start = $1 FOR UPDATE", hour));
  // Both reservations are taken before the holder lets go; they lock different backups, so neither
  // blocks the other.
  auto a = retention_->ReserveForDeletion(ctx_, repo_, {"a1", "a2"});
  ASSERT_TRUE(a) << a.error().Message();
  auto b = retention_->ReserveForDeletion(ctx_, other, {"b1", "b2"});
  ASSERT_TRUE(b) << b.error().Message();
  auto markA = std::async(std::launch::async, [&] { return (*a)->Commit(ctx_, {"a1", "a2"}, std::nullopt, "eins"); });
  auto markB = std::async(std::launch::async, [&] { return (*b)->Commit(ctx_, {"b1", "b2"}, std::nullopt, "zwei"); });
  WaitForLockWaiters(2);
  // Rolling back changes nothing and frees the hour total for the two waiting marks.
  ASSERT_TRUE(holder->Rollback(ctx_));
  const Status markedA = markA.get(), markedB = markB.get();
  EXPECT_TRUE(markedA) << markedA.error().Message();
  EXPECT_TRUE(markedB) << markedB.error().Message();

  // Ordered by id, each row shows the reason of its own repository's mark, and only bleibt stays
  // unmarked.
  EXPECT_EQ(Scalar<std::string>("SELECT string_agg(backup_id_in_repository || '|' || coalesce(deletion_reason, '-'), "
                                "',' ORDER BY id) FROM backups"),
            "a1|eins,b1|zwei,a2|eins,b2|zwei,bleibt|-");
  // Only bleibt still counts: one backup of 10 unique and 100 logical bytes in minute 10:01 and
  // hour 10:00; slots left at zero are filtered out by the query.
  EXPECT_EQ(Scalar<std::string>(kSavingsSlots), "60|2024-05-01 10:01:00|1|10|100;3600|2024-05-01 10:00:00|1|10|100");
  EXPECT_EQ(Scalar<std::string>(kSavingsSlots), Scalar<std::string>(kSavingsFromBackups));
}

TEST_F(RetentionStoreTest, RunRecords) {
  const UUID correlation = UUID::MustNewRandom();
  Plan plan{.PolicyName = "p",
            .Decisions = {Decision{.BackupID = "a", .CompletedAt = Time::FromCivil(2024, 1, 1), .Keep = true,
                                   .Reason = "r", .Protected = false}},
            .KeptCount = 1,
            .DeletableCount = 2,
            .ProtectedCount = 0,
            .ReclaimableBytes = 5,
            .EvaluatedAt = Time::FromCivil(2024, 1, 2)};
  auto preview = retention_->RecordRun(ctx_, repo_, std::nullopt, plan, nullptr, std::nullopt, correlation);
  ASSERT_TRUE(preview) << preview.error().Message();
  // A preview stores dry_run true with zero counts and no error message, and evaluated_count 1;
  // the plan is kept as JSON with its policy name.
  EXPECT_EQ(Scalar<std::string>("SELECT dry_run::text || deleted_count || failed_count || chunks_removed || "
                                "bytes_freed || coalesce(error_message, '-') || evaluated_count || "
                                "(plan->>'policy_name') FROM retention_runs WHERE id = $1",
                                *preview),
            "true0000-1p");

  ExecutionResult result{.Plan = plan,
                         .DeletedBackupIDs = {"b"},
                         .FailedBackupIDs = {"c", "d"},
                         .Failures = {"c: eins", "d: zwei"},
                         .ChunksRemoved = 3,
                         .BytesFreed = 99};
  auto run = retention_->RecordRun(ctx_, repo_, std::nullopt, plan, &result, std::nullopt, correlation);
  ASSERT_TRUE(run) << run.error().Message();
  // An executed run counts one deleted and two failed backups, and the error message joins the
  // failure texts with "; ".
  EXPECT_EQ(Scalar<std::string>("SELECT dry_run::text || '|' || deleted_count || '|' || failed_count || '|' || "
                                "chunks_removed || '|' || bytes_freed || '|' || error_message FROM retention_runs "
                                "WHERE id = $1",
                                *run),
            "false|1|2|3|99|c: eins; d: zwei");

  // Under an id of the caller's, a second write (one whose first answer was lost) adds nothing.
  const UUID chosen = UUID::MustNewRandom();
  // Both calls with the same caller-chosen id return that id.
  for (int i = 0; i < 2; ++i) {
    auto again = retention_->RecordRun(ctx_, repo_, std::nullopt, plan, &result, std::nullopt, correlation, {}, chosen);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(*again, chosen);
  }
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM retention_runs WHERE id = $1", chosen), 1);
  // Three rows in all: the preview, the executed run and the single row under the chosen id.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM retention_runs"), 3);
}

TEST_F(RetentionStoreTest, MirrorsOfDeletionHoldsAndProtectionEnds) {
  // The backup named held gets a mirrored hold before any mark; a is marked once first, so the
  // later mark can show that a row keeps its first mark.
  const UUID a = Backup("a"), held = Backup("gehalten"), b = Backup("b");
  ASSERT_TRUE(retention_->SaveLegalHold(ctx_, held, true, "Pruefung", std::nullopt));
  ASSERT_TRUE(retention_->MarkBackupsDeleted(ctx_, repo_, {"a"}, std::nullopt, "erst"));
  const Time first = Scalar<Time>("SELECT deleted_at FROM backups WHERE id = $1", a);

  // The repository has deleted the held row's backup (its hold was released there): the mark
  // goes through for every row and the mirrored hold is cleared with it.
  ASSERT_TRUE(retention_->MarkBackupsDeleted(ctx_, repo_, {"a", "gehalten", "b", "unbekannt"}, std::nullopt, "zweit"));
  // The second mark keeps a's first time and reason, and "unbekannt", which has no row, is passed
  // over without an error.
  EXPECT_EQ(Scalar<Time>("SELECT deleted_at FROM backups WHERE id = $1", a), first);
  EXPECT_EQ(Scalar<std::string>("SELECT deletion_reason FROM backups WHERE id = $1", a), "erst");
  EXPECT_EQ(Scalar<std::string>("SELECT deletion_reason || legal_hold::text || (legal_hold_reason IS NULL)::text "
                                "FROM backups WHERE id = $1",
                                held),
            "zweitfalsetrue");
  EXPECT_EQ(Scalar<std::string>("SELECT deletion_reason FROM backups WHERE id = $1", b), "zweit");
  // An empty list of backups succeeds.
  EXPECT_TRUE(retention_->MarkBackupsDeleted(ctx_, repo_, {}, std::nullopt, ""));

  const UUID c = Backup("c");
  const Time later = Time::FromCivil(2030, 1, 1), earlier = Time::FromCivil(2029, 1, 1);
  // The earlier end is ignored, so immutable_until stays at the 2030 end.
  ASSERT_TRUE(retention_->SaveImmutableUntil(ctx_, c, later));
  ASSERT_TRUE(retention_->SaveImmutableUntil(ctx_, c, earlier));
  EXPECT_EQ(Scalar<Time>("SELECT immutable_until FROM backups WHERE id = $1", c), later);
  // Releasing a hold on a row that never had one succeeds.
  ASSERT_TRUE(retention_->SaveLegalHold(ctx_, c, false, "", std::nullopt));

  repository::EnforcementReport report{.Level = "advisory", .Explanation = "x", .Observations = {},
                                       .FlagSupported = true, .MeasuredAt = Time::FromCivil(2024, 5, 1)};
  // The level goes to its own column and the whole report to JSON, and both read back; an id with
  // no repository fails with ErrUnknownRepository.
  ASSERT_TRUE(retention_->SaveEnforcementLevel(ctx_, repo_, report));
  EXPECT_EQ(Scalar<std::string>("SELECT enforcement_level || (enforcement_report->>'level') FROM repositories "
                                "WHERE id = $1",
                                repo_),
            "advisoryadvisory");
  EXPECT_TRUE(retention_->SaveEnforcementLevel(ctx_, UUID::MustNewRandom(), report).error().Is(ErrUnknownRepository));
}

}  // namespace
}  // namespace vantrel::retention
