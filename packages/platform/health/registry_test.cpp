/*
 * Exercises Registry in four ways. A table of check sets covers the overall status and readiness.
 * Further tests show a throwing or status-less check becoming critical, and a hanging check being
 * cut off by its time limit or by the caller's cancellation, with its thread made to end.
 */
#include "health/registry.h"
#include "health/registry_json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace vantrel::health {
namespace {

// Builds a check that ignores its context and returns the given status and message on every call.
CheckFunc Reporting(std::string status, std::string message = "") {
  return [status, message](const Context&) {
    return CheckResult{.status = status, .message = message, .recommended_action = "", .latency_ms = 0, .checked_at = {}};
  };
}

TEST(RegistryTest, OverallStatusIsTheWorstAndReadinessNeedsHealthyCriticalChecks) {
  struct Case {
    std::string name;
    std::vector<std::tuple<std::string, bool, std::string>> checks;
    std::string overall;
    bool ready;
  };
  // The mixed cases show that status and readiness are independent. A critical overall status from
  // non-critical checks still leaves the registry ready, and an empty registry is healthy and
  // ready.
  const std::vector<Case> cases = {
      {"none", {}, "healthy", true},
      {"all healthy", {{"database", true, "healthy"}, {"mail", false, "healthy"}}, "healthy", true},
      {"critical one warns", {{"database", true, "warning"}}, "warning", false},
      {"non-critical offline", {{"database", true, "healthy"}, {"mail", false, "offline"}}, "offline", true},
      {"degraded below warning", {{"a", false, "degraded"}, {"b", false, "warning"}}, "warning", true},
      {"critical wins", {{"a", false, "offline"}, {"b", false, "critical"}}, "critical", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Five seconds is far beyond these instant checks, so no result here is late.
    Registry registry(std::chrono::seconds(5));
    for (const auto& [name, critical, status] : tc.checks) registry.Register(name, critical, Reporting(status));
    auto [ready, report] = registry.IsReady(Context::Background());
    EXPECT_EQ(report.status, tc.overall);
    EXPECT_EQ(ready, tc.ready);
    EXPECT_EQ(report.components.size(), tc.checks.size());
    // An offset of 0 means the report time is in UTC.
    EXPECT_EQ(report.checked_at.Offset(), 0);
  }
}

TEST(RegistryTest, FaultsOfACheckBecomeCriticalResults) {
  Registry registry(std::chrono::seconds(5));
  // The exception is caught on the check's thread and turned into a critical result with fixed
  // texts.
  registry.Register("throws", false, [](const Context&) -> CheckResult { throw std::runtime_error("kaputt"); });
  registry.Register("silent", false, [](const Context&) {
    return CheckResult{.status = "", .message = "", .recommended_action = "neu starten", .latency_ms = 0, .checked_at = {}};
  });
  registry.Register("fine", false, Reporting("healthy", "läuft"));
  CheckReport report = registry.Check(Context::Background());
  EXPECT_EQ(report.status, "critical");

  const CheckResult& thrown = report.components.at("throws");
  EXPECT_EQ(thrown.status, "critical");
  EXPECT_EQ(thrown.message, "Die Zustandsprüfung dieser Komponente ist unerwartet abgebrochen.");
  EXPECT_EQ(thrown.recommended_action, "Serverlog zu dieser Komponente prüfen.");

  const CheckResult& silent = report.components.at("silent");
  EXPECT_EQ(silent.status, "critical");
  EXPECT_EQ(silent.message, "Die Komponente hat keinen Zustand gemeldet.");
  EXPECT_EQ(silent.recommended_action, "neu starten");

  EXPECT_EQ(report.components.at("fine").message, "läuft");
  EXPECT_EQ(json::Encode(report.components.at("silent").status), R"("critical")");
}

// A hanging component is cut off at the time limit; its check is told to stop through its
// context and its thread ends, so repeated health requests do not pile up blocked threads.
TEST(RegistryTest, HangingCheckIsCutOffAndItsThreadEnds) {
  std::atomic<int> running{0};
  std::atomic<int> calls{0};
  // A 50 ms limit keeps each of the three rounds short.
  Registry registry(std::chrono::milliseconds(50));
  registry.Register("database", true, [&](const Context& ctx) {
    ++running;
    ++calls;
    // Returns only when the check's context ends, here at the time limit or through the cancel in
    // finishCheck.
    ctx.WaitDone();  // a query that only ends when it is cancelled
    --running;
    return CheckResult{.status = "healthy", .message = "", .recommended_action = "", .latency_ms = 0, .checked_at = {}};
  });
  registry.Register("quick", false, Reporting("healthy"));

  for (int i = 0; i < 3; ++i) {
    auto [ready, report] = registry.IsReady(Context::Background());
    EXPECT_FALSE(ready);
    EXPECT_EQ(report.status, "critical");
    const CheckResult& db = report.components.at("database");
    EXPECT_EQ(db.status, "critical");
    EXPECT_EQ(db.message, "Die Komponente hat nicht rechtzeitig geantwortet.");
    EXPECT_EQ(db.recommended_action, "Erreichbarkeit und Auslastung der Komponente prüfen.");
    // Latency runs from the start to the context's end, so it is above zero even though no result
    // was used.
    EXPECT_GT(db.latency_ms, 0.0);
    EXPECT_EQ(report.components.at("quick").status, "healthy");
  }
  // Each round starts a fresh call, so three rounds make three calls; the loop below then waits
  // until ending each context has woken its hanging call.
  EXPECT_EQ(calls.load(), 3);
  while (running.load() != 0) std::this_thread::yield();
}

TEST(RegistryTest, CallersCancellationEndsTheWait) {
  // An hour-long limit means only the caller's cancellation can end the wait.
  Registry registry(std::chrono::hours(1));
  registry.Register("database", true, [](const Context& ctx) {
    ctx.WaitDone();
    return CheckResult{.status = "healthy", .message = "", .recommended_action = "", .latency_ms = 0, .checked_at = {}};
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel may run before or during Check. Either way the check's context ends, and any result
  // it produces is late, so the component is reported as not answering in time.
  std::thread canceller([cancel = cancel] { cancel(); });
  CheckReport report = registry.Check(ctx);
  canceller.join();
  EXPECT_EQ(report.components.at("database").message, "Die Komponente hat nicht rechtzeitig geantwortet.");
}

}  // namespace
}  // namespace vantrel::health
