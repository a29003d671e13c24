// The fixture of the agent tests: a migrated database of its own, the real store, audit recorder
// and a registry service whose clock the test moves. The task queue and handler tests build on it.
#pragma once

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agentregistry/service.h"
#include "agentregistry/store.h"
#include "audit/postgres_recorder.h"
#include "database/pool.h"
#include "testing/pool_test.h"

namespace vantrel::agentregistry {

class AgentRegistryTest : public vantrel::testing::PoolTest {
 protected:
  int32_t PoolSize() const override { return 8; }
  void SetUp() override {
    PoolTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = NewPostgresStore(pool_);
    logger_ = logging::New(log_, "vantrel-api", "info", "json");
    recorder_ = audit::NewPostgresRecorder(pool_, logger_);
    clock_ = std::make_shared<FakeClock>(Now());
    service_ = NewService(store_, recorder_, logger_, clock_);
  }

  int64_t CountEvents(std::string_view action) {
    return Scalar<int64_t>("SELECT count(*) FROM audit_events WHERE action = $1", action);
  }

  // An enrolment token issued by no user; the plain token.
  std::string IssueToken(std::string_view name = "buchhaltung-01", Duration validity = std::chrono::hours(1)) {
    auto t = service_->IssueEnrollmentToken(ctx_, name, validity, auth::User{}, "192.0.2.1", "test/1", "");
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    return t ? t->Token : "";
  }

  // A registered agent and its operating token.
  RegistrationResult RegisterAgent(std::string_view name = "buchhaltung-01") {
    auto r = service_->Register(ctx_, IssueToken(name), "host-1", "linux", "amd64", "1.0.0", "192.0.2.2");
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(RegistrationResult{});
  }

  std::ostringstream log_;
  logging::Logger logger_;
  std::shared_ptr<PostgresStore> store_;
  std::shared_ptr<audit::PostgresRecorder> recorder_;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Service> service_;
};

}  // namespace vantrel::agentregistry
