/*
 * Runs a real server whose handler is a test-built ServeMux wrapped in the global middleware
 * chain, then sends it raw HTTP requests. StartWith takes the routes, adds the not-found fallback
 * for "/" and starts the server; Do sends one request and returns its parsed response. The tests
 * check three things: which pattern wins and what the wildcards read, the 500 answer and its log
 * lines when a handler throws, and the byte count in the access log.
 */
#include "httpserver/router.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <tuple>

#include "core/uuid.h"
#include "httpserver/middleware.h"
#include "httpserver/test_fixture.h"

namespace vantrel::httpserver {
namespace {

using namespace testing;

// The headers the global middleware puts on the 500 answer; each name must carry exactly this
// value.
const std::vector<std::pair<std::string, std::string>> kSecurityHeaders = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"},
    {"Cache-Control", "no-store"},
};

// The global chain around a routing table of the test's own.
class ChainTest : public LoggingTest {
 protected:
  // The fallback is registered after the test's routes, so those routes must not register "/",
  // since a repeated pattern ends the process. The lambda holds the shared_ptr, which keeps the
  // mux alive as long as the server.
  void StartWith(std::function<void(ServeMux&)> routes) {
    config::HTTPConfig http = TestHTTPConfig();
    auto mux = std::make_shared<ServeMux>();
    routes(*mux);
    mux->Handle("/", notFoundHandler(logger));
    server = std::make_unique<RunningServer>(
        Chain([mux](ResponseWriter& w, Request& r) { mux->ServeHTTP(w, r); }, buildGlobalMiddleware(http, logger, clock)),
        logger, http);
  }
  // When no response arrives, the failure is recorded and an empty Response is returned, so the
  // test's own checks fail instead of reading an absent value.
  Response Do(const std::string& raw) {
    Client c(server->Address());
    auto res = c.Do(raw);
    EXPECT_TRUE(res);
    return res.value_or(Response{});
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Time::FromCivil(2024, 5, 1));
  std::unique_ptr<RunningServer> server;
};

TEST_F(ChainTest, MostSpecificPatternWinsAndWildcardsAreReadByName) {
  // Each handler echoes both wildcards; a name that the matched pattern lacks reads as empty, as
  // in "summary id= metric=".
  auto named = [](std::string name) {
    return [name](ResponseWriter& w, Request& r) {
      w.Write(name + " id=" + r.PathValue("id") + " metric=" + r.PathValue("metric"));
    };
  };
  StartWith([&](ServeMux& mux) {
    mux.Handle("GET /api/v1/alerts/{id}", named("alert"));
    mux.Handle("GET /api/v1/alerts/summary", named("summary"));
    mux.Handle("POST /api/v1/alerts/{id}/resolve", named("resolve"));
    mux.Handle("GET /api/v1/metrics/{metric}", named("chart"));
    mux.Handle("HEAD /api/v1/only-head", named("head"));
  });
  // "/api/v1/alerts/summary" fits both the literal and the {id} pattern, and the literal wins.
  // "a%2Fb" stays one segment and is read decoded as "a/b". A GET on the POST-only or HEAD-only
  // path gets 404, not 405. The query string is no part of the matched path.
  const std::tuple<const char*, const char*, int, const char*> cases[] = {
      {"GET", "/api/v1/alerts/summary", 200, "summary id= metric="},
      {"GET", "/api/v1/alerts/42", 200, "alert id=42 metric="},
      {"GET", "/api/v1/alerts/a%2Fb", 200, "alert id=a/b metric="},
      {"POST", "/api/v1/alerts/7/resolve", 200, "resolve id=7 metric="},
      {"GET", "/api/v1/alerts/7/resolve", 404, nullptr},
      {"GET", "/api/v1/metrics/backup_size?window=7d", 200, "chart id= metric=backup_size"},
      {"GET", "/api/v1/alerts", 404, nullptr},
      {"GET", "/api/v1/only-head", 404, nullptr},
      // An empty segment is no identifier: not even the wildcard takes it.
      {"GET", "/api/v1/alerts/", 404, nullptr},
      {"POST", "/api/v1/alerts//resolve", 404, nullptr},
      {"GET", "/api/v1/metrics/", 404, nullptr},
  };
  for (const auto& [method, target, status, body] : cases) {
    SCOPED_TRACE(std::string(method) + " " + target);
    Response res = Do(BuildRequest(method, target));
    EXPECT_EQ(res.status, status);
    if (body) {
      EXPECT_EQ(res.body, body);
    }
  }
}

TEST_F(ChainTest, ExceptionInAHandlerAnswers500WithoutRequestIdInTheBody) {
  StartWith([](ServeMux& mux) {
    mux.Handle("GET /boom", [](ResponseWriter& w, Request&) {
      w.Header().Set("X-Eigen", "ja");
      throw std::runtime_error("unerwartet");
    });
  });
  // The correlation id is sent, but the body's request_id stays empty and the log shows
  // "<absent>". X-Request-ID still carries a parseable UUID.
  Response res = Do(BuildRequest("GET", "/boom", {"X-Correlation-ID: 6f9619ff-8b86-d011-b42d-00c04fc964ff"}));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            R"({"error":{"code":"INTERNAL_ERROR","message":"Bei der Verarbeitung der Anfrage ist ein interner Fehler aufgetreten.","request_id":""}})");
  EXPECT_TRUE(UUID::Parse(res.Header("X-Request-ID")));
  for (const auto& [name, value] : kSecurityHeaders) EXPECT_EQ(res.Header(name), value) << name;
  // A header the handler set before throwing still reaches the 500 answer.
  EXPECT_EQ(res.Header("X-Eigen"), "ja");

  // Exactly one panic entry, one failure entry and no access entry are expected for the thrown
  // request.
  auto caught = log->WithMessage("panic im request-handler abgefangen");
  ASSERT_EQ(caught.size(), 1u);
  EXPECT_EQ(testing::Text(caught[0], "level"), "ERROR");
  EXPECT_EQ(testing::Text(caught[0], "panic"), "unerwartet");
  EXPECT_EQ(testing::Text(caught[0], "path"), "/boom");
  EXPECT_EQ(testing::Text(caught[0], "correlation_id"), "<absent>");
  EXPECT_TRUE(log->WithMessage("http request").empty());
  EXPECT_EQ(log->WithMessage("request fehlgeschlagen").size(), 1u);
}

// Two writes with no explicit status: the access log must show the implied 200 and 3 + 4 = 7 body
// bytes.
TEST_F(ChainTest, AccessLogCountsBodyBytesOfAnAnswerWithoutExplicitStatus) {
  StartWith([](ServeMux& mux) {
    mux.Handle("GET /plain", [](ResponseWriter& w, Request&) {
      w.Write("abc");
      w.Write("defg");
    });
  });
  Response res = Do(BuildRequest("GET", "/plain"));
  EXPECT_EQ(res.body, "abcdefg");
  auto access = log->WithMessage("http request");
  ASSERT_EQ(access.size(), 1u);
  EXPECT_EQ(testing::Text(access[0], "status_code"), "200");
  EXPECT_EQ(testing::Text(access[0], "response_bytes"), "7");
}

}  // namespace
}  // namespace vantrel::httpserver
