#include "agenttasks/store.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agentregistry/test_fixture.h"
#include "repository/test_fixture.h"

namespace vantrel::agenttasks {
namespace {

namespace fs = std::filesystem;

class TaskStoreTest : public agentregistry::AgentRegistryTest {
 protected:
  void SetUp() override {
    AgentRegistryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tasks_ = NewStore(pool_);
    agent_ = NewAgent("a");
    other_ = NewAgent("b");
    UUID job = Scalar<UUID>("INSERT INTO backup_jobs (name, schedule_type) VALUES ('job', 'manual') RETURNING id");
    source_ = Scalar<UUID>(
        "INSERT INTO backup_job_sources (job_id, source_type, source_id) VALUES ($1, 'filesystem', '/daten') "
        "RETURNING id",
        job);
    run_ = Scalar<UUID>(
        "INSERT INTO backup_job_runs (job_id, correlation_id) VALUES ($1, gen_random_uuid()) RETURNING id", job);
    repoPath_ = repository::testing::NewRepositoryDir(dir_);
    repository_ = Scalar<UUID>(
        "INSERT INTO repositories (name, repository_type, location) VALUES ('repo', 'local', $1) RETURNING id",
        repoPath_);
    chain_ = Scalar<UUID>(
        "INSERT INTO backup_chains (source_reference, repository_id) VALUES ('filesystem:/daten', $1) RETURNING id",
        repository_);
  }
  UUID NewAgent(std::string name) {
    auto id = store_->CreateAgent(ctx_, agentregistry::Agent{.Name = name, .Platform = "linux", .Status = "active",
                                                             .RegisteredAt = clock_->Now()});
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(UUID{});
  }

  Task Create(const UUID& agent, std::string backupID = "run-1-daten") {
    BackupPayload p;
    p.BackupID = backupID;
    p.SourcePath = "/daten";
    p.SourceName = "filesystem:/daten";
    p.RepositoryPath = repoPath_;
    p.RepositoryID = repository_.String();
    p.ChainID = chain_.String();
    p.CompressionLevel = "balanced";
    p.IncludePatterns = {"*.txt"};
    auto t = tasks_->CreateBackupTask(ctx_, agent, run_, source_, p);
    EXPECT_TRUE(t) << t.error().Message();
    return t.value_or(Task{});
  }

  // An agent's finished backup.
  void Commit(const std::string& backupID) { repository::testing::CommitEmptyBackup(repoPath_, backupID); }

  // A new run for the next tasks, once the last one has ended, so that each run's message is its own.
  void NewRun() {
    run_ = Scalar<UUID>("INSERT INTO backup_job_runs (job_id, correlation_id) SELECT job_id, gen_random_uuid() "
                        "FROM backup_job_runs WHERE id = $1 RETURNING id",
                        run_);
  }
  // The run ends as its executor ends it when its only task failed.
  void FailRun() {
    Exec("UPDATE backup_job_runs SET status = 'failed', completed_at = now(), "
         "error_message = 'Keine der Quellen konnte gesichert werden.' WHERE id = $1",
         run_);
  }
  std::string RunMessage() {
    return Scalar<std::string>("SELECT coalesce(error_message, '') FROM backup_job_runs WHERE id = $1", run_);
  }
  std::string Outcome(const UUID& task) {
    return Scalar<std::string>(
        "SELECT concat_ws('/', status, error_code, error_message) FROM agent_tasks WHERE id = $1", task);
  }
  jobs::ReclaimedAgentTasks Reclaim() {
    auto n = tasks_->ReclaimStaleTasks(ctx_, 20s);
    EXPECT_TRUE(n) << n.error().Message();
    return n.value_or(jobs::ReclaimedAgentTasks{.Lost = -1});
  }

  // Time passes for a task given up as lost: its loss and its next look lie that much further back.
  void Age(const UUID& task, Duration by) {
    Exec("UPDATE agent_tasks SET completed_at = completed_at - $2::interval, "
         "next_look_at = next_look_at - $2::interval WHERE id = $1",
         task, FormatDuration(by));
  }
  // ... until its next look is due.
  void ComesDue(const UUID& task) {
    Exec("UPDATE agent_tasks SET completed_at = completed_at - (next_look_at - now()), next_look_at = now() "
         "WHERE id = $1 AND next_look_at IS NOT NULL",
         task);
  }

  std::string StatusOf(const UUID& id) {
    return Scalar<std::string>("SELECT status FROM agent_tasks WHERE id = $1", id);
  }
  int64_t Records(const std::string& backupID) {
    return Scalar<int64_t>("SELECT count(*) FROM backups WHERE backup_id_in_repository = $1", backupID);
  }

  std::shared_ptr<Store> tasks_;
  UUID agent_, other_, source_, run_, repository_, chain_;
  repository::testing::TempDir dir_;
  std::string repoPath_;
};

TEST_F(TaskStoreTest, ClaimsOldestFirstAndOneAtATime) {
  Task older = Create(agent_, "alt");
  Task newer = Create(agent_, "neu");
  Exec("UPDATE agent_tasks SET created_at = now() - interval '1 hour' WHERE id = $1", older.ID);
  EXPECT_TRUE(tasks_->ClaimNextTask(ctx_, other_).error().Is(ErrNoPendingTask));

  // Two claims at once on two connections: one takes the oldest task, the other gets nothing
  // because the agent may hold only one active task.
  std::atomic<int> claimed{0}, none{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      auto t = tasks_->ClaimNextTask(ctx_, agent_);
      if (t) {
        ++claimed;
        EXPECT_EQ(t->ID, older.ID);
        EXPECT_EQ(t->Backup.BackupID, "alt");
        EXPECT_EQ(t->Backup.IncludePatterns, std::vector<std::string>{"*.txt"});
        EXPECT_EQ(t->Status, "claimed");
      } else if (t.error().Is(ErrNoPendingTask)) {
        ++none;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(claimed.load(), 1);
  EXPECT_EQ(none.load(), 1);
  EXPECT_EQ(StatusOf(older.ID), "claimed");
  EXPECT_EQ(StatusOf(newer.ID), "pending");
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM agent_tasks WHERE claimed_at IS NOT NULL AND heartbeat_at IS NOT NULL"),
            1);

  ASSERT_TRUE(tasks_->CompleteTask(ctx_, older.ID, agent_, TaskResult{.Status = "failed"}));
  auto next = tasks_->ClaimNextTask(ctx_, agent_);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->ID, newer.ID);
}

TEST_F(TaskStoreTest, ProgressAndResultOnlyForTheOwnersActiveTask) {
  Task t = Create(agent_);
  EXPECT_TRUE(tasks_->ReportProgress(ctx_, t.ID, agent_, 1, 1).error().Is(ErrTaskNotOwned));  // pending
  ASSERT_TRUE(tasks_->ClaimNextTask(ctx_, agent_));
  EXPECT_TRUE(tasks_->ReportProgress(ctx_, t.ID, other_, 1, 1).error().Is(ErrTaskNotOwned));
  ASSERT_TRUE(tasks_->ReportProgress(ctx_, t.ID, agent_, 100, 3));
  Time started = Scalar<Time>("SELECT started_at FROM agent_tasks WHERE id = $1", t.ID);
  Exec("UPDATE agent_tasks SET started_at = started_at - interval '1 minute' WHERE id = $1", t.ID);
  ASSERT_TRUE(tasks_->ReportProgress(ctx_, t.ID, agent_, 200, 5));
  auto loaded = tasks_->LoadTask(ctx_, t.ID);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Status, "running");
  EXPECT_EQ(loaded->StartedAt, started.Add(-1min));
  EXPECT_EQ(loaded->BytesProcessed, 200);
  EXPECT_EQ(loaded->FilesProcessed, 5);

  Commit("run-1-daten");
  ASSERT_TRUE(tasks_->CompleteTask(ctx_, t.ID, agent_,
                                   TaskResult{.Status = "succeeded", .BytesProcessed = 300, .BytesWritten = 120,
                                              .FilesProcessed = 9, .FilesSkipped = 2,
                                              .BackupIDInRepository = "run-1-daten"}));
  loaded = tasks_->LoadTask(ctx_, t.ID);
  EXPECT_EQ(loaded->Status, "partial_failure");
  EXPECT_EQ(loaded->BytesWritten, 120);
  EXPECT_EQ(loaded->BackupIDInRepository, "run-1-daten");
  EXPECT_EQ(loaded->ErrorCode, "");
  EXPECT_TRUE(loaded->CompletedAt.has_value());
  EXPECT_TRUE(loaded->IsTerminal());
  EXPECT_TRUE(tasks_->CompleteTask(ctx_, t.ID, agent_, TaskResult{.Status = "failed"}).error().Is(ErrTaskNotOwned));
  EXPECT_TRUE(tasks_->ReportProgress(ctx_, t.ID, agent_, 1, 1).error().Is(ErrTaskNotOwned));
}

TEST_F(TaskStoreTest, ResultStatusAndClassRules) {
  struct Case {
    TaskResult result;
    std::string status, failureClass;
  };
  Commit("run-1-daten");
  for (const auto& c : std::vector<Case>{
           {{.Status = "failed", .ErrorCode = "AGENT_BACKUP_FAILED"}, "failed", "permanent"},
           {{.Status = "failed", .FailureClass = "source"}, "failed", "source"},
           {{.Status = "cancelled"}, "cancelled", ""},
           {{.Status = "succeeded", .BackupIDInRepository = "run-1-daten"}, "succeeded", ""},
       }) {
    Task t = Create(agent_);
    ASSERT_TRUE(tasks_->ClaimNextTask(ctx_, agent_));
    ASSERT_TRUE(tasks_->CompleteTask(ctx_, t.ID, agent_, c.result));
    auto loaded = tasks_->LoadTask(ctx_, t.ID);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Status, c.status);
    EXPECT_EQ(loaded->FailureClass, c.failureClass);
    EXPECT_FALSE(loaded->StartedAt.has_value());
  }
  // The table refuses a status outside its list; the task stays claimed.
  Task t = Create(agent_);
  ASSERT_TRUE(tasks_->ClaimNextTask(ctx_, agent_));
  EXPECT_FALSE(tasks_->CompleteTask(ctx_, t.ID, agent_, TaskResult{.Status = "exploded"}));
  EXPECT_EQ(StatusOf(t.ID), "claimed");
}

TEST_F(TaskStoreTest, ReclaimFailsOnlySilentActiveTasks) {
  Task fresh = Create(agent_, "frisch");
  ASSERT_TRUE(tasks_->ClaimNextTask(ctx_, agent_));
  Task stale = Create(other_, "still");
  ASSERT_TRUE(tasks_->ClaimNextTask(ctx_, other_));
  Task waiting = Create(agent_, "wartend");
  Exec("UPDATE agent_tasks SET heartbeat_at = now() - interval '4 minutes' WHERE id = $1", fresh.ID);
  Exec("UPDATE agent_tasks SET heartbeat_at = now() - interval '6 minutes' WHERE id = $1", stale.ID);
  Exec("UPDATE agent_tasks SET created_at = now() - interval '1 hour' WHERE id = $1", waiting.ID);

  auto n = tasks_->ReclaimStaleTasks(ctx_, 5min);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(n->Lost, 1);
  EXPECT_EQ(n->Completed, 0);
  EXPECT_EQ(n->Limit, 5min);
  auto lost = tasks_->LoadTask(ctx_, stale.ID);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->Status, "failed");
  EXPECT_EQ(lost->ErrorCode, "AGENT_LOST");
  EXPECT_EQ(lost->FailureClass, "transient");
  EXPECT_EQ(lost->ErrorMessage, kAgentLostMessage);
  EXPECT_TRUE(lost->CompletedAt.has_value());
  EXPECT_EQ(StatusOf(fresh.ID), "claimed");
  EXPECT_EQ(StatusOf(waiting.ID), "pending");
  EXPECT_EQ(tasks_->ReclaimStaleTasks(ctx_, 5min).value_or(jobs::ReclaimedAgentTasks{.Lost = -1}).Lost, 0);

  // A limit shorter than three of the agents' progress intervals would give up healthy tasks:
  // silent for 10 s, the task survives a limit of 1 s.
  Exec("UPDATE agent_tasks SET heartbeat_at = now() - interval '10 seconds' WHERE id = $1", fresh.ID);
  n = tasks_->ReclaimStaleTasks(ctx_, 1s);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Limit, 15s);
  EXPECT_EQ(n->Lost, 0);
  EXPECT_EQ(StatusOf(fresh.ID), "claimed");
}

// The agent fell silent after it committed (revoked, its report cut off): the reclaim finds the
// backup and records it, once; a run that has ended meanwhile names it. A late result of the agent
// replaces what the repository told.
TEST_F(TaskStoreTest, ReclaimCompletesASilentTaskWhoseBackupIsCommitted) {
  Task done = Create(agent_, "fertig");
  ASSERT_TRUE(tasks_->ClaimNextTask(ctx_, agent_));
  Commit("fertig");
  Exec("UPDATE agent_tasks SET heartbeat_at = now() - interval '1 minute' WHERE id = $1", done.ID);
  Exec("UPDATE backup_job_runs SET status = 'failed', completed_at = now(), "
       "error_message = 'Die Instanz wurde beendet.' WHERE id = $1",
       run_);

  auto n = tasks_->ReclaimStaleTasks(ctx_, 20s);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(n->Completed, 1);
  EXPECT_EQ(n->Lost, 0);
  auto found = tasks_->LoadTask(ctx_, done.ID);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Status, "succeeded");
  EXPECT_EQ(found->ErrorCode, "AGENT_LOST");
  EXPECT_EQ(found->ErrorMessage, kAgentLostBackupFoundMessage);
  EXPECT_EQ(found->FailureClass, "");
  EXPECT_EQ(found->BackupIDInRepository, "fertig");
  EXPECT_EQ(Scalar<std::string>("SELECT concat_ws('/', job_run_id, chain_id, repository_id, backup_type, status, "
                                "manifest_ref, encrypted::text) FROM backups WHERE backup_id_in_repository = 'fertig'"),
            fmt::format("{}/{}/{}/full/complete/manifests/fertig.manifest.json/false", run_.String(), chain_.String(),
                        repository_.String()));
  EXPECT_EQ(Scalar<std::string>("SELECT error_message FROM backup_job_runs WHERE id = $1", run_),
            "Die Instanz wurde beendet. Das Backup fertig wurde für diesen Lauf vermerkt.");

  // The agent's own result, once it gets through, is taken; the record stays one and so does the note.
  ASSERT_TRUE(tasks_->CompleteTask(ctx_, done.ID, agent_,
                                   TaskResult{.Status = "succeeded", .BytesProcessed = 5, .FilesProcessed = 2,
                                              .BackupIDInRepository = "fertig"}));
  found = tasks_->LoadTask(ctx_, done.ID);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ErrorCode, "");
  EXPECT_EQ(found->FilesProcessed, 2);
  EXPECT_EQ(Records("fertig"), 1);
  EXPECT_EQ(Scalar<std::string>("SELECT error_message FROM backup_job_runs WHERE id = $1", run_),
            "Die Instanz wurde beendet. Das Backup fertig wurde für diesen Lauf vermerkt.");
}

// The agent's storage stalls at the very end of its commit, right after its manifest went in
// place, for longer than the stale limit. The reclaim then meets a manifest that its writer may
// still take back: it records nothing and leaves the backup to what the commit decides, which the
// late success or the looking again records once the commit has ended.
TEST_F(TaskStoreTest, TheReclaimTakesNoBackupWhoseCommitHasNotEnded) {
  struct Case {
    const char* name;
    std::optional<int> flush;  // what the stalled flush of manifests/ ends with
    bool reports;              // the agent's success gets through afterwards
  };
  const Case cases[] = {
      {"the flush fails, and the commit takes its manifest back", EIO, false},
      {"the flush ends, and the late success gets through", std::nullopt, true},
      {"the flush ends, and the report is lost", std::nullopt, false},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("haengt-{}", ++number);
    Task t = Create(agent_, id);
    ASSERT_TRUE(tasks_->ClaimNextTask(ctx_, agent_));
    Exec("UPDATE agent_tasks SET heartbeat_at = now() - interval '1 minute' WHERE id = $1", t.ID);

    auto files = std::make_shared<repository::testing::FaultyFileSystem>();
    auto repo = repository::testing::MustOpen(repoPath_, repository::testing::Opts(false, {}, nullptr, files));
    ASSERT_NE(repo, nullptr);
    auto writer = repo->BeginBackup(ctx_, id);
    ASSERT_TRUE(writer) << writer.error().Message();
    std::optional<jobs::ReclaimedAgentTasks> inCommit;
    files->fault = [&](std::string_view op, const std::string& path) -> std::optional<int> {
      if (op != "fsync" || path != repoPath_ + "/manifests" || inCommit) return std::nullopt;
      EXPECT_TRUE(fs::exists(repoPath_ + "/manifests/" + id + ".manifest.json"));
      inCommit = Reclaim();
      return c.flush;
    };
    repository::Manifest m;
    m.Entries = std::vector<repository::ManifestEntry>{};
    m.CreatedByVersion = "test";
    auto committed = (*writer)->Commit(ctx_, &m);
    files->fault = nullptr;
    ASSERT_TRUE(inCommit.has_value());
    EXPECT_EQ(inCommit->Completed, 0);
    EXPECT_EQ(inCommit->Lost, 1);
    EXPECT_EQ(Outcome(t.ID), fmt::format("failed/AGENT_LOST/{}", kAgentLostCommitOpenMessage));
    EXPECT_EQ(Records(id), 0);
    FailRun();

    ASSERT_EQ(committed.has_value(), !c.flush.has_value()) << (committed ? "" : committed.error().Message());
    if (!committed) {
      ASSERT_TRUE((*writer)->Abort(ctx_));
    }
    ASSERT_TRUE(repo->ReleaseLock());
    EXPECT_EQ(fs::exists(repoPath_ + "/manifests/" + id + ".manifest.json"), committed.has_value());
    if (c.reports) {
      ASSERT_TRUE(tasks_->CompleteTask(ctx_, t.ID, agent_, {.Status = "succeeded", .BackupIDInRepository = id}));
    }
    ComesDue(t.ID);
    const jobs::ReclaimedAgentTasks after = Reclaim();
    EXPECT_EQ(after.Recovered, committed && !c.reports ? 1 : 0);
    EXPECT_EQ(Reclaim().Recovered, 0);
    EXPECT_EQ(Records(id), committed ? 1 : 0);
    EXPECT_EQ(StatusOf(t.ID), committed ? "succeeded" : "failed");
    const std::string note = fmt::format(" Das Backup {} wurde für diesen Lauf vermerkt.", id);
    EXPECT_EQ(RunMessage(), std::string("Keine der Quellen konnte gesichert werden.") + (committed ? note : ""));
    NewRun();
  }

  // Nothing names the backup that was taken back, so the job's next backup has no missing parent
  // to fail on.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backups WHERE backup_id_in_repository = 'haengt-1'"), 0);
  Task next = Create(agent_, "danach");
  ASSERT_TRUE(tasks_->ClaimNextTask(ctx_, agent_));
  Commit("danach");
  ASSERT_TRUE(tasks_->CompleteTask(ctx_, next.ID, agent_, {.Status = "succeeded", .BackupIDInRepository = "danach"}));
  EXPECT_EQ(Records("danach"), 1);
}

// The control plane cannot read the repository when the agent's task falls silent: the task fails
// saying which repository and why, and the backup the agent committed is recorded once the
// repository reads again, once, and named in the run that failed; for kLostBackupSearch only.
TEST_F(TaskStoreTest, ABackupTheControlPlaneCouldNotReadIsRecordedOnceItCan) {
  Task t = Create(agent_, "unlesbar");
  ASSERT_TRUE(tasks_->ClaimNextTask(ctx_, agent_));
  Commit("unlesbar");
  Exec("UPDATE agent_tasks SET heartbeat_at = now() - interval '1 minute' WHERE id = $1", t.ID);
  fs::rename(repoPath_, repoPath_ + ".weg");

  jobs::ReclaimedAgentTasks n = Reclaim();
  EXPECT_EQ(n.Lost, 1);
  EXPECT_EQ(n.Completed, 0);
  ASSERT_EQ(n.Unreadable.size(), 1u);
  EXPECT_EQ(n.Unreadable[0].Task, t.ID.String());
  EXPECT_EQ(n.Unreadable[0].RepositoryPath, repoPath_);
  const std::string outcome = Outcome(t.ID);
  EXPECT_TRUE(outcome.starts_with(
      fmt::format("failed/AGENT_LOST/Der Steuerungsdienst konnte das Repository \"{}\" nicht lesen: ", repoPath_)))
      << outcome;
  EXPECT_NE(outcome.find(repository::ErrNotARepository.Text()), std::string::npos) << outcome;
  EXPECT_EQ(outcome.find("meldete sich nicht mehr"), std::string::npos) << outcome;
  FailRun();

  // Still unreadable: looked at again without a change, and not reported again.
  ComesDue(t.ID);
  n = Reclaim();
  EXPECT_EQ(n.Recovered, 0);
  EXPECT_EQ(n.Lost, 0);
  EXPECT_TRUE(n.Unreadable.empty());
  EXPECT_EQ(Outcome(t.ID), outcome);

  fs::rename(repoPath_ + ".weg", repoPath_);
  ComesDue(t.ID);
  EXPECT_EQ(Reclaim().Recovered, 1);
  EXPECT_EQ(Reclaim().Recovered, 0);
  EXPECT_EQ(Outcome(t.ID), fmt::format("succeeded/AGENT_LOST/{}", kAgentLostBackupFoundMessage));
  EXPECT_EQ(Records("unlesbar"), 1);
  EXPECT_EQ(RunMessage(), "Keine der Quellen konnte gesichert werden. Das Backup unlesbar wurde für diesen Lauf vermerkt.");

  // A task lost longer ago than the search lasts stays as it ended.
  NewRun();
  Task old = Create(agent_, "zu-spaet");
  ASSERT_TRUE(tasks_->ClaimNextTask(ctx_, agent_));
  Commit("zu-spaet");
  Exec("UPDATE agent_tasks SET status = 'failed', completed_at = now() - $2::interval, error_code = 'AGENT_LOST', "
       "failure_class = 'transient', next_look_at = now() WHERE id = $1",
       old.ID, FormatDuration(kLostBackupSearch + 1min));
  EXPECT_EQ(Reclaim().Recovered, 0);
  EXPECT_EQ(Records("zu-spaet"), 0);
  // ... and leaves the looks for good.
  EXPECT_TRUE(Scalar<bool>("SELECT next_look_at IS NULL FROM agent_tasks WHERE id = $1", old.ID));
  Exec("UPDATE agent_tasks SET completed_at = now() - $2::interval, next_look_at = now() WHERE id = $1", old.ID,
       FormatDuration(kLostBackupSearch - 1min));
  EXPECT_EQ(Reclaim().Recovered, 1);
  EXPECT_EQ(Records("zu-spaet"), 1);
}

// A task given up as lost is looked at again when its look is due, not on every pass: its backup,
// committed meanwhile, is recorded at the first look due after that, once. The looks thin out
// with the task's age, and however many are due, one pass looks at them all.
TEST_F(TaskStoreTest, ALostTaskIsLookedAtAgainOnlyWhenDue) {
  Task t = Create(agent_, "spaeter-da");
  ASSERT_TRUE(tasks_->ClaimNextTask(ctx_, agent_));
  Exec("UPDATE agent_tasks SET heartbeat_at = now() - interval '1 minute' WHERE id = $1", t.ID);
  ASSERT_EQ(Reclaim().Lost, 1);
  FailRun();
  const auto minutesToNextLook = [&](const UUID& task) {
    return Scalar<int64_t>(
        "SELECT coalesce(round(extract(epoch FROM next_look_at - now()) / 60)::bigint, -1) FROM agent_tasks "
        "WHERE id = $1",
        task);
  };
  EXPECT_EQ(minutesToNextLook(t.ID), 1);
  Commit("spaeter-da");
  EXPECT_EQ(Reclaim().Recovered, 0);
  Age(t.ID, 30s);
  EXPECT_EQ(Reclaim().Recovered, 0);
  EXPECT_EQ(Records("spaeter-da"), 0);
  ComesDue(t.ID);
  EXPECT_EQ(Reclaim().Recovered, 1);
  EXPECT_EQ(Reclaim().Recovered, 0);
  EXPECT_EQ(Records("spaeter-da"), 1);
  EXPECT_EQ(minutesToNextLook(t.ID), -1);
  EXPECT_EQ(RunMessage(), "Keine der Quellen konnte gesichert werden. Das Backup spaeter-da wurde für diesen Lauf vermerkt.");

  // After a look at a task of this age, the next comes so many minutes later (-1: none).
  NewRun();
  Task waiting = Create(agent_, "nie-da");
  ASSERT_TRUE(tasks_->ClaimNextTask(ctx_, agent_));
  Exec("UPDATE agent_tasks SET heartbeat_at = now() - interval '1 minute' WHERE id = $1", waiting.ID);
  ASSERT_EQ(Reclaim().Lost, 1);
  const std::pair<Duration, int64_t> schedule[] = {
      {1min, 1}, {2min, 2}, {4min, 4}, {8min, 8}, {16min, 15}, {kLostBackupSearch - 1min, 15},
      {kLostBackupSearch + 1min, -1},
  };
  for (const auto& [age, next] : schedule) {
    SCOPED_TRACE(FormatDuration(age));
    Exec("UPDATE agent_tasks SET completed_at = now() - $2::interval, next_look_at = now() WHERE id = $1",
         waiting.ID, FormatDuration(age));
    EXPECT_EQ(Reclaim().Recovered, 0);
    EXPECT_EQ(minutesToNextLook(waiting.ID), next);
  }

  // Many given up at the same moment over two repositories, two of them committed since: one pass
  // looks at every one, and none is due after it.
  const std::string second = repository::testing::NewRepositoryDir(dir_, "zweites");
  Exec("INSERT INTO agent_tasks (agent_id, job_run_id, job_source_id, status, task_payload, completed_at, "
       "error_code, failure_class, next_look_at) "
       "SELECT $1, $2, $3, 'failed', jsonb_build_object('backup_id', 'viele-' || i, 'repository_path', "
       "CASE WHEN i % 2 = 0 THEN $4::text ELSE $5::text END, 'repository_id', $6::text, 'chain_id', $7::text), "
       "now() - interval '2 minutes', 'AGENT_LOST', 'transient', now() - interval '1 minute' "
       "FROM generate_series(1, 2500) i",
       agent_, run_, source_, repoPath_, second, repository_.String(), chain_.String());
  Commit("viele-2500");
  repository::testing::CommitEmptyBackup(second, "viele-1");
  EXPECT_EQ(Reclaim().Recovered, 2);
  EXPECT_EQ(Records("viele-1") + Records("viele-2500"), 2);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM agent_tasks WHERE next_look_at <= now()"), 0);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM agent_tasks WHERE error_code = 'AGENT_LOST' AND status = 'failed' "
                            "AND next_look_at > now() + interval '50 seconds'"),
            2498);
}

// A broken or forged report puts nothing into the catalog: a success stands only for the backup
// its task asked for, and only while the repository holds it whole.
TEST_F(TaskStoreTest, ASuccessStandsOnlyForTheAskedBackupThatIsThere) {
  Task t = Create(agent_, "gefragt");
  ASSERT_TRUE(tasks_->ClaimNextTask(ctx_, agent_));
  Commit("anderes");
  const int64_t most = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    TaskResult result;
    const Sentinel* refusal;  // null: another failure, not a refusal
  };
  const Case refused[] = {
      {"another backup", {.Status = "succeeded", .BytesProcessed = most, .BackupIDInRepository = "anderes"},
       &ErrResultNotForTask},
      {"a backup that is nowhere", {.Status = "succeeded", .BackupIDInRepository = "run-gibt-es-nicht"},
       &ErrResultNotForTask},
      {"no backup named", {.Status = "partial_failure", .FilesSkipped = 1}, &ErrResultNotForTask},
      {"its own, not committed", {.Status = "succeeded", .BackupIDInRepository = "gefragt"}, &ErrReportedBackupMissing},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto st = tasks_->CompleteTask(ctx_, t.ID, agent_, c.result);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(*c.refusal)) << st.error().Message();
    EXPECT_EQ(StatusOf(t.ID), "claimed");
  }
  // A manifest that is not sound is no committed backup.
  const std::string manifest = repoPath_ + "/manifests/gefragt.manifest.json";
  std::ofstream(manifest) << "{\"backup_id\": \"gefragt\"}";
  auto corrupt = tasks_->CompleteTask(ctx_, t.ID, agent_, {.Status = "succeeded", .BackupIDInRepository = "gefragt"});
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().Is(ErrReportedBackupMissing)) << corrupt.error().Message();
  fs::remove(manifest);
  // Nor is another backup's sound manifest put under the task's name: restored, it would give the
  // other backup's files.
  fs::copy_file(repoPath_ + "/manifests/anderes.manifest.json", manifest);
  auto copied = tasks_->CompleteTask(ctx_, t.ID, agent_, {.Status = "succeeded", .BackupIDInRepository = "gefragt"});
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().Is(ErrReportedBackupMissing)) << copied.error().Message();
  EXPECT_NE(copied.error().Message().find("liegt das manifest des backups \"anderes\""), std::string::npos)
      << copied.error().Message();
  fs::remove(manifest);
  // A repository that cannot be read from here is no refusal: the agent may try again.
  fs::rename(repoPath_, repoPath_ + ".weg");
  auto unreadable =
      tasks_->CompleteTask(ctx_, t.ID, agent_, {.Status = "succeeded", .BackupIDInRepository = "gefragt"});
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(unreadable.error().Is(ErrReportedBackupMissing) || unreadable.error().Is(ErrTaskNotOwned))
      << unreadable.error().Message();
  fs::rename(repoPath_ + ".weg", repoPath_);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backups"), 0);
  EXPECT_EQ(StatusOf(t.ID), "claimed");

  Commit("gefragt");
  const TaskResult genuine{.Status = "succeeded", .BytesProcessed = 300, .BytesWritten = 120,
                           .BackupIDInRepository = "gefragt"};
  ASSERT_TRUE(tasks_->CompleteTask(ctx_, t.ID, agent_, genuine));
  EXPECT_EQ(Scalar<std::string>("SELECT concat_ws('/', logical_bytes, unique_bytes, encrypted_bytes) FROM backups "
                                "WHERE backup_id_in_repository = 'gefragt'"),
            "300/120/120");
  // The same result again (its answer was lost on the way) is taken without a change; another one
  // for the ended task is not.
  EXPECT_TRUE(tasks_->CompleteTask(ctx_, t.ID, agent_, genuine));
  EXPECT_EQ(Records("gefragt"), 1);
  EXPECT_TRUE(tasks_->CompleteTask(ctx_, t.ID, agent_, {.Status = "failed"}).error().Is(ErrTaskNotOwned));
  // The run was still going: its own finish says what became of it.
  EXPECT_EQ(Scalar<std::string>("SELECT coalesce(error_message, '') FROM backup_job_runs WHERE id = $1", run_), "");
}

// A paused agent was given up as lost, then reports its committed backup after all.
TEST_F(TaskStoreTest, ALateSuccessAfterTheLossIsTakenWhenTheBackupIsThere) {
  Task t = Create(agent_, "spaet");
  ASSERT_TRUE(tasks_->ClaimNextTask(ctx_, agent_));
  Exec("UPDATE agent_tasks SET heartbeat_at = now() - interval '1 minute' WHERE id = $1", t.ID);
  ASSERT_EQ(tasks_->ReclaimStaleTasks(ctx_, 20s).value_or(jobs::ReclaimedAgentTasks{}).Lost, 1);
  Exec("UPDATE backup_job_runs SET status = 'cancelled', completed_at = now(), "
       "error_message = 'Der Lauf wurde abgebrochen.' WHERE id = $1",
       run_);
  const TaskResult late{.Status = "succeeded", .BackupIDInRepository = "spaet"};
  EXPECT_TRUE(tasks_->CompleteTask(ctx_, t.ID, agent_, late).error().Is(ErrReportedBackupMissing));
  EXPECT_TRUE(tasks_->CompleteTask(ctx_, t.ID, agent_, {.Status = "failed"}).error().Is(ErrTaskNotOwned));
  EXPECT_TRUE(tasks_->CompleteTask(ctx_, t.ID, other_, late).error().Is(ErrTaskNotOwned));
  Commit("spaet");
  ASSERT_TRUE(tasks_->CompleteTask(ctx_, t.ID, agent_, late));
  EXPECT_EQ(StatusOf(t.ID), "succeeded");
  EXPECT_EQ(Records("spaet"), 1);
  EXPECT_EQ(Scalar<std::string>("SELECT concat_ws('/', status, error_message) FROM backup_job_runs WHERE id = $1",
                                run_),
            "cancelled/Der Lauf wurde abgebrochen. Das Backup spaet wurde für diesen Lauf vermerkt.");

  // Only while the backup is looked for: past that, a retention may have deleted it meanwhile.
  for (const auto& [age, taken] : {std::pair{kLostBackupSearch - 1min, true}, std::pair{kLostBackupSearch + 1min, false}}) {
    SCOPED_TRACE(FormatDuration(age));
    FailRun();
    NewRun();
    const std::string id = taken ? "knapp" : "zu-spaet";
    Task lost = Create(agent_, id);
    ASSERT_TRUE(tasks_->ClaimNextTask(ctx_, agent_));
    Commit(id);
    Exec("UPDATE agent_tasks SET status = 'failed', completed_at = now() - $2::interval, error_code = 'AGENT_LOST', "
         "failure_class = 'transient' WHERE id = $1",
         lost.ID, FormatDuration(age));
    auto st = tasks_->CompleteTask(ctx_, lost.ID, agent_, {.Status = "succeeded", .BackupIDInRepository = id});
    EXPECT_EQ(st.has_value(), taken);
    if (!taken) {
      EXPECT_TRUE(st.error().Is(ErrTaskNotOwned)) << st.error().Message();
    }
    EXPECT_EQ(StatusOf(lost.ID), taken ? "succeeded" : "failed");
    EXPECT_EQ(Records(id), taken ? 1 : 0);
  }
}

TEST_F(TaskStoreTest, PayloadsDecodeByTypeAndLeniently) {
  auto missing = tasks_->LoadTask(ctx_, UUID::MustNewRandom());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(database::ErrNoRows));
  EXPECT_EQ(missing.error().Message(), "der auftrag liess sich nicht lesen: no rows in result set");

  UUID restore = Scalar<UUID>(
      "INSERT INTO agent_tasks (agent_id, job_run_id, job_source_id, task_type, task_payload) VALUES "
      "($1, $2, $3, 'restore', '{\"restore\":{\"backup_id\":\"b1\",\"target_path\":\"/ziel\","
      "\"restore_permissions\":true}}') RETURNING id",
      agent_, run_, source_);
  auto r = tasks_->LoadTask(ctx_, restore);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Restore.BackupID, "b1");
  EXPECT_EQ(r->Restore.TargetPath, "/ziel");
  EXPECT_TRUE(r->Restore.RestorePermissions);
  EXPECT_EQ(r->Backup.BackupID, "");

  UUID extra = Scalar<UUID>(
      "INSERT INTO agent_tasks (agent_id, job_run_id, job_source_id, task_payload) VALUES "
      "($1, $2, $3, '{\"backup_id\":\"b2\",\"kuenftig\":1}') RETURNING id",
      other_, run_, source_);
  auto b = tasks_->LoadTask(ctx_, extra);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->Backup.BackupID, "b2");

  // An unreadable payload fails the claim after it was committed.
  Exec("UPDATE agent_tasks SET task_payload = '{\"backup_id\": 7}' WHERE id = $1", extra);
  auto claim = tasks_->ClaimNextTask(ctx_, other_);
  ASSERT_FALSE(claim);
  EXPECT_FALSE(claim.error().Is(ErrNoPendingTask));
  EXPECT_TRUE(claim.error().Message().starts_with("der auftragsinhalt ist unlesbar: ")) << claim.error().Message();
  EXPECT_EQ(StatusOf(extra), "claimed");
}

TEST_F(TaskStoreTest, CancelEndsOnlyPendingTasks) {
  Task claimed = Create(agent_);
  ASSERT_TRUE(tasks_->ClaimNextTask(ctx_, agent_));
  Task waiting = Create(agent_);
  EXPECT_EQ(tasks_->CancelPendingTask(ctx_, claimed.ID).value_or(true), false);
  EXPECT_EQ(StatusOf(claimed.ID), "claimed");
  EXPECT_EQ(tasks_->CancelPendingTask(ctx_, waiting.ID).value_or(false), true);
  auto loaded = tasks_->LoadTask(ctx_, waiting.ID);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Status, "cancelled");
  EXPECT_TRUE(loaded->CompletedAt.has_value());
  ASSERT_TRUE(tasks_->CompleteTask(ctx_, claimed.ID, agent_, TaskResult{.Status = "failed"}));
  // No agent gets the cancelled task afterwards.
  EXPECT_TRUE(tasks_->ClaimNextTask(ctx_, agent_).error().Is(ErrNoPendingTask));

  EXPECT_EQ(tasks_->AgentRevoked(ctx_, agent_).value_or(true), false);
  ASSERT_TRUE(store_->RevokeAgent(ctx_, agent_));
  EXPECT_EQ(tasks_->AgentRevoked(ctx_, agent_).value_or(false), true);
  EXPECT_EQ(tasks_->AgentRevoked(ctx_, UUID::MustNewRandom()).value_or(false), true);
}

}  // namespace
}  // namespace vantrel::agenttasks
