/*
 * Runs the agent service against a fake control plane and the shared backup engine on real
 * temporary directories. Loop tests drive Runner::Run with a sleep function that moves a fake
 * clock, records each pause and cancels the context at a set pause. The recorded pauses and the
 * request targets the fake server saw then show backoff, claim windows and result retries.
 * Execution tests call TaskExecutor::executeTask directly with backup and restore tasks built by
 * one fixture and check the single result each returns. Further tests cover restore-target checks,
 * throttled progress callbacks and registration.
 */
#include "agent/service.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agentprotocol/protocol_json.h"
#include "backupengine/test_support.h"
#include "core/json.h"
#include "testing/fake_control_plane.h"
#include "testing/target_swapper.h"
#include "testing/wait.h"

namespace vantrel::agent {
namespace {

using backupengine::enginetest::CapturedLog;
using backupengine::enginetest::NewRepositoryDir;
using backupengine::enginetest::NewSecretStore;
using backupengine::enginetest::TempDir;
using testing::FakeControlPlane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The fixed task id also forms kResult, which the fake handlers compare request targets against to
// tell result reports from claims.
constexpr const char* kServiceTaskID = "0d9f7a3e-5b1c-4c1e-9f57-2b8e0c7f1a20";
constexpr const char* kHeartbeat = "/api/v1/agents/heartbeat";
constexpr const char* kClaim = "/api/v1/agents/tasks/claim";
const std::string kResult = std::string("/api/v1/agents/tasks/") + kServiceTaskID + "/result";

struct LogLine {
  std::string level;
  std::string msg;
  json::Value line;
};
// Parses the captured log one line at a time as JSON and skips lines that do not parse, keeping
// the whole object so tests can read structured fields beside level and msg.
std::vector<LogLine> Lines(const CapturedLog& log) {
  std::vector<LogLine> out;
  std::istringstream in(log.text());
  for (std::string s; std::getline(in, s);) {
    auto v = json::Parse(s);
    if (!v) continue;
    out.push_back({v->Find("level")->AsString(), v->Find("msg")->AsString(), *v});
  }
  return out;
}
// Matches msg exactly; tests count the returned lines to check how often a message was logged.
std::vector<LogLine> Find(const CapturedLog& log, std::string_view msg) {
  std::vector<LogLine> out;
  for (auto& l : Lines(log)) {
    if (l.msg == msg) out.push_back(l);
  }
  return out;
}

// Creates the parent directories first, so a nested path such as src/dir/b.txt can be written in
// one call; an existing file is truncated.
void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A runner against the fake whose pauses move a fake clock and are recorded; the run stops at the
// pause numbered stopAfter.
struct LoopFixture {
  // The runner's sleep advances the fake clock by each pause, so Run's own time checks agree with
  // the recorded pauses. On the stopAfter-th pause it cancels the scope and returns false, as a
  // context ending mid-pause would. The lambda captures this, so the fixture has to stay at its
  // address while the runner runs.
  explicit LoopFixture(FakeControlPlane::Handler handler, size_t stopAfterPauses)
      : server(std::move(handler)), stopAfter(stopAfterPauses) {
    auto client = std::make_shared<Client>();
    client->serverBaseURL = server.URL();
    client->httpClient = NewAgentHTTPClient().value();
    client->agentToken = "agent-token";
    client->agentVersion = "v1.0.0-rc5";
    // Every loop starts with a 60s heartbeat interval; a test that needs another value overwrites
    // runner.heartbeatInterval before Run.
    runner = NewRunner(client, 60s, log.logger);
    runner.clock = clock;
    runner.sleep = [this](const Context&, Duration d) {
      sleeps.push_back(d);
      clock->Advance(d);
      if (sleeps.size() >= stopAfter) {
        scope.second();
        return false;
      }
      return true;
    };
  }
  // Without this call taskExecutor stays null, which means heartbeats only; with it the runner
  // also claims tasks, pausing poll between claims.
  void WithExecutor(Duration poll) {
    auto executor = std::make_shared<TaskExecutor>();
    executor->logger = log.logger;
    runner.taskExecutor = executor;
    runner.taskPollInterval = poll;
  }
  Status Run() { return runner.Run(scope.first); }

  CapturedLog log;
  FakeControlPlane server;
  size_t stopAfter;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Time::FromUnix(1700000000));
  std::pair<Context, CancelFunc> scope = WithCancel(Context::Background());
  std::vector<Duration> sleeps;
  Runner runner;
};

// Only the body of the Data reply is kept, so handlers can pass it to Json with a status of their
// choice.
const std::string kAcknowledged = FakeControlPlane::Data(200, R"({"acknowledged":true})").Body;

// The first ten heartbeats get their connection dropped and the eleventh is acknowledged, which is
// when the eleventh pause ends the run.
TEST(ServiceLoopTest, UnreachableServerBacksOffThinsWarningsAndRecovers) {
  int heartbeats = 0;
  LoopFixture f(
      [&](const auto&) {
        return ++heartbeats <= 10 ? FakeControlPlane::Drop() : FakeControlPlane::Json(200, kAcknowledged);
      },
      11);
  ASSERT_TRUE(f.Run().has_value());
  // The backoff starts at kInitialBackoff and doubles: 5, 10, 20, 40, 80, 160. Doubling 160 would
  // give 320, so it is capped at kMaximumBackoff (300s) for the last four failures. After the
  // acknowledged heartbeat the pause falls back to the 60s interval.
  EXPECT_EQ(f.sleeps, (std::vector<Duration>{5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s, 300s, 300s, 60s}));
  auto warnings = Find(f.log, "der control server ist nicht erreichbar; der agent versucht es weiter");
  // Of ten dropped heartbeats only the first and the tenth produce the warning, each carrying the
  // failure count reached so far.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].line.Find("ausgefallene_meldungen")->AsInt64(), 1);
  // The next-try field holds the 5s backoff as nanoseconds.
  EXPECT_EQ(warnings[0].line.Find("naechster_versuch_in")->AsInt64(), int64_t{5000000000});
  EXPECT_EQ(warnings[1].line.Find("ausgefallene_meldungen")->AsInt64(), 10);
  auto recovered = Find(f.log, "verbindung zum control server wiederhergestellt");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].line.Find("ausgefallene_meldungen")->AsInt64(), 10);
  EXPECT_EQ(Find(f.log, "agent beendet").size(), 1u);
}

TEST(ServiceLoopTest, HeartbeatErrorsOtherThanRejectionAreLoggedEveryTimeAndBackOff) {
  // A 500 is a server error, not an unreachable server: it is logged on every try with the
  // server's message and code, and it backs off like a dropped connection.
  LoopFixture f([](const auto&) { return FakeControlPlane::Error(500, "INTERNAL_ERROR", "Kaputt."); }, 3);
  ASSERT_TRUE(f.Run().has_value());
  EXPECT_EQ(f.sleeps, (std::vector<Duration>{5s, 10s, 20s}));
  auto errors = Find(f.log, "die lebendmeldung schlug fehl");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].line.Find("error")->AsString(), "der server meldete einen fehler: Kaputt. (INTERNAL_ERROR)");
  EXPECT_TRUE(Find(f.log, "der control server ist nicht erreichbar; der agent versucht es weiter").empty());
}

// A refused token ends the service with the rejection, whether the heartbeat or the claim meets it.
TEST(ServiceLoopTest, RejectedTokenEndsTheLoopWithAnError) {
  // Each refusal target gets a fresh fixture. With the refusal on the claim, the heartbeat before
  // it is acknowledged.
  for (const std::string& refusedOn : std::vector<std::string>{kHeartbeat, kClaim}) {
    SCOPED_TRACE(refusedOn);
    LoopFixture f(
        [&](const FakeControlPlane::Request& r) {
          if (r.Target == refusedOn) return FakeControlPlane::Error(401, "UNAUTHENTICATED", "Ungültig.");
          return FakeControlPlane::Json(200, kAcknowledged);
        },
        5);
    f.WithExecutor(10s);
    auto st = f.Run();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrTokenRejected));
    // The refusal comes on the first heartbeat or on the first claim after it, so Run returns
    // before reaching any pause.
    EXPECT_TRUE(f.sleeps.empty());
  }
}

// Worked trace with a 25s heartbeat and a 10s poll: after the heartbeat come a claim, a 10s pause,
// a claim, a 10s pause, a claim, and then only 5s of the window are left. The next heartbeat is
// followed by a claim and a 10s pause, the fourth, which stops the run.
TEST(ServiceLoopTest, EmptyClaimsPollWithinTheWindowAndTheLastPauseIsShortened) {
  LoopFixture f(
      [](const FakeControlPlane::Request& r) {
        return r.Target == kHeartbeat ? FakeControlPlane::Json(200, kAcknowledged) : FakeControlPlane::Json(204, "");
      },
      4);
  f.runner.heartbeatInterval = 25s;
  f.WithExecutor(10s);
  ASSERT_TRUE(f.Run().has_value());
  EXPECT_EQ(f.sleeps, (std::vector<Duration>{10s, 10s, 5s, 10s}));
  EXPECT_EQ(f.server.Targets(), (std::vector<std::string>{kHeartbeat, kClaim, kClaim, kClaim, kHeartbeat, kClaim}));
}

// A failing claim ends the window, but the next heartbeat waits at least the poll interval.
TEST(ServiceLoopTest, FailedClaimPausesBeforeTheNextHeartbeat) {
  // The handler needs the fixture it is built into, so the pointer is filled in after
  // construction; the handler only runs inside Run, by which time it has been set.
  LoopFixture* fp = nullptr;
  LoopFixture f(
      [&](const FakeControlPlane::Request& r) {
        // A safety net: without the pause the loop would never reach a sleep that stops it.
        if (fp->server.Requests().size() > 8) fp->scope.second();
        return r.Target == kHeartbeat ? FakeControlPlane::Json(200, kAcknowledged)
                                      : FakeControlPlane::Error(503, "SERVICE_UNAVAILABLE", "Später.");
      },
      2);
  fp = &f;
  f.WithExecutor(10s);
  ASSERT_TRUE(f.Run().has_value());
  // Each failed claim ends its window, yet a full 10s poll interval passes before the next
  // heartbeat rather than none.
  EXPECT_EQ(f.sleeps, (std::vector<Duration>{10s, 10s}));
  EXPECT_EQ(f.server.Targets(), (std::vector<std::string>{kHeartbeat, kClaim, kHeartbeat, kClaim}));
  EXPECT_EQ(Find(f.log, "die auftragsabfrage schlug fehl").size(), 2u);
}

// The result is offered again while the link is down or the server failed, for the time the
// report has; a refusal ends it at once. Claims go on afterwards either way.
TEST(ServiceLoopTest, UnknownTaskTypeIsReportedAndItsResultTriedAgainUntilTakenOrRefused) {
  // The final log message when the report time runs out without the result being taken.
  const std::string kLeftToReclaim =
      "das ergebnis liess sich nicht melden; nach ablauf der frist vermerkt der server ein abgeschlossenes backup "
      "aus dem repository und gibt den auftrag sonst als verwaist frei";
  struct Case {
    const char* name;
    std::vector<FakeControlPlane::Reply> answers;  // to the result, in turn; the last one repeats
    std::vector<Duration> sleeps;                  // the retries' pauses, then the claim loop's
    int attempts;
    std::string logged;  // the message that ends the report
  };
  // For the unreachable case the retry pauses are 1, 2, 4, then 5 capped by kMaximumResultRetry
  // four times, which adds up to 27s. Only 3s of kResultReportTimeout's 30s are left, so the last
  // pause is cut to 3s. That makes nine tries, followed by the claim loop's 10s pause.
  const Case cases[] = {
      {"taken on the third try",
       {FakeControlPlane::Drop(), FakeControlPlane::Error(503, "SERVICE_UNAVAILABLE", "Später."),
        FakeControlPlane::Json(204, "")},
       {1s, 2s, 10s},
       3,
       "das ergebnis wurde gemeldet"},
      {"an empty 502 of a proxy is no success",
       {FakeControlPlane::Json(502, ""), FakeControlPlane::Json(204, "")},
       {1s, 10s},
       2,
       "das ergebnis wurde gemeldet"},
      {"refused", {FakeControlPlane::Error(422, "VALIDATION_FAILED", "Nein.")}, {10s}, 1,
       "der server hat das ergebnis abgelehnt"},
      {"unreachable for the whole time", {FakeControlPlane::Drop()}, {1s, 2s, 4s, 5s, 5s, 5s, 5s, 3s, 10s}, 9,
       kLeftToReclaim},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int claims = 0;
    size_t results = 0;
    LoopFixture f(
        [&](const FakeControlPlane::Request& r) {
          if (r.Target == kHeartbeat) return FakeControlPlane::Json(200, kAcknowledged);
          // The index stops at the last answer, so that answer repeats for every later try;
          // results counts the tries.
          if (r.Target == kResult) return tc.answers[std::min(results++, tc.answers.size() - 1)];
          // Only the first claim returns a task, of a type the executor does not know; later
          // claims get 204, meaning nothing to do.
          if (++claims == 1) {
            return FakeControlPlane::Data(200, std::string(R"({"task_id":")") + kServiceTaskID +
                                                   R"(","task_type":"verify","backup":{},"restore":{}})");
          }
          return FakeControlPlane::Json(204, "");
        },
        tc.sleeps.size());
    f.WithExecutor(10s);
    ASSERT_TRUE(f.Run().has_value());
    EXPECT_EQ(f.sleeps, tc.sleeps);
    auto reqs = f.server.Requests();
    // Heartbeat and claim, one request per try, then the next empty claim whose 10s pause ends the
    // run.
    ASSERT_EQ(reqs.size(), 2u + tc.attempts + 1);
    EXPECT_EQ(reqs[2].Target, kResult);
    EXPECT_EQ(reqs[2].Body,
              R"({"status":"failed","bytes_processed":0,"bytes_written":0,"files_processed":0,"files_skipped":0,)"
              R"("error_code":"UNKNOWN_TASK_TYPE","error_message":"Dieser Agent kennt die Auftragsart verify nicht. )"
              R"(Aktualisieren Sie den Agenten.","failure_class":"configuration"})");
    // Every try sends the same body byte for byte.
    for (int i = 0; i < tc.attempts; ++i) EXPECT_EQ(reqs[2 + i].Body, reqs[2].Body);
    EXPECT_EQ(reqs.back().Target, kClaim);
    auto ended = Find(f.log, tc.logged);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].line.Find("auftrag")->AsString(), kServiceTaskID);
    // The try count and the retry notice only appear when a report needed more than one try. The
    // notice is logged once per report, even across eight retries.
    if (tc.attempts > 1) {
      EXPECT_EQ(ended[0].line.Find("versuche")->AsInt64(), tc.attempts);
      EXPECT_EQ(Find(f.log, "das ergebnis liess sich nicht melden; es wird erneut versucht").size(), 1u);
    }
  }
}

// The service is stopped while a task runs: the task fails with the cancellation and its result
// still reaches the control plane.
TEST(ServiceLoopTest, ResultIsReportedDuringShutdown) {
  TempDir work;
  const std::string repo = NewRepositoryDir(work);
  // Read at the slowest limited rate, the backup runs for about half a minute unless stopped.
  WriteFile(work / "src/a.bin", std::string(1 << 20, 'a'));
  // Every claim returns a backup limited to 32768 bytes per second, the smallest limit the
  // bandwidth case below accepts. The 1 MiB file therefore takes about 32 seconds to read.
  LoopFixture f(
      [&](const FakeControlPlane::Request& r) {
        if (r.Target == kHeartbeat) return FakeControlPlane::Json(200, kAcknowledged);
        if (r.Target == kClaim) {
          return FakeControlPlane::Data(200, std::string(R"({"task_id":")") + kServiceTaskID +
                                                 R"(","task_type":"backup","backup":{"backup_id":"b1","source_path":")" +
                                                 work / "src" + R"(","repository_path":")" + repo +
                                                 R"(","compression_level":"balanced","bandwidth_limit_bps":32768},"restore":{}})");
        }
        return FakeControlPlane::Json(204, "");
      },
      100);
  f.WithExecutor(10s);
  // Stops the service once the task holds the repository, that is while it runs.
  std::thread stopper([&] {
    // Waits for the repository lock file, which shows the task is running, or for the context to
    // have ended already.
    const bool held = vantrel::testing::WaitUntil(
        [&] { return fs::exists(repo + "/repository.lock") || f.scope.first.Done(); });
    EXPECT_TRUE(held) << "the task never held the repository";
    f.scope.second();
  });
  auto st = f.Run();
  // Cancelling again after Run returns makes the stopper's condition true even if the lock never
  // appeared, so the join below can complete.
  f.scope.second();
  stopper.join();
  ASSERT_TRUE(st.has_value());
  auto reqs = f.server.Requests();
  // Heartbeat, claim and the result: the result still goes out after cancellation, since reporting
  // is not ended by ctx, and no further claim follows.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].Target, kResult);
  agenttasks::TaskResultPayload result;
  ASSERT_TRUE(json::DecodeStrict(reqs[2].Body, result).has_value());
  EXPECT_EQ(result.Status, "failed");
  EXPECT_EQ(result.ErrorCode, "AGENT_BACKUP_FAILED");
  EXPECT_EQ(result.FailureClass, "source");
  EXPECT_NE(result.ErrorMessage.find("context canceled"), std::string::npos) << result.ErrorMessage;
  // The task released the repository lock even though it was cancelled.
  EXPECT_FALSE(fs::exists(repo + "/repository.lock"));
  EXPECT_EQ(Find(f.log, "agent beendet").size(), 1u);
}

// ---- task execution ----

class TaskExecutionTest : public ::testing::Test {
 protected:
  // The source holds 5 plus 100000 bytes of file content, a directory and a link, which gives the
  // 100005 bytes and four objects the round trip expects.
  void SetUp() override {
    WriteFile(work / "src/a.txt", "alpha");
    WriteFile(work / "src/dir/b.txt", std::string(100000, 'b'));
    fs::create_symlink("a.txt", work / "src/link");
    executor.logger = log.logger;
    executor.secretStore = NewSecretStore();
  }
  // Encryption is on, so a backup needs the executor's secretStore; the "no key material" case
  // below drops it to get ENCRYPTION_KEY_MISSING.
  ClaimedTask BackupTask(std::string type = "backup") {
    ClaimedTask t;
    t.TaskID = UUID::Parse(kServiceTaskID).value();
    t.TaskType = std::move(type);
    t.Backup.BackupID = "run-1-daten";
    t.Backup.SourcePath = work / "src";
    t.Backup.SourceName = "filesystem:" + work / "src";
    t.Backup.RepositoryPath = repo;
    t.Backup.CompressionLevel = "Fast";
    t.Backup.EncryptionEnabled = true;
    return t;
  }
  ClaimedTask RestoreTask(std::string target) {
    ClaimedTask t;
    t.TaskID = UUID::Parse(kServiceTaskID).value();
    t.TaskType = "restore";
    t.Restore.BackupID = "run-1-daten";
    t.Restore.RepositoryPath = repo;
    t.Restore.TargetPath = std::move(target);
    t.Restore.RestorePermissions = true;
    return t;
  }

  TempDir work;
  std::string repo = NewRepositoryDir(work);
  CapturedLog log;
  TaskExecutor executor;
};

TEST_F(TaskExecutionTest, BackupAndRestoreRoundTrip) {
  // An empty task type runs as a backup.
  TaskResultPayload b = executor.executeTask(Context::Background(), BackupTask(""));
  EXPECT_EQ(b.Status, "succeeded") << b.ErrorMessage;
  EXPECT_EQ(b.BytesProcessed, 100005);
  EXPECT_GT(b.BytesWritten, 0);
  EXPECT_EQ(b.FilesProcessed, 4);  // two files, one directory, one link
  EXPECT_EQ(b.FilesSkipped, 0);
  EXPECT_EQ(b.BackupIDInRepository, "run-1-daten");
  EXPECT_FALSE(fs::exists(repo + "/repository.lock"));

  // Padded with blanks: the checked path, not the text as sent, is where the files land.
  TaskResultPayload r = executor.executeTask(Context::Background(), RestoreTask("  " + work / "ziel" + " "));
  EXPECT_EQ(r.Status, "succeeded") << r.ErrorMessage;
  EXPECT_EQ(r.BytesProcessed, 100005);
  // A restore writes nothing to the repository and names no backup in it; both fields are only
  // filled by backups.
  EXPECT_EQ(r.BytesWritten, 0);
  EXPECT_EQ(r.FilesProcessed, 4);
  EXPECT_EQ(r.BackupIDInRepository, "");
  std::ifstream in(work / "ziel/dir/b.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(100000, 'b'));
  EXPECT_EQ(fs::read_symlink(work / "ziel/link"), "a.txt");
}

// The target passes the check, then its name flips to a link into a system directory (/dev/shm
// lies below /dev): the files go into the directory that was checked or nowhere.
TEST_F(TaskExecutionTest, TargetSwappedForALinkIntoASystemDirectoryGetsNoFile) {
  // A backup first, so the restore has content that could land in the system directory.
  ASSERT_EQ(executor.executeTask(Context::Background(), BackupTask()).Status, "succeeded");
  const fs::path system = fs::path("/dev/shm") / ("vantrel-test-" + UUID::MustNewRandom().String());
  ASSERT_TRUE(fs::create_directory(system));
  struct Remove {
    fs::path p;
    // The destructor removes the directory even when an ASSERT returns early.
    ~Remove() { fs::remove_all(p); }
  } remove{system};
  {
    vantrel::testing::TargetSwapper swapper(work / "ziel", system);
    // Forty tries hit the swap at different moments. A try may succeed into the checked directory
    // or fail with one of the two codes, but the system directory must stay empty after each one.
    for (int attempt = 0; attempt < 40; ++attempt) {
      ClaimedTask task = RestoreTask(work / "ziel");
      task.Restore.OverwriteExisting = true;
      TaskResultPayload r = executor.executeTask(Context::Background(), task);
      if (r.Status != "succeeded") {
        ASSERT_EQ(r.Status, "failed");
        ASSERT_TRUE(r.ErrorCode == "RESTORE_TARGET_FORBIDDEN" || r.ErrorCode == "AGENT_RESTORE_FAILED")
            << r.ErrorCode << ": " << r.ErrorMessage;
      }
      ASSERT_TRUE(fs::is_empty(system)) << "attempt " << attempt;
    }
  }
}

TEST_F(TaskExecutionTest, EveryFailureBecomesAResult) {
  // A successful backup first creates run-1-daten, so each case below fails for its own reason and
  // not for an empty repository.
  ASSERT_EQ(executor.executeTask(Context::Background(), BackupTask()).Status, "succeeded");
  struct Case {
    const char* name;
    ClaimedTask task;
    bool withKeys;
    std::string code, failureClass, message;
  };
  auto unreachable = BackupTask();
  unreachable.Backup.RepositoryPath = work / "nirgends";
  auto restoreUnreachable = RestoreTask(work / "ziel");
  restoreUnreachable.Restore.RepositoryPath = work / "nirgends";
  auto bandwidth = BackupTask();
  bandwidth.Backup.BandwidthLimitBps = 1000;
  auto missingSource = BackupTask();
  missingSource.Backup.SourcePath = work / "fehlt";
  auto unknownBackup = RestoreTask(work / "ziel2");
  unknownBackup.Restore.BackupID = "gibt-es-nicht";
  const Case cases[] = {
      {"unknown type", BackupTask("verify"), true, "UNKNOWN_TASK_TYPE", "configuration",
       "Dieser Agent kennt die Auftragsart verify nicht. Aktualisieren Sie den Agenten."},
      {"repository unreachable", unreachable, true, "REPOSITORY_UNREACHABLE", "repository",
       "Das Repository unter \"" + work / "nirgends" + "\" ist von diesem Agenten aus nicht erreichbar: "},
      {"restore repository unreachable", restoreUnreachable, true, "REPOSITORY_UNREACHABLE", "repository",
       "Das Repository unter \"" + work / "nirgends" + "\""},
      {"no key material", BackupTask(), false, "ENCRYPTION_KEY_MISSING", "configuration",
       "Der Auftrag verlangt Verschlüsselung, aber auf diesem Agenten ist kein Schlüsselmaterial eingerichtet."},
      {"bandwidth", bandwidth, true, "INVALID_BANDWIDTH_LIMIT", "configuration",
       "die bandbreitengrenze ist unbrauchbar: weniger als 32768 byte je sekunde sind nicht sinnvoll begrenzbar"},
      {"backup failed", missingSource, true, "AGENT_BACKUP_FAILED", "source", "das zu sichernde verzeichnis existiert nicht"},
      {"target forbidden", RestoreTask("/etc/app"), true, "RESTORE_TARGET_FORBIDDEN", "configuration",
       "das ziel \"/etc/app\" liegt in einem systemverzeichnis (/etc)"},
      {"restore failed", unknownBackup, true, "AGENT_RESTORE_FAILED", "permanent", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A copy per case, so removing the secret store for one case does not affect the cases after
    // it.
    TaskExecutor e = executor;
    if (!tc.withKeys) e.secretStore = nullptr;
    TaskResultPayload r = e.executeTask(Context::Background(), tc.task);
    EXPECT_EQ(r.Status, "failed");
    EXPECT_EQ(r.ErrorCode, tc.code);
    EXPECT_EQ(r.FailureClass, tc.failureClass);
    // Only a prefix is compared because some messages go on with the underlying error. The
    // "restore failed" prefix is empty, so there only the non-empty check applies.
    EXPECT_EQ(r.ErrorMessage.substr(0, tc.message.size()), tc.message) << r.ErrorMessage;
    EXPECT_FALSE(r.ErrorMessage.empty());
    // A failed task reports no counters and no backup id, and it leaves no lock behind.
    EXPECT_EQ(r.BytesProcessed + r.BytesWritten + r.FilesProcessed + r.FilesSkipped, 0);
    EXPECT_EQ(r.BackupIDInRepository, "");
    EXPECT_FALSE(fs::exists(repo + "/repository.lock"));
  }
}

TEST_F(TaskExecutionTest, ObjectsWithoutContentDoNotMakeAPartialFailure) {
  const std::string sock = work / "src/sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  // Binding creates a socket file in the source tree; the backup must still succeed with nothing
  // skipped.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  TaskResultPayload r = executor.executeTask(Context::Background(), BackupTask());
  ::close(fd);
  EXPECT_EQ(r.Status, "succeeded");
  EXPECT_EQ(r.FilesSkipped, 0);
}

// Names that are not UTF-8 are stored with U+FFFD; a second name that would become the same path
// is left out as a problem instead of being written twice.
TEST_F(TaskExecutionTest, NamesThatCoincideOnceStoredAreLeftOut) {
  const std::string src = work / "src";
  // Both names end in a byte that is not UTF-8, so stored they become the same name; the same
  // holds for the two directories.
  WriteFile(src + "/a\xfe", "erste");
  WriteFile(src + "/a\xff", "zweite");
  WriteFile(src + "/d\xfe/x", "x aus d-fe");
  WriteFile(src + "/d\xff/x", "x aus d-ff");
  WriteFile(src + "/d\xff/only", "nur hier");
  TaskResultPayload b = executor.executeTask(Context::Background(), BackupTask());
  EXPECT_EQ(b.Status, "partial_failure") << b.ErrorMessage;
  // The \xfe names are kept. The later \xff file and the \xff directory, together with both files
  // below it, are skipped, making four.
  EXPECT_EQ(b.FilesSkipped, 4);  // a\xff, the directory d\xff and both files below it

  TaskResultPayload r = executor.executeTask(Context::Background(), RestoreTask(work / "ziel"));
  ASSERT_EQ(r.Status, "succeeded") << r.ErrorMessage;
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The bytes EF BF BD are U+FFFD in UTF-8, the name the kept entries are restored under.
  EXPECT_EQ(read(work / "ziel/a\xef\xbf\xbd"), "erste");
  EXPECT_EQ(read(work / "ziel/d\xef\xbf\xbd/x"), "x aus d-fe");
  // The skipped directory's files are not merged into the kept directory of the same stored name.
  EXPECT_FALSE(fs::exists(work / "ziel/d\xef\xbf\xbd/only"));
}

TEST(RestoreTargetTest, SystemDirectoriesAreRefused) {
  TempDir dir;
  fs::create_symlink("/etc", dir / "to-etc");
  fs::create_directories(dir / "plain");
  // Each target is paired with the system entry its refusal names. Blanks are trimmed, ".." is
  // resolved, and links are followed, so targets reached through /var/run or a link to /etc are
  // refused too.
  const std::pair<std::string, std::string> refused[] = {
      {"/etc/app", "/etc"},
      {"/usr/local/x", "/usr"},
      {"/var/lib/y", "/var/lib"},
      {"  /etc  ", "/etc"},
      {"/srv/../etc/x", "/etc"},
      // Reached through links: /var/run leads to /run on Debian, and a link below /tmp to /etc.
      {"/run/x", "/var/run"},
      {dir / "to-etc/app", "/etc"},
  };
  for (const auto& [target, entry] : refused) {
    auto got = validateRestoreTarget(target);
    ASSERT_FALSE(got.has_value()) << target;
    EXPECT_NE(got.error().Message().find("liegt in einem systemverzeichnis (" + entry + ")"), std::string::npos)
        << got.error().Message();
  }
  EXPECT_EQ(validateRestoreTarget("/").error().Message(), "das wurzelverzeichnis ist als ziel nicht zulaessig");
  // " /srv/.. " trims and resolves to the root, so it is refused like "/".
  EXPECT_EQ(validateRestoreTarget(" /srv/.. ").error().Message(), "das wurzelverzeichnis ist als ziel nicht zulaessig");

  // Allowed targets come back unchanged. /etcetera passes because /etc only matches whole path
  // components.
  for (const std::string& allowed : std::vector<std::string>{"/var/tmp/restore", "/home/x", "/srv", dir / "plain/ziel", "/etcetera"}) {
    auto got = validateRestoreTarget(allowed);
    ASSERT_TRUE(got.has_value()) << allowed << ": " << got.error().Message();
    EXPECT_EQ(*got, allowed);
  }
  auto relative = validateRestoreTarget(" rel/ziel/ ");
  ASSERT_TRUE(relative.has_value());
  // A relative target is trimmed, made absolute against the current directory and loses its
  // trailing slash.
  EXPECT_EQ(*relative, (fs::current_path() / "rel/ziel").string());

  // "..cache" is a name, not a step up, so the path stays below /etc. "etc2" is a different
  // component, and a relative path never lies within an absolute root.
  EXPECT_TRUE(isWithinRestoreRoot("/etc/..cache", "/etc"));
  EXPECT_FALSE(isWithinRestoreRoot("/etc2", "/etc"));
  EXPECT_FALSE(isWithinRestoreRoot("etc", "/etc"));
}

// Overlapping engine calls start at most one report per five seconds.
TEST(ProgressCallbackTest, ReportsAtMostEveryFiveSeconds) {
  // The lock is needed because eight threads call the callback at once below.
  struct Recorder final : ProgressReporter {
    mutable std::mutex mu;
    mutable std::vector<std::pair<int64_t, int64_t>> calls;
    Status ReportProgress(const Context&, const std::string& id, int64_t bytes, int64_t files) const override {
      std::lock_guard lock(mu);
      EXPECT_EQ(id, kServiceTaskID);
      calls.emplace_back(bytes, files);
      return Ok();
    }
  };
  auto recorder = std::make_shared<Recorder>();
  auto clock = std::make_shared<FakeClock>(Time::FromUnix(1700000000));
  TaskExecutor e;
  e.progressReporter = recorder;
  e.clock = clock;
  auto cb = e.buildProgressCallback(Context::Background(), kServiceTaskID);
  backupengine::Progress p;
  p.BytesProcessed = 100;
  p.ChunksWritten = 3;
  // Reports are measured from the callback's creation time on the fake clock: at 0s and at 4.9s
  // nothing is sent, and at 5.0s exactly one of eight concurrent calls sends.
  cb(p);
  clock->Advance(4900ms);
  cb(p);
  EXPECT_TRUE(recorder->calls.empty());
  clock->Advance(100ms);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { cb(p); });
  for (auto& t : threads) t.join();
  ASSERT_EQ(recorder->calls.size(), 1u);
  // The single report carries the values of p at the time of the call.
  EXPECT_EQ(recorder->calls[0], (std::pair<int64_t, int64_t>{100, 3}));
  clock->Advance(5s);
  cb(p);
  EXPECT_EQ(recorder->calls.size(), 2u);

  TaskExecutor none;
  // Without a progress reporter the callback is empty, so the engine gets no progress function.
  EXPECT_FALSE(static_cast<bool>(none.buildProgressCallback(Context::Background(), kServiceTaskID)));
}

TEST(ServiceRunnerTest, DefaultsAndRegistration) {
  CapturedLog log;
  auto client = std::make_shared<Client>();
  // A zero or negative heartbeat interval falls back to kDefaultHeartbeatInterval.
  EXPECT_EQ(NewRunner(client, 0s, log.logger).heartbeatInterval, 60s);
  EXPECT_EQ(NewRunner(client, -5s, log.logger).heartbeatInterval, 60s);

  // An answer without a token or an id is no registration.
  for (const std::string& data :
       {std::string(R"({"agent":{"id":")") + kServiceTaskID + R"(","name":"n"}})", std::string(R"({"agent":{"name":"n"},"agent_token":"t"})")}) {
    FakeControlPlane server([&](const auto&) { return FakeControlPlane::Data(201, data); });
    client->serverBaseURL = server.URL();
    client->httpClient = NewAgentHTTPClient().value();
    client->agentToken.clear();
    Runner runner = NewRunner(client, 0s, log.logger);
    auto reg = runner.RegisterIfNeeded(Context::Background(), "aufnahme");
    ASSERT_FALSE(reg.has_value()) << data;
    EXPECT_TRUE(client->agentToken.empty());
  }
  Runner runner = NewRunner(client, 0s, log.logger);
  // With neither an agent token nor an enrollment token there is nothing to register with.
  EXPECT_TRUE(runner.RegisterIfNeeded(Context::Background(), "").error().Is(ErrNotRegistered));
  client->agentToken = "schon";
  // An existing token makes registration succeed without a server, since the loop's fake servers
  // have gone out of scope, and RegisteredNow stays false.
  auto reg = runner.RegisterIfNeeded(Context::Background(), "aufnahme");
  ASSERT_TRUE(reg.has_value());
  EXPECT_FALSE(reg->RegisteredNow);
}

}  // namespace
}  // namespace vantrel::agent
