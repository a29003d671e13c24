// The program itself, started as operators start it, against a harness database.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database/conn.h"
#include "database/migrate.h"
#include "httpserver/http_test_client.h"
#include "testing/api_process.h"
#include "testing/loopback_port.h"
#include "testing/pg_harness.h"
#include "testing/wait.h"

namespace vantrel::api {
namespace {

using vantrel::testing::ApiProcess;
using vantrel::testing::LogAttribute;
using vantrel::testing::Variables;

using httpserver::testing::BuildRequest;
using httpserver::testing::Client;

// Fixture on the harness database; each test builds its environment from Vars() and starts its own
// ApiProcess.
class ApiProcessTest : public vantrel::testing::DatabaseTest {
 protected:
  // Builds a fresh Variables map from the harness conninfo on each call, so a test can override
  // entries such as VANTREL_HTTP_SHUTDOWN_TIMEOUT without touching other tests.
  Variables Vars() { return vantrel::testing::ServiceVariables(conninfo()); }
};

// Matches only lowercase version-4 UUIDs: the third group must start with 4 and the fourth with 8,
// 9, a or b, so uppercase hex or another version fails.
const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Checks the live route's body and headers, the versioned health route with its database
// component, 401 on the identity routes, 404 on unknown routes, and an exit status of 0 after
// SIGTERM.
TEST_F(ApiProcessTest, ServesTheHealthRoutesThroughTheMiddlewareChain) {
  ApiProcess api(Vars());
  ASSERT_TRUE(api.Started());
  const std::string address = api.Address();
  // An empty address means the process never reported a listening address; the log and stderr are
  // printed to show why.
  ASSERT_FALSE(address.empty()) << api.Log() << api.Stderr();

  {
    Client c(address);
    auto res = c.Do(BuildRequest("GET", "/health/live"));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 200);
    // The header's request id must also appear as meta.request_id in the body, so the header and
    // the body carry the same id.
    const std::string request_id = res->Header("X-Request-ID");
    EXPECT_TRUE(std::regex_match(request_id, kUUID)) << request_id;
    EXPECT_TRUE(std::regex_match(res->Header("X-Correlation-ID"), kUUID));
    EXPECT_EQ(res->body, "{\"data\":{\"status\":\"alive\"},\"meta\":{\"request_id\":\"" + request_id + "\"}}");
    EXPECT_EQ(res->Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res->Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(res->Header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(res->Header("Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'");
    EXPECT_EQ(res->Header("Cache-Control"), "no-store");
  }
  {
    Client c(address);
    auto res = c.Do(BuildRequest("GET", "/api/v1/health"));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 200) << res->body;
    auto body = json::Parse(res->body);
    ASSERT_TRUE(body.has_value()) << res->body;
    const json::Value* data = body->Find("data");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->Find("status")->AsString(), "healthy");
    EXPECT_EQ(data->Find("version")->AsString(), "v1.0.0-rc5");
    EXPECT_EQ(data->Find("environment")->AsString(), "test");
    // "components" is checked for presence before Find is called on it; the ASSERT below stops the
    // test rather than dereferencing a null pointer.
    const json::Value* db = data->Find("components") ? data->Find("components")->Find("database") : nullptr;
    ASSERT_NE(db, nullptr) << res->body;
    EXPECT_EQ(db->Find("status")->AsString(), "healthy");
  }
  // Every route group is wired: without a token the identity routes refuse, they are not missing.
  for (const char* path : {"/api/v1/me", "/api/v1/users", "/api/v1/roles", "/api/v1/audit-events"}) {
    Client c(address);
    auto res = c.Do(BuildRequest("GET", path));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 401) << path << " " << res->body;
  }
  // Each entry is the method and target in one string. DELETE on a route that does exist is
  // expected to get the same 404 body as an unknown path.
  for (const char* request : {"GET /api/v1/gibt-es-nicht", "DELETE /health/live"}) {
    SCOPED_TRACE(request);
    std::string_view r(request);
    Client c(address);
    // Splits at the first space, e.g. "DELETE /health/live" gives method "DELETE" and target
    // "/health/live".
    auto res = c.Do(BuildRequest(r.substr(0, r.find(' ')), r.substr(r.find(' ') + 1)));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 404);
    // The error body embeds the response's own X-Request-ID, so the body is compared against the
    // header of the same answer.
    EXPECT_EQ(res->body, "{\"error\":{\"code\":\"NOT_FOUND\",\"message\":\"Der angefragte Endpunkt "
                         "existiert nicht.\",\"request_id\":\"" +
                             res->Header("X-Request-ID") + "\"}}");
  }
  // Runs only after every check, so any route failure above is reported before shutdown; an
  // orderly stop must exit with 0.
  api.Signal(SIGTERM);
  EXPECT_EQ(api.Wait(), 0);
}

// Keeps one keep-alive connection idle through SIGTERM and checks that shutdown closes it and logs
// its steps in a fixed order.
TEST_F(ApiProcessTest, SigtermEndsInOrderWithoutWaitingForIdleKeepAliveConnections) {
  Variables vars = Vars();
  // Far beyond the hang guard: a shutdown that waited for the idle connection would not end.
  vars["VANTREL_HTTP_SHUTDOWN_TIMEOUT"] = "10m";
  ApiProcess api(vars);
  const std::string address = api.Address();
  ASSERT_FALSE(address.empty()) << api.Log() << api.Stderr();

  // After its one request this client stays connected and sends nothing, which leaves the server
  // an idle keep-alive connection at shutdown.
  Client idle(address);
  auto res = idle.Do(BuildRequest("GET", "/health/live"));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);

  api.Signal(SIGTERM);
  ASSERT_EQ(api.Wait(), 0) << api.Log() << api.Stderr();
  // The server, not the client, must close the idle connection.
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_EQ(api.Stderr(), "");

  // The job loop's lines interleave with the server's: only the start-up's own order is fixed,
  // and the loop has ended before the program says it has.
  const std::vector<std::string> ordered{"http server wird beendet", "http server beendet", "alle läufe beendet",
                                         "vantrel-api beendet", "datenbankverbindung geschlossen"};
  // Keeps only the five shutdown messages, in the order they were logged; every other line is
  // dropped.
  std::vector<std::string> tail;
  for (const auto& m : api.Messages()) {
    if (std::find(ordered.begin(), ordered.end(), m) != ordered.end()) tail.push_back(m);
  }
  // Drops the job loop's message, whose position among the server's lines is not fixed. The
  // remaining four must then match exactly.
  std::vector<std::string> serverFirst;
  for (const auto& m : tail) {
    if (m != "alle läufe beendet") serverFirst.push_back(m);
  }
  EXPECT_EQ(serverFirst, (std::vector<std::string>{"http server wird beendet", "http server beendet",
                                                   "vantrel-api beendet", "datenbankverbindung geschlossen"}))
      << api.Log();
  // The loop's message must come before "vantrel-api beendet". If it is missing, find returns end
  // and its index equals tail.size(), so the check fails. With the loop at index 2 and the program
  // at 3, the check passes.
  auto loopDone = std::find(tail.begin(), tail.end(), "alle läufe beendet");
  EXPECT_LT(loopDone - tail.begin(), std::find(tail.begin(), tail.end(), "vantrel-api beendet") - tail.begin())
      << api.Log();
}

// Sends oversized fields and checks that only that connection ends with 431, the server keeps
// serving, and each rejection logs one ERROR line.
TEST_F(ApiProcessTest, FieldsTooLongForTheParserEndOnlyTheirConnection) {
  ApiProcess api(Vars());
  const std::string address = api.Address();
  ASSERT_FALSE(address.empty()) << api.Log() << api.Stderr();

  // Each field is longer than 64 KiB and the whole header far below the 1 MiB limit.
  const std::string big(70000, 'x');
  // Three cases: a header value, a header name, and a trailer after a chunked body. Each has 70000
  // bytes, above 65536.
  const std::pair<const char*, std::string> cases[] = {
      {"header value", "GET /health/live HTTP/1.1\r\nHost: t\r\nX-Lang: " + big + "\r\n\r\n"},
      {"header name", "GET /health/live HTTP/1.1\r\nHost: t\r\nX-" + big + ": 1\r\n\r\n"},
      {"trailer value", "POST /api/v1/auth/login HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "2\r\n{}\r\n0\r\nX-Nach: " + big + "\r\n\r\n"},
  };
  for (const auto& [name, raw] : cases) {
    SCOPED_TRACE(name);
    Client c(address);
    // The raw bytes are sent as written, so the malformed request never passes through
    // BuildRequest.
    auto res = c.Do(raw);
    ASSERT_TRUE(res.has_value()) << api.Stderr();
    EXPECT_EQ(res->status, 431);
    EXPECT_NE(res->body.find(R"("code":"REQUEST_HEADER_FIELDS_TOO_LARGE")"), std::string::npos) << res->body;
    // After the 431 the server must close this connection.
    EXPECT_TRUE(c.WaitClosed());

    // A new connection opened right after shows that the process still serves.
    Client live(address);
    auto alive = live.Do(BuildRequest("GET", "/health/live"));
    ASSERT_TRUE(alive.has_value()) << api.Stderr();
    EXPECT_EQ(alive->status, 200);
  }

  // Counts log lines whose message contains "abandoned"; each must be at ERROR level from the http
  // component.
  size_t abandoned = 0;
  std::istringstream log(api.Log());
  for (std::string line; std::getline(log, line);) {
    if (vantrel::testing::LogMessage(line).find("abandoned") == std::string::npos) continue;
    ++abandoned;
    EXPECT_EQ(LogAttribute(line, "level"), "ERROR");
    EXPECT_EQ(LogAttribute(line, "component"), "http");
  }
  // One abandoned line per case, so 3 in total.
  EXPECT_EQ(abandoned, std::size(cases)) << api.Log();
  // A stop with exit status 0 and an empty stderr shows the rejected fields left the process able
  // to shut down normally.
  EXPECT_EQ(api.Stop(), 0) << api.Stderr();
  EXPECT_EQ(api.Stderr(), "");
}

// Holds a login handler past a 1s drain limit and expects exit status 1, a drain error on stderr,
// a closed pool, and no orderly-end message.
TEST_F(ApiProcessTest, AHandlerOutlivingTheShutdownTimeoutEndsWithTheDrainError) {
  Variables vars = Vars();
  // Short on purpose, so the drain gives up while the login is still blocked on the lock.
  vars["VANTREL_HTTP_SHUTDOWN_TIMEOUT"] = "1s";
  ApiProcess api(vars);
  const std::string address = api.Address();
  ASSERT_FALSE(address.empty()) << api.Log() << api.Stderr();

  // A login waits for the account's row while this transaction locks the table.
  auto ctx = Context::Background();
  // Its own connection holds an open transaction with an ACCESS EXCLUSIVE lock on users; any query
  // on users blocks until the ROLLBACK below.
  auto locker = database::Dial(ctx, conninfo());
  ASSERT_TRUE(locker) << locker.error().Message();
  ASSERT_TRUE((*locker)->Exec(ctx, "BEGIN"));
  ASSERT_TRUE((*locker)->Exec(ctx, "LOCK TABLE users IN ACCESS EXCLUSIVE MODE"));
  // The request blocks until the lock is released, so it runs on its own thread and its result is
  // ignored.
  std::thread client([address] {
    (void)vantrel::testing::DoHttp(address, {.method = "POST",
                                             .target = "/api/v1/auth/login",
                                             .body = R"({"username":"jemand","password":"irgendetwas-langes"})"});
  });
  // A third connection polls pg_stat_activity until some backend in this database waits on a lock,
  // so SIGTERM is sent only while the handler is surely in flight.
  auto observer = database::Dial(ctx, conninfo());
  ASSERT_TRUE(observer) << observer.error().Message();
  const bool waiting = vantrel::testing::WaitUntil([&] {
    auto row = (*observer)->QueryRow(
        ctx, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()");
    int64_t n = 0;
    // A failed query or a failed Scan counts as not yet waiting; only a count above 0 ends the
    // wait.
    return row && row->Scan(n) && n > 0;
  });
  ASSERT_TRUE(waiting) << api.Log();

  api.Signal(SIGTERM);
  EXPECT_EQ(api.Wait(), 1) << api.Log();
  (void)(*locker)->Exec(ctx, "ROLLBACK");
  client.join();
  EXPECT_TRUE(api.Stderr().starts_with("vantrel-api konnte nicht gestartet werden: der API-Server wurde "
                                       "unerwartet beendet: http server konnte nicht geordnet beendet "
                                       "werden: "))
      << api.Stderr();
  const auto messages = api.Messages();
  // The pool is closed even when the drain fails, but the orderly-end message "vantrel-api
  // beendet" must not appear.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "datenbankverbindung geschlossen"), messages.end()) << api.Log();
  EXPECT_EQ(std::find(messages.begin(), messages.end(), "vantrel-api beendet"), messages.end()) << api.Log();
}

// Starts the program on databases whose schema is missing, one version behind, or dirty, and
// expects exit status 1 with an exact stderr message.
TEST_F(ApiProcessTest, RefusesToStartOnADatabaseAtTheWrongSchema) {
  struct Case {
    const char* name;
    bool empty;
    std::function<Status(const std::string& conninfo)> prepare;
    std::string message;
  };
  // The newest embedded version and the one before it.
  const auto& migrations = database::EmbeddedMigrations();
  ASSERT_GE(migrations.size(), 2u);
  // If the last two embedded versions were 14 and 15, previous is 14 and newest is 15, and the
  // expected message names both numbers.
  const int64_t newest = migrations.back().version, previous = migrations[migrations.size() - 2].version;
  const Case cases[] = {
      {"empty database", true, nullptr,
       "die Datenbank enthält noch kein Vantrel-Schema. Bitte zuerst 'vantrel-migrate up' ausführen"},
      {"the version before the newest", false,
       [](const std::string& db) { return database::MigrateDown(Context::Background(), db, 1); },
       fmt::format("das Datenbankschema hat Version {}, diese Programmversion erwartet {}. Bitte 'vantrel-migrate "
                   "up' ausführen",
                   previous, newest)},
      {"dirty newest version", false,
       [](const std::string& db) { return vantrel::testing::ExecSQL(db, "UPDATE schema_migrations SET dirty = true"); },
       fmt::format("das Datenbankschema ist in einem unklaren Zustand (Version {}, abgebrochene Migration). Bitte "
                   "den Migrationslauf prüfen und mit 'vantrel-migrate status' den Zustand klären",
                   newest)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c.empty is passed to CreateTestDatabase; the empty case expects the message for a database
    // with no Vantrel schema yet.
    auto db = vantrel::testing::CreateTestDatabase(c.empty);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    // Only the empty case has no prepare step.
    if (c.prepare) {
      ASSERT_TRUE(c.prepare(*db)) << c.name;
    }
    // Points the program at this case's database, not the fixture's.
    ApiProcess api(vantrel::testing::ServiceVariables(*db));
    EXPECT_EQ(api.Wait(), 1);
    // Compared exactly, including the trailing newline.
    EXPECT_EQ(api.Stderr(), "vantrel-api konnte nicht gestartet werden: " + c.message + "\n");
    // Only the start message is logged: the program refuses before any pool message appears.
    EXPECT_EQ(api.Messages(), std::vector<std::string>{"vantrel-api startet"});
    // Dropped inside the loop, so each case starts on a database of its own.
    EXPECT_TRUE(vantrel::testing::DropTestDatabase(*db));
  }
}

TEST_F(ApiProcessTest, EndsAtTheSchemaCheckWhenTheDatabaseIsDown) {
  // The database port is pointed at a loopback port that refuses connections.
  vantrel::testing::LoopbackPort port(vantrel::testing::LoopbackPort::kRefusing);
  Variables vars = Vars();
  vars["VANTREL_DB_PORT"] = std::to_string(port.port());
  ApiProcess api(vars);
  EXPECT_EQ(api.Wait(), 1);
  // The check's own message, not the wait's: the check is not retried.
  EXPECT_TRUE(api.Stderr().starts_with("vantrel-api konnte nicht gestartet werden: "
                                       "der Migrationslauf konnte nicht vorbereitet werden: "))
      << api.Stderr();
  // No "innerhalb von" text, so the failure is the schema check's own and not a timed wait's.
  EXPECT_EQ(api.Stderr().find("innerhalb von"), std::string::npos) << api.Stderr();
  // The text "unbenutzt" must not appear in stderr; the failure message reports a password found
  // there.
  EXPECT_EQ(api.Stderr().find("unbenutzt"), std::string::npos) << "password in " << api.Stderr();
  EXPECT_EQ(api.Messages(), std::vector<std::string>{"vantrel-api startet"});
}

TEST_F(ApiProcessTest, TellsAtStartWhatItsSettingsLeaveOpen) {
  struct Case {
    const char* address;
    const char* level;
    std::string message;
    bool allowInternalTargets;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "INFO", "der dienst laeuft ohne tls und ist nur lokal erreichbar", true},
      {"localhost:0", "INFO", "der dienst laeuft ohne tls und ist nur lokal erreichbar", false},
      {"0.0.0.0:0", "WARN", "DER DIENST LAEUFT OHNE VERSCHLUESSELUNG UND IST VON AUSSEN ERREICHBAR", false},
  };
  const std::string guardOff = "die adresspruefung der benachrichtigungsziele ist abgeschaltet";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Variables vars = Vars();
    vars["VANTREL_HTTP_LISTEN_ADDRESS"] = c.address;
    if (c.allowInternalTargets) vars["VANTREL_ALLOW_INTERNAL_NOTIFICATION_TARGETS"] = "true";
    ApiProcess api(vars);
    auto line = api.AwaitLog(c.message);
    ASSERT_TRUE(line.has_value()) << api.Log() << api.Stderr();
    EXPECT_EQ(LogAttribute(*line, "level"), c.level);
    // The logged address is the configured text as given, port 0 included.
    EXPECT_EQ(LogAttribute(*line, "adresse"), c.address);
    if (std::string_view(c.level) == "WARN") {
      EXPECT_EQ(LogAttribute(*line, "abhilfe"),
                "setzen sie VANTREL_HTTP_TLS_CERT_FILE und VANTREL_HTTP_TLS_KEY_FILE, oder binden sie "
                "den dienst an 127.0.0.1 und stellen sie einen reverse proxy davor");
    }
    // The program still serves after logging the notice.
    ASSERT_FALSE(api.Address().empty());
    api.Signal(SIGTERM);
    EXPECT_EQ(api.Wait(), 0);
    // The guard switched off is said once at start, as a warning naming the setting; else never.
    const auto messages = api.Messages();
    // Exactly once when the guard is switched off, and never otherwise.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), guardOff), c.allowInternalTargets ? 1 : 0) << api.Log();
    if (c.allowInternalTargets) {
      auto warned = api.AwaitLog(guardOff);
      ASSERT_TRUE(warned.has_value());
      EXPECT_EQ(LogAttribute(*warned, "level"), "WARN");
      EXPECT_EQ(LogAttribute(*warned, "einstellung"), "VANTREL_ALLOW_INTERNAL_NOTIFICATION_TARGETS=true");
    }
  }
}

// A self-signed certificate for 127.0.0.1 and its key, and a second key that does not match.
class CertificateFiles {
 public:
  // mkdtemp rewrites tmpl in place with the directory's name. Because of &&, ok_ is true only if
  // both openssl commands exit with 0.
  CertificateFiles() {
    char tmpl[] = "/tmp/vantrel-api-tls-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const std::string cmd =
        "cd " + dir_.string() +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout key.pem -out cert.pem -days 2 -subj /CN=127.0.0.1 >/dev/null 2>&1"
        " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out other.pem"
        " >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  // Removes the directory and all three files with it.
  ~CertificateFiles() { std::filesystem::remove_all(dir_); }
  bool ok() const { return ok_; }
  std::string File(const char* name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

// Serves HTTPS from a matching certificate and key with no plaintext notice, then refuses to start
// when given a key that does not match.
TEST_F(ApiProcessTest, ServesHTTPSFromTheConfiguredFilesAndRefusesAKeyThatDoesNotMatch) {
  CertificateFiles files;
  ASSERT_TRUE(files.ok()) << "openssl could not make the test certificate";
  Variables vars = Vars();
  vars["VANTREL_HTTP_TLS_CERT_FILE"] = files.File("cert.pem");
  vars["VANTREL_HTTP_TLS_KEY_FILE"] = files.File("key.pem");
  {
    ApiProcess api(vars);
    const std::string address = api.Address();
    ASSERT_FALSE(address.empty()) << api.Log() << api.Stderr();
    // Restricts the client to protocol versions from TLS 1.2 through TLS 1.3.
    Client c(address, httpserver::testing::TLSRange{TLS1_2_VERSION, TLS1_3_VERSION});
    ASSERT_TRUE(c.Connected());
    auto res = c.Do(BuildRequest("GET", "/health/live"));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 200);
    api.Signal(SIGTERM);
    EXPECT_EQ(api.Wait(), 0);
    // "OHNE" catches the WARN wording and the next loop catches the INFO wording, so neither
    // plaintext notice appears.
    for (const auto& m : api.Messages()) EXPECT_EQ(m.find("OHNE"), std::string::npos) << m;
    for (const auto& m : api.Messages()) EXPECT_EQ(m.find("ohne tls"), std::string::npos) << m;
  }
  // other.pem is a separate key that does not match cert.pem.
  vars["VANTREL_HTTP_TLS_KEY_FILE"] = files.File("other.pem");
  ApiProcess api(vars);
  // Loading the certificate fails, so the program exits with 1 and logs the pool being opened and
  // then closed.
  EXPECT_EQ(api.Wait(), 1);
  EXPECT_TRUE(api.Stderr().starts_with("vantrel-api konnte nicht gestartet werden: das "
                                       "TLS-Zertifikat konnte nicht geladen werden: "))
      << api.Stderr();
  // Nothing is served, and the pool that was opened is closed again.
  EXPECT_EQ(api.Messages(), (std::vector<std::string>{"vantrel-api startet", "datenbankverbindung hergestellt",
                                                      "datenbankverbindung geschlossen"}));
}

}  // namespace
}  // namespace vantrel::api
