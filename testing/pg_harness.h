// Test databases on the throw-away cluster that testing/pg-harness starts (scripts/test does).
//
// VANTREL_TEST_PG holds the cluster's admin conninfo. Each DatabaseTest gets a database of its
// own, cloned from vantrel_template (all migrations applied) or, when WantEmptyDatabase() says
// so, an empty one; it is dropped after the test. Without VANTREL_TEST_PG the test is skipped,
// and under CI=true it fails instead: nothing skips silently in CI.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "core/error.h"

namespace vantrel::testing {

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // True: an empty database, no migration applied.
  virtual bool WantEmptyDatabase() const { return false; }
  // The conninfo of this test's database.
  const std::string& conninfo() const { return conninfo_; }

 private:
  std::string conninfo_;
  std::string name_;
};

// The admin conninfo (VANTREL_TEST_PG), empty when unset.
std::string AdminConninfo();

// Creates a new database (empty, or from the migrated template) and returns its conninfo.
Result<std::string> CreateTestDatabase(bool empty);
// Drops a database made by CreateTestDatabase, closing its sessions.
Status DropTestDatabase(const std::string& conninfo);

// Runs one statement on a connection of its own to `conninfo`.
Status ExecSQL(const std::string& conninfo, const std::string& sql);

// The conninfo of the admin connection pointed at another database of the cluster.
std::string ConninfoForDatabase(const std::string& admin, const std::string& dbname);

}  // namespace vantrel::testing
