/*
 * Tests the start-up path against a harness database that starts empty, and against loopback ports
 * that stay silent or refuse connections. The checks cover the connect and close log lines with
 * the redacted target, the password staying out of all output, the health outcomes as the pool
 * fills and empties, Connect bounding sub-second timeouts, and AwaitAvailable ending on its budget
 * or on cancellation.
 */
#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "database/database.h"
#include "health/registry.h"
#include "testing/loopback_port.h"
#include "testing/pg_harness.h"
#include "testing/wait.h"

namespace vantrel::database {
namespace {

using vantrel::testing::LoopbackPort;

// The password contains "geheim", so tests can search logs and messages for that word to prove the
// password never appears. MaxOpenConnections 2 is what Stat().max must report.
config::DatabaseConfig Config(int64_t port, std::string name) {
  config::DatabaseConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = port;
  cfg.Name = std::move(name);
  cfg.User = "postgres";
  cfg.SetPassword("sehr:geheim");
  cfg.SSLMode = "disable";
  cfg.MaxOpenConnections = 2;
  cfg.MaxConnectionIdleTime = std::chrono::minutes(5);
  cfg.ConnectTimeout = std::chrono::seconds(10);
  return cfg;
}

// Returns the first capture group, or an empty string when the pattern does not match.
std::string Match(const std::string& text, const char* pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

class StartupTest : public vantrel::testing::DatabaseTest {
 protected:
  bool WantEmptyDatabase() const override { return true; }
  // Takes the port from the admin conninfo and the database name from this test's own conninfo.
  config::DatabaseConfig Reachable() {
    // The harness listens on loopback TCP as well as on its socket.
    return Config(std::stoll(Match(vantrel::testing::AdminConninfo(), R"(port='?(\d+))")),
                  Match(conninfo(), R"(dbname='([^']*)')"));
  }
  std::ostringstream out;
  // Writes JSON log lines into out at info level, so tests can search the text for fields.
  logging::Logger log = logging::New(out, "vantrel-api", "info", "json");
  Context ctx = Context::Background();
};

TEST_F(StartupTest, ConnectLogsTheRedactedTargetAndCloseLogsToo) {
  auto cfg = Reachable();
  auto pool = Connect(ctx, log, cfg);
  ASSERT_TRUE(pool) << pool.error().Message();
  EXPECT_EQ((*pool)->Stat().max, 2);
  EXPECT_TRUE((*pool)->Connections()->Ping(ctx));
  const std::string line = out.str();
  EXPECT_NE(line.find("\"msg\":\"datenbankverbindung hergestellt\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"component\":\"database\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"target\":\"" + cfg.RedactedConnectionString() + "\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"max_connections\":2"), std::string::npos) << line;
  (*pool)->Close();
  (*pool)->Close();  // once only
  const std::string all = out.str();
  EXPECT_NE(all.find("datenbankverbindung geschlossen"), std::string::npos);
  // find == rfind means the close line occurs exactly once despite two Close calls.
  EXPECT_EQ(all.find("datenbankverbindung geschlossen"), all.rfind("datenbankverbindung geschlossen"));
  EXPECT_EQ(all.find("geheim"), std::string::npos);
}

TEST_F(StartupTest, HealthFollowsPingAndPoolUse) {
  auto cfg = Reachable();
  // With one connection allowed, a single Acquire fills the pool.
  cfg.MaxOpenConnections = 1;
  auto pool = Connect(ctx, log, cfg);
  ASSERT_TRUE(pool) << pool.error().Message();
  EXPECT_EQ((*pool)->HealthCheck(ctx).status, "healthy");
  {
    // busy is held until the block ends. Once it is released, the next check is healthy again.
    auto busy = (*pool)->Acquire(ctx);
    ASSERT_TRUE(busy);
    // Every connection in use: a warning, not "offline" (the ping does not queue behind them).
    auto r = (*pool)->HealthCheck(ctx);
    EXPECT_EQ(r.status, "warning");
    EXPECT_EQ(r.message, "Alle Datenbankverbindungen sind belegt.");
    EXPECT_EQ(r.recommended_action, "Gleichzeitige Jobs verringern oder VANTREL_DB_MAX_OPEN_CONNECTIONS erhöhen.");
  }
  EXPECT_EQ((*pool)->HealthCheck(ctx).status, "healthy");
}

// The 600s connect timeout leaves the 100ms context as the only thing that can end the check.
TEST(StartupOffline, HealthCheckEndsWithItsContext) {
  LoopbackPort silent(LoopbackPort::kSilent);
  // NewPool does not ping, so the pool is created even though nothing answers on the port.
  auto pool = NewPool(PoolConfig{.conninfo = fmt::format("host=127.0.0.1 port={} user=u dbname=d", silent.port()),
                                 .connect_timeout = std::chrono::seconds(600)});
  ASSERT_TRUE(pool);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto r = (*pool)->HealthCheck(ctx);
  cancel();
  EXPECT_EQ(r.status, "offline");
  EXPECT_EQ(r.message, "Vantrel kann die Control-Plane-Datenbank nicht erreichen.");
  EXPECT_EQ(r.recommended_action, "Erreichbarkeit von PostgreSQL sowie Zugangsdaten und TLS-Einstellungen prüfen.");
}

TEST(StartupOffline, ConnectBoundsSubSecondTimeoutsItself) {
  LoopbackPort silent(LoopbackPort::kSilent);
  auto cfg = Config(silent.port(), "vantrel");
  cfg.ConnectTimeout = std::chrono::milliseconds(300);  // connect_timeout=0 in the text: "forever" to libpq
  // Confirms the text form rounds 300ms down to connect_timeout=0, so only Connect's own timeout
  // context can stop the ping.
  ASSERT_NE(cfg.ConnectionString().find("connect_timeout=0"), std::string::npos);
  auto pool = Connect(Context::Background(), logging::Logger(), cfg);
  ASSERT_FALSE(pool);
  const std::string msg = pool.error().Message();
  // rfind(..., 0) == 0 is a prefix check.
  EXPECT_EQ(msg.rfind("die Datenbank ist nicht erreichbar (Ziel: " + cfg.RedactedConnectionString() + "): ", 0), 0u)
      << msg;
  EXPECT_TRUE(IsDatabaseUnavailable(pool.error()));
  EXPECT_EQ(msg.find("geheim"), std::string::npos);
}

TEST(StartupOffline, AwaitAvailableGivesUpAfterItsBudgetOrCancellation) {
  LoopbackPort closed(LoopbackPort::kRefusing);
  auto cfg = Config(closed.port(), "vantrel");
  const std::string prefix = "die Datenbank ist nicht erreichbar (Ziel: " + cfg.RedactedConnectionString() + "): ";

  auto r = AwaitAvailable(Context::Background(), logging::Logger(), std::chrono::milliseconds(1500), cfg);
  ASSERT_FALSE(r);
  // The budget shows as "1.5s", followed by the last Connect error.
  EXPECT_EQ(r.error().Message().rfind("die Datenbank war innerhalb von 1.5s nicht erreichbar: " + prefix, 0), 0u)
      << r.error().Message();

  // A signal during the wait (sent once the caller sleeps in it) ends it at once with the same message.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Records the calling thread's id so the helper thread can tell when that thread is asleep in
  // the one-second wait.
  const pid_t caller = ::gettid();
  std::atomic<bool> waiting{false};
  // The jthread joins when it goes out of scope at the end of the test.
  std::jthread signal([&, c = cancel] {
    EXPECT_TRUE(vantrel::testing::WaitUntil([&] { return waiting && vantrel::testing::ThreadSleeps(caller); }));
    c();
  });
  waiting = true;
  r = AwaitAvailable(ctx, logging::Logger(), std::chrono::seconds(30), cfg);
  ASSERT_FALSE(r);
  // The message names the full 30s budget even though cancellation ended the wait much earlier.
  EXPECT_EQ(r.error().Message().rfind("die Datenbank war innerhalb von 30s nicht erreichbar: ", 0), 0u)
      << r.error().Message();
}

TEST_F(StartupTest, AwaitAvailableReturnsAtOnceWhenReachable) {
  auto pool = AwaitAvailable(ctx, log, std::chrono::seconds(30), Reachable());
  ASSERT_TRUE(pool) << pool.error().Message();
  EXPECT_TRUE((*pool)->Ping(ctx));
}

}  // namespace
}  // namespace vantrel::database
