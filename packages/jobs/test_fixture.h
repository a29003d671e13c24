// The fixture of the job store tests: a migrated database of its own and the real store on it.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "database/pool.h"
#include "jobs/store.h"
#include "testing/pg_harness.h"

namespace vantrel::jobs {

class StoreTest : public vantrel::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto pool = database::NewPool(database::PoolConfig{.conninfo = conninfo(), .max_conns = 6});
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    pool_ = *pool;
    store_ = std::make_shared<PostgresStore>(pool_);
  }
  void TearDown() override {
    store_.reset();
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
    EXPECT_TRUE(row.has_value()) << row.error().Message();
    if (!row) return T{};
    auto v = row->template Get<T>(0);
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    return v.value_or(T{});
  }

  UUID NewRepository(const std::string& name) {
    auto r = store_->RegisterRepository(ctx_, {.Name = name, .RepositoryType = "local", .Location = "/srv/" + name});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? r->ID : UUID();
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<database::Pool> pool_;
  std::shared_ptr<PostgresStore> store_;
};

}  // namespace vantrel::jobs
