// Backups carried out by the real vantrel-api: in-process runs, agent tasks spoken over HTTP by a
// small client here, and the real vantrel-agent program. Runs start on the job loop's tick (10 s),
// so each test waits a few ticks; every wait is only a guard against a hung program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/api/cmd/vantrel-api/process_test_support.h"
#include "backupengine/engine.h"
#include "core/json.h"
#include "crypto/secret_store.h"
#include "database/pool.h"
#include "logging/logger.h"
#include "repository/lock_release.h"
#include "repository/repository.h"
#include "repository/repository_json.h"
#include "runners/backup_runner.h"
#include "runners/restore_runner.h"
#include "runners/restore_runner_json.h"
#include "testing/api_process.h"
#include "testing/pg_harness.h"
#include "testing/special_files.h"

namespace vantrel::api {
namespace {

using namespace processtest;

namespace fs = std::filesystem;
using vantrel::testing::ApiProcess;
using vantrel::testing::HttpRequest;
using vantrel::testing::HttpResponse;
using vantrel::testing::Variables;

// The key of ServiceVariables: the bytes 0 to 31 under version v1.
constexpr std::string_view kKeys = "v1:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// A small tree with nested directories, an empty file, a link and content spanning several chunks.
void MakeTree(const fs::path& root, std::string_view salt) {
  WriteFile(root / "brief.txt", fmt::format("Hallo {}\n", salt));
  WriteFile(root / "leer", "");
  std::string big;
  for (int i = 0; i < 200000; ++i) big += fmt::format("{}-{};", salt, i * 7919 % 10007);
  WriteFile(root / "tief/unten/gross.bin", big);
  fs::create_directories(root / "leerer-ordner");
  fs::create_symlink("tief/unten/gross.bin", root / "verweis");
  ::chmod((root / "brief.txt").c_str(), 0640);
}

class BackupProcessTest : public ProgramTest {
 protected:
  HttpResponse Call(std::string method, std::string target, std::string body = "", std::string token = "") {
    return Send(std::move(method), std::move(target), std::move(body), token);
  }

  // A manual job over the given sources (a JSON array text); returns its id.
  std::string CreateJob(std::string_view name, std::string_view sources) {
    HttpResponse r = Call("POST", "/api/v1/jobs",
                          fmt::format(R"({{"name":"{}","schedule":{{"type":"manual"}},"sources":{},)"
                                      R"("repository_id":"{}"}})",
                                      name, sources, repositoryID_),
                          admin_);
    EXPECT_EQ(r.status, 201) << r.body;
    return Str(r.Json(), "data.id");
  }

  std::string StartRun(const std::string& jobID) {
    HttpResponse r = Call("POST", "/api/v1/jobs/" + jobID + "/run", "", admin_);
    EXPECT_EQ(r.status, 202) << r.body;
    return Str(r.Json(), "data.id");
  }

  // Waits until the query over `arg` gives one of `wanted` (or the guard ends) and returns it.
  std::string AwaitText(std::string_view sql, std::string_view arg, const std::vector<std::string>& wanted) {
    return AwaitQueryText(*pool_, sql, arg, wanted, kGuard);
  }

  // The run's final status.
  std::string AwaitRun(const std::string& runID) {
    return AwaitText("SELECT status FROM backup_job_runs WHERE id = $1::uuid", runID,
                     {"succeeded", "partial_failure", "failed", "cancelled"});
  }

  // The backups of a run by source part of their identifier: type, parent's identifier, logical,
  // unique and encrypted bytes, whether encrypted, manifest reference, row id.
  struct Record {
    std::string type, parent, logical, unique, encrypted, isEncrypted, manifest, id, rowID;
  };
  std::map<std::string, Record> Backups(const std::string& runID) {
    std::map<std::string, Record> out;
    auto rows = pool_->Query(Context::Background(),
                             "SELECT b.backup_id_in_repository, b.backup_type, "
                             "coalesce(p.backup_id_in_repository, ''), b.logical_bytes::text, "
                             "b.encrypted_bytes::text, b.manifest_ref, b.unique_bytes::text, b.encrypted::text, "
                             "b.id::text FROM backups b "
                             "LEFT JOIN backups p ON p.id = b.parent_backup_id WHERE b.job_run_id = $1::uuid",
                             runID);
    EXPECT_TRUE(rows) << rows.error().Message();
    if (!rows) return out;
    const std::string prefix = "run-" + runID + "-";
    for (const auto& row : *rows) {
      Record r;
      r.id = row.Get<std::string>(0).value_or("");
      r.type = row.Get<std::string>(1).value_or("");
      r.parent = row.Get<std::string>(2).value_or("");
      r.logical = row.Get<std::optional<std::string>>(3).value_or(std::nullopt).value_or("");
      r.encrypted = row.Get<std::optional<std::string>>(4).value_or(std::nullopt).value_or("");
      r.manifest = row.Get<std::string>(5).value_or("");
      r.unique = row.Get<std::optional<std::string>>(6).value_or(std::nullopt).value_or("");
      r.isEncrypted = row.Get<std::string>(7).value_or("");
      r.rowID = row.Get<std::string>(8).value_or("");
      EXPECT_TRUE(r.id.starts_with(prefix)) << r.id;
      out[r.id.substr(std::min(prefix.size(), r.id.size()))] = r;
    }
    return out;
  }

  // The program's key (kKeys) as a secret store of the test.
  static std::shared_ptr<crypto::LocalSecretStore> TestKeys() {
    std::string key(32, '\0');
    for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(i);
    auto store = crypto::NewLocalSecretStore({{"v1", key}}, "v1");
    EXPECT_TRUE(store) << store.error().Message();
    return store.value_or(nullptr);
  }

  // Restores a backup with the shared restore runner into a fresh directory and returns the tree.
  std::map<std::string, std::string> Restore(const std::string& backupID, std::string_view target) {
    std::ostringstream log;
    logging::Logger logger = logging::New(log, "test", "info", "json");
    auto repo = repository::Open(Context::Background(), repoPath_, true, logger);
    EXPECT_TRUE(repo) << repo.error().Message();
    if (!repo) return {};
    runners::RestoreRunner runner{backupengine::NewEngine(*repo, TestKeys(), logger), logger};
    const fs::path dir = scratch_ / target;
    runners::RestoreRunOptions options;
    options.BackupID = backupID;
    options.TargetPath = dir.string();
    options.RestorePermissions = true;
    auto res = runner.RunRestore(Context::Background(), options);
    EXPECT_TRUE(res) << res.error().Message() << log.str();
    return res ? Tree(dir) : std::map<std::string, std::string>{};
  }

  // What an agent does with a claimed backup task: `tree` backed up into the repository under the
  // task's identifier, chain, compression and encryption.
  void BackUpAsAgent(const json::Value& claimed, const fs::path& tree) {
    std::ostringstream log;
    logging::Logger logger = logging::New(log, "test", "info", "json");
    auto repo = repository::Open(Context::Background(), repoPath_, false, logger);
    ASSERT_TRUE(repo) << repo.error().Message();
    repository::LockRelease release{*repo};
    runners::BackupRunner runner{backupengine::NewEngine(*repo, TestKeys(), logger), logger};
    runners::BackupRunOptions options;
    options.BackupID = Str(claimed, "data.backup.backup_id");
    options.SourcePath = tree.string();
    options.SourceName = Str(claimed, "data.backup.source_name");
    options.CompressionLevel = Str(claimed, "data.backup.compression_level");
    options.EncryptionEnabled = ValueAt(claimed, "data.backup.encryption_enabled")->AsBool();
    options.ChainID = Str(claimed, "data.backup.chain_id");
    options.CreatedByVersion = "prüf-agent";
    auto run = runner.RunBackup(Context::Background(), options);
    ASSERT_TRUE(run) << run.error().Message() << log.str();
    ASSERT_TRUE(fs::exists(fs::path(repoPath_) / "manifests" / (options.BackupID + ".manifest.json")));
  }

  // An enrolment token issued by the operator.
  std::string EnrolmentToken(std::string_view name) {
    HttpResponse r = Call("POST", "/api/v1/agents/enrollment-tokens",
                          fmt::format(R"({{"agent_name":"{}","validity_minutes":0}})", name), admin_);
    EXPECT_EQ(r.status, 201) << r.body;
    return Str(r.Json(), "data.token");
  }

};

TEST_F(BackupProcessTest, InProcessRunsChainAndRestoreTheTreesExactly) {
  // Short paths, so that the source part is kept whole (a longer one is shortened with a digest).
  const fs::path a = scratch_ / "a", b = scratch_ / "Ä b";
  MakeTree(a, "a");
  MakeTree(b, "b");
  const std::string job = CreateJob(
      "zwei-quellen", fmt::format(R"([{{"type":"filesystem","id":"{}"}},{{"type":"filesystem","id":"{}"}}])",
                                  a.string(), b.string()));
  // The source part: every letter but ASCII letters and digits made "-", trimmed.
  auto part = [](const fs::path& p) {
    std::string s;
    for (unsigned char c : p.string()) {
      if ((c & 0xC0) == 0x80) continue;  // one "-" per letter, not per byte
      s += (c < 128 && std::isalnum(c)) ? static_cast<char>(c) : '-';
    }
    s = s.substr(s.find_first_not_of('-'));
    s = s.substr(0, s.find_last_not_of('-') + 1);
    EXPECT_LE(s.size(), 23u) << s;
    return s;
  };

  const std::string first = StartRun(job);
  ASSERT_EQ(AwaitRun(first), "succeeded") << api_->Log();
  auto full = Backups(first);
  ASSERT_EQ(full.size(), 2u);
  for (const auto& p : {a, b}) {
    SCOPED_TRACE(p.string());
    ASSERT_TRUE(full.contains(part(p)));
    const Record& r = full[part(p)];
    EXPECT_EQ(r.type, "full");
    EXPECT_EQ(r.parent, "");
    EXPECT_EQ(r.manifest, "manifests/" + r.id + ".manifest.json");
    EXPECT_TRUE(fs::exists(fs::path(repoPath_) / r.manifest));
    // Stored encrypted (the program runs with key material); encrypted_bytes is the stored amount.
    EXPECT_NE(r.logical, "0");
    EXPECT_NE(r.unique, "0");
    EXPECT_EQ(r.encrypted, r.unique);
    EXPECT_EQ(r.isEncrypted, "true");
  }

  // "b" stays as it was: its incremental backup reads and stores nothing, and is encrypted all the
  // same, for the security inspection and for its assurance.
  WriteFile(a / "tief/neu.txt", "neu\n");
  fs::remove(a / "leer");
  const std::string second = StartRun(job);
  ASSERT_EQ(AwaitRun(second), "succeeded") << api_->Log();
  auto incremental = Backups(second);
  ASSERT_EQ(incremental.size(), 2u);
  for (const auto& p : {a, b}) {
    SCOPED_TRACE(p.string());
    const Record& r = incremental[part(p)];
    EXPECT_EQ(r.type, "incremental");
    EXPECT_EQ(r.parent, full[part(p)].id);
    EXPECT_EQ(r.encrypted, r.unique);
    EXPECT_EQ(r.isEncrypted, "true");
  }
  const Record& unchanged = incremental[part(b)];
  EXPECT_EQ(unchanged.logical, "0");
  EXPECT_EQ(unchanged.encrypted, "0");
  HttpResponse security = Call("GET", "/api/v1/security", "", admin_);
  ASSERT_EQ(security.status, 200) << security.body;
  EXPECT_NE(security.body.find(R"("summary":"4 von 4 Wiederherstellungspunkten sind verschluesselt.")"),
            std::string::npos)
      << security.body;
  EXPECT_EQ(security.body.find("Unverschluesselte Wiederherstellungspunkte"), std::string::npos) << security.body;
  HttpResponse assurance = Call("GET", "/api/v1/backups/" + unchanged.rowID + "/assurance", "", admin_);
  ASSERT_EQ(assurance.status, 200) << assurance.body;
  EXPECT_NE(assurance.body.find("Das Backup ist verschluesselt."), std::string::npos) << assurance.body;
  EXPECT_EQ(assurance.body.find("Dieses Backup ist unverschluesselt abgelegt."), std::string::npos)
      << assurance.body;

  EXPECT_EQ(Restore(full[part(b)].id, "zurueck-b"), Tree(b));
  EXPECT_EQ(Restore(incremental[part(a)].id, "zurueck-a"), Tree(a));
}

// The threads of a process, from /proc.
int ThreadCount(pid_t pid) {
  std::istringstream status(ReadFile(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(BackupProcessTest, RepositoryFilesThatAreNoRegularFilesAreAnsweredAtOnceAndHoldNoThread) {
  const fs::path data = scratch_ / "daten";
  MakeTree(data, "d");
  const std::string job =
      CreateJob("fremdkoerper", fmt::format(R"([{{"type":"filesystem","id":"{}"}}])", data.string()));
  ASSERT_EQ(AwaitRun(StartRun(job)), "succeeded") << api_->Log();
  std::string manifest, chunk;
  for (const auto& e : fs::recursive_directory_iterator(repoPath_)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".manifest.json")) manifest = e.path().string();
    if (e.is_regular_file() && e.path().string().starts_with(repoPath_ + "/chunks/") && name.size() == 64) {
      chunk = e.path().string();
    }
  }
  ASSERT_FALSE(manifest.empty());
  ASSERT_FALSE(chunk.empty());

  const std::string base = "/api/v1/repositories/" + repositoryID_;
  auto checkRoutes = [&](const std::string& file) {
    for (const char* route : {"/test", "/health-check", "/integrity-scan", "/rebuild-catalog"}) {
      SCOPED_TRACE(route);
      HttpResponse r = Call("POST", base + route, "", admin_);
      EXPECT_EQ(r.status, 200) << r.body;
      if (file == "descriptor") {
        EXPECT_NE(r.body.find(R"("reachable":false)"), std::string::npos) << r.body;
        EXPECT_NE(Str(r.Json(), "data.error").find("der repository-descriptor konnte nicht gelesen werden: open "),
                  std::string::npos)
            << r.body;
      }
    }
  };
  checkRoutes("");
  // The server keeps the core of its request workers once they are started (and starts them while
  // a request finds none idle): started here, by requests at once, they are part of the count the
  // requests below must come back to.
  {
    const std::string address = api_->Address();
    std::vector<std::thread> warm;
    for (int i = 0; i < 48; ++i) {
      warm.emplace_back([&address] {
        HttpRequest req;
        req.target = "/health/live";
        req.sourceAddress = "127.0.0.2";  // the limiter counts this address apart
        (void)vantrel::testing::DoHttp(address, req);
      });
    }
    for (auto& t : warm) t.join();
  }
  const int threads = ThreadCount(api_->Pid());
  ASSERT_GT(threads, 0);

  const std::map<std::string, std::string> files = {{"descriptor", repoPath_ + "/format/repository.json"},
                                                    {"catalog", repoPath_ + "/indexes/catalog.json"},
                                                    {"manifest", manifest},
                                                    {"chunk", chunk},
                                                    {"lock", repoPath_ + "/repository.lock"}};
  int round = 0;
  for (auto kind : vantrel::testing::AllSpecialFiles()) {
    SCOPED_TRACE(vantrel::testing::SpecialFileName(kind));
    // Registration of a repository whose descriptor is one.
    const std::string other = (scratch_ / fmt::format("anders-{}", ++round)).string();
    auto created = vantrel::testing::RunTool("vantrel-repo", {"create", other}, "", {});
    ASSERT_TRUE(created && created->exitStatus == 0);
    fs::remove(other + "/format/repository.json");
    ASSERT_EQ(vantrel::testing::PutSpecialFile(kind, other + "/format/repository.json"), "");
    HttpResponse reg = Call("POST", "/api/v1/repositories",
                            fmt::format(R"({{"name":"anders-{}","location":"{}"}})", round, other), admin_);
    EXPECT_EQ(reg.status, 422) << reg.body;
    EXPECT_NE(Str(reg.Json(), "error.message").find("der repository-descriptor konnte nicht gelesen werden: open "),
              std::string::npos)
        << reg.body;

    for (const auto& [file, path] : files) {
      SCOPED_TRACE(file);
      const bool existed = fs::exists(path);
      if (existed) fs::rename(path, path + ".beiseite");
      ASSERT_EQ(vantrel::testing::PutSpecialFile(kind, path), "");
      checkRoutes(file);
      fs::remove(path);
      if (existed) fs::rename(path + ".beiseite", path);
    }
  }

  // No request left a thread behind.
  int now = ThreadCount(api_->Pid());
  vantrel::testing::WaitUntil([&] { return (now = ThreadCount(api_->Pid())) <= threads; });
  EXPECT_LE(now, threads);

  // A run meets a catalog that is a FIFO: it ends, and its message or its log names the file in
  // the catalog's own words.
  const std::string catalog = repoPath_ + "/indexes/catalog.json";
  fs::rename(catalog, catalog + ".beiseite");
  ASSERT_EQ(vantrel::testing::PutSpecialFile(vantrel::testing::SpecialFile::kFifo, catalog), "");
  const std::string ended = StartRun(job);
  const std::string status = AwaitRun(ended);
  EXPECT_TRUE(status == "succeeded" || status == "partial_failure" || status == "failed") << status << api_->Log();
  const std::string reason = Text("SELECT error_message FROM backup_job_runs WHERE id = $1::uuid", ended) + "\n" +
                             api_->Log();
  EXPECT_NE(reason.find("der katalog konnte nicht gelesen werden: open " + catalog + ": keine reguläre Datei (FIFO)"),
            std::string::npos)
      << reason;
  fs::remove(catalog);
  fs::rename(catalog + ".beiseite", catalog);

  // TearDown stops the program with SIGTERM and wants its orderly exit status.
}

// The agent side of the protocol, spoken by the test.
class TestAgent {
 public:
  explicit TestAgent(std::function<HttpResponse(std::string, std::string, std::string, std::string)> call)
      : call_(std::move(call)) {}
  HttpResponse Register(const std::string& enrolment) {
    HttpResponse r = call_("POST", "/api/v1/agents/register",
                           fmt::format(R"({{"enrollment_token":"{}","hostname":"prüfrechner","platform":"linux",)"
                                       R"("architecture":"amd64","version":"v9"}})",
                                       enrolment),
                           "");
    id = Str(r.Json(), "data.agent.id");
    token = Str(r.Json(), "data.agent_token");
    return r;
  }
  HttpResponse Post(const std::string& path, const std::string& body) { return call_("POST", path, body, token); }
  // Claims until a task comes (the loop starts the run on its tick) or the guard ends.
  HttpResponse AwaitTask(const std::string& body = "{}") {
    HttpResponse claim;
    vantrel::testing::WaitUntil(
        [&] {
          claim = Post("/api/v1/agents/tasks/claim", body);
          return claim.status != 204;
        },
        kGuard, std::chrono::milliseconds(300));
    return claim;
  }

  std::string id, token;

 private:
  std::function<HttpResponse(std::string, std::string, std::string, std::string)> call_;
};

TEST_F(BackupProcessTest, AnAgentTaskCarriesTheRunAndSilentOrRevokedAgentsEndIt) {
  TestAgent agent([this](std::string m, std::string p, std::string b, std::string t) {
    return Call(std::move(m), std::move(p), std::move(b), std::move(t));
  });
  ASSERT_EQ(agent.Register(EnrolmentToken("prüf-agent")).status, 201);
  ASSERT_EQ(agent.token.size(), 43u);
  HttpResponse beat = agent.Post("/api/v1/agents/heartbeat", R"({"version":"v9"})");
  ASSERT_EQ(beat.status, 200) << beat.body;
  EXPECT_EQ(ValueAt(beat.Json(), "data.acknowledged")->AsBool(), true);

  const std::string sources = fmt::format(R"([{{"type":"filesystem","id":"/srv/daten","agent_id":"{}"}}])", agent.id);
  const std::string job = CreateJob("agent-job", sources);
  const std::string run = StartRun(job);
  // The task appears once the loop has started the run; the claim takes it then.
  HttpResponse claim = agent.AwaitTask("kein json");
  ASSERT_EQ(claim.status, 200) << claim.body;
  const json::Value claimed = claim.Json();
  const json::Value* data = ValueAt(claimed, "data");
  EXPECT_EQ(Keys(data), (std::vector<std::string>{"task_id", "task_type", "backup", "restore"}));
  EXPECT_EQ(Keys(ValueAt(claimed, "data.backup")),
            (std::vector<std::string>{"backup_id", "source_path", "source_name", "repository_path", "repository_id",
                                      "chain_id", "incremental", "compression_level", "encryption_enabled"}));
  EXPECT_EQ(Keys(ValueAt(claimed, "data.restore")),
            (std::vector<std::string>{"backup_id", "repository_path", "target_path", "restore_permissions",
                                      "verify_content"}));
  const std::string taskID = Str(claimed, "data.task_id");
  EXPECT_EQ(Str(claimed, "data.task_type"), "backup");
  EXPECT_EQ(Str(claimed, "data.backup.backup_id"), "run-" + run + "-srv-daten");
  EXPECT_EQ(Str(claimed, "data.backup.source_path"), "/srv/daten");
  EXPECT_EQ(Str(claimed, "data.backup.source_name"), "filesystem:/srv/daten");
  EXPECT_EQ(Str(claimed, "data.backup.repository_path"), repoPath_);
  EXPECT_EQ(Str(claimed, "data.backup.repository_id"), repositoryID_);
  EXPECT_EQ(Str(claimed, "data.backup.compression_level"), "balanced");
  EXPECT_EQ(ValueAt(claimed, "data.backup.incremental")->AsBool(), false);
  EXPECT_EQ(ValueAt(claimed, "data.backup.encryption_enabled")->AsBool(), true);

  const std::string taskPath = "/api/v1/agents/tasks/" + taskID;
  EXPECT_EQ(agent.Post(taskPath + "/progress", R"({"bytes_processed":100,"files_processed":2})").status, 204);
  EXPECT_EQ(Text("SELECT status FROM agent_tasks WHERE id = $1::uuid", taskID), "running");
  // A tree of the test stands in for /srv/daten; the backup carries the task's identity.
  MakeTree(scratch_ / "daten", "d");
  BackUpAsAgent(claimed, scratch_ / "daten");
  const std::string result = fmt::format(
      R"({{"status":"succeeded","bytes_processed":4096,"bytes_written":1024,"files_processed":7,)"
      R"("files_skipped":0,"backup_id_in_repository":"run-{}-srv-daten"}})",
      run);
  EXPECT_EQ(agent.Post(taskPath + "/result", result).status, 204);
  // A repeat, as after a lost answer, is taken as the same report.
  HttpResponse again = agent.Post(taskPath + "/result", result);
  EXPECT_EQ(again.status, 204) << again.body;

  ASSERT_EQ(AwaitRun(run), "succeeded") << api_->Log();
  EXPECT_EQ(Text("SELECT concat_ws('/', bytes_processed, bytes_written, files_processed, files_skipped) "
                 "FROM backup_job_runs WHERE id = $1::uuid",
                 run),
            "4096/1024/7/0");
  auto records = Backups(run);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records["srv-daten"].type, "full");
  // The agent's backup is recorded with the amount it stored, not the amount it read.
  EXPECT_EQ(records["srv-daten"].logical, "4096");
  EXPECT_EQ(records["srv-daten"].unique, "1024");
  EXPECT_EQ(records["srv-daten"].encrypted, "1024");
  EXPECT_EQ(records["srv-daten"].isEncrypted, "true");

  // A second run asks for an incremental backup on top of the agent's first one; the agent falls
  // silent after its claim and the loop's reclaim fails the task.
  const std::string silent = StartRun(job);
  claim = agent.AwaitTask();
  ASSERT_EQ(claim.status, 200) << claim.body;
  EXPECT_EQ(Str(claim.Json(), "data.backup.parent_backup_id"), "run-" + run + "-srv-daten");
  EXPECT_EQ(ValueAt(claim.Json(), "data.backup.incremental")->AsBool(), true);
  const std::string lost = Str(claim.Json(), "data.task_id");
  ASSERT_TRUE(pool_->Exec(Context::Background(),
                          "UPDATE agent_tasks SET heartbeat_at = now() - interval '6 minutes' WHERE id = $1::uuid",
                          lost));
  EXPECT_EQ(AwaitRun(silent), "failed") << api_->Log();
  EXPECT_EQ(Text("SELECT concat_ws('/', status, error_code, failure_class) FROM agent_tasks WHERE id = $1::uuid",
                 lost),
            "failed/AGENT_LOST/transient");
  EXPECT_EQ(Text("SELECT error_code FROM backup_job_runs WHERE id = $1::uuid", silent), "ALL_SOURCES_FAILED");

  // Rotation: the old token is refused at once, the new one works.
  HttpResponse rotated = Call("POST", "/api/v1/agents/" + agent.id + "/rotate-credentials", "", admin_);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const std::string fresh = Str(rotated.Json(), "data.agent_token");
  EXPECT_NE(fresh, agent.token);
  HttpResponse refused = agent.Post("/api/v1/agents/heartbeat", R"({"version":"v9"})");
  agent.token = fresh;
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Str(refused.Json(), "error.message"), "Das Agent-Token ist ungültig oder wurde widerrufen.");
  EXPECT_EQ(agent.Post("/api/v1/agents/heartbeat", R"({"version":"v9"})").status, 200);

  // Revocation: the agent's calls are refused and the run waiting for its task ends.
  const std::string waiting = StartRun(CreateJob("agent-job-2", sources));
  AwaitText("SELECT status FROM agent_tasks WHERE job_run_id = $1::uuid", waiting, {"pending"});
  ASSERT_EQ(Call("POST", "/api/v1/agents/" + agent.id + "/revoke", "", admin_).status, 200);
  EXPECT_EQ(agent.Post("/api/v1/agents/tasks/claim", "{}").status, 401);
  EXPECT_EQ(agent.Post("/api/v1/agents/heartbeat", R"({"version":"v9"})").status, 401);
  EXPECT_EQ(AwaitRun(waiting), "failed") << api_->Log();
}

TEST_F(BackupProcessTest, AResultNamingABackupThatIsNotInTheRepositoryIsRefusedAndRecordsNothing) {
  TestAgent agent([this](std::string m, std::string p, std::string b, std::string t) {
    return Call(std::move(m), std::move(p), std::move(b), std::move(t));
  });
  ASSERT_EQ(agent.Register(EnrolmentToken("faelscher")).status, 201);
  const std::string job =
      CreateJob("agent-job", fmt::format(R"([{{"type":"filesystem","id":"/srv/daten","agent_id":"{}"}}])", agent.id));
  // One attempt, so that the next run is started at once rather than as a retry half a minute later.
  ASSERT_TRUE(pool_->Exec(Context::Background(),
                          "UPDATE backup_jobs SET retry_policy = '{\"maximum_attempts\":1}' WHERE id = $1::uuid", job));
  auto claimTask = [&] {
    HttpResponse claim = agent.AwaitTask();
    EXPECT_EQ(claim.status, 200) << claim.body;
    return claim.Json();
  };
  auto listed = [&] { return AtText(Call("GET", "/api/v1/backups", "", admin_).Json(), "meta.total"); };
  // A genuine backup, reported as the agent reports it.
  auto backUp = [&](const std::string& tree) {
    const std::string run = StartRun(job);
    const json::Value claimed = claimTask();
    MakeTree(scratch_ / tree, tree);
    BackUpAsAgent(claimed, scratch_ / tree);
    EXPECT_EQ(agent.Post("/api/v1/agents/tasks/" + Str(claimed, "data.task_id") + "/result",
                         fmt::format(R"({{"status":"succeeded","bytes_processed":4096,"bytes_written":1024,)"
                                     R"("files_processed":7,"files_skipped":0,"backup_id_in_repository":"{}"}})",
                                     Str(claimed, "data.backup.backup_id")))
                  .status,
              204);
    EXPECT_EQ(AwaitRun(run), "succeeded") << api_->Log();
    EXPECT_EQ(Backups(run).size(), 1u);
    return Str(claimed, "data.backup.backup_id");
  };
  const std::string earlier = backUp("frueher");
  EXPECT_EQ(listed(), "1");

  const std::string forged = StartRun(job);
  const json::Value claimed = claimTask();
  const std::string taskPath = "/api/v1/agents/tasks/" + Str(claimed, "data.task_id");
  const std::string ownID = Str(claimed, "data.backup.backup_id");
  EXPECT_EQ(agent.Post(taskPath + "/progress", R"({"bytes_processed":1,"files_processed":1})").status, 204);
  auto forge = [&](const std::string& id, std::string_view problem) {
    SCOPED_TRACE(id);
    HttpResponse r = agent.Post(
        taskPath + "/result",
        fmt::format(R"({{"status":"succeeded","bytes_processed":9223372036854775807,)"
                    R"("bytes_written":9223372036854775807,"files_processed":9223372036854775807,)"
                    R"("files_skipped":0,"backup_id_in_repository":"{}"}})",
                    id));
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(Str(r.Json(), "error.details.field"), "backup_id_in_repository") << r.body;
    EXPECT_EQ(Str(r.Json(), "error.details.problem"), problem) << r.body;
  };
  forge("run-gibt-es-nicht", "invalid_value");
  forge(ownID, "not_in_repository");
  // The earlier backup's sound manifest under the task's name is not the task's backup: taken, it
  // would restore the earlier files.
  const fs::path manifests = fs::path(repoPath_) / "manifests";
  fs::copy_file(manifests / (earlier + ".manifest.json"), manifests / (ownID + ".manifest.json"));
  forge(ownID, "not_in_repository");
  EXPECT_EQ(listed(), "1");
  EXPECT_EQ(Text("SELECT count(*)::text FROM backups WHERE job_run_id = $1::uuid", forged), "0");

  // The agent falls silent: the reclaim finds no manifest that is the task's own and fails it with
  // its run.
  ASSERT_TRUE(pool_->Exec(
      Context::Background(),
      "UPDATE agent_tasks SET heartbeat_at = now() - interval '6 minutes' WHERE job_run_id = $1::uuid", forged));
  EXPECT_EQ(AwaitRun(forged), "failed") << api_->Log();
  EXPECT_EQ(listed(), "1");
  fs::remove(manifests / (ownID + ".manifest.json"));

  // The next run's genuine backup is recorded.
  backUp("danach");
  EXPECT_EQ(listed(), "2");
}

TEST_F(BackupProcessTest, TheAgentProgramBacksUpBesideAnInProcessSourceAndRestoresIdentically) {
  const fs::path local = scratch_ / "lokal", remote = scratch_ / "entfernt";
  MakeTree(local, "lokal");
  MakeTree(remote, "entfernt");
  const fs::path state = scratch_ / "agent/agent-state.json";
  fs::create_directories(state.parent_path());
  const Variables env{{"VANTREL_ENCRYPTION_KEYS", std::string(kKeys)}, {"VANTREL_ENCRYPTION_CURRENT_KEY", "v1"}};
  const std::string server = "http://" + api_->Address();

  auto reg = vantrel::testing::RunTool(
      "vantrel-agent", {"register", "--server", server + "///", "--token", EnrolmentToken("echter-agent"), "--state",
                        state.string()},
      "", env);
  ASSERT_TRUE(reg) << reg.error().Message();
  ASSERT_EQ(reg->exitStatus, 0) << reg->out << reg->err;
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string stateText = ReadFile(state);
  EXPECT_TRUE(stateText.ends_with("}\n")) << stateText;
  auto parsed = json::Parse(stateText);
  ASSERT_TRUE(parsed) << stateText;
  EXPECT_EQ(Keys(&*parsed), (std::vector<std::string>{"server_base_url", "agent_token", "agent_id", "registered_at"}));
  EXPECT_EQ(Str(*parsed, "server_base_url"), server);
  const std::string agentID = Str(*parsed, "agent_id");

  // A second registration is refused before any request: the fresh token stays unused.
  const std::string unused = EnrolmentToken("zweiter-versuch");
  auto again = vantrel::testing::RunTool(
      "vantrel-agent", {"register", "--server", server, "--token", unused, "--state", state.string()}, "", env);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->exitStatus, 1);
  EXPECT_NE(again->err.find("der agent ist bereits registriert"), std::string::npos) << again->err;
  EXPECT_EQ(ReadFile(state), stateText);
  EXPECT_EQ(Text("SELECT count(*)::text FROM agent_enrollment_tokens WHERE used_at IS NULL AND agent_name = $1",
                 "zweiter-versuch"),
            "1");

  Background run("vantrel-agent", {"run", "--state", state.string()}, env, scratch_ / "agent");
  ASSERT_TRUE(run.Started());

  // One repository for both sources: the run must not keep it locked while the agent writes.
  const std::string job = CreateJob(
      "gemischt", fmt::format(R"([{{"type":"filesystem","id":"{}"}},{{"type":"filesystem","id":"{}","agent_id":"{}"}}])",
                              local.string(), remote.string(), agentID));
  const std::string runID = StartRun(job);
  ASSERT_EQ(AwaitRun(runID), "succeeded") << api_->Log() << run.Out() << run.Err();
  auto records = Backups(runID);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& [part, r] : records) {
    SCOPED_TRACE(part);
    EXPECT_EQ(r.type, "full");
    EXPECT_TRUE(fs::exists(fs::path(repoPath_) / r.manifest));
    EXPECT_NE(r.logical, "0");
    EXPECT_EQ(r.encrypted, r.unique);
    EXPECT_EQ(r.isEncrypted, "true");
  }
  EXPECT_EQ(Text("SELECT status FROM agent_tasks WHERE job_run_id = $1::uuid", runID), "succeeded");
  EXPECT_EQ(Text("SELECT version || ' ' || (last_heartbeat_at IS NOT NULL) FROM agents WHERE id = $1::uuid", agentID),
            "v1.0.0-rc5 true");
  for (const auto& [dir, name] : {std::pair{remote, "entfernt"}, std::pair{local, "lokal"}}) {
    SCOPED_TRACE(name);
    auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.first.ends_with(name); });
    ASSERT_NE(it, records.end());
    EXPECT_EQ(Restore(it->second.id, std::string("zurueck-") + name), Tree(dir));
  }

  EXPECT_EQ(run.Stop(), 0) << run.Out() << run.Err();
  EXPECT_NE(run.Out().find("agent beendet"), std::string::npos) << run.Out();
}

}  // namespace
}  // namespace vantrel::api
