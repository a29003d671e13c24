// The request's audit data, through the router with the real identity service: peer addresses
// that no loopback connection can produce.
#include "httpapi/auth_middleware.h"

#include <gtest/gtest.h>

#include "auth/test_fixture.h"
#include "crypto/password.h"
#include "httpapi/router.h"
#include "httpserver/recording_writer.h"

namespace vantrel::httpapi {
namespace {

// The identity fixture's store, recorder and settings behind a router whose service runs on the
// real clock.
class RequestAuditDataTest : public auth::AuthTest {
 protected:
  // Returns right after the base setup when it skipped or failed fatally, so no router or account
  // is built on top of a failed fixture. It then creates the super_administrator "zora", whose
  // login the test below performs.
  void SetUp() override {
    AuthTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    RouterDependencies deps;
    // 1 << 20 is 1048576 bytes, well above the size of the login bodies sent here.
    deps.Config.HTTP.MaxRequestBodyBytes = 1 << 20;
    deps.Logger = logger_;
    deps.AuthRepository = repo_;
    deps.AuditRecorder = recorder_;
    // The service is built here from the fixture's store, secrets, recorder and settings rather
    // than reusing one, so the router runs on the real clock.
    deps.AuthService = auth::NewService(repo_, secrets_, recorder_, cfg_, logger_);
    router_ = NewRouter(std::move(deps));

    auto hash = crypto::HashPassword(kPassword);
    ASSERT_TRUE(hash) << hash.error().Message();
    auto id = repo_->CreateUser(Context::Background(), "zora", "", *hash, {"super_administrator"});
    ASSERT_TRUE(id) << id.error().Message();
  }

  // Builds the request by hand instead of connecting over a socket. That way RemoteAddr can be any
  // string, such as a zoned IPv6 peer. The router runs in-process, and the Authorization header is
  // set only when a token is given.
  RecordingWriter Serve(std::string method, std::string target, std::string remote, std::string body,
                        std::string token = "") {
    Request r;
    r.Method = std::move(method);
    EXPECT_TRUE(r.SetTarget(target));
    r.RemoteAddr = std::move(remote);
    r.SetBody(std::move(body));
    if (!token.empty()) r.Header.Set("Authorization", "Bearer " + token);
    RecordingWriter w;
    router_(w, r);
    return w;
  }

  // Returns the first column of the first row as text: "<null>" for SQL NULL, and "" when the
  // query failed, after that failure has been recorded.
  std::string Text(std::string_view sql) {
    auto row = pool_->QueryRow(Context::Background(), sql);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Get<std::string>(0).value_or("<null>") : "";
  }

  // Has to match the password written literally into the login bodies of the test.
  static constexpr std::string_view kPassword = "Zonen-Passwort-2024";
  Handler router_;
};

// The login from "[fe80::1%eth0]:40123" must leave both the session row and the login success
// event with "fe80::1", so the zone is dropped before either write.
TEST_F(RequestAuditDataTest, ZonedIPv6PeerIsStoredWithoutItsZone) {
  RecordingWriter login = Serve("POST", "/api/v1/auth/login", "[fe80::1%eth0]:40123",
                                R"({"username":"zora","password":"Zonen-Passwort-2024"})");
  ASSERT_EQ(login.status(), 200) << login.body() << "\n" << log_.str();
  // PostgreSQL's host() renders the stored address as bare text, so the comparison does not depend
  // on how the address column prints itself.
  EXPECT_EQ(Text("SELECT host(ip_address) FROM sessions"), "fe80::1");
  EXPECT_EQ(Text("SELECT host(ip_address) FROM audit_events WHERE action = 'USER_LOGIN_SUCCEEDED'"), "fe80::1");

  // The permission wrapper's event as well.
  auto viewer = repo_->CreateUser(Context::Background(), "veit", "", crypto::HashPassword(kPassword).value(),
                                        {"viewer"});
  ASSERT_TRUE(viewer) << viewer.error().Message();
  RecordingWriter viewerLogin = Serve("POST", "/api/v1/auth/login", "[fe80::2%eth1]:40124",
                                      R"({"username":"veit","password":"Zonen-Passwort-2024"})");
  ASSERT_EQ(viewerLogin.status(), 200) << viewerLogin.body();
  auto body = json::Parse(viewerLogin.body());
  ASSERT_TRUE(body);
  std::string token = body->Find("data")->Find("tokens")->Find("access_token")->AsString();
  // The test expects the viewer role to lack this route's permission. The refusal is recorded by
  // the permission wrapper, and its event must also hold the zoneless address "fe80::2".
  RecordingWriter denied = Serve("GET", "/api/v1/audit-events", "[fe80::2%eth1]:40125", "", token);
  EXPECT_EQ(denied.status(), 403) << denied.body();
  EXPECT_EQ(Text("SELECT host(ip_address) FROM audit_events WHERE action = 'PERMISSION_DENIED'"), "fe80::2");
}

// Four peer forms are checked. For IPv4 the port is removed, for IPv6 the brackets and port are
// removed, and a zone is dropped as well. A value without a port, such as "unix-socket", is kept
// as it stands.
TEST(RequestContextFromTest, TakesAddressUserAgentAndCorrelationID) {
  struct Case {
    std::string remote, address;
  };
  for (const auto& c : std::vector<Case>{{"192.0.2.7:5000", "192.0.2.7"},
                                         {"[::1]:5000", "::1"},
                                         {"[fe80::1%eth0]:5000", "fe80::1"},
                                         {"unix-socket", "unix-socket"}}) {
    Request r;
    r.RemoteAddr = c.remote;
    r.Header.Set("User-Agent", "probe/2");
    // The correlation id is placed with the logging helper, and RequestContextFrom has to read it
    // back from the request context.
    r = r.WithContext(logging::ContextWithCorrelationID(Context::Background(), "7d444840-9dc0-11d1-b245-5ffdce74fad2"));
    auth::RequestContext rc = RequestContextFrom(r);
    EXPECT_EQ(rc.IPAddress, c.address) << c.remote;
    EXPECT_EQ(rc.UserAgent, "probe/2");
    EXPECT_EQ(rc.CorrelationID, "7d444840-9dc0-11d1-b245-5ffdce74fad2");
  }
}

}  // namespace
}  // namespace vantrel::httpapi
