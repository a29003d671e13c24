// A DatabaseTest with a pool on its database and the statement helpers that the store fixtures
// share. A fixture builds its stores on pool_ after PoolTest::SetUp and releases them before
// PoolTest::TearDown, which closes the pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/uuid.h"
#include "database/pool.h"
#include "testing/pg_harness.h"
#include "testing/wait.h"

namespace vantrel::testing {

class PoolTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto pool = database::NewPool(database::PoolConfig{.conninfo = conninfo(), .max_conns = PoolSize()});
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    pool_ = *pool;
  }
  void TearDown() override {
    if (pool_) pool_->Close();
    DatabaseTest::TearDown();
  }
  virtual int32_t PoolSize() const { return 6; }

  template <class... A>
  void Exec(std::string_view sql, const A&... args) {
    auto r = pool_->Exec(ctx_, sql, args...);
    ASSERT_TRUE(r.has_value()) << r.error().Message() << " in " << sql;
  }

  // The first column of the one row; T{} (and a failure) when there is none or it does not read.
  template <class T, class... A>
  T Scalar(std::string_view sql, const A&... args) {
    auto row = pool_->QueryRow(ctx_, sql, args...);
    EXPECT_TRUE(row.has_value()) << row.error().Message() << " in " << sql;
    if (!row) return T{};
    auto v = row->template Get<T>(0);
    EXPECT_TRUE(v.has_value()) << v.error().Message() << " in " << sql;
    return v.value_or(T{});
  }

  // The id that an INSERT ... RETURNING id gives.
  template <class... A>
  UUID Insert(std::string_view sql, const A&... args) {
    return Scalar<UUID>(sql, args...);
  }

  // Waits until `n` backends of this database wait for a lock, so that a test can release a
  // blocker only once every contender is queued behind it.
  void WaitForLockWaiters(int64_t n) {
    const bool queued = WaitUntil([&] {
      return Scalar<int64_t>("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                             "AND wait_event_type = 'Lock'") >= n;
    });
    if (!queued) ADD_FAILURE() << "die wartenden Sitzungen kamen nicht zustande";
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<database::Pool> pool_;
};

}  // namespace vantrel::testing
