/*
 * Drives the agent client against a fake control plane that records each request and returns a
 * chosen reply, checking both what reaches the wire and how each answer becomes data or a sentinel
 * error. Each test builds a client through NewTestClient, calls its public methods, then reads the
 * server's recorded requests to check method, target, headers and body. The claim table walks
 * through the kinds of answer: empty bodies, enveloped errors, unparsable or oversized bodies,
 * wrong-shaped data, server failures and a redirect that is not followed. Registration,
 * unreachable and malformed addresses and the cleartext check on base URLs are covered by their
 * own tests.
 */
#include "agent/client.h"

#include <gtest/gtest.h>

#include "testing/fake_control_plane.h"
#include "testing/loopback_port.h"

namespace vantrel::agent {
namespace {

using testing::FakeControlPlane;

// A well-formed UUID, so the claimed task's TaskID round-trips through String() unchanged in the
// success case; the register test reuses it as the agent id.
constexpr const char* kTaskID = "0d9f7a3e-5b1c-4c1e-9f57-2b8e0c7f1a20";
// The data part of a backup claim: id, task type and a backup payload whose source path the
// success case checks; the restore object is present but empty.
const std::string kTaskData = std::string(R"({"task_id":")") + kTaskID +
                              R"(","task_type":"backup","backup":{"backup_id":"b1","source_path":"/daten","incremental":false},"restore":{}})";

// Builds a client that counts as registered by default; passing an empty token gives the
// unregistered state, since an empty agentToken means not registered. The real agent HTTP client
// is used, so its answer size limit applies to every test.
std::shared_ptr<Client> NewTestClient(const std::string& url, std::string token = "agent-token") {
  auto c = std::make_shared<Client>();
  c->serverBaseURL = url;
  c->httpClient = NewAgentHTTPClient().value();
  c->agentToken = std::move(token);
  c->agentVersion = "v1.0.0-rc5";
  return c;
}

// With no token, each authenticated call must fail with ErrNotRegistered before anything is sent,
// so the server's request list stays empty.
TEST(ClientTest, AuthenticatedCallsWithoutTokenSendNothing) {
  FakeControlPlane server([](const auto&) { return FakeControlPlane::Reply{}; });
  auto c = NewTestClient(server.URL(), "");
  const Context ctx = Context::Background();
  EXPECT_TRUE(c->SendHeartbeat(ctx).error().Is(ErrNotRegistered));
  EXPECT_TRUE(c->ClaimTask(ctx).error().Is(ErrNotRegistered));
  EXPECT_TRUE(c->ReportProgress(ctx, kTaskID, 1, 1).error().Is(ErrNotRegistered));
  EXPECT_TRUE(c->ReportResult(ctx, kTaskID, {}).error().Is(ErrNotRegistered));
  EXPECT_TRUE(server.Requests().empty());
}

// How the claim reads each kind of answer.
TEST(ClientTest, ClaimAnswers) {
  // One row per kind of answer: a null sentinel means only the message is checked, and an empty
  // message means the claim must succeed.
  struct Case {
    const char* name;
    FakeControlPlane::Reply reply;
    const Sentinel* sentinel;
    std::string message;  // empty: success
  };
  // The filler alone is kMaxAnswerBytes long, so the whole body exceeds the limit; cut off, it no
  // longer parses, and the expected message matches the not-JSON row.
  const std::string huge = "{\"data\":{\"task_type\":\"" + std::string(kMaxAnswerBytes, 'x') + "\"}}";
  const Case cases[] = {
      {"204", FakeControlPlane::Json(204, ""), &ErrNoContent, "der server hat keinen inhalt geliefert"},
      {"401 with envelope", FakeControlPlane::Error(401, "UNAUTHENTICATED", "Das Agent-Token ist ungültig."),
       &ErrTokenRejected, "der control server hat das agent-token abgelehnt: Das Agent-Token ist ungültig."},
      {"401 without body", FakeControlPlane::Json(401, ""), &ErrNoContent, "der server hat keinen inhalt geliefert"},
      {"error inside 200", FakeControlPlane::Error(200, "CONFLICT", "Geht nicht."), nullptr,
       "der server meldete einen fehler: Geht nicht. (CONFLICT)"},
      {"not JSON", FakeControlPlane::Json(200, "<html>"), nullptr, "die antwort des servers war unverständlich (HTTP 200)"},
      {"oversized", FakeControlPlane::Json(200, huge), nullptr, "die antwort des servers war unverständlich (HTTP 200)"},
      {"data of the wrong shape", FakeControlPlane::Data(200, R"({"task_id":5})"), nullptr,
       "die antwort des servers konnte nicht gedeutet werden: "},
      {"data inside 500", FakeControlPlane::Data(500, kTaskData), nullptr, ""},
      // A failed server (or the proxy before it) is marked as such, whatever its body.
      {"empty 502", FakeControlPlane::Json(502, ""), &ErrServerFailed,
       "der server antwortete mit HTTP 502 ohne inhalt"},
      {"error inside 503", FakeControlPlane::Error(503, "SERVICE_UNAVAILABLE", "Später."), &ErrServerFailed,
       "der server meldete einen fehler: Später. (SERVICE_UNAVAILABLE)"},
      {"page of a proxy", FakeControlPlane::Json(504, "<html>"), &ErrServerFailed,
       "die antwort des servers war unverständlich (HTTP 504)"},
      {"redirect not followed", FakeControlPlane::Redirect(307, "/elsewhere"), &ErrNoContent, "der server hat keinen inhalt geliefert"},
  };
  // A fresh server per case, so each one records only its own claim.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeControlPlane server([&](const auto&) { return tc.reply; });
    auto task = NewTestClient(server.URL())->ClaimTask(Context::Background());
    // Every case costs exactly one request, including the failures and the unfollowed redirect.
    EXPECT_EQ(server.Requests().size(), 1u);
    // The data-inside-500 row lands here: an envelope carrying data is decoded even under status
    // 500.
    if (tc.message.empty()) {
      ASSERT_TRUE(task.has_value()) << task.error().Message();
      EXPECT_EQ(task->TaskID.String(), kTaskID);
      EXPECT_EQ(task->Backup.SourcePath, "/daten");
      continue;
    }
    ASSERT_FALSE(task.has_value());
    // Only the prefix is compared, because for wrong-shaped data the decoder's detail follows the
    // fixed text.
    EXPECT_EQ(task.error().Message().substr(0, tc.message.size()), tc.message);
    if (tc.sentinel != nullptr) {
      EXPECT_TRUE(task.error().Is(*tc.sentinel));
    }
    // ErrServerFailed must appear exactly for the 5xx rows that expect it, not for 204, 401 or an
    // error inside 200, and no answered request may count as unreachable.
    EXPECT_EQ(task.error().Is(ErrServerFailed), tc.sentinel == &ErrServerFailed);
    EXPECT_FALSE(task.error().Is(ErrServerUnreachable));
  }
}

// Checks the wire format of three calls in order; the claim meets the default empty reply, which
// reads as ErrNoContent.
TEST(ClientTest, RequestsCarryPathHeadersAndBody) {
  FakeControlPlane server([](const auto&) { return FakeControlPlane::Reply{}; });
  auto c = NewTestClient(server.URL());
  const Context ctx = Context::Background();
  ASSERT_TRUE(c->ReportProgress(ctx, kTaskID, 10, 2).has_value());
  TaskResultPayload result;
  result.Status = "succeeded";
  result.BytesProcessed = 7;
  ASSERT_TRUE(c->ReportResult(ctx, kTaskID, result).has_value());
  EXPECT_TRUE(c->ClaimTask(ctx).error().Is(ErrNoContent));

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Target, std::string("/api/v1/agents/tasks/") + kTaskID + "/progress");
  EXPECT_EQ(reqs[0].Body, R"({"bytes_processed":10,"files_processed":2})");
  EXPECT_EQ(reqs[1].Target, std::string("/api/v1/agents/tasks/") + kTaskID + "/result");
  // Zero counters are still written, so the result body carries all five numeric fields, while the
  // empty error fields do not appear.
  EXPECT_EQ(reqs[1].Body,
            R"({"status":"succeeded","bytes_processed":7,"bytes_written":0,"files_processed":0,"files_skipped":0})");
  EXPECT_EQ(reqs[2].Target, "/api/v1/agents/tasks/claim");
  // The claim sends an empty JSON object as its body.
  EXPECT_EQ(reqs[2].Body, "{}");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Authorization, "Bearer agent-token");
    EXPECT_EQ(r.ContentType, "application/json");
    EXPECT_EQ(r.Accept, "application/json");
  }
  // The slash and space in the id are percent-escaped, so the id stays one path segment.
  EXPECT_EQ(taskPath("a/b c", "/x"), "/api/v1/agents/tasks/a%2Fb%20c/x");
}

// Register must go out without an Authorization header, and the answer's agent_token must end up
// on the client in place of the empty one.
TEST(ClientTest, RegisterSendsNoTokenAndTakesTheAnswersToken) {
  FakeControlPlane server([](const auto&) {
    return FakeControlPlane::Data(
        201, std::string(R"({"agent":{"id":")") + kTaskID +
                 R"(","name":"web-01","platform":"linux","status":"active","registered_at":"2026-12-14T10:00:00Z"},"agent_token":"neu"})");
  });
  auto c = NewTestClient(server.URL(), "");
  auto reg = c->Register(Context::Background(), "aufnahme", "host", "linux", "amd64");
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  EXPECT_EQ(reg->AgentID.String(), kTaskID);
  EXPECT_EQ(reg->AgentName, "web-01");
  EXPECT_EQ(c->agentToken, "neu");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, "/api/v1/agents/register");
  EXPECT_EQ(reqs[0].Authorization, "");
  EXPECT_EQ(reqs[0].Body,
            R"({"enrollment_token":"aufnahme","hostname":"host","platform":"linux","architecture":"amd64","version":"v1.0.0-rc5"})");

  // A registration that meets an empty reply fails with the plain no-content message and no detail
  // appended.
  server.SetHandler([](const auto&) { return FakeControlPlane::Reply{}; });
  auto again = NewTestClient(server.URL(), "")->Register(Context::Background(), "t", "h", "linux", "amd64");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "der server hat keinen inhalt geliefert");
}

// A refused loopback port yields ErrServerUnreachable with the transport detail after the fixed
// text; an address that is no URL fails before sending, under a different prefix.
TEST(ClientTest, ClosedPortAndBadAddress) {
  testing::LoopbackPort refusing(testing::LoopbackPort::kRefusing);
  ASSERT_TRUE(refusing.ok());
  auto c = NewTestClient("http://127.0.0.1:" + std::to_string(refusing.port()));
  auto st = c->SendHeartbeat(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrServerUnreachable));
  EXPECT_EQ(st.error().Message().rfind("der control server ist nicht erreichbar: ", 0), 0u) << st.error().Message();

  c->serverBaseURL = "kein url";
  st = c->SendHeartbeat(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("die anfrage konnte nicht vorbereitet werden: ", 0), 0u) << st.error().Message();
}

TEST(ClientTest, CleartextRemoteAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"http://control.example:8080", true}, {"http://10.0.0.5", true},      {"HTTP://control.example", true},
      {"https://control.example", false},    {"http://127.0.0.1:8080", false}, {"http://localhost:1", false},
      {"http://[::1]:8080", false},          {"http://127.8.9.1", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(IsCleartextRemoteAddress(url), want) << url;
}

}  // namespace
}  // namespace vantrel::agent
