/*
 * Exercises the agent registry against a real database through the fixture's service_, store_,
 * pool_ and clock_, checking both the answers of Service calls and the rows and audit events they
 * leave, via Scalar, Exec and CountEvents. The tests follow a token's life: an enrolment token is
 * issued and spent once by Register, and the resulting operating token authenticates until
 * rotation or revocation ends it. Other tests cover platform checks, a store failure in
 * mid-registration, two racing registrations held behind a row lock, the once-per-minute last-use
 * stamp, heartbeats with unusable addresses, and list filtering and paging. The exact row counts
 * rely on the tables holding only what each test writes.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agentregistry/test_fixture.h"
#include "crypto/token.h"

namespace vantrel::agentregistry {
namespace {

// Offline is measured from the last heartbeat when there is one, else from registration, and only
// once strictly more than the threshold has passed: at exactly 15 minutes the agent is still
// online, and one nanosecond later it is offline.
TEST(AgentTest, IsOfflineCountsFromHeartbeatOrRegistration) {
  Time t0 = Time::FromCivil(2026, 1, 1, 12);
  Agent never{.RegisteredAt = t0};
  EXPECT_FALSE(never.IsOffline(t0.Add(15min), 15min));
  EXPECT_TRUE(never.IsOffline(t0.Add(15min + 1ns), 15min));
  // With a heartbeat at t0+1h, the registration time no longer counts, and the limit moves to
  // t0+1h15min.
  Agent seen{.LastHeartbeatAt = t0.Add(1h), .RegisteredAt = t0};
  EXPECT_FALSE(seen.IsOffline(t0.Add(1h + 15min), 15min));
  EXPECT_TRUE(seen.IsOffline(t0.Add(1h + 15min + 1ns), 15min));
}

// Only a bare IPv4 or IPv6 literal passes; a zone suffix, a port, a hostname, an empty string or a
// word gives nullopt, which value_or turns into "-" for the equality checks.
TEST(AgentTest, PlainIPAddressRefusesZonesAndWords) {
  EXPECT_EQ(plainIPAddress("192.0.2.7").value_or("-"), "192.0.2.7");
  EXPECT_EQ(plainIPAddress("2001:db8::1").value_or("-"), "2001:db8::1");
  for (std::string_view bad : {"fe80::1%eth0", "192.0.2.7:80", "proxy.example.org", "", "unix-socket"}) {
    EXPECT_FALSE(plainIPAddress(bad).has_value()) << bad;
  }
}

TEST_F(AgentRegistryTest, IssuedTokenRegistersOnceWithTrimmedHostAndAudit) {
  // A zero validity falls back to kDefaultEnrollmentValidity, one hour from the fixture clock, and
  // the name comes back trimmed.
  auto issued = service_->IssueEnrollmentToken(ctx_, "  buchhaltung-01 ", 0s, auth::User{}, "192.0.2.1", "ua", "");
  ASSERT_TRUE(issued) << issued.error().Message();
  // The plain token appears only in this answer; the operating token below is expected to have the
  // same length.
  EXPECT_EQ(issued->Token.size(), 43u);
  EXPECT_EQ(issued->AgentName, "buchhaltung-01");
  EXPECT_EQ(issued->ExpiresAt, clock_->Now().Add(1h));
  // A negative validity is treated like zero and also gives one hour.
  auto negative = service_->IssueEnrollmentToken(ctx_, "x", -5min, auth::User{}, "", "", "");
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->ExpiresAt, clock_->Now().Add(1h));
  // A name that trims to empty is refused.
  EXPECT_FALSE(service_->IssueEnrollmentToken(ctx_, "   ", 1h, auth::User{}, "", "", ""));
  // The table keeps only the digest, so the row looked up by ID must hold the hash of the returned
  // plain token.
  EXPECT_EQ(Scalar<std::string>("SELECT token_hash FROM agent_enrollment_tokens WHERE id = $1", issued->ID),
            crypto::HashToken(issued->Token));

  // The hostname is trimmed of spaces and the tab, the agent's name comes from the enrolment token
  // rather than the host, and there is no heartbeat yet.
  auto reg = service_->Register(ctx_, issued->Token, "  host-a \t", "linux", "", "", "192.0.2.2");
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_EQ(reg->Agent.Name, "buchhaltung-01");
  EXPECT_EQ(reg->Agent.Hostname, "host-a");
  EXPECT_EQ(reg->Agent.Status, "active");
  EXPECT_EQ(reg->Agent.Architecture, "");
  EXPECT_FALSE(reg->Agent.LastHeartbeatAt.has_value());
  EXPECT_EQ(reg->AgentToken.size(), 43u);
  // Empty architecture and version are stored as NULL, yet the agent in the answer reports an
  // empty architecture.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM agents WHERE architecture IS NULL AND version IS NULL"), 1);
  // Spending the token records which agent used it.
  EXPECT_EQ(Scalar<std::string>("SELECT used_by_agent_id::text FROM agent_enrollment_tokens WHERE id = $1",
                                issued->ID),
            reg->Agent.ID.String());
  EXPECT_EQ(CountEvents("AGENT_REGISTERED"), 1);
  // A registration has no user, so the audit actor is "agent:" followed by the name.
  EXPECT_EQ(Scalar<std::string>("SELECT actor_username FROM audit_events WHERE action = 'AGENT_REGISTERED'"),
            "agent:buchhaltung-01");

  // A second use of the same token is refused with the sentinel for an invalid token and leaves
  // exactly one failed-registration event.
  auto again = service_->Register(ctx_, issued->Token, "host-b", "linux", "amd64", "1", "192.0.2.2");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrEnrollmentTokenInvalid));
  EXPECT_EQ(CountEvents("AGENT_REGISTRATION_FAILED"), 1);

  // Expired: the same sentinel.
  std::string expired = IssueToken("alt");
  // Expiry is forced in the database, one second into the past.
  Exec("UPDATE agent_enrollment_tokens SET expires_at = now() - interval '1 second' WHERE agent_name = 'alt'");
  auto late = service_->Register(ctx_, expired, "h", "darwin", "", "", "");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrEnrollmentTokenInvalid));
  // Neither refused attempt added an agent; only the first registration's agent exists.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM agents"), 1);
  // The plain tokens are written nowhere.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM audit_events WHERE details::text LIKE '%' || $1 || '%'",
                            issued->Token),
            0);
}

// Platform names are case-sensitive and checked before the token is used, so nothing is audited
// and the token stays unspent.
TEST_F(AgentRegistryTest, UnsupportedPlatformFailsBeforeTheTokenIsLookedAt) {
  std::string token = IssueToken();
  for (std::string_view platform : {"Linux", "freebsd", ""}) {
    auto r = service_->Register(ctx_, token, "h", platform, "", "", "");
    ASSERT_FALSE(r) << platform;
    EXPECT_TRUE(r.error().Is(ErrUnsupportedPlatform));
  }
  // The message is the sentinel text followed by the platform, quoted as given.
  EXPECT_EQ(service_->Register(ctx_, token, "h", "Linux", "", "", "").error().Message(),
            "die plattform wird nicht unterstützt: \"Linux\"");
  EXPECT_EQ(CountEvents("AGENT_REGISTRATION_FAILED"), 0);
  // The single token issued at the start is still unused after all four refused calls.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM agent_enrollment_tokens WHERE used_at IS NULL"), 1);
}

// A failure after the agent row was written leaves neither the agent nor a used enrolment token.
TEST_F(AgentRegistryTest, FailedRegistrationLeavesNothingBehind) {
  RegistrationResult first = RegisterAgent("erster");
  std::string token = IssueToken("zweiter");
  Agent agent{.Hostname = "h", .Platform = "linux", .Status = "active", .RegisteredAt = clock_->Now()};
  // The new operating token's digest collides with the first agent's token.
  auto r = store_->RegisterAgent(ctx_, crypto::HashToken(token), agent, crypto::HashToken(first.AgentToken));
  // The failure comes after the enrolment check, so the store call itself must undo both the agent
  // row and the token's use mark, as the next two counts show.
  ASSERT_FALSE(r);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM agents"), 1);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM agent_enrollment_tokens WHERE agent_name = 'zweiter' "
                            "AND used_at IS NULL AND used_by_agent_id IS NULL"),
            1);
  // The token still registers afterwards.
  auto ok = service_->Register(ctx_, token, "h", "linux", "", "", "");
  // Because the use mark was rolled back, the token still carries the name 'zweiter' and registers
  // normally.
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Agent.Name, "zweiter");
}

TEST_F(AgentRegistryTest, TwoRegistrationsWithOneTokenExactlyOneWins) {
  std::string token = IssueToken();
  // Both contenders pass the peek and queue behind a held row lock before either may proceed.
  auto blocker = pool_->Begin(ctx_);
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(blocker->Exec(ctx_, "SELECT 1 FROM agent_enrollment_tokens FOR UPDATE"));
  // The counters are atomic because both threads bump them; an error of any other kind bumps
  // neither and fails the checks below.
  std::atomic<int> wins{0}, invalid{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      auto r = service_->Register(ctx_, token, "h", "linux", "", "", "");
      if (r) ++wins;
      else if (r.error().Is(ErrEnrollmentTokenInvalid)) ++invalid;
    });
  }
  // Committing only after both threads wait on the lock makes the race real rather than
  // sequential.
  WaitForLockWaiters(2);
  // Once the lock is released, the first thread through spends the token and the other finds it
  // used.
  ASSERT_TRUE(blocker->Commit(ctx_));
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(invalid.load(), 1);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM agents"), 1);
  // One agent and one operating token show that the losing thread wrote nothing.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM agent_tokens"), 1);
}

TEST_F(AgentRegistryTest, RotationAndRevocationEndOldTokensAtOnce) {
  RegistrationResult reg = RegisterAgent();
  // A successful Authenticate also stamps last_used_at on the token, as the next count checks.
  auto authed = service_->Authenticate(ctx_, reg.AgentToken);
  ASSERT_TRUE(authed) << authed.error().Message();
  EXPECT_EQ(authed->ID, reg.Agent.ID);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM agent_tokens WHERE last_used_at IS NOT NULL"), 1);

  auth::User admin;
  // A real users row gives the admin an ID to compare with the user_id of the audit event.
  admin.ID = Scalar<UUID>("INSERT INTO users (username, password_hash) VALUES ('admin', 'x') RETURNING id");
  admin.Username = "admin";
  auto second = service_->RotateCredentials(ctx_, reg.Agent.ID, admin, "192.0.2.9", "ua", "");
  ASSERT_TRUE(second) << second.error().Message();
  auto third = service_->RotateCredentials(ctx_, reg.Agent.ID, admin, "192.0.2.9", "ua", "");
  ASSERT_TRUE(third);
  // After two rotations only the third token works; both earlier ones fail at once.
  EXPECT_TRUE(service_->Authenticate(ctx_, reg.AgentToken).error().Is(ErrAgentTokenInvalid));
  EXPECT_TRUE(service_->Authenticate(ctx_, *second).error().Is(ErrAgentTokenInvalid));
  EXPECT_TRUE(service_->Authenticate(ctx_, *third));
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM agent_tokens WHERE revoked_at IS NULL"), 1);
  // Each rotated token points to its successor through replaced_by_token_id, so the chain runs
  // from the first token to the second and then to the third; an empty string means no successor.
  auto replacedBy = [&](const std::string& token) {
    return Scalar<std::string>(
        "SELECT coalesce(n.token_hash, '') FROM agent_tokens o LEFT JOIN agent_tokens n "
        "ON n.id = o.replaced_by_token_id WHERE o.token_hash = $1",
        crypto::HashToken(token));
  };
  EXPECT_EQ(replacedBy(reg.AgentToken), crypto::HashToken(*second));
  EXPECT_EQ(replacedBy(*second), crypto::HashToken(*third));
  EXPECT_EQ(CountEvents("AGENT_TOKEN_ROTATED"), 2);
  EXPECT_EQ(Scalar<std::string>("SELECT user_id::text FROM audit_events WHERE action = 'AGENT_TOKEN_ROTATED' LIMIT 1"),
            admin.ID.String());

  // Revocation also ends the last live token.
  ASSERT_TRUE(service_->RevokeAgent(ctx_, reg.Agent.ID, admin, "192.0.2.9", "ua", ""));
  EXPECT_TRUE(service_->Authenticate(ctx_, *third).error().Is(ErrAgentTokenInvalid));
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM agent_tokens WHERE revoked_at IS NULL"), 0);
  // A second revoke answers ErrAgentNotFound, just as an unknown ID does, while rotation still
  // finds the agent and refuses it with ErrAgentRevoked.
  EXPECT_TRUE(service_->RevokeAgent(ctx_, reg.Agent.ID, admin, "", "", "").error().Is(ErrAgentNotFound));
  EXPECT_TRUE(service_->RevokeAgent(ctx_, UUID::MustNewRandom(), admin, "", "", "").error().Is(ErrAgentNotFound));
  EXPECT_TRUE(service_->RotateCredentials(ctx_, reg.Agent.ID, admin, "", "", "").error().Is(ErrAgentRevoked));
  // Heartbeats of a revoked agent are refused as not found.
  EXPECT_TRUE(store_->RecordHeartbeat(ctx_, reg.Agent.ID, "2", "192.0.2.3").error().Is(ErrAgentNotFound));
  EXPECT_EQ(CountEvents("AGENT_REVOKED"), 1);
  // The revoked agent can still be read, now with status revoked.
  auto read = service_->GetAgent(ctx_, reg.Agent.ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Status, "revoked");
}

// The token's last use is kept to the minute: a call within the minute finds it current and writes
// nothing (no new row version), a call after it stamps it again; the check itself stays exact.
TEST_F(AgentRegistryTest, LastUseIsStampedOncePerMinuteWhileTheCheckStaysExact) {
  RegistrationResult reg = RegisterAgent();
  ASSERT_EQ(Scalar<int64_t>("SELECT count(*) FROM agent_tokens WHERE last_used_at IS NULL"), 1);
  ASSERT_TRUE(service_->Authenticate(ctx_, reg.AgentToken));
  // xmin changes with every write to the row, so an unchanged value proves the second call wrote
  // nothing.
  const auto version = [&] { return Scalar<std::string>("SELECT xmin::text FROM agent_tokens"); };
  const std::string stamped = version();
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM agent_tokens WHERE last_used_at > now() - interval '1 minute'"), 1);
  ASSERT_TRUE(service_->Authenticate(ctx_, reg.AgentToken));
  EXPECT_EQ(version(), stamped);

  // Aging the stamp by 61 seconds puts it past the minute, so the next call must write again.
  Exec("UPDATE agent_tokens SET last_used_at = now() - interval '61 seconds'");
  const std::string aged = version();
  ASSERT_TRUE(service_->Authenticate(ctx_, reg.AgentToken));
  EXPECT_NE(version(), aged);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM agent_tokens WHERE last_used_at > now() - interval '1 minute'"), 1);

  // A token revoked or expired a moment ago is refused on the next call, stamp or no stamp.
  Exec("UPDATE agent_tokens SET expires_at = now() - interval '1 second'");
  EXPECT_TRUE(service_->Authenticate(ctx_, reg.AgentToken).error().Is(ErrAgentTokenInvalid));
  Exec("UPDATE agent_tokens SET expires_at = NULL, revoked_at = now()");
  EXPECT_TRUE(service_->Authenticate(ctx_, reg.AgentToken).error().Is(ErrAgentTokenInvalid));
  // A string that was never issued fails the same way as an expired or revoked token.
  EXPECT_TRUE(service_->Authenticate(ctx_, "not-a-token").error().Is(ErrAgentTokenInvalid));
}

// A status other than active, here disabled, is refused with ErrAgentRevoked even though the token
// itself is live.
TEST_F(AgentRegistryTest, DisabledAgentCannotAuthenticate) {
  RegistrationResult reg = RegisterAgent();
  Exec("UPDATE agents SET status = 'disabled'");
  EXPECT_TRUE(service_->Authenticate(ctx_, reg.AgentToken).error().Is(ErrAgentRevoked));
}

TEST_F(AgentRegistryTest, HeartbeatKeepsVersionAndStoresOnlyPlainAddresses) {
  RegistrationResult reg = RegisterAgent();
  // An empty version keeps the one stored at registration, 1.0.0 here.
  ASSERT_TRUE(store_->RecordHeartbeat(ctx_, reg.Agent.ID, "", "192.0.2.44"));
  auto a = service_->GetAgent(ctx_, reg.Agent.ID);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Version, "1.0.0");
  EXPECT_EQ(a->LastIPAddress, "192.0.2.44");
  EXPECT_TRUE(a->LastHeartbeatAt.has_value());
  // Addresses the INET column cannot take do not fail the heartbeat.
  for (std::string_view addr : {"fe80::1%eth0", "proxy.example.org, 10.0.0.1", ""}) {
    // Each unusable address still succeeds and updates the version, but leaves the last good
    // address in place.
    ASSERT_TRUE(store_->RecordHeartbeat(ctx_, reg.Agent.ID, "1.1.0", addr)) << addr;
  }
  a = service_->GetAgent(ctx_, reg.Agent.ID);
  EXPECT_EQ(a->Version, "1.1.0");
  EXPECT_EQ(a->LastIPAddress, "192.0.2.44");
  // An unknown ID is reported as ErrAgentNotFound.
  EXPECT_TRUE(store_->RecordHeartbeat(ctx_, UUID::MustNewRandom(), "", "").error().Is(ErrAgentNotFound));
}

// The agents are created in the order c, a, b, but pages come back sorted by name.
TEST_F(AgentRegistryTest, ListFiltersAndPages) {
  for (std::string name : {"c", "a", "b"}) {
    ASSERT_TRUE(store_->CreateAgent(ctx_, Agent{.Name = name, .Platform = name == "c" ? "windows" : "linux",
                                                .Status = "active", .RegisteredAt = clock_->Now()}));
  }
  // Each case gives the filter, the names expected on that page and the total across all pages.
  struct Case {
    AgentFilter filter;
    std::vector<std::string> names;
    int64_t total;
  };
  // An unknown status matches nothing without an error, and a page as large as INT64_MAX is
  // expected to come back empty with the full total of 3.
  for (const auto& c : std::vector<Case>{
           {{.Page = 1, .PageSize = 2}, {"a", "b"}, 3},
           {{.Page = 2, .PageSize = 2}, {"c"}, 3},
           {{.Platform = "linux", .Page = 1, .PageSize = 50}, {"a", "b"}, 2},
           {{.Status = "active", .Platform = "windows", .Page = 1, .PageSize = 50}, {"c"}, 1},
           {{.Status = "bogus", .Page = 1, .PageSize = 50}, {}, 0},
           {{.Page = INT64_MAX, .PageSize = 200}, {}, 3},
       }) {
    auto list = service_->ListAgents(ctx_, c.filter);
    ASSERT_TRUE(list) << list.error().Message();
    std::vector<std::string> names;
    // first holds the page of agents and second the total count.
    for (const auto& a : list->first) names.push_back(a.Name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(list->second, c.total);
  }
}

}  // namespace
}  // namespace vantrel::agentregistry
