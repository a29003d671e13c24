/*
 * Tests the backup executor from identifier building through whole runs, against the
 * database-backed store fixture, a repository created on disk, an agent-task queue and, for
 * guests, a fake Proxmox API with an optional SSH server. ExecutorTest builds a source tree, a
 * registered repository, one agent row and a local secret store per test; each test makes
 * executors through New and drives runs with Execute, then checks the results, error codes and
 * messages, database rows and repository contents. An agent is played by a thread that claims the
 * next task and completes it, so each such thread must be joined after Execute returns.
 * GuestBackupTest adds a cluster store and the fake, and can call backupProxmoxGuest directly to
 * see one source's classified error without a run around it.
 */
#include "backupexecutor/executor.h"
#include "backupexecutor/executor_internal.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backupengine/engine.h"
#include "crypto/secret_store.h"
#include "jobs/test_fixture.h"
#include "testing/fake_proxmox.h"
#include "testing/sshd_fixture.h"
#include "testing/wait.h"
#include "repository/create.h"
#include "repository/repository.h"
#include "repository/scan.h"
#include "retention/enforcer.h"
#include "retention/store.h"
#include "runners/backup_runner.h"

namespace vantrel::backupexecutor {
namespace {

namespace fs = std::filesystem;

// The expectations show the sanitising rules: leading slashes drop, other slashes and unusable
// characters become dashes (one per UTF-8 character, one per invalid byte), an empty or all-dash
// result falls back to "quelle", and results are capped at 23 bytes.
TEST(BackupIdentifierTest, SanitisedSourcePart) {
  // A fixed run UUID keeps the expected full identifier a literal.
  UUID run = UUID::Parse("0f8fad5b-d9cb-469f-a165-70867728950e").value();
  struct Case {
    std::string sourceID, part;
  };
  // Long cases: "home-benutzer-dokumente" is exactly 23 bytes and stays whole, while adding
  // "/archiv" overflows it, leaving a 14-byte prefix, a dash and 8 hex characters (14 + 1 + 8 =
  // 23).
  for (const auto& c : std::vector<Case>{
           {"/srv/daten", "srv-daten"},
           {"qemu/100", "qemu-100"},
           {"///", "quelle"},
           {"", "quelle"},
           {"/home/benutzer/dokumente", "home-benutzer-dokumente"},
           {"/home/benutzer/dokumente/archiv", "home-benutzer--23124384"},
           {"/home/benutzer/a/dokumente", "home-benutzer--36aa851b"},
           {"/x/äöü/y", "x-----y"},
           {"/x/\xff\xfe/y", "x----y"},
           {"/abcdefghijklmnopqrstuv/w", "abcdefghijklmn-fb60c974"},
       }) {
    // Streaming the input into the failure message shows which case failed inside the loop.
    EXPECT_EQ(sanitizeIdentifierPart(c.sourceID), c.part) << c.sourceID;
  }
  // Two long sources of one job that share their first 23 bytes still get identifiers of their own.
  EXPECT_NE(sanitizeIdentifierPart("/home/users/mitarbeiter/a"), sanitizeIdentifierPart("/home/users/mitarbeiter/b"));
  // The full identifier is "run-", the run UUID, a dash and the sanitised source part.
  EXPECT_EQ(buildBackupIdentifier(run, jobs::JobSource{.SourceID = "/srv/daten"}),
            "run-0f8fad5b-d9cb-469f-a165-70867728950e-srv-daten");
}

// Fixture that owns a temporary tree per test; every helper below reads the members SetUp fills,
// so none may be called after a failed SetUp.
class ExecutorTest : public jobs::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // When the store fixture skipped (no database) or failed, nothing is created, and TearDown
    // still runs on an empty root_.
    if (IsSkipped() || HasFatalFailure()) return;
    root_ = fs::temp_directory_path() / ("executor-" + UUID::MustNewRandom().String());
    // The nested "sub" directory gives the source two files at two depths.
    fs::create_directories(root_ / "quelle" / "sub");
    std::ofstream(root_ / "quelle" / "a.txt") << "erste datei";
    std::ofstream(root_ / "quelle" / "sub" / "b.bin") << std::string(5000, 'x');
    // The repository must exist on disk before the catalog row points to it; the executor opens it
    // by that location.
    auto created = repository::CreateRepository((root_ / "repo").string(), {.Name = "repo", .Immutable = false});
    ASSERT_TRUE(created) << created.error().Message();
    auto repo = catalog_->RegisterRepository(
        ctx_, {.Name = "repo", .RepositoryType = "local", .Location = (root_ / "repo").string()});
    ASSERT_TRUE(repo) << repo.error().Message();
    repository_ = repo->ID;
    // One agent row; Remote sources and FakeAgent both use its id, so tasks are queued and claimed
    // for the same agent.
    agent_ = Scalar<UUID>("INSERT INTO agents (name, platform) VALUES ('kasse', 'linux') RETURNING id");
    tasks_ = agenttasks::NewStore(pool_);
    // A single 32-byte key named "v1", also chosen as the active key; guest and agent helpers
    // reuse this store to read and write encrypted data.
    auto secrets = crypto::NewLocalSecretStore({{"v1", std::string(32, 'k')}}, "v1");
    ASSERT_TRUE(secrets) << secrets.error().Message();
    secrets_ = *secrets;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps TearDown from throwing when root_ was never created.
    fs::remove_all(root_, ec);
    StoreTest::TearDown();
  }

  // With encrypted false there is no secret store and AllowUnencrypted must be set, since New
  // refuses that case otherwise (checked by the first TEST_F).
  std::shared_ptr<Executor> NewExecutor(bool encrypted = true) {
    // The 10 ms agent poll interval keeps runs that wait on a FakeAgent thread short.
    auto e = New(catalog_, logging::New(log_, "vantrel-api", "debug", "json"),
                 Options{.SecretStore = encrypted ? secrets_ : nullptr,
                         .AgentTaskStore = tasks_,
                         .AllowUnencrypted = !encrypted,
                         .CompressionLevel = "",
                         .CreatedByVersion = "test",
                         .AgentPollInterval = std::chrono::milliseconds(10)});
    // On failure the expectation is recorded and a null executor is returned, so the caller
    // crashes only after the reason is logged.
    EXPECT_TRUE(e) << e.error().Message();
    return e.value_or(nullptr);
  }

  // A stored job with the given sources and a run of it.
  jobs::ExecutionRequest Request(std::vector<jobs::JobSource> sources, std::string name = "job") {
    // Each call stores a new job with a distinct name; the job is read back so the request carries
    // the stored form, not the input.
    jobs::Job job = DailyJob(name, repository_);
    job.Sources = std::move(sources);
    UUID id = CreateJob(job);
    auto stored = store_->GetJob(ctx_, id);
    EXPECT_TRUE(stored) << stored.error().Message();
    // A manual run row gives the request a real RunID, which backup identifiers and the
    // backups.job_run_id column are built from.
    auto run = store_->CreateManualRun(ctx_, id, std::nullopt);
    EXPECT_TRUE(run) << run.error().Message();
    return jobs::ExecutionRequest{.Job = std::make_shared<const jobs::Job>(stored.value_or(jobs::Job{})),
                                  .RunID = run.value_or(jobs::Run{}).ID,
                                  .CorrelationID = UUID::MustNewRandom(),
                                  .AttemptNumber = 1,
                                  .ProgressCallback = nullptr};
  }

  // A source with no AgentID is backed up in-process by the executor.
  jobs::JobSource Local(std::string path) { return jobs::JobSource{.SourceType = "filesystem", .SourceID = path}; }
  // Setting AgentID turns the same filesystem source into a task for the fixture's agent.
  jobs::JobSource Remote(std::string path) {
    return jobs::JobSource{.SourceType = "filesystem", .SourceID = path, .AgentID = agent_};
  }

  static std::string Code(const std::optional<Error>& err) {
    if (!err) return "<none>";
    const auto* e = err->As<jobs::ExecutionError>();
    return e ? e->Code + "/" + e->FailureClass : "<plain>";
  }

  // Backs up as the agent does: the task's backup, written into the repository it names.
  agenttasks::TaskResult BackUpAsTheAgent(const agenttasks::Task& task) {
    // Every backup option is copied from the task payload, so the repository path, identifier,
    // parent and chain the agent uses are exactly what the executor sent.
    const agenttasks::BackupPayload& p = task.Backup;
    // Opened with false as the third argument, unlike the reader in check below, because the agent
    // writes the backup.
    auto repo = repository::Open(ctx_, p.RepositoryPath, false, logging::Logger());
    EXPECT_TRUE(repo) << repo.error().Message();
    if (!repo) return agenttasks::TaskResult{.Status = "failed"};
    // The engine uses the fixture's secret store, so encrypted agent backups can be restored with
    // the same keys as in-process ones.
    runners::BackupRunner runner{backupengine::Engine{*repo, secrets_, logging::Logger(), nullptr}, logging::Logger()};
    runners::BackupRunOptions options;
    options.BackupID = p.BackupID;
    options.SourcePath = p.SourcePath;
    options.SourceName = p.SourceName;
    options.CompressionLevel = p.CompressionLevel;
    options.EncryptionEnabled = p.EncryptionEnabled;
    options.ChainID = p.ChainID;
    options.ParentBackupID = p.ParentBackupID;
    options.Incremental = p.Incremental;
    auto run = runner.RunBackup(ctx_, options);
    EXPECT_TRUE(run) << run.error().Message();
    // The agent's lock is released here; otherwise the run's later repository work would find the
    // repository held.
    EXPECT_TRUE((*repo)->ReleaseLock());
    if (!run) return agenttasks::TaskResult{.Status = "failed"};
    // Reports BytesWritten separately from BytesProcessed so tests can check which amount the
    // executor records.
    return agenttasks::TaskResult{.Status = "succeeded",
                                  .BytesProcessed = run->Progress.BytesProcessed,
                                  .BytesWritten = run->Progress.BytesWritten,
                                  .FilesProcessed = static_cast<int64_t>(run->FilesBackedUp),
                                  .BackupIDInRepository = p.BackupID};
  }

  // Plays the agent: claims the next task (bounded wait) and answers it through `act`.
  std::thread FakeAgent(std::function<agenttasks::TaskResult(const agenttasks::Task&)> act) {
    // act is moved into the lambda, so the thread owns the callback; captures of the test's locals
    // stay valid only because each test joins the thread before they go out of scope.
    return std::thread([this, act = std::move(act)] {
      std::optional<agenttasks::Task> task;
      // WaitUntil bounds the wait; a run that never queues a task produces a failure instead of a
      // hang.
      const bool claimed = vantrel::testing::WaitUntil([&] {
        auto next = tasks_->ClaimNextTask(ctx_, agent_);
        if (next) task = *next;
        return next.has_value();
      });
      // Without a claimed task nothing is completed, so the run under test sees no answer and ends
      // on its own terms.
      if (!claimed) {
        ADD_FAILURE() << "kein auftrag kam an";
        return;
      }
      agenttasks::TaskResult result = act(*task);
      // Completing the task is what releases the executor's wait; a failed completion would leave
      // the run waiting.
      auto done = tasks_->CompleteTask(ctx_, task->ID, agent_, result);
      EXPECT_TRUE(done) << done.error().Message();
    });
  }

  fs::path root_;
  // Executor and repository loggers write here, so tests can search the log text for warnings.
  std::ostringstream log_;
  UUID repository_, agent_;
  std::shared_ptr<agenttasks::Store> tasks_;
  std::shared_ptr<crypto::LocalSecretStore> secrets_;
};

TEST_F(ExecutorTest, NewNeedsAStoreAndKeyMaterialUnlessUnencryptedIsAllowed) {
  logging::Logger logger = logging::New(log_, "vantrel-api", "info", "json");
  // A null catalog is refused even when key material is present.
  EXPECT_FALSE(New(nullptr, logger, Options{.SecretStore = secrets_}));
  // Default Options carry neither a secret store nor AllowUnencrypted, the combination that yields
  // ErrNoKeyMaterial.
  auto refused = New(catalog_, logger, Options{});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNoKeyMaterial));
  // Allowing unencrypted backups makes New succeed and leaves a warning in the log, searched for
  // on the next line.
  EXPECT_TRUE(New(catalog_, logger, Options{.AllowUnencrypted = true}));
  EXPECT_NE(log_.str().find("alle sicherungen werden UNVERSCHLÜSSELT abgelegt"), std::string::npos);
}

// Both byte counts are the amount stored; whether the data lies encrypted is recorded apart, so
// that the second backup of unchanged data, which stores nothing, still counts as encrypted.
TEST_F(ExecutorTest, InProcessBackupsChainAndRecordTheStoredAmountAndTheEncryption) {
  // Both modes go through the same checks; only the expected encrypted column differs.
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted);
    auto executor = NewExecutor(encrypted);
    std::string name = encrypted ? "verschluesselt" : "offen";
    // A source reference of its own per pass, so each pass starts a chain.
    fs::create_directories(root_ / name);
    // The file content starts with the directory name, so the two passes' data differ.
    std::ofstream(root_ / name / "c.txt") << name << std::string(3000, 'c');
    const std::string path = (root_ / name).string();
    auto first = executor->Execute(ctx_, Request({Local(path)}, name + "-1"));
    ASSERT_FALSE(first.second) << first.second->Message();
    EXPECT_GT(first.first.BytesProcessed, 0);
    EXPECT_GT(first.first.BytesWritten, 0);
    EXPECT_EQ(first.first.FilesProcessed, 1);
    // The second run reads the same unchanged file, so the incremental stores no new data and
    // BytesWritten is 0.
    auto second = executor->Execute(ctx_, Request({Local(path)}, name + "-2"));
    ASSERT_FALSE(second.second) << second.second->Message();
    EXPECT_EQ(second.first.BytesWritten, 0);

    // Rows are found by the chain's source reference "filesystem:" plus the path and ordered by
    // start time, so index 0 is the first run.
    auto rows = pool_->Query(ctx_,
                             "SELECT b.backup_type, (p.id IS NOT NULL)::text, b.logical_bytes, b.unique_bytes, "
                             "b.encrypted_bytes, b.consistency_level, b.encrypted::text FROM backups b "
                             "JOIN backup_chains c ON c.id = b.chain_id LEFT JOIN backups p ON p.id = b.parent_backup_id "
                             "WHERE c.source_reference = $1 ORDER BY b.started_at",
                             "filesystem:" + path);
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].Get<std::string>(0).value_or(""), "full");
    // The second column is whether a parent row exists: none for the full backup, one for the
    // incremental.
    EXPECT_EQ((*rows)[0].Get<std::string>(1).value_or(""), "false");
    EXPECT_EQ((*rows)[1].Get<std::string>(0).value_or(""), "incremental");
    EXPECT_EQ((*rows)[1].Get<std::string>(1).value_or(""), "true");
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      const jobs::ExecutionResult& result = i == 0 ? first.first : second.first;
      // logical_bytes matches BytesProcessed, while unique_bytes and encrypted_bytes both match
      // BytesWritten, 0 for the second row.
      EXPECT_EQ((*rows)[i].Get<int64_t>(2).value_or(-1), result.BytesProcessed);
      EXPECT_EQ((*rows)[i].Get<int64_t>(3).value_or(-1), result.BytesWritten);
      EXPECT_EQ((*rows)[i].Get<int64_t>(4).value_or(-1), result.BytesWritten);
      EXPECT_EQ((*rows)[i].Get<std::string>(5).value_or(""), "crash_consistent");
      // The encrypted flag follows the mode even for the second row, which stored nothing.
      EXPECT_EQ((*rows)[i].Get<std::string>(6).value_or(""), encrypted ? "true" : "false");
    }
  }
}

// The parent of a new backup is the newest of its source that is neither marked deleted nor gone
// from the repository (an application that ended before it could mark its deletions); with none
// left the backup is a full one. An agent is told the parent by the same rule for deleted rows.
TEST_F(ExecutorTest, TheParentIsTheNewestBackupThatIsNeitherDeletedNorGone) {
  auto executor = NewExecutor();
  const std::string path = (root_ / "quelle").string();
  // Each pair is (identifier in repository, "type:parent identifier"), with "-" standing for a
  // missing parent.
  auto backupsOfSource = [&] {
    std::vector<std::pair<std::string, std::string>> out;  // identifier, "<type>:<parent identifier>"
    auto rows = pool_->Query(ctx_,
                             "SELECT b.backup_id_in_repository, b.backup_type || ':' || "
                             "COALESCE(p.backup_id_in_repository, '-') FROM backups b JOIN backup_chains c ON "
                             "c.id = b.chain_id LEFT JOIN backups p ON p.id = b.parent_backup_id "
                             "WHERE c.source_reference = $1 ORDER BY b.completed_at",
                             "filesystem:" + path);
    EXPECT_TRUE(rows) << rows.error().Message();
    for (database::Row row : rows.value_or(database::Rows{})) {
      out.emplace_back(row.Get<std::string>(0).value_or(""), row.Get<std::string>(1).value_or(""));
    }
    return out;
  };
  // Each call runs a new job on the same path and returns the newest backup of that source by
  // completion time.
  auto runOnce = [&](const std::string& name) {
    auto done = executor->Execute(ctx_, Request({Local(path)}, name));
    EXPECT_FALSE(done.second) << done.second->Message();
    return backupsOfSource().back();
  };
  const auto first = runOnce("eins");
  const auto second = runOnce("zwei");
  EXPECT_EQ(second.second, "incremental:" + first.first);

  // Marked deleted (its manifest removed as a deletion does).
  auto repo = repository::Open(ctx_, (root_ / "repo").string(), false, logging::Logger{});
  ASSERT_TRUE(repo) << repo.error().Message();
  // The repository loses the second backup's manifest before its row is marked, the order a
  // retention deletion produces.
  ASSERT_TRUE((*repo)->DeleteBackup(ctx_, second.first));
  ASSERT_TRUE((*repo)->Close());
  Exec("UPDATE backups SET deleted_at = now() WHERE backup_id_in_repository = $1", second.first);
  const auto third = runOnce("drei");
  // Only the first backup is left as a candidate, so the third chains on it.
  EXPECT_EQ(third.second, "incremental:" + first.first);

  // Gone from the repository, the row not marked.
  repo = repository::Open(ctx_, (root_ / "repo").string(), false, logging::Logger{});
  ASSERT_TRUE(repo) << repo.error().Message();
  // This time only the repository loses the backup; the row stays unmarked, so the executor must
  // notice the missing manifest itself.
  ASSERT_TRUE((*repo)->DeleteBackup(ctx_, third.first));
  ASSERT_TRUE((*repo)->Close());
  const auto fourth = runOnce("vier");
  EXPECT_EQ(fourth.second, "incremental:" + first.first);
  // Falling back past a gone backup is logged, not treated as a failure.
  EXPECT_NE(log_.str().find("das juengste backup der kette fehlt im repository"), std::string::npos);

  // An agent is told the newest parent not marked deleted.
  repo = repository::Open(ctx_, (root_ / "repo").string(), false, logging::Logger{});
  ASSERT_TRUE(repo) << repo.error().Message();
  ASSERT_TRUE((*repo)->DeleteBackup(ctx_, fourth.first));
  ASSERT_TRUE((*repo)->Close());
  // The third and fourth backups are marked deleted so only the first remains a candidate for the
  // delegated run.
  Exec("UPDATE backups SET deleted_at = now() WHERE backup_id_in_repository = ANY($1::text[])",
       std::vector<std::string>{third.first, fourth.first});
  std::string toldParent = "<nicht gefragt>";
  // The agent only records the parent it was told and fails the task, so nothing is written for
  // this run.
  std::thread agent = FakeAgent([&](const agenttasks::Task& task) {
    toldParent = task.Backup.ParentBackupID;
    return agenttasks::TaskResult{.Status = "failed", .ErrorMessage = "nur gefragt"};
  });
  // The run's own result is not checked; it ends once the failed answer arrives.
  executor->Execute(ctx_, Request({Remote(path)}, "fuenf"));
  agent.join();
  EXPECT_EQ(toldParent, first.first);

  // With no backup left the next one is full.
  Exec("UPDATE backups SET deleted_at = now() WHERE backup_id_in_repository = $1", first.first);
  const auto sixth = runOnce("sechs");
  EXPECT_EQ(sixth.second, "full:-");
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
  // The list of failures after the colon is empty because there were no sources to fail.
  EXPECT_EQ(e0->Message(), "Keine der Quellen konnte gesichert werden: ");

  // One of two sources fails: one more skipped object and its reason last.
  auto [r1, e1] = executor->Execute(ctx_, Request({Local((root_ / "quelle").string()), Local("/gibt/es/nicht")},
                                                  "halb"));
  // One source succeeding is enough for the run to succeed; the failure becomes a skipped object.
  EXPECT_FALSE(e1.has_value());
  EXPECT_EQ(r1.FilesSkipped, 1);
  ASSERT_FALSE(r1.SkipReasons.empty());
  // The reason is the source ID, a colon, and the text of the stat failure with its
  // operating-system message.
  EXPECT_EQ(r1.SkipReasons.back(),
            "/gibt/es/nicht: die quelle /gibt/es/nicht ist nicht erreichbar: stat /gibt/es/nicht: das Betriebssystem "
            "meldet: No such file or directory");

  // All fail, texts in source order.
  auto [r2, e2] = executor->Execute(
      ctx_, Request({Local("/weg/a"), jobs::JobSource{.SourceType = "windows_system", .SourceID = "C:"}}, "alle"));
  // A windows_system source is refused by type, and its reason follows the filesystem one in
  // source order, joined by "; ".
  EXPECT_EQ(Code(e2), "ALL_SOURCES_FAILED/source");
  EXPECT_EQ(e2->Message(),
            "Keine der Quellen konnte gesichert werden: /weg/a: die quelle /weg/a ist nicht erreichbar: stat /weg/a: "
            "das Betriebssystem meldet: No such file or directory; C:: quellen der art \"windows_system\" können noch "
            "nicht gesichert werden");

  // Repository states and types, and the bandwidth limit, end the run before any source.
  jobs::ExecutionRequest req = Request({Local((root_ / "quelle").string())}, "zustand");
  // The bandwidth limit is set on a copy so req keeps its original job for the later repository
  // checks.
  auto limited = std::make_shared<jobs::Job>(*req.Job);
  limited->BandwidthLimitBytesPerSecond = 1000;
  auto [r3, e3] = executor->Execute(ctx_, jobs::ExecutionRequest{.Job = limited, .RunID = req.RunID, .CorrelationID = req.CorrelationID,
                                                                    .AttemptNumber = 1, .ProgressCallback = nullptr});
  // A limit of 1000 bytes per second is rejected as a configuration error before any source is
  // touched.
  EXPECT_EQ(Code(e3), "BANDWIDTH_LIMIT_INVALID/configuration");
  Exec("UPDATE repositories SET repository_type = 's3'");
  EXPECT_EQ(Code(executor->Execute(ctx_, req).second), "REPOSITORY_TYPE_UNSUPPORTED/configuration");
  // The type is still "s3" here, yet the status error comes out, so the repository's status is
  // checked before its type.
  Exec("UPDATE repositories SET status = 'maintenance'");
  auto [r4, e4] = executor->Execute(ctx_, req);
  EXPECT_EQ(Code(e4), "REPOSITORY_NOT_WRITABLE/repository");
  EXPECT_EQ(e4->Message(), "Das Repository \"repo\" steht auf \"maintenance\" und nimmt keine Sicherungen an.");
  // Only the "halb" run's successful source produced a backup; none of the refused or failed runs
  // added a row.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backups"), 1);
}

// A retention application holds the repository's write lock from its open to its end: a backup
// started meanwhile fails at once with the busy lock instead of waiting, writes nothing, and the
// next backup after the application succeeds.
TEST_F(ExecutorTest, ABackupDuringARetentionApplicationFailsAtOnceAndNothingIsLost) {
  auto executor = NewExecutor();
  std::string path = (root_ / "quelle").string();
  // Three runs with differing content give three backups, so a keep-last-two policy deletes
  // exactly one.
  for (int i = 0; i < 3; ++i) {
    std::ofstream(root_ / "quelle" / "a.txt") << "stand " << i;
    auto [r, err] = executor->Execute(ctx_, Request({Local(path)}, "nacht-" + std::to_string(i)));
    ASSERT_FALSE(err) << err->Message();
  }
  auto repo = repository::Open(ctx_, (root_ / "repo").string(), false, logging::New(log_, "vantrel-api", "info", "json"));
  ASSERT_TRUE(repo) << repo.error().Message();
  // The enforcer works on this open repository, which per the test's description holds the write
  // lock until ReleaseLock below.
  auto enforcer = retention::NewEnforcer(*repo, logging::New(log_, "vantrel-api", "info", "json"));
  ASSERT_TRUE(enforcer) << enforcer.error().Message();

  jobs::ExecutionRequest meanwhile = Request({Local(path)}, "waehrend");
  std::future<jobs::ExecutionAnswer> meanwhileRun;
  // The hook fires after each deletion while the lock is held; the valid() check starts the
  // concurrent backup only once.
  enforcer->afterDeletion = [&](const std::string&) {
    if (meanwhileRun.valid()) return;
    // On a thread of its own, so that a backup that waited for the lock shows as a failure here
    // rather than as a hang.
    meanwhileRun = std::async(std::launch::async, [&] { return executor->Execute(ctx_, meanwhile); });
    // Waiting inside the hook keeps the application, and so the lock, alive until the concurrent
    // run has ended.
    EXPECT_EQ(meanwhileRun.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the backup waits for the application";
  };
  retention::Execution applied = enforcer->Execute(ctx_, retention::Policy{.Name = "zwei", .KeepLast = 2});
  ASSERT_FALSE(applied.Err) << applied.Err->Message();
  ASSERT_TRUE(applied.Result);
  ASSERT_EQ(applied.Result->DeletedBackupIDs.size(), 1u);
  ASSERT_TRUE(meanwhileRun.valid());
  auto [during, duringErr] = meanwhileRun.get();
  // The busy lock reaches the run as a repository-class failure whose cause is still
  // ErrRepositoryBusy.
  EXPECT_EQ(Code(duringErr), "REPOSITORY_UNAVAILABLE/repository");
  ASSERT_TRUE(duringErr);
  EXPECT_TRUE(duringErr->Is(repository::ErrRepositoryBusy)) << duringErr->Message();
  EXPECT_EQ(during.BytesWritten, 0);
  retention::Store mirror(pool_);
  // The deletion is mirrored into the database before the lock is released, so row counts below
  // reflect the application.
  ASSERT_TRUE(mirror.MarkBackupsDeleted(ctx_, repository_, applied.Result->DeletedBackupIDs, std::nullopt, "zwei"));
  ASSERT_TRUE((*repo)->ReleaseLock());

  // The database holds the three backups, one marked deleted, and nothing of the refused run.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backups"), 3);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backups WHERE deleted_at IS NULL"), 2);
  // No row carries the refused run's id in its identifier, so that run recorded nothing.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backups WHERE backup_id_in_repository LIKE $1",
                            "%" + meanwhile.RunID.String() + "%"),
            0);
  // The repository holds exactly the two kept backups, each completely restorable, and no chunk
  // that none of them names.
  auto check = [&](int backups) {
    // Opened with true as the third argument, unlike the writers above, to read manifests and
    // scan.
    auto reader = repository::Open(ctx_, (root_ / "repo").string(), true, logging::New(log_, "vantrel-api", "info", "json"));
    ASSERT_TRUE(reader) << reader.error().Message();
    auto ids = (*reader)->ListManifestBackupIDs();
    ASSERT_TRUE(ids) << ids.error().Message();
    EXPECT_EQ(ids->size(), static_cast<size_t>(backups));
    // A full scan checks that every kept backup is restorable and finds no chunk without a
    // referencing backup.
    auto scan = (*reader)->Scan(ctx_, true, nullptr);
    ASSERT_TRUE(scan) << scan.error().Message();
    EXPECT_TRUE(scan->IsHealthy()) << scan->Summary();
    EXPECT_EQ(scan->BackupsHealthy, backups);
    EXPECT_EQ(scan->OrphanedChunks, 0);
  };
  check(2);

  // After the lock is released a new backup succeeds, raising the live backups and manifests to
  // three.
  auto [after, afterErr] = executor->Execute(ctx_, Request({Local(path)}, "danach"));
  ASSERT_FALSE(afterErr) << afterErr->Message();
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backups WHERE deleted_at IS NULL"), 3);
  check(3);
}

// The agent writes into the repository while the run waits: the run must not hold its lock then.
TEST_F(ExecutorTest, AgentSourceRunsWithoutTheRunHoldingTheRepository) {
  auto executor = NewExecutor();
  fs::create_directories(root_ / "kasse");
  std::ofstream(root_ / "kasse" / "beleg.txt") << std::string(4000, 'k');
  const std::string kasse = (root_ / "kasse").string();
  // One local and one agent source in one run, so the in-process backup and the delegation must
  // both complete.
  jobs::ExecutionRequest req = Request({Local((root_ / "quelle").string()), Remote(kasse)});
  agenttasks::TaskResult reported;
  std::thread agent = FakeAgent([&](const agenttasks::Task& task) {
    // The task's source name is "filesystem:" plus the path, the same form as the chain's source
    // reference.
    EXPECT_EQ(task.Backup.SourceName, "filesystem:" + kasse);
    // A job with an empty compression setting is passed to the agent as "balanced".
    EXPECT_EQ(task.Backup.CompressionLevel, "balanced");
    EXPECT_TRUE(task.Backup.EncryptionEnabled);
    // The first delegation of this source has no earlier backup to build on, so it is full.
    EXPECT_FALSE(task.Backup.Incremental);
    EXPECT_EQ(task.Backup.RepositoryPath, (root_ / "repo").string());
    reported = BackUpAsTheAgent(task);
    return reported;
  });
  auto [result, err] = executor->Execute(ctx_, req);
  agent.join();
  EXPECT_FALSE(err.has_value()) << err->Message();
  ASSERT_EQ(reported.Status, "succeeded");
  // The agent's backup is recorded as the run's: the amount it stored (not the amount it read),
  // and encrypted as its manifest says.
  const std::string chainOf = "JOIN backup_chains c ON c.id = b.chain_id WHERE c.source_reference = $1";
  // The fields are joined with "/" so one string checks them all, including that the row belongs
  // to this run.
  EXPECT_EQ(Scalar<std::string>("SELECT concat_ws('/', logical_bytes, unique_bytes, encrypted_bytes, encrypted::text, "
                                "job_run_id) FROM backups b " + chainOf,
                                "filesystem:" + kasse),
            fmt::format("{}/{}/{}/true/{}", reported.BytesProcessed, reported.BytesWritten, reported.BytesWritten,
                        req.RunID.String()));
  // BackUpAsTheAgent reports neither count, and the row holds zero for their sum.
  EXPECT_EQ(Scalar<int64_t>("SELECT new_chunk_count + changed_file_count FROM backups b " + chainOf,
                            "filesystem:" + kasse),
            0);

  // The next delegation of the source is incremental on the agent's backup.
  std::thread next = FakeAgent([&](const agenttasks::Task& task) {
    EXPECT_TRUE(task.Backup.Incremental);
    // The parent is the previous run's identifier for this source, which starts with "run-" and
    // that run's UUID.
    EXPECT_TRUE(task.Backup.ParentBackupID.starts_with("run-" + req.RunID.String()));
    agenttasks::TaskResult r = BackUpAsTheAgent(task);
    // Three skipped objects reported by the agent surface as a single skip reason naming the
    // source and the count.
    r.FilesSkipped = 3;
    return r;
  });
  auto [r2, e2] = executor->Execute(ctx_, Request({Remote(kasse)}, "nur-agent"));
  next.join();
  EXPECT_FALSE(e2.has_value());
  EXPECT_EQ(r2.SkipReasons, std::vector<std::string>{kasse + ": der Agent hat 3 Objekte übergangen"});
  // Exactly one incremental row exists; its parent identifier is built like buildBackupIdentifier
  // from the first run and the sanitised path.
  EXPECT_EQ(Scalar<std::string>("SELECT p.backup_id_in_repository || '/' || b.encrypted::text FROM backups b "
                                "JOIN backups p ON p.id = b.parent_backup_id WHERE b.backup_type = 'incremental'"),
            "run-" + req.RunID.String() + "-" + sanitizeIdentifierPart(kasse) + "/true");
}

TEST_F(ExecutorTest, AgentFailuresReachTheRunAsText) {
  auto executor = NewExecutor();
  struct Case {
    agenttasks::TaskResult result;
    std::string message;
  };
  // Each case is the agent's answer and the run's full error message; only the source's reason
  // text differs between them.
  for (const auto& c : std::vector<Case>{
           {{.Status = "failed", .ErrorMessage = "kaputt"},
            "Keine der Quellen konnte gesichert werden: /srv/kasse: Der Agent konnte die Quelle \"/srv/kasse\" "
            "nicht sichern: kaputt"},
           {{.Status = "cancelled"},
            "Keine der Quellen konnte gesichert werden: /srv/kasse: Der Agent hat den Auftrag abgebrochen."},
           // The control plane's verdict on a lost task is not the agent's failure.
           {{.Status = "failed", .ErrorCode = "AGENT_LOST", .ErrorMessage = "Das Repository war nicht lesbar."},
            "Keine der Quellen konnte gesichert werden: /srv/kasse: Für die Quelle \"/srv/kasse\" kam kein Ergebnis "
            "des Agenten an, das sich übernehmen ließ: Das Repository war nicht lesbar."},
       }) {
    // One agent thread per case, each claiming the task its case's run queues.
    std::thread agent = FakeAgent([&](const agenttasks::Task&) { return c.result; });
    auto [result, err] =
        executor->Execute(ctx_, Request({Remote("/srv/kasse")}, "fehler-" + c.result.Status + c.result.ErrorCode));
    agent.join();
    EXPECT_EQ(Code(err), "ALL_SOURCES_FAILED/source");
    EXPECT_EQ(err->Message(), c.message);
  }
  // None of the failed delegations left a backup row.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backups"), 0);

  // Without a task queue nothing is written.
  auto noQueue = New(catalog_, logging::New(log_, "vantrel-api", "info", "json"),
                     Options{.SecretStore = secrets_, .AgentTaskStore = nullptr});
  ASSERT_TRUE(noQueue);
  auto [r, e] = (*noQueue)->Execute(ctx_, Request({Remote("/srv/kasse")}, "ohne"));
  EXPECT_EQ(e->Message(), "Keine der Quellen konnte gesichert werden: /srv/kasse: Die Quelle ist einem Agenten "
                          "zugewiesen, aber die Auftragsvermittlung ist nicht eingerichtet.");
  // The three tasks are those of the loop; the run without a queue added none.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM agent_tasks"), 3);
}

// A run that stops waiting withdraws the task nobody took.
TEST_F(ExecutorTest, UnclaimedTaskIsWithdrawnWhenTheWaitEnds) {
  auto executor = NewExecutor();
  // The run uses a cancellable context; cancelling it ends the wait for the agent.
  auto [ctx, cancel] = WithCancel(ctx_);
  std::thread stopper([&, cancel = cancel] {
    // Cancelling only after a task row exists makes the run reach the waiting state before it
    // stops.
    EXPECT_TRUE(vantrel::testing::WaitUntil([&] { return Scalar<int64_t>("SELECT count(*) FROM agent_tasks") > 0; }))
        << "kein auftrag wurde angelegt";
    cancel();
  });
  auto [r1, e1] = executor->Execute(ctx, Request({Remote("/srv/kasse")}, "abbruch"));
  stopper.join();
  ASSERT_TRUE(e1.has_value());
  // The message tells that the task did not finish before the run ended.
  EXPECT_NE(e1->Message().find("nicht abgeschlossen, bevor der Lauf endete"), std::string::npos) << e1->Message();
  // The withdrawn task is marked cancelled rather than left pending.
  EXPECT_EQ(Scalar<std::string>("SELECT status FROM agent_tasks"), "cancelled");
  // After withdrawal the agent finds no task to claim.
  auto claim = tasks_->ClaimNextTask(ctx_, agent_);
  ASSERT_FALSE(claim);
  EXPECT_TRUE(claim.error().Is(agenttasks::ErrNoPendingTask));
}

TEST_F(ExecutorTest, ARevokedAgentEndsTheWaitAndItsTaskIsWithdrawn) {
  auto executor = NewExecutor();
  // The agent is revoked before the run, so the run's wait ends without any claim.
  Exec("UPDATE agents SET status = 'revoked', revoked_at = now()");
  auto [r, e] = executor->Execute(ctx_, Request({Remote("/srv/kasse")}, "gesperrt"));
  ASSERT_TRUE(e.has_value());
  EXPECT_NE(e->Message().find("ist gesperrt; der Auftrag"), std::string::npos) << e->Message();
  // string_agg over all rows yields one status, so exactly one task was created and it was
  // withdrawn.
  EXPECT_EQ(Scalar<std::string>("SELECT string_agg(status, ',') FROM agent_tasks"), "cancelled");
}

// ---- Proxmox VE guests without an agent ----

class StringSink final : public backupengine::ByteSink {
 public:
  // Collects restored bytes in memory and reports each write as complete.
  Result<size_t> Write(std::string_view data) override {
    text += data;
    return data.size();
  }
  std::string text;
};

class GuestBackupTest : public ExecutorTest {
 protected:
  // The fake API accepts only this token id and secret; SetTokenSecret later changes the fake's
  // side to provoke a rejection.
  static constexpr const char* kToken = "root@pam!vantrel";
  static constexpr const char* kTokenSecret = "c0ffee-secret";

  void SetUp() override {
    ExecutorTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The cluster store uses the fixture's secret store for the cluster credentials.
    auto clusters = hypervisor::NewStore(pool_, secrets_);
    ASSERT_TRUE(clusters) << clusters.error().Message();
    clusters_ = *clusters;
    // Retries and task polls of the API client wait no real time in tests.
    clusters_->adjustProviderOptions = [](proxmox::ProviderOptions& o) {
      // Wait returns at once unless the context is done, so retries proceed without sleeping.
      o.ClientOptions.Wait = [](const Context& ctx, Duration) { return !ctx.Done(); };
      o.TaskPollInterval = std::chrono::milliseconds(1);
    };
    fake_ = std::make_unique<vantrel::testing::FakeProxmox>(kToken, kTokenSecret);
    // A deterministic 200000-byte archive, the fake vzdump's output, so a restored disk image can
    // be compared byte for byte.
    for (int64_t i = 0; i < 200000; ++i) archive_ += static_cast<char>((i * 7919) >> 3);
    // The node is reached by its name, for SSH the loopback address.
    fake_->AddNode({"127.0.0.1", "online", 4, 1});
    // qemu/100 has two disks, one marked backup=0, and a description with characters that must be
    // escaped in JSON.
    fake_->AddGuest({"qemu", 100, "127.0.0.1", "web", "running", "1", "1", "", 0,
                     R"({"name":"web","bios":"ovmf","scsi0":"local-lvm:vm-100-disk-0,size=32G",)"
                     R"("scsi1":"local-lvm:vm-100-disk-1,backup=0,size=8G","description":"<a&b>"})"});
    // The container has a hostname but no name, for the hostname fallback test.
    fake_->AddGuest({"lxc", 200, "127.0.0.1", "ct", "running", "1", "1", "", 0,
                     R"({"hostname":"ct-host","rootfs":"local-lvm:subvol-200-disk-0,size=8G"})"});
    // qemu/300 has neither name nor hostname, so its manifest takes the source's name.
    fake_->AddGuest({"qemu", 300, "127.0.0.1", "", "running", "1", "1", "", 0,
                     R"({"scsi0":"local-lvm:vm-300-disk-0,size=1G"})"});
    vantrel::testing::FakeProxmox::VzdumpBehaviour b;
    b.ArchiveContent = archive_;
    b.RunningPolls = 1;
    fake_->SetVzdump(b);
  }
  void TearDown() override {
    // The fake is reset before the base teardown removes root_, under which the local stores lie.
    fake_.reset();
    ExecutorTest::TearDown();
  }

  // Registers a cluster whose archives lie in `store`, reached as `transport`.
  UUID Cluster(const std::string& name, const std::string& store, const std::string& transport, bool keep = false,
               const vantrel::testing::SshdFixture* sshd = nullptr) {
    // Creates the dump directory the archives are written into and registers it as storage
    // "backup" on the fake.
    fs::create_directories(store + "/dump");
    fake_->AddStorage("backup", {store, "dir", true});
    hypervisor::ClusterInput in;
    in.Name = name;
    in.APIEndpoint = fake_->BaseURL();
    in.APITokenID = kToken;
    in.APITokenSecret = kTokenSecret;
    in.TLSFingerprint = fake_->Fingerprint();
    in.BackupStorageID = "backup";
    in.ArchiveTransport = transport;
    in.KeepArchiveOnNode = keep;
    // Local transport reads archives through a mount root that maps storage "backup" to the store
    // path.
    if (transport == "local") in.ArchiveMountRoots = {{"backup", store}};
    if (sshd != nullptr) {
      in.SSHUsername = sshd->Username();
      in.SSHPort = sshd->Port();
      in.SSHPrivateKeyPEM = sshd->ClientPrivateKeyPEM();
      // SSH reaches the node on the loopback address, so the host fingerprint is pinned for
      // 127.0.0.1.
      in.SSHHostFingerprints = {{"127.0.0.1", sshd->HostKeyFingerprint()}};
    }
    auto c = clusters_->CreateCluster(ctx_, in);
    EXPECT_TRUE(c) << c.error().Message();
    // On failure an empty cluster id is returned after the expectation records the error.
    return c.value_or(hypervisor::Cluster{}).ID;
  }

  // Without clusters the executor gets no hypervisor store, which guest sources need.
  std::shared_ptr<Executor> GuestExecutor(bool withClusters = true) {
    auto e = New(catalog_, logging::New(log_, "vantrel-api", "debug", "json"),
                 Options{.SecretStore = secrets_,
                         .HypervisorStore = withClusters ? clusters_ : nullptr,
                         .AgentTaskStore = tasks_,
                         .CreatedByVersion = "test"});
    EXPECT_TRUE(e) << e.error().Message();
    return e.value_or(nullptr);
  }

  // Every guest source carries the name "gast-quelle", which the hostname fallback test expects.
  static jobs::JobSource Guest(std::string id, std::optional<UUID> cluster, std::string type = "proxmox_vm") {
    return jobs::JobSource{.SourceType = std::move(type), .SourceID = std::move(id), .SourceName = "gast-quelle",
                           .ClusterID = cluster};
  }

  // One guest source backed up on its own, with its classified error.
  std::pair<jobs::ExecutionResult, std::optional<Error>> BackUpGuest(Executor& executor, jobs::JobSource source) {
    // The repository is opened for writing because backupProxmoxGuest writes the backup through
    // the engine.
    auto repo = repository::Open(ctx_, (root_ / "repo").string(), false, logging::Logger());
    EXPECT_TRUE(repo) << repo.error().Message();
    // An empty pair is returned when the repository cannot be opened; the expectation above
    // already failed.
    if (!repo) return {};
    backupengine::Engine engine = backupengine::NewEngine(*repo, secrets_, logging::Logger());
    auto record = catalog_->GetRepository(ctx_, repository_);
    // No job, runner or limiter is set; the guest path is called without a run around it, so no
    // run records anything.
    sourceBackupRequest req{.Job = nullptr,
                            .Source = std::move(source),
                            .RunID = UUID::MustNewRandom(),
                            .RepositoryRecord = record.value_or(catalog::Repository{}),
                            .Runner = nullptr,
                            .Engine = &engine,
                            .Limiter = nullptr,
                            .Logger = logging::Logger()};
    auto out = executor.backupProxmoxGuest(ctx_, req);
    (void)(*repo)->ReleaseLock();
    return out;
  }

  repository::Manifest Manifest(const std::string& backupID) {
    // Opened with true as the third argument, as the readers in check are, to read a manifest.
    auto repo = repository::Open(ctx_, (root_ / "repo").string(), true, logging::Logger());
    EXPECT_TRUE(repo) << repo.error().Message();
    auto m = (*repo)->ReadManifest(ctx_, backupID);
    EXPECT_TRUE(m) << m.error().Message();
    return m.value_or(repository::Manifest{});
  }

  std::string Restore(const std::string& backupID, const std::string& path) {
    auto repo = repository::Open(ctx_, (root_ / "repo").string(), true, logging::Logger());
    EXPECT_TRUE(repo) << repo.error().Message();
    StringSink sink;
    // Restores a single path of the backup into memory for comparison.
    auto r = backupengine::NewEngine(*repo, secrets_, logging::Logger()).Restore(ctx_, backupID, path, nullptr, sink);
    EXPECT_TRUE(r) << r.error().Message();
    return sink.text;
  }

  std::string Store() const { return (root_ / "pve-store").string(); }

  std::shared_ptr<hypervisor::Store> clusters_;
  std::unique_ptr<vantrel::testing::FakeProxmox> fake_;
  std::string archive_;
};

bool SkipWithoutSshd(const vantrel::testing::SshdFixture& sshd) {
  // An empty error means the SSH server started and the SSH cases can run.
  if (sshd.error().empty()) return false;
  const char* ci = std::getenv("CI");
  // Under CI=true a missing SSH server is a failure, not a silent skip.
  if (ci != nullptr && std::string(ci) == "true") ADD_FAILURE() << sshd.error();
  return true;
}

TEST_F(GuestBackupTest, GuestBackupsOverEachTransportHoldConfigurationAndArchive) {
  vantrel::testing::SshdFixture sshd;
  struct Case {
    std::string name, transport;
    bool keep;
  };
  // Two local cases differ only in keeping the archive on the node; the SSH case needs the
  // fixture's server.
  for (const auto& c : std::vector<Case>{{"lokal", "local", false}, {"behalten", "local", true}, {"fern", "ssh", false}}) {
    SCOPED_TRACE(c.name);
    if (c.transport == "ssh" && SkipWithoutSshd(sshd)) continue;
    // The SSH store lies under the server's directory so cat over SSH can read it.
    std::string store = c.transport == "ssh" ? sshd.Dir() + "/store-" + c.name : Store() + "-" + c.name;
    UUID cluster = Cluster(c.name, store, c.transport, c.keep, c.transport == "ssh" ? &sshd : nullptr);
    auto executor = GuestExecutor();
    jobs::ExecutionRequest req = Request({Guest("qemu/100", cluster)}, "gast-" + c.name);
    // The archive count before the run, to see whether the run left its archive behind.
    size_t kept = fake_->Archives("backup").size();
    auto [result, err] = executor->Execute(ctx_, req);
    ASSERT_FALSE(err) << err->Message();
    // Two processed objects, the configuration document and the one included disk's image; the
    // backup=0 disk is the single skipped object.
    EXPECT_EQ(result.FilesProcessed, 2);
    EXPECT_EQ(result.FilesSkipped, 1);
    EXPECT_EQ(result.SkipReasons,
              std::vector<std::string>{"scsi1: die platte ist in proxmox von der sicherung ausgenommen (backup=0)"});
    EXPECT_GE(result.BytesProcessed, static_cast<int64_t>(archive_.size()));

    // The identifier follows buildBackupIdentifier: "qemu/100" becomes "qemu-100".
    std::string id = "run-" + req.RunID.String() + "-qemu-100";
    repository::Manifest m = Manifest(id);
    EXPECT_EQ(m.BackupType, "full");
    EXPECT_EQ(m.Source.SourceType, "proxmox_vm");
    EXPECT_EQ(m.Source.SourceID, "qemu/100");
    EXPECT_EQ(m.Source.SourceName, "gast-quelle");
    EXPECT_EQ(m.Source.Hostname, "web");
    auto attributes = m.Source.Attributes;
    // The encryption attribute is dropped before comparing, so the map holds only the guest's own
    // attributes.
    attributes.erase("vantrel.encryption_algorithm");  // the engine's own
    EXPECT_EQ(attributes, (std::map<std::string, std::string>{{"archive_transport", c.transport},
                                                                        {"cluster", c.name},
                                                                        {"cluster_id", cluster.String()},
                                                                        {"disk_count", "2"},
                                                                        {"excluded_disks", "1"},
                                                                        {"firmware_type", "ovmf"},
                                                                        {"guest_id", "qemu/100"}}));
    EXPECT_TRUE(m.RecordsEncryption());
    ASSERT_TRUE(m.Entries.has_value());
    ASSERT_EQ(m.Entries->size(), 2u);
    const auto& doc = (*m.Entries)[0];
    const auto& vma = (*m.Entries)[1];
    EXPECT_EQ(doc.Path, "guest/configuration.json");
    EXPECT_EQ(doc.EntryType, "file");
    EXPECT_EQ(doc.Mode, "0600");
    EXPECT_EQ(vma.Path, "guest/disk-image.vma");
    EXPECT_EQ(vma.EntryType, "disk");
    EXPECT_EQ(vma.Mode, "0600");
    // Both entries share one modification time.
    EXPECT_EQ(doc.ModifiedAt, vma.ModifiedAt);

    // The disk image restores to exactly the archive the fake vzdump wrote.
    EXPECT_EQ(Restore(id, "guest/disk-image.vma"), archive_);
    std::string text = Restore(id, "guest/configuration.json");
    EXPECT_EQ(static_cast<int64_t>(text.size()), doc.SizeBytes);
    // The document begins with guest_id, cluster_name, archive_volume_name and metadata, the key
    // order the JSON codec spells.
    EXPECT_TRUE(text.starts_with("{\n  \"guest_id\": \"qemu/100\",\n  \"cluster_name\": \"" + c.name +
                                 "\",\n  \"archive_volume_name\": \"vantrel-restore-" + id + ".vma\",\n  \"metadata\": {"))
        << text;
    EXPECT_NE(text.find("\\u003ca\\u0026b\\u003e"), std::string::npos) << text;
    // The excluded disk is still described in the document, marked excluded_from_backup.
    EXPECT_NE(text.find("\"excluded_from_backup\": true"), std::string::npos) << text;
    EXPECT_NE(text.find("\"captured_at\": \""), std::string::npos);
    // captured_at is the last key and ends in Z.
    EXPECT_TRUE(text.ends_with("Z\"\n}")) << text;

    // The archive leaves the node unless the cluster keeps archives.
    EXPECT_EQ(fake_->Archives("backup").size(), kept + (c.keep ? 1u : 0u));
    // The dump directory holds one file only when the cluster keeps archives.
    size_t files = std::distance(fs::directory_iterator(store + "/dump"), fs::directory_iterator());
    EXPECT_EQ(files, c.keep ? 1u : 0u);

    auto row = pool_->QueryRow(ctx_,
                               "SELECT b.backup_type, b.logical_bytes, b.encrypted_bytes, b.new_chunk_count, "
                               "b.manifest_ref, b.encrypted::text FROM backups b "
                               "JOIN backup_chains c ON c.id = b.chain_id "
                               "WHERE b.backup_id_in_repository = $1 AND c.source_reference = 'proxmox_vm:qemu/100'",
                               id);
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(row->Get<std::string>(0).value_or(""), "full");
    EXPECT_EQ(row->Get<int64_t>(1).value_or(-1), result.BytesProcessed);
    EXPECT_EQ(row->Get<int64_t>(2).value_or(-1), result.BytesWritten);
    EXPECT_GT(row->Get<int64_t>(3).value_or(0), 0);
    EXPECT_EQ(row->Get<std::string>(5).value_or(""), "true");
    // manifest_ref is the relative path of the manifest within the repository.
    EXPECT_EQ(row->Get<std::string>(4).value_or(""), "manifests/" + id + ".manifest.json");
    // Rows are cleared so the next case starts a new chain and expects a full backup again.
    Exec("DELETE FROM backups");
    Exec("DELETE FROM backup_chains");
  }
}

TEST_F(GuestBackupTest, SecondBackupOfAGuestIsIncrementalAndHostnamesFallBack) {
  UUID cluster = Cluster("verbund", Store(), "local");
  auto executor = GuestExecutor();
  jobs::ExecutionRequest first = Request({Guest("qemu/100", cluster)}, "erst");
  // The second run of the same guest chains on the first one's backup.
  ASSERT_FALSE(executor->Execute(ctx_, first).second);
  jobs::ExecutionRequest second = Request({Guest("qemu/100", cluster)}, "dann");
  ASSERT_FALSE(executor->Execute(ctx_, second).second);
  repository::Manifest m = Manifest("run-" + second.RunID.String() + "-qemu-100");
  EXPECT_EQ(m.BackupType, "incremental");
  EXPECT_EQ(m.ParentBackupID, "run-" + first.RunID.String() + "-qemu-100");
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backups b JOIN backups p ON p.id = b.parent_backup_id "
                            "WHERE b.backup_type = 'incremental'"),
            1);

  // A container names its host name; a guest without either takes the source's name.
  jobs::ExecutionRequest ct =
      Request({Guest("lxc/200", cluster, "proxmox_container"), Guest("qemu/300", cluster)}, "namen");
  auto [result, err] = executor->Execute(ctx_, ct);
  ASSERT_FALSE(err) << err->Message();
  // Two guests with one included disk each give two objects apiece.
  EXPECT_EQ(result.FilesProcessed, 4);
  EXPECT_EQ(Manifest("run-" + ct.RunID.String() + "-lxc-200").Source.Hostname, "ct-host");
  EXPECT_EQ(Manifest("run-" + ct.RunID.String() + "-qemu-300").Source.Hostname, "gast-quelle");
}

TEST_F(GuestBackupTest, FailuresCarryTheirCodeAndClassAndLeaveNothing) {
  UUID cluster = Cluster("verbund", Store(), "local");
  UUID noMount = Cluster("ohne-pfad", Store(), "local");
  // The mount roots no longer name storage "backup", so local transport has no path to the
  // archive.
  Exec("UPDATE proxmox_clusters SET archive_mount_roots = '{\"anderer\": \"/mnt/x\"}'::jsonb WHERE id = $1", noMount);
  auto executor = GuestExecutor();

  // Without a hypervisor store the guest fails as a configuration error.
  EXPECT_EQ(Code(BackUpGuest(*GuestExecutor(false), Guest("qemu/100", cluster)).second),
            "HYPERVISOR_NOT_CONFIGURED/configuration");
  auto unassigned = BackUpGuest(*executor, Guest("qemu/100", std::nullopt)).second;
  EXPECT_EQ(Code(unassigned), "CLUSTER_NOT_ASSIGNED/configuration");
  EXPECT_EQ(unassigned->Message(), "Der Quelle \"qemu/100\" ist kein Virtualisierungsverbund zugewiesen.");
  // Neither of the two configuration failures above reached the fake API.
  EXPECT_EQ(fake_->CallCount(), 0);

  // qemu/999 is unknown to the fake, so reading its configuration fails.
  auto missing = BackUpGuest(*executor, Guest("qemu/999", cluster)).second;
  EXPECT_EQ(Code(missing), "GUEST_METADATA_UNAVAILABLE/source");
  EXPECT_TRUE(missing->Message().starts_with("Die Konfiguration des Gasts ließ sich nicht lesen: ")) << missing->Message();

  // The archive exists on the node but cannot be reached locally, which counts as transient.
  auto unmounted = BackUpGuest(*executor, Guest("qemu/100", noMount)).second;
  EXPECT_EQ(Code(unmounted), "GUEST_ARCHIVE_UNAVAILABLE/transient");
  EXPECT_TRUE(unmounted->Message().starts_with("Das Sicherungsarchiv des Gasts ließ sich nicht lesen: "))
      << unmounted->Message();

  // vzdump ends with an error status and writes no archive, logging four lines.
  vantrel::testing::FakeProxmox::VzdumpBehaviour failing;
  failing.ExitStatus = "job errors";
  failing.WriteArchive = false;
  failing.LogLines = 4;
  fake_->SetVzdump(failing);
  auto [result, vzdump] = BackUpGuest(*executor, Guest("qemu/100", cluster));
  EXPECT_EQ(Code(vzdump), "GUEST_ARCHIVE_UNAVAILABLE/transient");
  // The task log reaches the message, up to its fourth line.
  EXPECT_NE(vzdump->Message().find("zeile 4"), std::string::npos) << vzdump->Message();
  // A failed guest reports no skip reasons, not even the backup=0 disk.
  EXPECT_TRUE(result.SkipReasons.empty());

  // The fake now expects another secret, so the stored one is rejected and the failure is classed
  // as network.
  fake_->SetTokenSecret("anders");
  auto rejected = BackUpGuest(*executor, Guest("qemu/100", cluster)).second;
  EXPECT_EQ(Code(rejected), "HYPERVISOR_UNREACHABLE/network");
  EXPECT_TRUE(rejected->Message().starts_with("Der Virtualisierungsverbund ist nicht erreichbar: ")) << rejected->Message();

  // Through a run each failure is one failed source.
  auto [r, e] = executor->Execute(ctx_, Request({Guest("qemu/100", cluster)}, "abgewiesen"));
  EXPECT_EQ(Code(e), "ALL_SOURCES_FAILED/source");
  // Through Execute the guest's own message follows the source ID and a colon.
  EXPECT_EQ(e->Message(), "Keine der Quellen konnte gesichert werden: qemu/100: " + rejected->Message());
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backups"), 0);
}

TEST_F(GuestBackupTest, AFailingRemoteReadFailsTheSourceAndRecordsNothing) {
  vantrel::testing::SshdFixture sshd;
  // Without an SSH server the test is skipped, or failed under CI by SkipWithoutSshd.
  if (SkipWithoutSshd(sshd)) GTEST_SKIP() << sshd.error();
  UUID cluster = Cluster("fern", sshd.Dir() + "/store", "ssh", false, &sshd);
  // The task names an archive that the listing shows but the node's disk lacks: cat fails
  // while the engine reads.
  vantrel::testing::FakeProxmox::VzdumpBehaviour b;
  // No archive is written, but one is added to the listing, so the run finds it and then fails
  // reading it over SSH.
  b.WriteArchive = false;
  fake_->SetVzdump(b);
  fake_->AddArchive("backup", {"backup:dump/vzdump-qemu-100-1.vma", 4102444800, 10, 100});
  auto executor = GuestExecutor();
  jobs::ExecutionRequest req = Request({Guest("qemu/100", cluster)}, "fern");
  auto [result, err] = executor->Execute(ctx_, req);
  EXPECT_EQ(Code(err), "ALL_SOURCES_FAILED/source");
  EXPECT_TRUE(err->Message().starts_with("Keine der Quellen konnte gesichert werden: qemu/100: ")) << err->Message();
  // The remote cat's error and its operating-system message are carried into the source's failure.
  EXPECT_NE(err->Message().find("brach auf dem knoten ab: cat: "), std::string::npos) << err->Message();
  EXPECT_NE(err->Message().find("No such file or directory"), std::string::npos) << err->Message();
  EXPECT_EQ(result.FilesProcessed, 0);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backups"), 0);
  auto repo = repository::Open(ctx_, (root_ / "repo").string(), true, logging::Logger());
  ASSERT_TRUE(repo);
  // The engine's failure mid-read leaves no manifest in the repository.
  EXPECT_FALSE((*repo)->ReadManifest(ctx_, "run-" + req.RunID.String() + "-qemu-100"));
}

}  // namespace
}  // namespace vantrel::backupexecutor
