/*
 * Drives the router end to end on a loopback server. It checks the response envelope, the request
 * and correlation ids, the security headers, the fallback, HEAD, CORS, the global rate budget, the
 * health routes and the routing of the identity groups. RouterTest builds minimal dependencies,
 * with only health, a test HTTP config and a fake limiter clock. IdentityRouterTest adds the auth
 * service and repository and logs in an administrator, so refusals come from routing alone.
 */
#include "httpapi/router.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "auth/test_fixture.h"
#include "core/uuid.h"
#include "httpserver/middleware.h"
#include "httpserver/response.h"
#include "httpserver/test_fixture.h"

namespace vantrel::httpapi {
namespace {

namespace testing = httpserver::testing;

using namespace testing;

constexpr const char* kAllowedOrigin = "https://konsole.example.org";

const std::vector<std::pair<std::string, std::string>> kSecurityHeaders = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"},
    {"Cache-Control", "no-store"},
};

// The service's router on a loopback server, with a clock the test moves.
class RouterTest : public LoggingTest {
 protected:
  // The tune callback runs after the defaults are filled in, so a test can override any of them;
  // the registry field is read only at this point, so it can be replaced before Start.
  void Start(std::function<void(RouterDependencies&)> tune = nullptr) {
    RouterDependencies deps;
    deps.Config.Environment = config::Environment("test");
    deps.Config.HTTP = TestHTTPConfig();
    deps.Config.HTTP.AllowedOrigins = {kAllowedOrigin};
    deps.Logger = logger;
    deps.HealthRegistry = registry;
    deps.BuildVersion = "v1.0.0-rc5";
    deps.LimiterClock = clock;
    if (tune) tune(deps);
    server = std::make_unique<RunningServer>(NewRouter(deps), logger, deps.Config.HTTP);
  }
  // head tells the client not to expect a body after the headers. A failed exchange records a test
  // failure and returns an empty Response.
  Response Do(const std::string& raw, bool head = false) {
    Client c(server->Address());
    auto res = c.Do(raw, head);
    EXPECT_TRUE(res);
    return res.value_or(Response{});
  }
  // Counts access-log lines whose status_code equals the given status.
  size_t AccessLines(int status) const {
    size_t n = 0;
    for (const auto& l : log->WithMessage("http request")) n += testing::Text(l, "status_code") == std::to_string(status);
    return n;
  }

  std::shared_ptr<health::Registry> registry = std::make_shared<health::Registry>(std::chrono::seconds(5));
  // A fixed start time, so rate-limit windows move only when a test calls Advance.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Time::FromCivil(2024, 5, 1));
  std::unique_ptr<RunningServer> server;
};

TEST_F(RouterTest, LivenessAnswersTheEnvelopeWithIdsAndSecurityHeaders) {
  Start();
  Response res = Do(BuildRequest("GET", "/health/live"));
  EXPECT_EQ(res.status, 200);
  std::string id = res.Header("X-Request-ID");
  ASSERT_TRUE(UUID::Parse(id));
  // The request id must be a UUID that is already in its canonical form: parsing and printing it
  // again gives the same text.
  EXPECT_EQ(id, UUID::Parse(id)->String()) << "canonical lower-case form";
  EXPECT_EQ(res.Header("X-Correlation-ID"), id);
  EXPECT_EQ(res.body, R"({"data":{"status":"alive"},"meta":{"request_id":")" + id + R"("}})");
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  for (const auto& [name, value] : kSecurityHeaders) EXPECT_EQ(res.Header(name), value) << name;
  EXPECT_FALSE(res.HasHeader("Access-Control-Allow-Origin"));

  auto access = log->WithMessage("http request");
  ASSERT_EQ(access.size(), 1u);
  EXPECT_EQ(testing::Text(access[0], "method"), "GET");
  EXPECT_EQ(testing::Text(access[0], "path"), "/health/live");
  EXPECT_EQ(testing::Text(access[0], "status_code"), "200");
  EXPECT_EQ(testing::Text(access[0], "response_bytes"), std::to_string(res.body.size()));
  EXPECT_EQ(testing::Text(access[0], "correlation_id"), id);
  std::string ms = testing::Text(access[0], "duration_ms");
  // duration_ms is printed with three decimals, for example "0.123", so it is at least four
  // characters long with a dot three places from the end.
  ASSERT_GE(ms.size(), 4u);
  EXPECT_EQ(ms[ms.size() - 3], '.') << ms;
}

TEST_F(RouterTest, CorrelationIdIsTheCallersUUIDAsSentOrTheRequestId) {
  Start();
  const std::string upper = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  struct Case {
    std::string sent;
    bool kept;
  };
  // The upper-case, braced and undashed UUID forms are echoed back exactly as sent; text that is
  // not a UUID, or no header at all, falls back to the request id.
  const Case cases[] = {
      {upper, true},
      {"{" + upper + "}", true},
      {"6f9619ff8b86d011b42d00c04fc964ff", true},
      {"abc", false},
      {"", false},
  };
  std::set<std::string> request_ids;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sent);
    std::vector<std::string> headers;
    if (!tc.sent.empty()) headers.push_back("X-Correlation-ID: " + tc.sent);
    Response res = Do(BuildRequest("GET", "/health/live", headers));
    std::string id = res.Header("X-Request-ID");
    request_ids.insert(id);
    EXPECT_EQ(res.Header("X-Correlation-ID"), tc.kept ? tc.sent : id);
  }
  // Five requests give five distinct request ids, even when a correlation id is kept.
  EXPECT_EQ(request_ids.size(), std::size(cases));
}

TEST_F(RouterTest, UnroutedPathsAndMethodsAnswerTheNotFoundEnvelope) {
  Start();
  // Starting without auth dependencies leaves /api/v1/users unregistered, so it also falls through
  // to the fallback.
  const std::pair<const char*, const char*> cases[] = {
      {"GET", "/nirgendwo"},       {"POST", "/health/live"},       {"PUT", "/api/v1/health"},
      {"GET", "/health/live/"},    {"GET", "/api/v1/users"},       {"DELETE", "/"},
  };
  for (const auto& [method, target] : cases) {
    SCOPED_TRACE(std::string(method) + " " + target);
    Response res = Do(BuildRequest(method, target));
    EXPECT_EQ(res.status, 404);
    std::string id = res.Header("X-Request-ID");
    EXPECT_EQ(res.body, R"({"error":{"code":"NOT_FOUND","message":"Der angefragte Endpunkt existiert nicht.","request_id":")" +
                            id + R"("}})");
    for (const auto& [name, value] : kSecurityHeaders) EXPECT_EQ(res.Header(name), value) << name;
  }
  // Every fallback answer writes both an access line and a WARN refusal line.
  EXPECT_EQ(AccessLines(404), std::size(cases));
  auto refused = log->WithMessage("request abgelehnt");
  ASSERT_EQ(refused.size(), std::size(cases));
  EXPECT_EQ(testing::Text(refused[0], "level"), "WARN");
  EXPECT_EQ(testing::Text(refused[0], "error_code"), "NOT_FOUND");
}

TEST_F(RouterTest, HeadOnAGetRouteGivesItsHeadersWithoutBody) {
  Start();
  Response get = Do(BuildRequest("GET", "/health/live"));
  Client c(server->Address());
  auto head = c.Do(BuildRequest("HEAD", "/health/live"), /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // HEAD reports the Content-Length of the GET body without sending that body.
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(head->Header("Content-Type"), "application/json; charset=utf-8");
  // Nothing follows the headers: the next answer on the connection is read whole.
  auto next = c.Do(BuildRequest("GET", "/health/live"));
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->body.starts_with(R"({"data":{"status":"alive"})"));
}

TEST_F(RouterTest, CORSAllowsListedOriginsAndAnswersPreflightsItself) {
  Start();
  struct Case {
    std::string name;
    std::string method;
    std::string origin;  // empty: no Origin header
    int status;
    bool cors_headers;
  };
  // Origins are compared exactly: a change in letter case or a trailing slash is refused. A GET
  // from an unlisted origin is still served, only without CORS headers.
  const std::vector<Case> cases = {
      {"preflight allowed", "OPTIONS", kAllowedOrigin, 204, true},
      {"preflight other origin", "OPTIONS", "https://andere.example.org", 403, false},
      {"preflight no origin", "OPTIONS", "", 403, false},
      {"preflight letter case", "OPTIONS", "https://Konsole.example.org", 403, false},
      {"preflight trailing slash", "OPTIONS", std::string(kAllowedOrigin) + "/", 403, false},
      {"get allowed", "GET", kAllowedOrigin, 200, true},
      {"get other origin", "GET", "https://andere.example.org", 200, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> headers;
    if (!tc.origin.empty()) headers.push_back("Origin: " + tc.origin);
    if (tc.method == "OPTIONS") headers.push_back("Access-Control-Request-Method: DELETE");
    // Preflights go to an unrouted path, which shows that they are answered before routing.
    Response res = Do(BuildRequest(tc.method, tc.method == "OPTIONS" ? "/irgendwo" : "/health/live", headers));
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.HasHeader("Access-Control-Allow-Origin"), tc.cors_headers);
    if (tc.cors_headers) {
      EXPECT_EQ(res.Header("Access-Control-Allow-Origin"), tc.origin);
      EXPECT_EQ(res.Header("Access-Control-Allow-Credentials"), "true");
      EXPECT_EQ(res.Header("Access-Control-Allow-Headers"),
                "Authorization, Content-Type, X-Correlation-ID, Idempotency-Key");
      EXPECT_EQ(res.Header("Access-Control-Allow-Methods"), "GET, POST, PATCH, DELETE, OPTIONS");
      EXPECT_EQ(res.Header("Access-Control-Max-Age"), "600");
      EXPECT_EQ(res.Header("Vary"), "Origin");
    }
    if (tc.method == "OPTIONS") {
      EXPECT_TRUE(res.body.empty());
      EXPECT_FALSE(res.HasHeader("Content-Type"));
      EXPECT_FALSE(res.Header("X-Request-ID").empty());
      for (const auto& [name, value] : kSecurityHeaders) EXPECT_EQ(res.Header(name), value) << name;
    }
  }
  // Preflights never reach the access log.
  EXPECT_EQ(log->WithMessage("http request").size(), 2u);
}

TEST_F(RouterTest, GlobalBudgetRefusesThe601stRequestWithinAMinute) {
  Start();
  Client c(server->Address());
  // The budget is 600 requests per minute, so requests 0 to 599 pass and the 601st is refused.
  for (int i = 0; i < 600; ++i) {
    auto res = c.Do(BuildRequest("GET", "/health/live"));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << i;
    if (i == 299) {
      // Preflights are answered before the budget and cost nothing.
      auto pre = c.Do(BuildRequest("OPTIONS", "/health/live", {std::string("Origin: ") + kAllowedOrigin}));
      ASSERT_TRUE(pre);
      EXPECT_EQ(pre->status, 204);
    }
  }
  auto refused = c.Do(BuildRequest("GET", "/health/live"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body,
            R"({"error":{"code":"RATE_LIMITED","message":"Zu viele Versuche. Bitte einige Minuten warten und erneut versuchen.","request_id":")" +
                refused->Header("X-Request-ID") + R"("}})");
  EXPECT_FALSE(refused->HasHeader("Retry-After"));
  // A rate-limited request writes a warning with its path and correlation id instead of an access
  // line.
  EXPECT_EQ(AccessLines(429), 0u);
  auto warned = log->WithMessage("anfrage wegen zu vieler versuche abgewiesen");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(testing::Text(warned[0], "path"), "/health/live");
  EXPECT_EQ(testing::Text(warned[0], "correlation_id"), refused->Header("X-Correlation-ID"));

  // A new connection from the same host shares the budget.
  EXPECT_EQ(Do(BuildRequest("GET", "/health/live")).status, 429);
  // After 60 seconds on the fake clock the window has passed and the same host is served again.
  clock->Advance(std::chrono::seconds(60));
  EXPECT_EQ(Do(BuildRequest("GET", "/health/live")).status, 200);
}

TEST_F(RouterTest, WithoutRequestsPerMinuteNoGlobalBudgetApplies) {
  Start([](RouterDependencies& d) {
    // Zero requests per minute turns the budget off, so 700 requests in the same minute all pass.
    d.Config.HTTP.RequestsPerMinute = 0;
  });
  Client c(server->Address());
  for (int i = 0; i < 700; ++i) {
    auto res = c.Do(BuildRequest("GET", "/health/live"));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << i;
  }
}

// ---- health routes ----

health::CheckFunc Reporting(std::string status) {
  // Builds a check that always reports the given status, with no message and no error.
  return [status](const Context&) {
    health::CheckResult r;
    r.status = status;
    return r;
  };
}

TEST_F(RouterTest, HealthRoutesReportTheRegistry) {
  struct Case {
    std::string name;
    std::vector<std::tuple<std::string, bool, std::string>> checks;  // name, critical, status
    int ready_status;
    int system_status;
    std::string overall;
  };
  // Readiness fails only when a critical check is not healthy. Any check that is offline or
  // critical, even a non-critical one, makes the system route answer 503.
  const std::vector<Case> cases = {
      {"no checks", {}, 200, 200, "healthy"},
      {"critical warning", {{"database", true, "warning"}}, 503, 200, "warning"},
      {"non-critical offline", {{"database", true, "healthy"}, {"mail", false, "offline"}}, 200, 503,
       "offline"},
      {"critical", {{"database", true, "critical"}}, 503, 503, "critical"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets a fresh registry and server; the server is reset at the end of the case so
    // the next Start can bind a new one.
    registry = std::make_shared<health::Registry>(std::chrono::seconds(5));
    for (const auto& [name, critical, status] : tc.checks) registry->Register(name, critical, Reporting(status));
    Start();
    Response ready = Do(BuildRequest("GET", "/health/ready"));
    EXPECT_EQ(ready.status, tc.ready_status);
    EXPECT_EQ(ready.body, fmt::format(R"({{"data":{{"ready":{},"status":"{}"}},"meta":{{"request_id":"{}"}}}})",
                                      tc.ready_status == 200, tc.overall, ready.Header("X-Request-ID")));

    Response system = Do(BuildRequest("GET", "/api/v1/health"));
    EXPECT_EQ(system.status, tc.system_status);
    auto v = json::Parse(system.body);
    ASSERT_TRUE(v) << system.body;
    const json::Value* data = v->Find("data");
    ASSERT_TRUE(data);
    EXPECT_EQ(data->Find("status")->AsString(), tc.overall);
    EXPECT_EQ(data->Find("version")->AsString(), "v1.0.0-rc5");
    EXPECT_EQ(data->Find("environment")->AsString(), "test");
    EXPECT_EQ(data->Find("components")->AsObject().size(), tc.checks.size());
    for (const auto& [name, critical, status] : tc.checks) {
      const json::Value* c = data->Find("components")->Find(name);
      ASSERT_TRUE(c) << name;
      EXPECT_EQ(c->Find("status")->AsString(), status);
      EXPECT_TRUE(c->Find("latency_ms"));
      EXPECT_TRUE(c->Find("checked_at")->AsString().ends_with("Z"));
      EXPECT_FALSE(c->Find("message"));
    }
    // Liveness stays 200 whatever the checks report.
    EXPECT_EQ(Do(BuildRequest("GET", "/health/live")).status, 200);
    server.reset();
  }
  // The keys of the system answer come in their order, components sorted by name.
  registry = std::make_shared<health::Registry>(std::chrono::seconds(5));
  // Registered as zeta then alpha, but alpha is listed first because components are sorted by
  // name. The overall status is degraded and still answers 200.
  registry->Register("zeta", false, Reporting("healthy"));
  registry->Register("alpha", false, Reporting("degraded"));
  Start();
  Response system = Do(BuildRequest("GET", "/api/v1/health"));
  EXPECT_EQ(system.status, 200);
  EXPECT_TRUE(system.body.starts_with(R"({"data":{"status":"degraded","components":{"alpha":{"status":"degraded","latency_ms":)"))
      << system.body;
  EXPECT_NE(system.body.find(R"("version":"v1.0.0-rc5","environment":"test"},"meta":{"request_id":")"),
            std::string::npos)
      << system.body;
}

// The identity groups as the service registers them, called by an administrator, so that every
// refusal below comes from the routing and not from the wrappers.
class IdentityRouterTest : public auth::AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    // If the auth fixture skipped or failed, SetUp stops before building the server.
    if (IsSkipped() || HasFatalFailure()) return;
    RouterDependencies deps;
    deps.Config.HTTP = TestHTTPConfig();
    deps.Logger = logger_;
    deps.AuthService = service_;
    deps.AuthRepository = repo_;
    deps.AuditRecorder = recorder_;
    server_ = std::make_unique<RunningServer>(NewRouter(deps), logger_, deps.Config.HTTP);
    // The super administrator account makes sure no authorization wrapper refuses the requests
    // below.
    CreateAccount("verwalter", {"super_administrator"});
    auto login = service_->Login(ctx_, "verwalter", auth::kTestPassword, rc_);
    ASSERT_TRUE(login && login->Tokens) << (login ? "kein token" : login.error().Message());
    token_ = login->Tokens->AccessToken;
  }
  Response Do(std::string_view method, std::string_view target) {
    Client c(server_->Address());
    // Each call opens a new connection and sends the administrator's bearer token.
    auto res = c.Do(BuildRequest(method, target, {"Authorization: Bearer " + token_}));
    EXPECT_TRUE(res);
    return res.value_or(Response{});
  }

  std::unique_ptr<RunningServer> server_;
  std::string token_;
};

TEST_F(IdentityRouterTest, AnEmptyIdentifierSegmentAnswersTheFallback) {
  // An empty identifier segment matches no route pattern, so these requests reach the fallback
  // instead of a handler.
  const std::pair<const char*, const char*> empty[] = {
      {"GET", "/api/v1/users/"},   {"PATCH", "/api/v1/users/"},  {"DELETE", "/api/v1/users/"},
      {"POST", "/api/v1/users//mfa/disable"},
      {"GET", "/api/v1/roles/"},   {"PATCH", "/api/v1/roles/"},  {"DELETE", "/api/v1/roles/"},
  };
  for (const auto& [method, target] : empty) {
    SCOPED_TRACE(std::string(method) + " " + target);
    Response res = Do(method, target);
    EXPECT_EQ(res.status, 404);
    EXPECT_NE(res.body.find(R"("code":"NOT_FOUND","message":"Der angefragte Endpunkt existiert nicht.")"),
              std::string::npos)
        << res.body;
  }
  // A present but unreadable identifier still reaches its handler.
  for (const char* target : {"/api/v1/users/kein-uuid", "/api/v1/roles/kein-uuid"}) {
    SCOPED_TRACE(target);
    // A non-empty segment that is not a UUID is rejected by the handler's parsePathUUID with 400.
    EXPECT_EQ(Do("GET", target).status, 400);
  }
}

}  // namespace
}  // namespace vantrel::httpapi
