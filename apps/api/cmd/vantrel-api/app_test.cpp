/*
 * Tests of the control plane's start-up. RunApp runs with a scripted environment to check the
 * version command and the configuration failures, which end before any log line. run() runs in its
 * own thread against a harness database and is ended through a parent context. A Timeline log
 * output records log messages and the tests' own events in one order, so the order of shutdown
 * steps can be asserted. TestLoop stands in for the background loops and can hold its own end to
 * prove that the program waits for it.
 */
#include "apps/api/cmd/vantrel-api/app.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/api/cmd/vantrel-api/wiring.h"
#include "httpserver/http_test_client.h"
#include "testing/api_process.h"
#include "testing/loopback_port.h"
#include "testing/pg_harness.h"
#include "testing/wait.h"

namespace vantrel::api {
namespace {

using vantrel::testing::LogAttribute;
using vantrel::testing::LogMessage;

// Upper bound for every wait in these tests, so a broken shutdown fails the test instead of
// hanging it.
constexpr auto kHangGuard = std::chrono::seconds(60);

struct Harness {
  std::map<std::string, std::string> vars;
  // Counts configuration lookups, which lets the version test prove that no configuration was
  // read.
  int lookups = 0;
  std::ostringstream out, err, log;

  int Run(std::vector<std::string> args) {
    std::vector<char*> argv;
    // The pointers refer to args, which lives until RunApp returns.
    for (auto& a : args) argv.push_back(a.data());
    AppEnvironment env;
    env.lookup = [this](const std::string& name) {
      ++lookups;
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
    env.out = &out;
    env.err = &err;
    env.log_output = logging::StreamOutput(log);
    return RunApp(static_cast<int>(argv.size()), argv.data(), env);
  }
};

// The version arguments must work even with a further argument after them, and must not touch the
// configuration or the log.
TEST(RunAppTest, VersionArgumentPrintsVersionAndReadsNoConfiguration) {
  for (const char* arg : {"version", "-version", "--version"}) {
    Harness h;
    EXPECT_EQ(h.Run({"vantrel-api", arg, "egal"}), 0) << arg;
    EXPECT_EQ(h.out.str(), "vantrel-api v1.0.0-rc5\n");
    EXPECT_EQ(h.lookups, 0);
    EXPECT_EQ(h.err.str(), "");
    EXPECT_EQ(h.log.str(), "");
  }
}

// All missing required variables are reported together in one text; no log line is written,
// because the logger exists only after the configuration has loaded.
TEST(RunAppTest, ConfigurationProblemsEndWithOneErrorTextAndNoLogLine) {
  Harness h;  // nothing set
  EXPECT_EQ(h.Run({"vantrel-api", "serve"}), 1);
  EXPECT_EQ(h.err.str(),
            "vantrel-api konnte nicht gestartet werden: konfiguration ungültig: "
            "VANTREL_DB_PASSWORD: erforderlich, es gibt bewusst keinen Standardwert\n"
            "VANTREL_DB_USER: erforderlich\n"
            "VANTREL_DB_NAME: erforderlich\n"
            "VANTREL_ENCRYPTION_KEYS: erforderlich (Format: v1:<base64-32-byte>). Einen neuen "
            "Schlüssel erzeugt 'make generate-key'\n");
  EXPECT_EQ(h.out.str(), "");
  EXPECT_EQ(h.log.str(), "");
}

// Both pace rules fail together. The 1ns tick is below the 100ms minimum, and a 3999ms heartbeat
// exceeds a third of the 4s stale timeout (4s / 3 = 1.333333333s).
TEST(RunAppTest, LoopPaceUnderWhichNoWorkCanRunEndsTheStart) {
  Harness h;
  h.vars = {{"VANTREL_DB_NAME", "v"}, {"VANTREL_DB_USER", "v"}, {"VANTREL_DB_PASSWORD", "p"},
            {"VANTREL_ENCRYPTION_KEYS", "v1:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
            {"VANTREL_LOOP_TICK_INTERVAL", "1ns"}, {"VANTREL_LOOP_HEARTBEAT_INTERVAL", "3999ms"},
            {"VANTREL_SCHEDULER_STALE_TIMEOUT", "4s"}};
  EXPECT_EQ(h.Run({"vantrel-api", "serve"}), 1);
  EXPECT_EQ(h.err.str(),
            "vantrel-api konnte nicht gestartet werden: konfiguration ungültig: "
            "VANTREL_LOOP_TICK_INTERVAL: 1ns muss mindestens 100ms sein\n"
            "VANTREL_LOOP_HEARTBEAT_INTERVAL: 3.999s darf höchstens 1.333333333s sein, ein Drittel von "
            "VANTREL_SCHEDULER_STALE_TIMEOUT (4s)\n");
  EXPECT_EQ(h.log.str(), "");
}

// Nothing listens on this port, so start-up fails at the schema check, which comes after the start
// line; the line's JSON layout is then checked from both ends.
TEST(RunAppTest, StartLogsVersionAndEnvironmentFirst) {
  // A port nobody listens on: start-up ends at the schema check, after the start line.
  vantrel::testing::LoopbackPort refusing(vantrel::testing::LoopbackPort::kRefusing);
  ASSERT_TRUE(refusing.ok());

  Harness h;
  h.vars = {{"VANTREL_DB_NAME", "v"}, {"VANTREL_DB_USER", "v"}, {"VANTREL_DB_PASSWORD", "p"},
            {"VANTREL_DB_PORT", std::to_string(refusing.port())},
            {"VANTREL_ENV", "production"},
            {"VANTREL_ENCRYPTION_KEYS", "v1:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}};
  EXPECT_EQ(h.Run({"vantrel-api"}), 1);
  std::string line = h.log.str();
  EXPECT_TRUE(line.starts_with("{\"time\":\"")) << line;
  EXPECT_TRUE(line.ends_with(
      "\"level\":\"INFO\",\"msg\":\"vantrel-api startet\",\"service\":\"vantrel-api\","
      "\"version\":\"v1.0.0-rc5\",\"environment\":\"production\"}\n"))
      << line;
}

TEST(WiringTest, InstanceNameIsHostAndProcess) {
  char host[256] = {};
  // One byte less than the buffer keeps the zeroed last byte as a terminator.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(schedulerInstanceName(), std::string(host) + "-" + std::to_string(getpid()));
}

// The pool is closed before use, so recording an audit event fails, and the service logs that
// failure with its component attribute exactly once.
TEST(WiringTest, AuthServiceLinesCarryTheirComponentOnce) {
  std::map<std::string, std::string> vars = {
      {"VANTREL_DB_NAME", "v"}, {"VANTREL_DB_USER", "v"}, {"VANTREL_DB_PASSWORD", "p"},
      {"VANTREL_ENCRYPTION_KEYS", "v1:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}};
  auto cfg = config::Load("vantrel-api", [&](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  });
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  database::PoolConfig poolConfig;
  poolConfig.conninfo = "host=127.0.0.1 dbname=v";
  auto pool = database::NewPool(poolConfig);
  ASSERT_TRUE(pool.has_value()) << pool.error().Message();
  (*pool)->Close();  // the audit write fails, and the service logs that

  std::ostringstream log;
  auto c = BuildComponents(*cfg, logging::New(log, "vantrel-api", "info", "json"), *pool, "test");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  c->AuthService->recordAudit(Context::Background(), {.Action = "USER_LOGIN_FAILED", .Result = "failure"});

  std::istringstream lines(log.str());
  std::optional<std::string> line;
  for (std::string l; std::getline(lines, l);) {
    if (LogMessage(l) == "auditereignis konnte nicht geschrieben werden") line = l;
  }
  ASSERT_TRUE(line.has_value()) << log.str();
  EXPECT_EQ(LogAttribute(*line, "component"), "auth");
  // A second "component" key after the first would mean that the attribute was added twice.
  size_t first = line->find("\"component\":");
  EXPECT_EQ(line->find("\"component\":", first + 1), std::string::npos) << *line;
}

// What happened, in order: log messages and the test's own events, from every thread.
class Timeline final : public logging::Output {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mutex_);
    // Drops the line's trailing newline before storing it.
    lines_.emplace_back(line.substr(0, line.size() - 1));
    // Each log line also becomes an event under its message, ordered with the events the test
    // adds.
    events_.push_back(LogMessage(lines_.back()));
    changed_.notify_all();
  }
  void Add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  // Waits (within the hang guard) until the event has happened.
  bool Await(const std::string& event) {
    std::unique_lock lock(mutex_);
    // The predicate is checked again on every change, so an event added before Await began is
    // found at once.
    return changed_.wait_for(lock, kHangGuard, [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::optional<std::string> Line(std::string_view msg) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (LogMessage(l) == msg) return l;
    }
    return std::nullopt;
  }
  // An event that never happened gets the count of events as its position, which is later than
  // every recorded one.
  size_t Position(const std::string& event) {
    std::lock_guard lock(mutex_);
    return std::find(events_.begin(), events_.end(), event) - events_.begin();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<std::string> events_;
};

// Runs until cancelled, then winds down (windDown, when set, holds its end) and returns the given
// outcome.
class TestLoop final : public Loop {
 public:
  TestLoop(std::string name, std::shared_ptr<Timeline> timeline, Status outcome = Ok(),
           std::function<void()> windDown = nullptr)
      : name_(std::move(name)),
        timeline_(std::move(timeline)),
        outcome_(std::move(outcome)),
        windDown_(std::move(windDown)) {}
  // Reports its start, then blocks until the context is cancelled.
  Status Run(const Context& ctx) override {
    timeline_->Add(name_ + " läuft");
    ctx.WaitDone();
    // Runs before the end is reported, so a windDown that waits delays this loop's end event.
    if (windDown_) windDown_();
    timeline_->Add(name_ + " beendet");
    return outcome_;
  }

 private:
  std::string name_;
  std::shared_ptr<Timeline> timeline_;
  Status outcome_;
  std::function<void()> windDown_;
};

// run() in-process against a harness database, ended through the parent context.
class AppRunTest : public vantrel::testing::DatabaseTest {
 protected:
  // The harness variables point at the test database; extra_vars_ overrides or adds to them before
  // the thread starts.
  void Start(AppEnvironment env) {
    vars_ = vantrel::testing::ServiceVariables(conninfo());
    for (auto& [k, v] : extra_vars_) vars_[k] = v;
    env.lookup = [this](const std::string& name) {
      auto it = vars_.find(name);
      return it == vars_.end() ? std::string() : it->second;
    };
    env.err = &err_;
    env.log_output = timeline_;
    env.parent = parent_;
    thread_ = std::thread([this, env] {
      // The thread id is kept so that UntilTheProgramWaits can see whether the app thread is
      // asleep.
      app_thread_ = ::gettid();
      exit_status_ = RunApp(1, argv_, env);
    });
  }
  // Ends the service through the parent context, as a signal would, and returns its exit status.
  int Stop() {
    cancel_parent_();
    return Join();
  }
  int Join() {
    thread_.join();
    return exit_status_;
  }
  void CancelBeforeStart() { cancel_parent_(); }
  // Holds a loop's end until the program, its server stopped, sleeps: waiting for its loops.
  std::function<void()> UntilTheProgramWaits() {
    // Holds a loop's end until the server has logged its stop and the app thread sleeps, which
    // shows that run() is waiting for its loops rather than having returned.
    return [this] {
      EXPECT_TRUE(vantrel::testing::WaitUntil([&] {
        return timeline_->Line("http server beendet").has_value() && vantrel::testing::ThreadSleeps(app_thread_);
      })) << "the program never waited for its loops";
    };
  }
  // The bound address is read from the server's start line, after waiting for that line; empty if
  // it never came.
  std::string Address() {
    if (!timeline_->Await("http server gestartet")) return "";
    return LogAttribute(*timeline_->Line("http server gestartet"), "address").value_or("");
  }
  void TearDown() override {
    // A test that returned early still ends the service before the database is torn down.
    if (thread_.joinable()) Stop();
    DatabaseTest::TearDown();
  }

  std::map<std::string, std::string> extra_vars_;
  std::shared_ptr<Timeline> timeline_ = std::make_shared<Timeline>();
  std::ostringstream err_;

 private:
  std::map<std::string, std::string> vars_;
  // The parent context and its cancel function, shared by Start, Stop and CancelBeforeStart.
  std::pair<Context, CancelFunc> parent_pair_ = WithCancel(Context::Background());
  Context parent_ = parent_pair_.first;
  CancelFunc cancel_parent_ = parent_pair_.second;
  // A writable program name for RunApp's argv, followed by a null entry.
  char name_[12] = "vantrel-api";
  char* argv_[2] = {name_, nullptr};
  std::thread thread_;
  std::atomic<pid_t> app_thread_{0};
  int exit_status_ = -1;
};

TEST_F(AppRunTest, LoopsRunBesideTheServerAndAreAwaitedAndAnUncleanEndIsOnlyLogged) {
  AppEnvironment env;
  // Three loops, one of which ends with an error; each holds its end until the program waits for
  // it.
  env.loops = std::vector<BackgroundLoop>{
      {LoopKind::kJobs, std::make_shared<TestLoop>("jobs", timeline_, Ok(), UntilTheProgramWaits())},
      {LoopKind::kVerification,
       std::make_shared<TestLoop>("prüfung", timeline_,
                                  Fail(Error("die frist verstrich, während noch prüfungen liefen")),
                                  UntilTheProgramWaits())},
      {LoopKind::kAlerting, std::make_shared<TestLoop>("meldungen", timeline_, Ok(), UntilTheProgramWaits())},
  };
  Start(env);
  ASSERT_FALSE(Address().empty()) << err_.str();
  for (const char* loop : {"jobs läuft", "prüfung läuft", "meldungen läuft"}) {
    ASSERT_TRUE(timeline_->Await(loop)) << loop;
  }

  // The failed loop does not change the exit status: its unclean end is only logged.
  EXPECT_EQ(Stop(), 0) << err_.str();
  EXPECT_EQ(err_.str(), "");
  // Every loop ended before the service's end line, and that line came before the pool closed.
  const size_t ended = timeline_->Position("vantrel-api beendet");
  for (const char* loop : {"jobs beendet", "prüfung beendet", "meldungen beendet"}) {
    EXPECT_LT(timeline_->Position(loop), ended) << loop;
  }
  EXPECT_LT(ended, timeline_->Position("datenbankverbindung geschlossen"));
  auto unclean = timeline_->Line("die prüfschleife wurde nicht sauber beendet");
  ASSERT_TRUE(unclean.has_value());
  EXPECT_EQ(LogAttribute(*unclean, "level"), "ERROR");
  EXPECT_EQ(LogAttribute(*unclean, "grund"), "die frist verstrich, während noch prüfungen liefen");
  EXPECT_FALSE(timeline_->Line("die ausführungsschleife wurde nicht sauber beendet").has_value());
}

TEST_F(AppRunTest, ACancellationBeforeTheDatabaseWaitLetsTheSchemaCheckFinishAndEndsTheWait) {
  // The context is cancelled before start: the schema check uses its own background context and
  // finishes, while the database wait sees the cancellation and fails with its 30s budget in the
  // text.
  CancelBeforeStart();
  Start(AppEnvironment{});
  EXPECT_EQ(Join(), 1);
  // The check ran to its end (the database is at the right version); the wait did not connect.
  EXPECT_TRUE(err_.str().starts_with("vantrel-api konnte nicht gestartet werden: die Datenbank war "
                                     "innerhalb von 30s nicht erreichbar: "))
      << err_.str();
  EXPECT_FALSE(timeline_->Line("datenbankverbindung hergestellt").has_value());
}

TEST(LoopGroupTest, EveryLoopKindLogsItsOwnMessage) {
  const std::pair<LoopKind, const char*> kinds[] = {
      {LoopKind::kJobs, "die ausführungsschleife wurde nicht sauber beendet"},
      {LoopKind::kRestores, "die wiederherstellungsschleife wurde nicht sauber beendet"},
      {LoopKind::kVerification, "die prüfschleife wurde nicht sauber beendet"},
      {LoopKind::kMetrics, "die kennzahlenerfassung wurde nicht sauber beendet"},
      {LoopKind::kAlerting, "die meldungsauswertung wurde nicht sauber beendet"},
  };
  auto timeline = std::make_shared<Timeline>();
  std::vector<BackgroundLoop> loops;
  // Each kind gets a loop that fails, so each must log its own unclean-end message.
  for (auto [kind, msg] : kinds) {
    loops.push_back({kind, std::make_shared<TestLoop>(msg, timeline, Fail(Error("grund")))});
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    LoopGroup group(ctx, loops, logging::New(timeline, "vantrel-api", "info", "json"));
    cancel();
    group.Wait();
  }
  for (auto [kind, msg] : kinds) EXPECT_TRUE(timeline->Line(msg).has_value()) << msg;
}

TEST_F(AppRunTest, ARequestOutlivingTheShutdownTimeoutEndsWithTheDrainError) {
  // A drain limit short enough for the blocked request below to exceed it.
  extra_vars_["VANTREL_HTTP_SHUTDOWN_TIMEOUT"] = "100ms";
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  AppEnvironment env;
  env.wrap_handler = [&](httpserver::Handler next) -> httpserver::Handler {
    return [&, next](httpserver::ResponseWriter& w, httpserver::Request& r) {
      // Every other path goes through to the real router; only /langsam blocks, until released or
      // until the hang guard ends the wait.
      if (r.Path() != "/langsam") return next(w, r);
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait_for(lock, kHangGuard, [&] { return released; });
      w.WriteHeader(204);
    };
  };
  env.loops = std::vector<BackgroundLoop>{{LoopKind::kJobs, std::make_shared<TestLoop>("jobs", timeline_)}};
  Start(env);
  const std::string address = Address();
  ASSERT_FALSE(address.empty()) << err_.str();

  // The request runs on its own thread, because it cannot complete until the handler is released.
  std::thread client([address] {
    httpserver::testing::Client c(address);
    c.Do(httpserver::testing::BuildRequest("GET", "/langsam"));
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kHangGuard, [&] { return entered; }));
  }
  // The drain times out, so run() fails and the exit status is 1; the blocked server is kept
  // aside, so the return is not held up by the request.
  EXPECT_EQ(Stop(), 1);
  {
    std::lock_guard lock(mu);
    // Released only after Stop, so that the handler can finish and the client thread can be
    // joined.
    released = true;
    cv.notify_all();
  }
  client.join();

  EXPECT_TRUE(err_.str().starts_with("vantrel-api konnte nicht gestartet werden: der API-Server wurde "
                                     "unerwartet beendet: http server konnte nicht geordnet beendet "
                                     "werden: "))
      << err_.str();
  // The loops were still cancelled and awaited; the pool closed; no clean end was logged.
  EXPECT_LT(timeline_->Position("jobs beendet"), timeline_->Position("datenbankverbindung geschlossen"));
  // The pool-closed event is present, since a missing event would have a position equal to the
  // count.
  EXPECT_LT(timeline_->Position("datenbankverbindung geschlossen"), timeline_->Events().size());
  EXPECT_FALSE(timeline_->Line("vantrel-api beendet").has_value());
}

}  // namespace
}  // namespace vantrel::api
