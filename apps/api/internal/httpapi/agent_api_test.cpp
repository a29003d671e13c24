// The agent routes over HTTP on loopback: operators issue enrolment tokens and manage agents, an
// agent registers, heartbeats, claims its task and reports on it, with the real registry, task
// queue and identity service on a harness database.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agentregistry/service.h"
#include "agenttasks/store.h"
#include "auth/test_fixture.h"
#include "core/json.h"
#include "httpapi/router.h"
#include "httpserver/test_fixture.h"
#include "repository/test_fixture.h"

namespace vantrel::httpapi {
namespace {

namespace testing = httpserver::testing;

using testing::BuildRequest;
using testing::Client;
using testing::RunningServer;

// Decoded answer of one call. status stays 0 and body stays empty when no response arrived. json
// stays default-constructed when the body is empty or is not valid JSON, so every Str lookup then
// yields "<absent>".
struct Answer {
  int status = 0;
  std::string body;
  json::Value json;

  // A dotted path into the body ("data.agent.name"); numbers, booleans and null as text.
  std::string Str(std::string_view path) const {
    // Walks the path one segment at a time: "data.agent.name" looks up "data", then "agent" inside
    // it, then "name". A missing segment makes cur null, which ends the loop early, and the whole
    // path then reads as "<absent>".
    const json::Value* cur = &json;
    size_t start = 0;
    while (cur) {
      size_t dot = path.find('.', start);
      cur = cur->Find(path.substr(start, dot == std::string_view::npos ? path.size() - start : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (!cur) return "<absent>";
    // Leaves come back as text so tests can compare them as strings: a number as its text form, a
    // boolean as "true" or "false". Objects and arrays give "<composite>" instead of their
    // content.
    switch (cur->kind()) {
      case json::Value::Kind::kString: return cur->AsString();
      case json::Value::Kind::kNumber: return cur->NumberText();
      case json::Value::Kind::kBool: return cur->AsBool() ? "true" : "false";
      case json::Value::Kind::kNull: return "null";
      default: return "<composite>";
    }
  }
  // Gives "<code> <message>" from the error envelope, e.g. "NOT_FOUND Der Agent existiert nicht.".
  // A body without an error gives "<absent> <absent>".
  std::string Error() const { return Str("error.code") + " " + Str("error.message"); }
};

// Field names of an object, in the order AsObject yields them. Empty for null or for any
// non-object. The expected lists in the tests are not alphabetical, so each comparison pins both
// the set and the order of the fields.
std::vector<std::string> Keys(const json::Value* v) {
  std::vector<std::string> keys;
  if (v && v->kind() == json::Value::Kind::kObject) {
    for (const auto& [k, _] : v->AsObject()) keys.push_back(k);
  }
  return keys;
}

// Runs the agent routes on a loopback server over the base fixture's database, account repository,
// recorder and secrets. SetUp gives each test an admin access token and an empty repository
// directory.
class AgentApiTest : public auth::AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    // When the base fixture skipped or failed, nothing else is built, and TearDown then finds no
    // server to stop.
    if (IsSkipped() || HasFatalFailure()) return;
    // The registry runs on its own fake clock, starting at the fixture's current time. Tests move
    // agent time forward with Advance, as the health test does.
    agentClock_ = std::make_shared<FakeClock>(Now());
    agents_ = agentregistry::NewService(agentregistry::NewPostgresStore(pool_), recorder_, logger_, agentClock_);
    tasks_ = agenttasks::NewStore(pool_);
    // The router gets only the auth and agent dependencies; the other RouterDependencies members
    // are left at their defaults.
    RouterDependencies deps;
    deps.Config.HTTP = testing::TestHTTPConfig();
    deps.Logger = logger_;
    deps.AuthRepository = repo_;
    deps.AuditRecorder = recorder_;
    deps.AuthService = auth::NewService(repo_, secrets_, recorder_, cfg_, logger_);
    deps.AgentService = agents_;
    deps.AgentTaskStore = tasks_;
    server_ = std::make_unique<RunningServer>(NewRouter(deps), logger_, deps.Config.HTTP);

    // A super_administrator login whose access token AsUser sends; every operator route in these
    // tests goes through it.
    admin_ = Login(CreateAccount("admin", {"super_administrator"}), "admin");
    // Agent backups are committed here through Commit, and each task's payload points at this
    // path.
    repoPath_ = repository::testing::NewRepositoryDir(dir_);
  }
  // Stop is expected to succeed. The server is stopped before the base fixture tears down its own
  // parts.
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Stop());
    }
    AuthTest::TearDown();
  }

  // An agent's finished backup.
  void Commit(const std::string& backupID) { repository::testing::CommitEmptyBackup(repoPath_, backupID); }

  // The account id is not used; taking it as an argument only makes the account creation run
  // before the login. Login goes by username and the shared test password, and returns the access
  // token, or "<absent>" after a failed login.
  std::string Login(const UUID&, std::string_view username) {
    Answer a = Call("POST", "/api/v1/auth/login",
                    fmt::format(R"({{"username":"{}","password":"{}"}})", username, auth::kTestPassword));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.Str("data.tokens.access_token");
  }

  // One request on a new connection; `authorization` is the whole header value when set.
  Answer Call(std::string_view method, std::string_view target, std::string_view body = "",
              std::string authorization = "") {
    std::vector<std::string> headers{"Content-Type: application/json", "User-Agent: agent-test/1"};
    if (!authorization.empty()) headers.push_back("Authorization: " + authorization);
    // A new client and connection for every call, so no connection state carries from one request
    // to the next.
    Client client(server_->Address());
    auto resp = client.Do(BuildRequest(method, target, headers, body));
    EXPECT_TRUE(resp.has_value()) << method << " " << target;
    Answer a;
    // With no response, the expectation above has already failed. The empty Answer (status 0) lets
    // the test continue to its own checks.
    if (!resp) return a;
    a.status = resp->status;
    a.body = resp->body;
    // A body that does not parse leaves json at the default value instead of failing the call.
    if (!a.body.empty()) a.json = json::Parse(a.body).value_or(json::Value());
    return a;
  }
  Answer AsUser(std::string_view method, std::string_view target, std::string_view body = "") {
    return Call(method, target, body, "Bearer " + admin_);
  }
  Answer AsAgent(const std::string& token, std::string_view method, std::string_view target,
                 std::string_view body = "{}") {
    return Call(method, target, body, "Bearer " + token);
  }

  // Issues a 30-minute enrolment token for the given agent name through the operator route and
  // returns the token text.
  std::string IssueToken(std::string_view name = "kasse-01") {
    Answer a = AsUser("POST", "/api/v1/agents/enrollment-tokens",
                      fmt::format(R"({{"agent_name":"{}","validity_minutes":30}})", name));
    EXPECT_EQ(a.status, 201) << a.body;
    return a.Str("data.token");
  }

  // Registers a new agent; its id and operating token.
  std::pair<std::string, std::string> Register(std::string_view name = "kasse-01") {
    // Each registration issues and uses up its own fresh token, so repeated calls never reuse one.
    Answer a = Call("POST", "/api/v1/agents/register",
                    fmt::format(R"({{"enrollment_token":"{}","hostname":"kasse","platform":"linux",)"
                                R"("architecture":"amd64","version":"1.2.0"}})",
                                IssueToken(name)));
    EXPECT_EQ(a.status, 201) << a.body;
    return {a.Str("data.agent.id"), a.Str("data.agent_token")};
  }

  // Creates the rows a backup task needs, in dependency order: job, its filesystem source, a run,
  // a repository, and a chain on that repository. The task then sits in the queue as pending for
  // the given agent.
  UUID CreateTask(const std::string& agentID) {
    UUID job = Scalar<UUID>("INSERT INTO backup_jobs (name, schedule_type) VALUES ('job', 'manual') RETURNING id");
    UUID source = Scalar<UUID>(
        "INSERT INTO backup_job_sources (job_id, source_type, source_id) VALUES ($1, 'filesystem', '/srv') "
        "RETURNING id",
        job);
    UUID run = Scalar<UUID>(
        "INSERT INTO backup_job_runs (job_id, correlation_id) VALUES ($1, gen_random_uuid()) RETURNING id", job);
    // The repository name and location carry the run id, so several tasks in one test get distinct
    // repositories.
    UUID repository = Scalar<UUID>(
        "INSERT INTO repositories (name, repository_type, location) VALUES ($1, 'local', $2) RETURNING id",
        "repo-" + run.String(), dir_ / ("repo-" + run.String()));
    UUID chain = Scalar<UUID>(
        "INSERT INTO backup_chains (source_reference, repository_id) VALUES ('filesystem:/srv', $1) RETURNING id",
        repository);
    // BackupID "run-x-srv" is the name the lifecycle test later commits to repoPath_ and reports
    // back as backup_id_in_repository.
    agenttasks::BackupPayload p;
    p.BackupID = "run-x-srv";
    p.SourcePath = "/srv";
    p.SourceName = "filesystem:/srv";
    p.RepositoryPath = repoPath_;
    p.RepositoryID = repository.String();
    p.ChainID = chain.String();
    p.CompressionLevel = "balanced";
    auto t = tasks_->CreateBackupTask(ctx_, UUID::Parse(agentID).value(), run, source, p);
    EXPECT_TRUE(t) << t.error().Message();
    return t.value_or(agenttasks::Task{}).ID;
  }

  std::shared_ptr<FakeClock> agentClock_;
  std::shared_ptr<agentregistry::Service> agents_;
  std::shared_ptr<agenttasks::Store> tasks_;
  std::unique_ptr<RunningServer> server_;
  std::string admin_;
  repository::testing::TempDir dir_;
  std::string repoPath_;
};

// One agent through its whole life: token issue, registration, heartbeats, one backup task from
// claim to result, credential rotation and revocation.
TEST_F(AgentApiTest, AgentLifecycleFromEnrolmentToRevocation) {
  // The name is sent with blanks around it and comes back trimmed. No validity_minutes is given,
  // and expires_at equals the agent clock's now plus one hour.
  Answer issued = AsUser("POST", "/api/v1/agents/enrollment-tokens", R"({"agent_name":" kasse-01 "})");
  ASSERT_EQ(issued.status, 201) << issued.body;
  EXPECT_EQ(Keys(issued.json.Find("data")), (std::vector<std::string>{"id", "token", "agent_name", "expires_at"}));
  // The token length is fixed at 43 characters.
  EXPECT_EQ(issued.Str("data.token").size(), 43u);
  EXPECT_EQ(issued.Str("data.agent_name"), "kasse-01");
  EXPECT_EQ(issued.Str("data.expires_at"), FormatRFC3339NanoLoose(agentClock_->Now().Add(1h).UTC()));
  EXPECT_EQ(CountEvents("AGENT_ENROLLMENT_TOKEN_ISSUED"), 1);

  std::string body = fmt::format(R"({{"enrollment_token":"{}","hostname":"kasse","platform":"linux",)"
                                 R"("architecture":"amd64","version":"1.2.0"}})",
                                 issued.Str("data.token"));
  Answer reg = Call("POST", "/api/v1/agents/register", body);
  ASSERT_EQ(reg.status, 201) << reg.body;
  EXPECT_EQ(Keys(reg.json.Find("data")), (std::vector<std::string>{"agent", "agent_token"}));
  EXPECT_EQ(Keys(reg.json.Find("data")->Find("agent")),
            (std::vector<std::string>{"id", "name", "hostname", "platform", "architecture", "version", "status",
                                      "registered_at"}));
  EXPECT_EQ(reg.Str("data.agent.name"), "kasse-01");
  std::string id = reg.Str("data.agent.id");
  std::string token = reg.Str("data.agent_token");
  // Sending the same enrolment token a second time is refused: a token admits one registration
  // only.
  Answer again = Call("POST", "/api/v1/agents/register", body);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.Error(),
            "ENROLLMENT_TOKEN_INVALID Das Aufnahme-Token ist ungültig, abgelaufen oder wurde bereits verwendet.");

  Answer hb = AsAgent(token, "POST", "/api/v1/agents/heartbeat", R"({"version":"1.3.0"})");
  ASSERT_EQ(hb.status, 200) << hb.body;
  EXPECT_EQ(hb.Str("data.acknowledged"), "true");
  EXPECT_TRUE(hb.Str("data.server_time").ends_with("Z")) << hb.body;
  // An empty version in a heartbeat leaves the stored version as it is; the read below still shows
  // "1.3.0".
  ASSERT_EQ(AsAgent(token, "POST", "/api/v1/agents/heartbeat", R"({"version":""})").status, 200);
  Answer read = AsUser("GET", "/api/v1/agents/" + id);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.Str("data.version"), "1.3.0");
  // The address of the last heartbeat is recorded; on loopback it is 127.0.0.1.
  EXPECT_EQ(read.Str("data.last_ip_address"), "127.0.0.1");

  // Tasks: claim, progress, result.
  EXPECT_EQ(AsAgent(token, "POST", "/api/v1/agents/tasks/claim", "kein json").status, 204);
  UUID task = CreateTask(id);
  // Claim does not read its body. Invalid JSON still gets the task, just as the empty queue above
  // answered 204 to the same body.
  Answer claim = AsAgent(token, "POST", "/api/v1/agents/tasks/claim", "kein json");
  ASSERT_EQ(claim.status, 200) << claim.body;
  // Both the backup and the restore payloads appear in the answer, whatever the task type.
  EXPECT_EQ(Keys(claim.json.Find("data")), (std::vector<std::string>{"task_id", "task_type", "backup", "restore"}));
  EXPECT_EQ(claim.Str("data.task_id"), task.String());
  EXPECT_EQ(claim.Str("data.task_type"), "backup");
  EXPECT_EQ(Keys(claim.json.Find("data")->Find("backup")),
            (std::vector<std::string>{"backup_id", "source_path", "source_name", "repository_path", "repository_id",
                                      "chain_id", "incremental", "compression_level", "encryption_enabled"}));
  EXPECT_EQ(Keys(claim.json.Find("data")->Find("restore")),
            (std::vector<std::string>{"backup_id", "repository_path", "target_path", "restore_permissions",
                                      "verify_content"}));
  EXPECT_NE(log_.str().find("ein agent hat einen auftrag uebernommen"), std::string::npos);
  // A claimed task is not handed out again: the second claim answers 204 with an empty body.
  Answer second = AsAgent(token, "POST", "/api/v1/agents/tasks/claim");
  EXPECT_EQ(second.status, 204);
  EXPECT_EQ(second.body, "");

  std::string taskPath = "/api/v1/agents/tasks/" + task.String();
  // A progress report moves the task on. After it the stored status is "running", while a claimed
  // task without progress stays "claimed", as the NUL test shows.
  Answer progress = AsAgent(token, "POST", taskPath + "/progress", R"({"bytes_processed":10,"files_processed":2})");
  EXPECT_EQ(progress.status, 204) << progress.body;
  // A result must report a finished state. "running" is refused and leaves the task unchanged.
  Answer running = AsAgent(token, "POST", taskPath + "/result", R"({"status":"running"})");
  EXPECT_EQ(running.status, 422);
  EXPECT_EQ(running.Error(),
            "VALIDATION_FAILED Ein Ergebnis muss einen abgeschlossenen Zustand melden: succeeded, partial_failure, "
            "failed oder cancelled.");
  EXPECT_EQ(Scalar<std::string>("SELECT status FROM agent_tasks WHERE id = $1", task), "running");
  // A success stands only for the backup the task asked for, and only once it is in the repository.
  const std::string succeeded =
      R"({"status":"succeeded","bytes_processed":50,"bytes_written":20,"files_processed":4,"files_skipped":3,)"
      R"("backup_id_in_repository":"run-x-srv"})";
  // Refused for naming a backup other than the task's "run-x-srv", even though it carries an
  // int64-maximum byte count alongside.
  Answer forged = AsAgent(token, "POST", taskPath + "/result",
                          R"({"status":"succeeded","bytes_processed":9223372036854775807,)"
                          R"("backup_id_in_repository":"run-gibt-es-nicht"})");
  EXPECT_EQ(forged.status, 422) << forged.body;
  EXPECT_EQ(forged.Error(),
            "VALIDATION_FAILED Ein erfolgreiches Ergebnis muss das Backup nennen, das der Auftrag verlangte.");
  EXPECT_EQ(forged.Str("error.details.field"), "backup_id_in_repository");
  // The right backup id, but nothing has been committed yet. The repository check refuses it, and
  // no backups row is written.
  Answer absent = AsAgent(token, "POST", taskPath + "/result", succeeded);
  EXPECT_EQ(absent.status, 422) << absent.body;
  EXPECT_EQ(absent.Error(), "VALIDATION_FAILED Das gemeldete Backup liegt nicht im Repository.");
  EXPECT_EQ(absent.Str("error.details.field"), "backup_id_in_repository");
  EXPECT_EQ(absent.Str("error.details.problem"), "not_in_repository");
  EXPECT_EQ(Scalar<std::string>("SELECT status FROM agent_tasks WHERE id = $1", task), "running");
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backups"), 0);
  // Only now is the backup in the repository, so the same report is accepted.
  Commit("run-x-srv");
  Answer result = AsAgent(token, "POST", taskPath + "/result", succeeded);
  EXPECT_EQ(result.status, 204) << result.body;
  // The reported "succeeded" is stored as "partial_failure" for this report, which counts 3
  // skipped files.
  EXPECT_EQ(Scalar<std::string>("SELECT status FROM agent_tasks WHERE id = $1", task), "partial_failure");
  // The catalogued backup takes bytes_processed 50 as logical_bytes and bytes_written 20 as
  // unique_bytes, giving "run-x-srv/50/20".
  EXPECT_EQ(Scalar<std::string>("SELECT concat_ws('/', backup_id_in_repository, logical_bytes, unique_bytes) "
                                "FROM backups"),
            "run-x-srv/50/20");
  // The same result again, after its answer was lost on the way, is taken without a change.
  EXPECT_EQ(AsAgent(token, "POST", taskPath + "/result", succeeded).status, 204);
  // The repeated result wrote no second backup row.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backups"), 1);
  // Once the result is in, the task is no longer running for this agent. Both a different result
  // and a progress report answer 404.
  for (std::string_view call : {"/result", "/progress"}) {
    Answer late = AsAgent(token, "POST", taskPath + std::string(call),
                          call == "/result" ? R"({"status":"failed"})" : R"({"bytes_processed":1})");
    EXPECT_EQ(late.status, 404) << call;
    EXPECT_EQ(late.Error(), "NOT_FOUND Zu dieser Kennung gibt es keinen laufenden Auftrag dieses Agenten.");
  }

  // Rotation ends the old token at once; revocation ends every call.
  Answer rotated = AsUser("POST", "/api/v1/agents/" + id + "/rotate-credentials");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_EQ(Keys(rotated.json.Find("data")), (std::vector<std::string>{"agent_token", "hinweis"}));
  std::string rotatedToken = rotated.Str("data.agent_token");
  // The token from registration is refused right after rotation.
  Answer old = AsAgent(token, "POST", "/api/v1/agents/heartbeat", R"({"version":"1"})");
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(old.Error(), "UNAUTHENTICATED Das Agent-Token ist ungültig oder wurde widerrufen.");
  EXPECT_EQ(AsAgent(rotatedToken, "POST", "/api/v1/agents/heartbeat", R"({"version":"1"})").status, 200);

  // Revocation answers with the German status text "gesperrt", while the GET at the end reports
  // the stored "revoked".
  Answer revoked = AsUser("POST", "/api/v1/agents/" + id + "/revoke");
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(revoked.Str("data.status"), "gesperrt");
  // Revocation also blocks the rotated token when it tries to claim.
  Answer refused = AsAgent(rotatedToken, "POST", "/api/v1/agents/tasks/claim");
  EXPECT_EQ(refused.Error(), "UNAUTHENTICATED Das Agent-Token ist ungültig oder wurde widerrufen.");
  // A second revoke reports the agent as missing, whereas rotation on the revoked agent answers
  // 409 AGENT_REVOKED.
  EXPECT_EQ(AsUser("POST", "/api/v1/agents/" + id + "/revoke").Error(), "NOT_FOUND Der Agent existiert nicht.");
  Answer rotateRevoked = AsUser("POST", "/api/v1/agents/" + id + "/rotate-credentials");
  EXPECT_EQ(rotateRevoked.status, 409);
  EXPECT_EQ(rotateRevoked.Error(), "AGENT_REVOKED Der Agent ist gesperrt.");
  EXPECT_EQ(AsUser("GET", "/api/v1/agents/" + id).Str("data.status"), "revoked");
}

// Each malformed or unauthorised request against the agent routes, with its status and exact error
// text, followed by checks on the state that must be left untouched.
TEST_F(AgentApiTest, RequestErrorsAnswerWithTheirCodesAndTexts) {
  auto [id, token] = Register();
  UUID task = CreateTask(id);
  // The "reserve" token is never used successfully. The count at the end expects exactly this one
  // unused token, so refused registrations must not use it up.
  std::string unused = IssueToken("reserve");
  struct Case {
    std::string method, target, body, authorization;
    int status;
    std::string error;
  };
  const std::string bearer = "Bearer " + token;
  const std::string user = "Bearer " + admin_;
  // The register cases show the order of checks. An empty token is refused before the platform is
  // checked. The platform is compared case-sensitively ("Linux" fails) before the token is looked
  // up. An unknown field "extra" is refused as unreadable JSON, as is a number where the version
  // text belongs. A missing header, the Basic scheme and a blank bearer all count as no agent
  // token. A user access token counts as an invalid agent token. For validity, 153722867 minutes
  // are 9223372020000000000 ns and fit int64, but one minute more does not.
  std::vector<Case> cases{
      {"POST", "/api/v1/agents/register", "", "", 400, "BAD_REQUEST Die Anfrage enthält keinen Inhalt."},
      {"POST", "/api/v1/agents/register",
       fmt::format(R"({{"enrollment_token":"{}","platform":"linux","extra":1}})", unused), "", 400,
       "BAD_REQUEST Die Anfrage konnte nicht gelesen werden. Erwartet wird gültiges JSON."},
      {"POST", "/api/v1/agents/register", R"({"enrollment_token":"","platform":"Linux"})", "", 422,
       "VALIDATION_FAILED Das Aufnahme-Token ist erforderlich."},
      {"POST", "/api/v1/agents/register", R"({"enrollment_token":"falsch","platform":"Linux"})", "", 422,
       "VALIDATION_FAILED Die angegebene Plattform wird nicht unterstützt (erlaubt: windows, linux, darwin)."},
      {"POST", "/api/v1/agents/register", R"({"enrollment_token":"falsch","platform":"linux"})", "", 401,
       "ENROLLMENT_TOKEN_INVALID Das Aufnahme-Token ist ungültig, abgelaufen oder wurde bereits verwendet."},
      {"POST", "/api/v1/agents/heartbeat", "{}", "", 401,
       "UNAUTHENTICATED Für diesen Zugriff ist ein Agent-Token erforderlich."},
      {"POST", "/api/v1/agents/heartbeat", "{}", "Basic " + token, 401,
       "UNAUTHENTICATED Für diesen Zugriff ist ein Agent-Token erforderlich."},
      {"POST", "/api/v1/agents/heartbeat", "{}", "Bearer    ", 401,
       "UNAUTHENTICATED Für diesen Zugriff ist ein Agent-Token erforderlich."},
      {"POST", "/api/v1/agents/heartbeat", "{}", user, 401,
       "UNAUTHENTICATED Das Agent-Token ist ungültig oder wurde widerrufen."},
      {"POST", "/api/v1/agents/heartbeat", R"({"version":7})", bearer, 400,
       "BAD_REQUEST Die Anfrage konnte nicht gelesen werden. Erwartet wird gültiges JSON."},
      {"POST", "/api/v1/agents/tasks/kein-uuid/progress", "kein json", bearer, 400,
       "BAD_REQUEST Die Auftragskennung ist keine gueltige UUID."},
      {"POST", "/api/v1/agents/tasks/kein-uuid/result", "{}", bearer, 400,
       "BAD_REQUEST Die Auftragskennung ist keine gueltige UUID."},
      {"POST", "/api/v1/agents/tasks/" + task.String() + "/progress", "{}", bearer, 404,
       "NOT_FOUND Zu dieser Kennung gibt es keinen laufenden Auftrag dieses Agenten."},
      {"POST", "/api/v1/agents/tasks/" + UUID::MustNewRandom().String() + "/result", R"({"status":"failed"})",
       bearer, 404, "NOT_FOUND Zu dieser Kennung gibt es keinen laufenden Auftrag dieses Agenten."},
      {"POST", "/api/v1/agents/kein-uuid/revoke", "", user, 400,
       "BAD_REQUEST Die angegebene Kennung ist keine gültige UUID."},
      {"GET", "/api/v1/agents/kein-uuid/health", "", user, 400,
       "BAD_REQUEST Die angegebene Kennung ist keine gültige UUID."},
      {"GET", "/api/v1/agents/" + UUID::MustNewRandom().String(), "", user, 404,
       "NOT_FOUND Der Agent existiert nicht."},
      {"POST", "/api/v1/agents/enrollment-tokens", R"({"agent_name":"   "})", user, 422,
       "VALIDATION_FAILED Der Name des Agents ist erforderlich."},
      // Minutes whose nanoseconds do not fit a signed 64-bit count.
      {"POST", "/api/v1/agents/enrollment-tokens", R"({"agent_name":"x","validity_minutes":153722867280913})", user,
       422, "VALIDATION_FAILED Die Gültigkeitsdauer des Aufnahme-Tokens ist zu groß."},
      {"POST", "/api/v1/agents/enrollment-tokens", R"({"agent_name":"x","validity_minutes":-9223372036854775807})",
       user, 422, "VALIDATION_FAILED Die Gültigkeitsdauer des Aufnahme-Tokens ist zu groß."},
  };
  // Each case goes over its own connection. The failure message names the request and shows the
  // body received.
  for (const auto& c : cases) {
    Answer a = Call(c.method, c.target, c.body, c.authorization);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.body << "\n" << a.body;
    EXPECT_EQ(a.Error(), c.error) << c.method << " " << c.target << " " << c.body;
  }
  // Refused registrations used up nothing; the task stayed pending.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM agent_enrollment_tokens WHERE used_at IS NULL"), 1);
  // Progress on the pending task was refused with 404, so it stays pending: an unclaimed task
  // accepts no reports.
  EXPECT_EQ(Scalar<std::string>("SELECT status FROM agent_tasks WHERE id = $1", task), "pending");
  // The largest validity that fits is taken.
  EXPECT_EQ(AsUser("POST", "/api/v1/agents/enrollment-tokens", R"({"agent_name":"x","validity_minutes":153722867})")
                .status,
            201);
  // The scheme word in any case, blanks around the token.
  EXPECT_EQ(Call("POST", "/api/v1/agents/heartbeat", "{}", "bEaReR   " + token + "  ").status, 200);
}

// Bad input in the text fields and counters of every agent route, each refused with its own
// answer. Then come checks that no row changed and that sound reports still pass.
TEST_F(AgentApiTest, NulInTextAndNegativeCountersAreRefusedAndNothingIsStored) {
  auto [id, token] = Register();
  UUID task = CreateTask(id);
  // The task is claimed first, so result and progress reach their content checks instead of the
  // 404 for a task that is not running.
  ASSERT_EQ(AsAgent(token, "POST", "/api/v1/agents/tasks/claim").status, 200);
  const std::string unused = IssueToken("reserve");
  const std::string taskPath = "/api/v1/agents/tasks/" + task.String();
  const std::string bearer = "Bearer " + token;
  const std::string user = "Bearer " + admin_;
  const std::string nul = "BAD_REQUEST Die Eingabe enthält ein NUL-Zeichen.";
  const std::string negative =
      "VALIDATION_FAILED Die Zaehler eines Auftrags (Bytes, Dateien, uebergangene Dateien) duerfen nicht negativ sein.";
  auto registration = [&](std::string_view field, std::string_view value) {
    std::map<std::string, std::string> f{{"hostname", "kasse"}, {"architecture", "amd64"}, {"version", "1.2.0"}};
    f[std::string(field)] = std::string(value);
    return fmt::format(R"({{"enrollment_token":"{}","hostname":"{}","platform":"linux","architecture":"{}",)"
                       R"("version":"{}"}})",
                       unused, f["hostname"], f["architecture"], f["version"]);
  };
  struct Case {
    std::string method, target, body, authorization;
    int status;
    std::string error;
  };
  // NUL is refused wherever it appears: at the start, middle or end of a value, in JSON bodies,
  // and percent-encoded as %00 in query parameters. Negative counters are refused down to the
  // int64 minimum, for progress and for results of either status.
  const std::vector<Case> cases{
      {"POST", "/api/v1/agents/enrollment-tokens", R"({"agent_name":"a\u0000b"})", user, 400, nul},
      {"POST", "/api/v1/agents/register", registration("hostname", R"(k\u0000)"), "", 400, nul},
      {"POST", "/api/v1/agents/register", registration("version", R"(\u0000)"), "", 400, nul},
      {"POST", "/api/v1/agents/register", registration("architecture", R"(amd\u000064)"), "", 400, nul},
      {"POST", "/api/v1/agents/heartbeat", R"({"version":"2.0\u0000"})", bearer, 400, nul},
      {"POST", taskPath + "/result", R"({"status":"failed","error_message":"kaputt\u0000"})", bearer, 400, nul},
      {"POST", taskPath + "/result", R"({"status":"failed","error_code":"\u0000"})", bearer, 400, nul},
      {"POST", taskPath + "/result", R"({"status":"failed","failure_class":"transient\u0000"})", bearer, 400, nul},
      {"POST", taskPath + "/result", R"({"status":"succeeded","backup_id_in_repository":"b\u0000"})", bearer, 400,
       nul},
      // An unknown task stays unknown, whatever the report holds.
      {"POST", "/api/v1/agents/tasks/" + UUID::MustNewRandom().String() + "/result",
       R"({"status":"failed","error_message":"\u0000"})", bearer, 404,
       "NOT_FOUND Zu dieser Kennung gibt es keinen laufenden Auftrag dieses Agenten."},
      {"GET", "/api/v1/agents?status=%00", "", user, 400, nul},
      {"GET", "/api/v1/agents?platform=a%00b", "", user, 400, nul},
      {"POST", taskPath + "/progress", R"({"bytes_processed":-1,"files_processed":1})", bearer, 422, negative},
      {"POST", taskPath + "/progress", R"({"bytes_processed":1,"files_processed":-9223372036854775808})", bearer,
       422, negative},
      {"POST", taskPath + "/result", R"({"status":"succeeded","files_skipped":-1})", bearer, 422, negative},
      {"POST", taskPath + "/result", R"({"status":"succeeded","bytes_processed":-1})", bearer, 422, negative},
      {"POST", taskPath + "/result", R"({"status":"failed","bytes_written":-5})", bearer, 422, negative},
      {"POST", taskPath + "/result", R"({"status":"failed","files_processed":-1})", bearer, 422, negative},
  };
  // The token count is taken before the loop, so the enrolment case with a NUL name is shown to
  // add no token.
  const int64_t tokensBefore = Scalar<int64_t>("SELECT count(*) FROM agent_enrollment_tokens");
  for (const auto& c : cases) {
    Answer a = Call(c.method, c.target, c.body, c.authorization);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.body << "\n" << a.body;
    EXPECT_EQ(a.Error(), c.error) << c.method << " " << c.target << " " << c.body;
  }
  // None of the refused requests wrote anything. No token was issued or used up, and no second
  // agent was created. The refused heartbeat left the version untouched, and the task is still
  // claimed with all four counters at zero.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM agent_enrollment_tokens"), tokensBefore);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM agent_enrollment_tokens WHERE used_at IS NULL"), 1);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM agents"), 1);
  EXPECT_EQ(Scalar<std::string>("SELECT version FROM agents WHERE id = $1", UUID::Parse(id).value()), "1.2.0");
  EXPECT_EQ(Scalar<std::string>("SELECT status FROM agent_tasks WHERE id = $1", task), "claimed");
  EXPECT_EQ(Scalar<int64_t>("SELECT bytes_processed + bytes_written + files_processed + files_skipped FROM agent_tasks "
                            "WHERE id = $1",
                            task),
            0);
  // Sound reports still go through.
  EXPECT_EQ(AsAgent(token, "POST", taskPath + "/progress", R"({"bytes_processed":0,"files_processed":0})").status, 204);
  // Zero counters are not negative and pass. A failed result with a message then finishes the
  // claimed task.
  EXPECT_EQ(AsAgent(token, "POST", taskPath + "/result", R"({"status":"failed","error_message":"ende"})").status, 204);
}

// The agent operator routes by role. An auditor is refused all six routes. A viewer may list but
// may not revoke or issue tokens. An agent token does not count as a login.
TEST_F(AgentApiTest, OperatorRoutesNeedTheirPermissions) {
  auto [id, token] = Register();
  std::string auditor = Login(CreateAccount("pruefer", {"auditor"}), "pruefer");
  std::string viewer = Login(CreateAccount("leser", {"viewer"}), "leser");
  // The auditor's six refusals plus the viewer's two give the 8 PERMISSION_DENIED events counted
  // at the end. The agent token's 401 is not among them.
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/agents"},
           {"GET", "/api/v1/agents/" + id},
           {"GET", "/api/v1/agents/" + id + "/health"},
           {"POST", "/api/v1/agents/" + id + "/revoke"},
           {"POST", "/api/v1/agents/" + id + "/rotate-credentials"},
           {"POST", "/api/v1/agents/enrollment-tokens"}}) {
    Answer a = Call(method, target, "{}", "Bearer " + auditor);
    EXPECT_EQ(a.status, 403) << target << " " << a.body;
    EXPECT_EQ(a.Str("error.code"), "PERMISSION_DENIED");
  }
  EXPECT_EQ(Call("GET", "/api/v1/agents", "", "Bearer " + viewer).status, 200);
  EXPECT_EQ(Call("POST", "/api/v1/agents/" + id + "/revoke", "", "Bearer " + viewer).status, 403);
  EXPECT_EQ(Call("POST", "/api/v1/agents/enrollment-tokens", R"({"agent_name":"x"})", "Bearer " + viewer).status, 403);
  // An agent token is no login.
  EXPECT_EQ(Call("GET", "/api/v1/agents", "", "Bearer " + token).status, 401);
  EXPECT_EQ(CountEvents("PERMISSION_DENIED"), 8);
}

// Health is derived from the agent clock and the stored last heartbeat, and revocation overrides
// both.
TEST_F(AgentApiTest, HealthFollowsHeartbeatAgeAndRevocation) {
  auto [id, token] = Register();
  std::string path = "/api/v1/agents/" + id + "/health";
  // Ten minutes after registration, without any heartbeat, the agent still counts as healthy, with
  // last_heartbeat_at null and a note that it never reported.
  agentClock_->Advance(10min);
  Answer fresh = AsUser("GET", path);
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(Keys(fresh.json.Find("data")),
            (std::vector<std::string>{"agent_id", "status", "message", "version", "last_heartbeat_at", "hinweis"}));
  EXPECT_EQ(fresh.Str("data.status"), "healthy");
  EXPECT_EQ(fresh.Str("data.last_heartbeat_at"), "null");
  EXPECT_EQ(fresh.Str("data.hinweis"), "Dieser Agent hat sich seit seiner Aufnahme noch nie gemeldet.");
  // Sixteen minutes after registration it is offline. The limit for an agent that never reported
  // therefore lies between 10 and 16 minutes.
  agentClock_->Advance(6min);
  Answer stale = AsUser("GET", path);
  EXPECT_EQ(stale.Str("data.status"), "offline");
  EXPECT_EQ(stale.Str("data.message"),
            "Der Agent hat sich zu lange nicht gemeldet. Von diesem System kommen derzeit keine Backups.");

  // A heartbeat 90.9 s ago counts as healthy, and the age comes out in whole seconds as "90". The
  // note is gone once a heartbeat exists.
  Exec("UPDATE agents SET last_heartbeat_at = $1", agentClock_->Now().Add(-90900ms));
  Answer beat = AsUser("GET", path);
  EXPECT_EQ(beat.Str("data.status"), "healthy");
  EXPECT_EQ(beat.Str("data.message"), "Der Agent meldet sich regelmäßig.");
  EXPECT_EQ(beat.Str("data.heartbeat_age_seconds"), "90");
  EXPECT_EQ(beat.Str("data.hinweis"), "<absent>");

  // After revocation the status is "revoked", whatever the heartbeat age.
  ASSERT_EQ(AsUser("POST", "/api/v1/agents/" + id + "/revoke").status, 200);
  Answer revoked = AsUser("GET", path);
  EXPECT_EQ(revoked.Str("data.status"), "revoked");
  EXPECT_EQ(revoked.Str("data.message"), "Der Agent ist gesperrt und sichert nichts mehr.");
}

// Listing with paging and filters over two registered agents, "a" then "b".
TEST_F(AgentApiTest, ListPagesAndFilters) {
  Register("a");
  Register("b");
  // A page size of 500 is cut to 200, and total counts both agents.
  Answer big = AsUser("GET", "/api/v1/agents?page_size=500");
  ASSERT_EQ(big.status, 200) << big.body;
  EXPECT_EQ(big.Str("meta.page_size"), "200");
  EXPECT_EQ(big.Str("meta.total"), "2");
  EXPECT_EQ(big.json.Find("data")->AsArray().size(), 2u);
  // Page 2 of size 1, filtered to linux, holds the second agent, "b".
  Answer page = AsUser("GET", "/api/v1/agents?page=2&page_size=1&platform=linux");
  EXPECT_EQ(page.json.Find("data")->AsArray().at(0).Find("name")->AsString(), "b");
  // An unknown status value filters everything out instead of being refused: total is 0 and the
  // data array is empty.
  Answer none = AsUser("GET", "/api/v1/agents?status=verschollen");
  EXPECT_EQ(none.Str("meta.total"), "0");
  EXPECT_EQ(none.json.Find("data")->AsArray().size(), 0u);
}

}  // namespace
}  // namespace vantrel::httpapi
