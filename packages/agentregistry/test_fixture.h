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
#include "testing/pg_harness.h"

namespace vantrel::agentregistry {

class AgentRegistryTest : public vantrel::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto pool = database::NewPool(database::PoolConfig{.conninfo = conninfo(), .max_conns = 8});
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    pool_ = *pool;
    store_ = NewPostgresStore(pool_);
    logger_ = logging::New(log_, "vantrel-api", "info", "json");
    recorder_ = audit::NewPostgresRecorder(pool_, logger_);
    clock_ = std::make_shared<FakeClock>(Now());
    service_ = NewService(store_, recorder_, logger_, clock_);
  }
  void TearDown() override {
    if (pool_) pool_->Close();
    DatabaseTest::TearDown();
  }

  template <class... A>
  void Exec(std::string_view sql, const A&... args) {
    auto r = pool_->Exec(ctx_, sql, args...);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  template <class T, class... A>
  T Scalar(std::string_view sql, const A&... args) {
    auto row = pool_->QueryRow(ctx_, sql, args...);
    EXPECT_TRUE(row.has_value()) << row.error().Message() << " in " << sql;
    if (!row) return T{};
    auto v = row->template Get<T>(0);
    EXPECT_TRUE(v.has_value()) << v.error().Message() << " in " << sql;
    return v.value_or(T{});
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

  // Waits (bounded) until n backends of this database wait for a lock.
  void WaitForLockWaiters(int64_t n) {
    for (int i = 0; i < 3000; ++i) {
      if (Scalar<int64_t>("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                          "AND wait_event_type = 'Lock'") >= n) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "die wartenden Sitzungen kamen nicht zustande";
  }

  Context ctx_ = Context::Background();
  std::ostringstream log_;
  logging::Logger logger_;
  std::shared_ptr<database::Pool> pool_;
  std::shared_ptr<PostgresStore> store_;
  std::shared_ptr<audit::PostgresRecorder> recorder_;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Service> service_;
};

}  // namespace vantrel::agentregistry
