#include "backupexecutor/executor.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/secret_store.h"
#include "jobs/test_fixture.h"
#include "repository/create.h"
#include "repository/repository.h"

namespace vantrel::backupexecutor {
namespace {

namespace fs = std::filesystem;

TEST(BackupIdentifierTest, SanitisedSourcePart) {
  UUID run = UUID::Parse("0f8fad5b-d9cb-469f-a165-70867728950e").value();
  struct Case {
    std::string sourceID, part;
  };
  for (const auto& c : std::vector<Case>{
           {"/srv/daten", "srv-daten"},
           {"qemu/100", "qemu-100"},
           {"///", "quelle"},
           {"", "quelle"},
           {"/home/benutzer/dokumente/archiv", "home-benutzer-dokumente"},
           {"/home/benutzer/a/dokumente", "home-benutzer-a-dokumen"},
           {"/x/äöü/y", "x-----y"},
           {"/x/\xff\xfe/y", "x----y"},
           {"/abcdefghijklmnopqrstuv/w", "abcdefghijklmnopqrstuv-"},
       }) {
    EXPECT_EQ(sanitizeIdentifierPart(c.sourceID), c.part) << c.sourceID;
  }
  EXPECT_EQ(buildBackupIdentifier(run, jobs::JobSource{.SourceID = "/srv/daten"}),
            "run-0f8fad5b-d9cb-469f-a165-70867728950e-srv-daten");
}

class ExecutorTest : public jobs::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    root_ = fs::temp_directory_path() / ("executor-" + UUID::MustNewRandom().String());
    fs::create_directories(root_ / "quelle" / "sub");
    std::ofstream(root_ / "quelle" / "a.txt") << "erste datei";
    std::ofstream(root_ / "quelle" / "sub" / "b.bin") << std::string(5000, 'x');
    auto created = repository::CreateRepository((root_ / "repo").string(), {.Name = "repo", .Immutable = false});
    ASSERT_TRUE(created) << created.error().Message();
    auto repo = store_->RegisterRepository(
        ctx_, {.Name = "repo", .RepositoryType = "local", .Location = (root_ / "repo").string()});
    ASSERT_TRUE(repo) << repo.error().Message();
    repository_ = repo->ID;
    agent_ = Scalar<UUID>("INSERT INTO agents (name, platform) VALUES ('kasse', 'linux') RETURNING id");
    tasks_ = agenttasks::NewStore(pool_);
    auto secrets = crypto::NewLocalSecretStore({{"v1", std::string(32, 'k')}}, "v1");
    ASSERT_TRUE(secrets) << secrets.error().Message();
    secrets_ = *secrets;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
    StoreTest::TearDown();
  }

  std::shared_ptr<Executor> NewExecutor(bool encrypted = true) {
    auto e = New(store_, logging::New(log_, "vantrel-api", "debug", "json"),
                 Options{.SecretStore = encrypted ? secrets_ : nullptr,
                         .AgentTaskStore = tasks_,
                         .AllowUnencrypted = !encrypted,
                         .CompressionLevel = "",
                         .CreatedByVersion = "test",
                         .AgentPollInterval = std::chrono::milliseconds(10)});
    EXPECT_TRUE(e) << e.error().Message();
    return e.value_or(nullptr);
  }

  // A stored job with the given sources and a run of it.
  jobs::ExecutionRequest Request(std::vector<jobs::JobSource> sources, std::string name = "job") {
    jobs::Job job = DailyJob(name, repository_);
    job.Sources = std::move(sources);
    UUID id = CreateJob(job);
    auto stored = store_->GetJob(ctx_, id);
    EXPECT_TRUE(stored) << stored.error().Message();
    auto run = store_->CreateManualRun(ctx_, id, std::nullopt);
    EXPECT_TRUE(run) << run.error().Message();
    return jobs::ExecutionRequest{.Job = std::make_shared<const jobs::Job>(stored.value_or(jobs::Job{})),
                                  .RunID = run.value_or(jobs::Run{}).ID,
                                  .CorrelationID = UUID::MustNewRandom(),
                                  .AttemptNumber = 1,
                                  .ProgressCallback = nullptr};
  }

  jobs::JobSource Local(std::string path) { return jobs::JobSource{.SourceType = "filesystem", .SourceID = path}; }
  jobs::JobSource Remote(std::string path) {
    return jobs::JobSource{.SourceType = "filesystem", .SourceID = path, .AgentID = agent_};
  }

  static std::string Code(const std::optional<Error>& err) {
    if (!err) return "<none>";
    const auto* e = err->As<jobs::ExecutionError>();
    return e ? e->Code + "/" + e->FailureClass : "<plain>";
  }

  // Plays the agent: claims the next task (bounded wait) and answers it through `act`.
  std::thread FakeAgent(std::function<agenttasks::TaskResult(const agenttasks::Task&)> act) {
    return std::thread([this, act = std::move(act)] {
      for (int i = 0; i < 3000; ++i) {
        auto task = tasks_->ClaimNextTask(ctx_, agent_);
        if (task) {
          agenttasks::TaskResult result = act(*task);
          auto done = tasks_->CompleteTask(ctx_, task->ID, agent_, result);
          EXPECT_TRUE(done) << done.error().Message();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ADD_FAILURE() << "kein auftrag kam an";
    });
  }

  fs::path root_;
  std::ostringstream log_;
  UUID repository_, agent_;
  std::shared_ptr<agenttasks::Store> tasks_;
  std::shared_ptr<crypto::LocalSecretStore> secrets_;
};

TEST_F(ExecutorTest, NewNeedsAStoreAndKeyMaterialUnlessUnencryptedIsAllowed) {
  logging::Logger logger = logging::New(log_, "vantrel-api", "info", "json");
  EXPECT_FALSE(New(nullptr, logger, Options{.SecretStore = secrets_}));
  auto refused = New(store_, logger, Options{});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNoKeyMaterial));
  EXPECT_TRUE(New(store_, logger, Options{.AllowUnencrypted = true}));
  EXPECT_NE(log_.str().find("alle sicherungen werden UNVERSCHLÜSSELT abgelegt"), std::string::npos);
}

TEST_F(ExecutorTest, InProcessBackupsChainAndRecordEncryptedBytes) {
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted);
    auto executor = NewExecutor(encrypted);
    std::string path = (root_ / "quelle").string();
    std::string name = encrypted ? "verschluesselt" : "offen";
    // A source reference of its own per pass, so each pass starts a chain.
    fs::create_directories(root_ / name);
    std::ofstream(root_ / name / "c.txt") << std::string(3000, 'c');
    path = (root_ / name).string();
    auto first = executor->Execute(ctx_, Request({Local(path)}, name + "-1"));
    ASSERT_FALSE(first.second) << first.second->Message();
    EXPECT_GT(first.first.BytesProcessed, 0);
    EXPECT_EQ(first.first.FilesProcessed, 1);
    auto second = executor->Execute(ctx_, Request({Local(path)}, name + "-2"));
    ASSERT_FALSE(second.second) << second.second->Message();

    auto rows = pool_->Query(ctx_,
                             "SELECT b.backup_type, (p.id IS NOT NULL)::text, b.logical_bytes, b.unique_bytes, "
                             "b.encrypted_bytes, b.consistency_level FROM backups b "
                             "JOIN backup_chains c ON c.id = b.chain_id LEFT JOIN backups p ON p.id = b.parent_backup_id "
                             "WHERE c.source_reference = $1 ORDER BY b.started_at",
                             "filesystem:" + path);
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].Get<std::string>(0).value_or(""), "full");
    EXPECT_EQ((*rows)[0].Get<std::string>(1).value_or(""), "false");
    EXPECT_EQ((*rows)[1].Get<std::string>(0).value_or(""), "incremental");
    EXPECT_EQ((*rows)[1].Get<std::string>(1).value_or(""), "true");
    int64_t logical = (*rows)[0].Get<int64_t>(2).value_or(-1);
    EXPECT_EQ(logical, first.first.BytesProcessed);
    EXPECT_EQ((*rows)[0].Get<int64_t>(3).value_or(-1), first.first.BytesWritten);
    EXPECT_EQ((*rows)[0].Get<int64_t>(4).value_or(-1), encrypted ? logical : 0);
    EXPECT_EQ((*rows)[0].Get<std::string>(5).value_or(""), "crash_consistent");
  }
}

TEST_F(ExecutorTest, RunOutcomesBeforeAndAfterTheSources) {
  auto executor = NewExecutor();
  // No sources: resolved, nothing opened, every source failed.
  jobs::ExecutionRequest none = Request({Local((root_ / "quelle").string())}, "leer");
  auto empty = std::make_shared<jobs::Job>(*none.Job);
  empty->Sources.clear();
  none.Job = empty;
  auto [r0, e0] = executor->Execute(ctx_, none);
  EXPECT_EQ(Code(e0), "ALL_SOURCES_FAILED/source");
  EXPECT_EQ(e0->Message(), "Keine der Quellen konnte gesichert werden: ");

  // One of two sources fails: one more skipped object and its reason last.
  auto [r1, e1] = executor->Execute(ctx_, Request({Local((root_ / "quelle").string()), Local("/gibt/es/nicht")},
                                                  "halb"));
  EXPECT_FALSE(e1.has_value());
  EXPECT_EQ(r1.FilesSkipped, 1);
  ASSERT_FALSE(r1.SkipReasons.empty());
  EXPECT_EQ(r1.SkipReasons.back(),
            "/gibt/es/nicht: die quelle /gibt/es/nicht ist nicht erreichbar: stat /gibt/es/nicht: No such file or "
            "directory");

  // All fail, texts in source order.
  auto [r2, e2] = executor->Execute(
      ctx_, Request({Local("/weg/a"), jobs::JobSource{.SourceType = "windows_system", .SourceID = "C:"}}, "alle"));
  EXPECT_EQ(Code(e2), "ALL_SOURCES_FAILED/source");
  EXPECT_EQ(e2->Message(),
            "Keine der Quellen konnte gesichert werden: /weg/a: die quelle /weg/a ist nicht erreichbar: stat /weg/a: "
            "No such file or directory; C:: quellen der art \"windows_system\" können noch nicht gesichert werden");

  // Repository states and types, and the bandwidth limit, end the run before any source.
  jobs::ExecutionRequest req = Request({Local((root_ / "quelle").string())}, "zustand");
  auto limited = std::make_shared<jobs::Job>(*req.Job);
  limited->BandwidthLimitBytesPerSecond = 1000;
  auto [r3, e3] = executor->Execute(ctx_, jobs::ExecutionRequest{.Job = limited, .RunID = req.RunID, .CorrelationID = req.CorrelationID,
                                                                    .AttemptNumber = 1, .ProgressCallback = nullptr});
  EXPECT_EQ(Code(e3), "BANDWIDTH_LIMIT_INVALID/configuration");
  Exec("UPDATE repositories SET repository_type = 's3'");
  EXPECT_EQ(Code(executor->Execute(ctx_, req).second), "REPOSITORY_TYPE_UNSUPPORTED/configuration");
  Exec("UPDATE repositories SET status = 'maintenance'");
  auto [r4, e4] = executor->Execute(ctx_, req);
  EXPECT_EQ(Code(e4), "REPOSITORY_NOT_WRITABLE/repository");
  EXPECT_EQ(e4->Message(), "Das Repository \"repo\" steht auf \"maintenance\" und nimmt keine Sicherungen an.");
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backups"), 1);
}

// The agent writes into the repository while the run waits: the run must not hold its lock then.
TEST_F(ExecutorTest, AgentSourceRunsWithoutTheRunHoldingTheRepository) {
  auto executor = NewExecutor();
  jobs::ExecutionRequest req = Request({Local((root_ / "quelle").string()), Remote("/srv/kasse")});
  std::atomic<bool> opened{false};
  std::thread agent = FakeAgent([&](const agenttasks::Task& task) {
    auto repo = repository::Open(ctx_, (root_ / "repo").string(), false, logging::Logger());
    opened = repo.has_value();
    if (repo) (void)(*repo)->releaseLock();
    EXPECT_EQ(task.Backup.SourceName, "filesystem:/srv/kasse");
    EXPECT_EQ(task.Backup.CompressionLevel, "balanced");
    EXPECT_TRUE(task.Backup.EncryptionEnabled);
    EXPECT_FALSE(task.Backup.Incremental);
    EXPECT_EQ(task.Backup.RepositoryPath, (root_ / "repo").string());
    return agenttasks::TaskResult{.Status = "succeeded", .BytesProcessed = 700, .BytesWritten = 300,
                                  .FilesProcessed = 4, .BackupIDInRepository = task.Backup.BackupID};
  });
  auto [result, err] = executor->Execute(ctx_, req);
  agent.join();
  EXPECT_FALSE(err.has_value()) << err->Message();
  EXPECT_TRUE(opened.load());
  EXPECT_EQ(Scalar<int64_t>("SELECT encrypted_bytes FROM backups b JOIN backup_chains c ON c.id = b.chain_id "
                            "WHERE c.source_reference = 'filesystem:/srv/kasse'"),
            700);
  EXPECT_EQ(Scalar<int64_t>("SELECT new_chunk_count + changed_file_count FROM backups b JOIN backup_chains c "
                            "ON c.id = b.chain_id WHERE c.source_reference = 'filesystem:/srv/kasse'"),
            0);

  // The next delegation of the source is incremental on the agent's backup.
  std::thread next = FakeAgent([&](const agenttasks::Task& task) {
    EXPECT_TRUE(task.Backup.Incremental);
    EXPECT_TRUE(task.Backup.ParentBackupID.starts_with("run-" + req.RunID.String()));
    return agenttasks::TaskResult{.Status = "succeeded", .FilesSkipped = 3,
                                  .BackupIDInRepository = task.Backup.BackupID};
  });
  auto [r2, e2] = executor->Execute(ctx_, Request({Remote("/srv/kasse")}, "nur-agent"));
  next.join();
  EXPECT_FALSE(e2.has_value());
  EXPECT_EQ(r2.SkipReasons, std::vector<std::string>{"/srv/kasse: der Agent hat 3 Objekte übergangen"});
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backups WHERE backup_type = 'incremental'"), 1);
}

TEST_F(ExecutorTest, AgentFailuresReachTheRunAsText) {
  auto executor = NewExecutor();
  struct Case {
    agenttasks::TaskResult result;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{.Status = "failed", .ErrorMessage = "kaputt"},
            "Keine der Quellen konnte gesichert werden: /srv/kasse: Der Agent konnte die Quelle \"/srv/kasse\" "
            "nicht sichern: kaputt"},
           {{.Status = "cancelled"},
            "Keine der Quellen konnte gesichert werden: /srv/kasse: Der Agent hat den Auftrag abgebrochen."},
       }) {
    std::thread agent = FakeAgent([&](const agenttasks::Task&) { return c.result; });
    auto [result, err] = executor->Execute(ctx_, Request({Remote("/srv/kasse")}, "fehler-" + c.result.Status));
    agent.join();
    EXPECT_EQ(Code(err), "ALL_SOURCES_FAILED/source");
    EXPECT_EQ(err->Message(), c.message);
  }
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backups"), 0);

  // Without a task queue nothing is written.
  auto noQueue = New(store_, logging::New(log_, "vantrel-api", "info", "json"),
                     Options{.SecretStore = secrets_, .AgentTaskStore = nullptr});
  ASSERT_TRUE(noQueue);
  auto [r, e] = (*noQueue)->Execute(ctx_, Request({Remote("/srv/kasse")}, "ohne"));
  EXPECT_EQ(e->Message(), "Keine der Quellen konnte gesichert werden: /srv/kasse: Die Quelle ist einem Agenten "
                          "zugewiesen, aber die Auftragsvermittlung ist nicht eingerichtet.");
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM agent_tasks"), 2);
}

// A run that stops waiting withdraws the task nobody took; a revoked agent ends the wait.
TEST_F(ExecutorTest, UnclaimedTaskIsWithdrawnWhenTheWaitEnds) {
  auto executor = NewExecutor();
  auto [ctx, cancel] = WithCancel(ctx_);
  std::thread stopper([&, cancel = cancel] {
    for (int i = 0; i < 3000 && Scalar<int64_t>("SELECT count(*) FROM agent_tasks") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  auto [r1, e1] = executor->Execute(ctx, Request({Remote("/srv/kasse")}, "abbruch"));
  stopper.join();
  ASSERT_TRUE(e1.has_value());
  EXPECT_NE(e1->Message().find("nicht abgeschlossen, bevor der Lauf endete"), std::string::npos) << e1->Message();
  EXPECT_EQ(Scalar<std::string>("SELECT status FROM agent_tasks"), "cancelled");
  EXPECT_TRUE(tasks_->ClaimNextTask(ctx_, agent_).error().Is(agenttasks::ErrNoPendingTask));

  Exec("UPDATE agents SET status = 'revoked', revoked_at = now()");
  auto [r2, e2] = executor->Execute(ctx_, Request({Remote("/srv/kasse")}, "gesperrt"));
  ASSERT_TRUE(e2.has_value());
  EXPECT_NE(e2->Message().find("ist gesperrt; der Auftrag"), std::string::npos) << e2->Message();
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM agent_tasks WHERE status = 'cancelled'"), 2);
}

}  // namespace
}  // namespace vantrel::backupexecutor
