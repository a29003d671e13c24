// Backups delegated to the real vantrel-agent while something befalls the control plane, the line
// to it, the agent or the run. Whatever happened, the backup the agent committed is recorded once,
// lists and restores through the API, and nothing is left running. The agent reaches the program
// through a relay, so that it keeps one address across restarts and its line can be cut. Each
// case mostly waits: for the agent's throttled backup (about 10 s), for the stale limit (20 s)
// and, in one case, for the agent to give its report up (30 s).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/api/cmd/vantrel-api/process_test_support.h"
#include "core/json.h"
#include "logging/logger.h"
#include "repository/catalog.h"
#include "repository/repository.h"
#include "testing/api_process.h"
#include "testing/loopback_port.h"
#include "testing/tcp_relay.h"
#include "testing/wait.h"

namespace vantrel::api {
namespace {

using namespace processtest;
using namespace std::chrono_literals;

namespace fs = std::filesystem;
using vantrel::testing::HttpResponse;
using vantrel::testing::LoopbackPort;
using vantrel::testing::TcpRelay;
using vantrel::testing::Variables;

// The source: random bytes, which zstd cannot shrink, read by the agent at the job's limit.
constexpr int kSourceMiB = 6;
constexpr int64_t kBandwidthLimit = 640 * 1024;

enum class Act { kStop, kKill, kDownAtTheReport, kCut, kPause, kCancel, kRotate, kRevoke };

// An act during the agent's backup and what the run and the agent task say once all has settled.
// An empty code means none; nullopt leaves the value unchecked.
struct ActCase {
  std::string name;
  Act act;
  std::string runStatus;
  std::optional<std::string> runCode;
  bool runNamesBackup;  // the run's message says that the backup was recorded for it
  std::string taskStatus;
  std::optional<std::string> taskCode;
  int agentExit;  // 0: the agent runs on and ends so on SIGTERM; 1: it ends by itself
  bool retries;   // the job keeps the default retry policy; else it has one attempt, so no retry prolongs the case
};

void PrintTo(const ActCase& c, std::ostream* os) { *os << c.name; }

const ActCase kCases[] = {
    // vantrel-api stopped (SIGTERM) and started again at once.
    {"Stop", Act::kStop, "failed", "INSTANCE_STOPPED", true, "succeeded", "", 0, false},
    // vantrel-api killed (SIGKILL) and started again at once.
    {"Kill", Act::kKill, "failed", "SCHEDULER_LOST", true, "succeeded", "", 0, false},
    // vantrel-api stopped until the agent has given its result report up.
    {"DownAtTheReport", Act::kDownAtTheReport, "failed", "INSTANCE_STOPPED", true, "succeeded", "AGENT_LOST", 0,
     false},
    // The line refused for 12 s from the agent's first result request on, which is dropped unsent.
    {"CutFor12s", Act::kCut, "succeeded", "", false, "succeeded", "", 0, true},
    // The agent held (SIGSTOP) until the stale limit has failed its task and the run, then let go.
    {"LongPause", Act::kPause, "failed", "ALL_SOURCES_FAILED", true, "succeeded", "", 0, false},
    {"Cancel", Act::kCancel, "cancelled", "CANCELLED", true, "succeeded", "", 0, false},
    // The agent's result is refused (401); the stale-task reclaim finds its manifest.
    {"Rotate", Act::kRotate, "succeeded", "", false, "succeeded", "AGENT_LOST", 1, false},
    {"Revoke", Act::kRevoke, "succeeded", "", false, "succeeded", "AGENT_LOST", 1, false},
};

// A tree of kSourceMiB MiB of random bytes beside a small file, an empty one, a link and an empty
// directory.
void MakeSource(const fs::path& root) {
  std::mt19937_64 random(20261217);
  for (int i = 0; i < kSourceMiB; ++i) {
    std::string data(size_t{1} << 20, '\0');
    for (size_t at = 0; at < data.size(); at += sizeof(uint64_t)) {
      const uint64_t v = random();
      std::memcpy(data.data() + at, &v, sizeof v);
    }
    WriteFile(root / fmt::format("teil-{}/daten.bin", i), data);
  }
  WriteFile(root / "notiz.txt", "Hallo Agent\n");
  WriteFile(root / "leer", "");
  fs::create_directories(root / "leerer-ordner");
  fs::create_symlink("teil-0/daten.bin", root / "verweis");
  ::chmod((root / "notiz.txt").c_str(), 0640);
}

// The backup identifiers of the manifest files in a repository, sorted.
std::vector<std::string> ManifestIDs(const fs::path& repo) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(repo / "manifests", ec)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".manifest.json")) out.push_back(name.substr(0, name.size() - strlen(".manifest.json")));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What the settle waits on: it is over once nothing is at work and nothing changed for a second.
struct Observed {
  std::string busy;    // runs queued or running, agent tasks pending, claimed or running
  std::string runs;    // every run of the job: status/error_code
  std::string tasks;   // every agent task: status/error_code
  std::string listed;  // total of GET /api/v1/backups
  size_t manifests = 0;
  bool agentEnded = false;

  bool operator==(const Observed&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Observed& o) {
    return os << "busy=" << o.busy << " runs=" << o.runs << " tasks=" << o.tasks << " listed=" << o.listed
              << " manifests=" << o.manifests << " agentEnded=" << o.agentEnded;
  }
};

class DelegatedProcessTest : public ProgramTest, public ::testing::WithParamInterface<ActCase> {
 protected:
  Variables ProgramVariables() override {
    return {{"VANTREL_SCHEDULER_STALE_TIMEOUT", "20s"}, {"VANTREL_LOOP_TICK_INTERVAL", "1s"}};
  }

  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(refusing_.ok());
    auto relay = TcpRelay::Start(api_->Address());
    ASSERT_TRUE(relay) << relay.error().Message();
    relay_ = std::move(*relay);
  }

  HttpResponse Call(std::string method, std::string target, std::string body = "") {
    return Send(std::move(method), std::move(target), std::move(body), admin_);
  }

  std::string AwaitText(std::string_view sql, std::string_view arg, const std::vector<std::string>& wanted) {
    return AwaitQueryText(*pool_, sql, arg, wanted, kGuard);
  }

  // Takes the program down with `sig`. Meanwhile the relay sends the agent to a port that refuses,
  // not to the freed one, which another test's program may take.
  void TakeDown(int sig) {
    relay_->SetTarget(fmt::format("127.0.0.1:{}", refusing_.port()));
    api_->Signal(sig);
    EXPECT_EQ(api_->Wait(), sig == SIGTERM ? 0 : 128 + sig) << api_->Stderr();
    stopped_.push_back(std::move(api_));
  }
  // A new instance on the same database, reached by the agent through the relay.
  void BringUp() {
    StartApi();
    if (api_) relay_->SetTarget(api_->Address());
  }

  // The logs of every instance and of the agent, for a failure's message.
  std::string Logs(const Background& agent) const {
    std::string out;
    for (const auto& api : stopped_) out += "--- vantrel-api (beendet)\n" + api->Log() + api->Stderr();
    if (api_) out += "--- vantrel-api\n" + api_->Log() + api_->Stderr();
    return out + "--- vantrel-agent\n" + agent.Out() + agent.Err();
  }

  Observed Observe(const std::string& job, Background& agent) {
    Observed o;
    o.busy = Scalar<std::string>(
        "SELECT ((SELECT count(*) FROM backup_job_runs WHERE status IN ('queued', 'running')) + "
        "(SELECT count(*) FROM agent_tasks WHERE status IN ('pending', 'claimed', 'running')))::text");
    o.runs = Text("SELECT string_agg(concat_ws('/', status, error_code), ',' ORDER BY created_at) "
                  "FROM backup_job_runs WHERE job_id = $1::uuid",
                  job);
    o.tasks = Scalar<std::string>(
        "SELECT coalesce(string_agg(concat_ws('/', status, error_code), ',' ORDER BY created_at), '') "
        "FROM agent_tasks");
    o.listed = AtText(Call("GET", "/api/v1/backups").Json(), "meta.total");
    o.manifests = ManifestIDs(repoPath_).size();
    o.agentEnded = agent.Ended().has_value();
    return o;
  }

  // The backup identifiers in the repository's own catalog, sorted.
  std::vector<std::string> CatalogIDs() {
    std::ostringstream log;
    auto repo = repository::Open(Context::Background(), repoPath_, true, logging::New(log, "test", "info", "json"));
    EXPECT_TRUE(repo) << repo.error().Message();
    if (!repo) return {};
    auto catalog = (*repo)->Catalog(Context::Background());
    EXPECT_TRUE(catalog) << catalog.error().Message();
    if (!catalog) return {};
    EXPECT_FALSE(catalog->RebuiltFromManifests);
    std::vector<std::string> out;
    for (const auto& entry : catalog->Entries) out.push_back(entry.BackupID);
    std::sort(out.begin(), out.end());
    return out;
  }

  LoopbackPort refusing_{LoopbackPort::kRefusing};
  std::unique_ptr<TcpRelay> relay_;
  std::vector<std::unique_ptr<vantrel::testing::ApiProcess>> stopped_;  // kept for their logs
};

TEST_P(DelegatedProcessTest, TheCommittedBackupIsRecordedOnceAndNothingStaysAtWork) {
  const ActCase& c = GetParam();
  const fs::path source = scratch_ / "quelle";
  MakeSource(source);

  // The agent, registered through the relay.
  const Variables keys{{"VANTREL_ENCRYPTION_KEYS", "v1:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
                       {"VANTREL_ENCRYPTION_CURRENT_KEY", "v1"}};
  const fs::path state = scratch_ / "agent/agent-state.json";
  fs::create_directories(state.parent_path());
  HttpResponse enrolment =
      Call("POST", "/api/v1/agents/enrollment-tokens", R"({"agent_name":"agent","validity_minutes":0})");
  ASSERT_EQ(enrolment.status, 201) << enrolment.body;
  auto reg = vantrel::testing::RunTool("vantrel-agent",
                                       {"register", "--server", fmt::format("http://127.0.0.1:{}", relay_->Port()),
                                        "--token", Str(enrolment.Json(), "data.token"), "--state", state.string()},
                                       "", keys);
  ASSERT_TRUE(reg) << reg.error().Message();
  ASSERT_EQ(reg->exitStatus, 0) << reg->out << reg->err;
  auto parsedState = json::Parse(ReadFile(state));
  ASSERT_TRUE(parsedState);
  const std::string agentID = Str(*parsedState, "agent_id");

  HttpResponse created =
      Call("POST", "/api/v1/jobs",
           fmt::format(R"({{"name":"delegiert","schedule":{{"type":"manual"}},)"
                       R"("sources":[{{"type":"filesystem","id":"{}","agent_id":"{}"}}],)"
                       R"("repository_id":"{}","bandwidth_limit_bps":{}}})",
                       source.string(), agentID, repositoryID_, kBandwidthLimit));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string job = Str(created.Json(), "data.id");
  if (!c.retries) {
    // The API has no setting for it.
    ASSERT_TRUE(pool_->Exec(Context::Background(),
                            "UPDATE backup_jobs SET retry_policy = '{\"maximum_attempts\":1,\"initial_delay\":0,"
                            "\"maximum_delay\":0,\"jitter_fraction\":0}' WHERE id = $1::uuid",
                            job));
  }
  if (c.act == Act::kCut) relay_->CutAtRequest("/result HTTP/1.1", 12s);

  HttpResponse started = Call("POST", "/api/v1/jobs/" + job + "/run");
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string run = Str(started.Json(), "data.id");
  // Started once its task waits, the agent takes it with its first claim instead of a poll later.
  ASSERT_EQ(AwaitText("SELECT status FROM agent_tasks WHERE job_run_id = $1::uuid", run, {"pending"}), "pending")
      << api_->Log();
  Background agent("vantrel-agent", {"run", "--state", state.string()}, keys, scratch_ / "agent");
  ASSERT_TRUE(agent.Started());
  const std::string claimed =
      AwaitText("SELECT status FROM agent_tasks WHERE job_run_id = $1::uuid", run, {"claimed", "running"});
  ASSERT_TRUE(claimed == "claimed" || claimed == "running") << claimed << Logs(agent);
  const std::string backupID =
      Text("SELECT task_payload->>'backup_id' FROM agent_tasks WHERE job_run_id = $1::uuid", run);
  const fs::path manifest = fs::path(repoPath_) / "manifests" / (backupID + ".manifest.json");
  std::this_thread::sleep_for(3s);  // into the backup
  ASSERT_FALSE(fs::exists(manifest)) << "the backup ended before the act";

  switch (c.act) {
    case Act::kStop:
      TakeDown(SIGTERM);
      BringUp();
      break;
    case Act::kKill:
      TakeDown(SIGKILL);
      BringUp();
      break;
    case Act::kDownAtTheReport:
      TakeDown(SIGTERM);
      // The give-up is the error line; a warning of the same words says that the agent tries again.
      ASSERT_TRUE(vantrel::testing::WaitUntil(
          [&] {
            return agent.Out().find(R"(level=ERROR msg="das ergebnis liess sich nicht melden)") != std::string::npos;
          },
          kGuard, 200ms))
          << Logs(agent);
      EXPECT_TRUE(fs::exists(manifest));
      BringUp();
      break;
    case Act::kCut:
      break;  // armed before the run
    case Act::kPause: {
      agent.Signal(SIGSTOP);
      const std::string lost = AwaitText(
          "SELECT concat_ws('/', status, error_code) FROM agent_tasks WHERE job_run_id = $1::uuid", run,
          {"failed/AGENT_LOST"});
      const std::string ended = AwaitText("SELECT status FROM backup_job_runs WHERE id = $1::uuid", run,
                                          {"succeeded", "partial_failure", "failed", "cancelled"});
      agent.Signal(SIGCONT);
      EXPECT_EQ(lost, "failed/AGENT_LOST") << Logs(agent);
      EXPECT_EQ(ended, "failed");
      // The task was lost before the agent could commit: only its late result can bring the record.
      EXPECT_FALSE(fs::exists(manifest));
      break;
    }
    case Act::kCancel: {
      HttpResponse r = Call("POST", "/api/v1/backup-runs/" + run + "/cancel");
      EXPECT_EQ(r.status, 200) << r.body;
      break;
    }
    case Act::kRotate: {
      HttpResponse r = Call("POST", "/api/v1/agents/" + agentID + "/rotate-credentials");
      EXPECT_EQ(r.status, 200) << r.body;
      break;
    }
    case Act::kRevoke: {
      HttpResponse r = Call("POST", "/api/v1/agents/" + agentID + "/revoke");
      EXPECT_EQ(r.status, 200) << r.body;
      break;
    }
  }
  ASSERT_TRUE(api_) << Logs(agent);

  // Settled: nothing at work, the agent's backup in the repository and listed as often as there
  // are manifests, an agent that must end ended, and all of it unchanged for a second.
  Observed last;
  const bool settled = vantrel::testing::WaitUntil(
      [&] {
        Observed now = Observe(job, agent);
        const bool stable = now == last;
        last = std::move(now);
        return stable && last.busy == "0" && last.manifests >= 1 && last.listed == std::to_string(last.manifests) &&
               (c.agentExit == 0 || last.agentEnded);
      },
      kGuard, 1s);
  EXPECT_TRUE(settled) << last << "\n" << Logs(agent);

  // The one committed backup: in the manifests, the catalog and the listing, each exactly once.
  const std::vector<std::string> manifests = ManifestIDs(repoPath_);
  EXPECT_EQ(manifests, std::vector<std::string>{backupID});
  EXPECT_EQ(CatalogIDs(), manifests);
  HttpResponse list = Call("GET", "/api/v1/backups");
  ASSERT_EQ(list.status, 200) << list.body;
  const json::Value answer = list.Json();
  std::vector<std::string> listed;
  std::vector<std::string> rowIDs;
  if (const json::Value* data = ValueAt(answer, "data"); data && data->kind() == json::Value::Kind::kArray) {
    for (const json::Value& b : data->AsArray()) {
      listed.push_back(Str(b, "backup_id_in_repository"));
      rowIDs.push_back(Str(b, "id"));
    }
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, manifests) << list.body;
  EXPECT_EQ(AtText(answer, "meta.total"), std::to_string(manifests.size()));
  EXPECT_EQ(Text("SELECT string_agg(backup_id_in_repository, ',') FROM backups WHERE job_run_id = $1::uuid", run),
            backupID);

  // What the run and its task say.
  EXPECT_EQ(Text("SELECT count(*)::text FROM backup_job_runs WHERE job_id = $1::uuid", job), "1");
  EXPECT_EQ(Text("SELECT status FROM backup_job_runs WHERE id = $1::uuid", run), c.runStatus) << Logs(agent);
  if (c.runCode) {
    EXPECT_EQ(Text("SELECT coalesce(error_code, '') FROM backup_job_runs WHERE id = $1::uuid", run), *c.runCode);
  }
  if (c.runNamesBackup) {
    const std::string message = Text("SELECT error_message FROM backup_job_runs WHERE id = $1::uuid", run);
    EXPECT_NE(message.find("Das Backup " + backupID + " wurde für diesen Lauf vermerkt."), std::string::npos)
        << message;
  }
  EXPECT_EQ(Text("SELECT status FROM agent_tasks WHERE job_run_id = $1::uuid", run), c.taskStatus);
  if (c.taskCode) {
    EXPECT_EQ(Text("SELECT coalesce(error_code, '') FROM agent_tasks WHERE job_run_id = $1::uuid", run), *c.taskCode);
  }
  if (c.act == Act::kCut) {
    EXPECT_EQ(relay_->Cuts(), 1);
  }

  // Every listed backup restores through the API to the source as it is.
  const auto want = Tree(source);
  for (size_t i = 0; i < rowIDs.size(); ++i) {
    SCOPED_TRACE(rowIDs[i]);
    const fs::path target = scratch_ / fmt::format("zurueck-{}", i);
    HttpResponse queued = Call("POST", "/api/v1/restores",
                               fmt::format(R"({{"backup_id":"{}","target_path":"{}"}})", rowIDs[i], target.string()));
    ASSERT_EQ(queued.status, 202) << queued.body;
    const std::string restore = Str(queued.Json(), "data.id");
    ASSERT_EQ(AwaitText("SELECT status FROM restore_jobs WHERE id = $1::uuid", restore,
                        {"succeeded", "partial_failure", "failed", "cancelled"}),
              "succeeded")
        << Text("SELECT error_message FROM restore_jobs WHERE id = $1::uuid", restore);
    EXPECT_EQ(Tree(target), want);
  }

  // Nothing left at work, and the agent ends as it should.
  EXPECT_EQ(Observe(job, agent).busy, "0");
  if (c.agentExit == 0) {
    EXPECT_EQ(agent.Stop(), 0) << agent.Out() << agent.Err();
  } else {
    EXPECT_EQ(agent.Await(), c.agentExit) << agent.Out() << agent.Err();
  }
}

INSTANTIATE_TEST_SUITE_P(Acts, DelegatedProcessTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ActCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::api
