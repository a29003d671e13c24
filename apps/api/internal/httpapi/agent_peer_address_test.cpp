// Agent calls from peer addresses that no loopback connection can produce, and the agent group
// without a task store, through the router in-process.
#include <gtest/gtest.h>

#include "agentregistry/service.h"
#include "agenttasks/store.h"
#include "auth/test_fixture.h"
#include "httpapi/router.h"
#include "httpserver/recording_writer.h"

namespace vantrel::httpapi {
namespace {

// Builds the real router on the auth test fixture with a Postgres-backed registry, but gives it no
// task store.
class AgentPeerAddressTest : public auth::AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    // Stops when the base fixture skipped or failed, since its pool and repository cannot be
    // relied on then.
    if (IsSkipped() || HasFatalFailure()) return;
    agents_ = agentregistry::NewService(agentregistry::NewPostgresStore(pool_), recorder_, logger_);
    RouterDependencies deps;
    // 1 << 20 sets the body limit to 1,048,576 bytes.
    deps.Config.HTTP.MaxRequestBodyBytes = 1 << 20;
    deps.Logger = logger_;
    deps.AuthRepository = repo_;
    deps.AuditRecorder = recorder_;
    deps.AuthService = auth::NewService(repo_, secrets_, recorder_, cfg_, logger_);
    deps.AgentService = agents_;
    router_ = NewRouter(std::move(deps));  // no task store
  }

  RecordingWriter Serve(std::string target, std::string remote, std::string body, std::string token = "") {
    Request r;
    r.Method = "POST";
    EXPECT_TRUE(r.SetTarget(target));
    // The peer address is set directly, so forms that no loopback socket yields reach the router
    // unchanged.
    r.RemoteAddr = std::move(remote);
    r.SetBody(std::move(body));
    // The Authorization header is added only when a token is given, as "Bearer " plus the token.
    if (!token.empty()) r.Header.Set("Authorization", "Bearer " + token);
    RecordingWriter w;
    router_(w, r);
    return w;
  }

  std::shared_ptr<agentregistry::Service> agents_;
  Handler router_;
};

TEST_F(AgentPeerAddressTest, AddressesWithoutAPlainIPAreStoredAsNone) {
  auto issued = agents_->IssueEnrollmentToken(ctx_, "zone", 1h, auth::User{}, "", "", "");
  ASSERT_TRUE(issued) << issued.error().Message();
  // A zone-scoped link-local peer is not a plain IP, so the registration's audit event must store
  // a NULL address.
  RecordingWriter reg = Serve("/api/v1/agents/register", "[fe80::1%eth0]:40123",
                              R"({"enrollment_token":")" + issued->Token + R"(","platform":"linux"})");
  ASSERT_EQ(reg.status(), 201) << reg.body() << "\n" << log_.str();
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM audit_events WHERE action = 'AGENT_REGISTERED' "
                            "AND ip_address IS NULL"),
            1);
  std::string token = json::Parse(reg.body())->Find("data")->Find("agent_token")->AsString();

  // Each non-plain peer form still gets 200, and the agent row keeps a NULL address while version
  // and heartbeat are written.
  for (std::string remote : {"[fe80::1%eth0]:40124", "unix-socket", "proxy.example.org:80"}) {
    RecordingWriter hb = Serve("/api/v1/agents/heartbeat", remote, R"({"version":"2"})", token);
    EXPECT_EQ(hb.status(), 200) << remote << " " << hb.body();
  }
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM agents WHERE last_ip_address IS NULL "
                            "AND last_heartbeat_at IS NOT NULL AND version = '2'"),
            1);
  // A plain IPv6 peer is stored, and its host part reads back without the port.
  RecordingWriter plain = Serve("/api/v1/agents/heartbeat", "[2001:db8::7]:40125", "{}", token);
  EXPECT_EQ(plain.status(), 200);
  EXPECT_EQ(Scalar<std::string>("SELECT host(last_ip_address) FROM agents"), "2001:db8::7");

  // Without a task store the task calls fall to the router's fallback.
  RecordingWriter claim = Serve("/api/v1/agents/tasks/claim", "192.0.2.1:1", "{}", token);
  // Without a task store the claim path is unrouted, so the fallback answers 404 with code
  // NOT_FOUND.
  EXPECT_EQ(claim.status(), 404);
  EXPECT_EQ(json::Parse(claim.body())->Find("error")->Find("code")->AsString(), "NOT_FOUND");
}

}  // namespace
}  // namespace vantrel::httpapi
