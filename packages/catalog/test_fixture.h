// The fixture of the catalog tests: a migrated database of its own and the real store on it.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "catalog/store.h"
#include "database/pool.h"
#include "testing/pool_test.h"

namespace vantrel::catalog {

class StoreTest : public vantrel::testing::PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_shared<PostgresStore>(pool_);
  }
  void TearDown() override {
    store_.reset();
    PoolTest::TearDown();
  }

  UUID NewRepository(const std::string& name) {
    auto r = store_->RegisterRepository(ctx_, {.Name = name, .RepositoryType = "local", .Location = "/srv/" + name});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? r->ID : UUID();
  }

  std::shared_ptr<PostgresStore> store_;
};

}  // namespace vantrel::catalog
