// Test databases on the throw-away cluster that testing/pg-harness starts (scripts/test does).
//
// VANTREL_TEST_PG holds the cluster's admin conninfo. Each DatabaseTest gets a database of its
// own, cloned from vantrel_template (all migrations applied) or, when WantEmptyDatabase() says
// so, an empty one; it is dropped after the test. Without VANTREL_TEST_PG the test is skipped,
// and under CI=true it fails instead: nothing skips silently in CI.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/error.h"

namespace vantrel::testing {

// The admin conninfo (VANTREL_TEST_PG), empty when unset.
std::string AdminConninfo();

// A cluster of the test's own, made by testing/pg-harness with its migrated template, that the
// test may halt and resume: a database outage that no other test running beside it sees.
class PrivateCluster {
 public:
  static Result<std::unique_ptr<PrivateCluster>> Start();
  // Stops the cluster and removes its directory.
  ~PrivateCluster();
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  const std::string& AdminConninfo() const { return admin_; }
  // Stops the server as a fast shutdown does (sessions ended, connections refused) and keeps the data.
  Status Halt();
  // Starts it again on the same port.
  Status Resume();

 private:
  PrivateCluster(std::string dir, std::string admin) : dir_(std::move(dir)), admin_(std::move(admin)) {}
  std::string dir_, admin_;
};

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // True: an empty database, no migration applied.
  virtual bool WantEmptyDatabase() const { return false; }
  // True: the database lies on a cluster of the test's own (cluster()), which the test may halt.
  virtual bool WantPrivateCluster() const { return false; }
  // The conninfo of this test's database.
  const std::string& conninfo() const { return conninfo_; }
  PrivateCluster* cluster() const { return cluster_.get(); }

 private:
  std::string conninfo_;
  std::string name_;
  std::unique_ptr<PrivateCluster> cluster_;
};

// Creates a new database (empty, or from the migrated template) on the cluster of `admin` and
// returns its conninfo.
Result<std::string> CreateTestDatabase(bool empty, const std::string& admin = AdminConninfo());
// Drops a database made by CreateTestDatabase, closing its sessions.
Status DropTestDatabase(const std::string& conninfo, const std::string& admin = AdminConninfo());

// Runs one statement on a connection of its own to `conninfo`.
Status ExecSQL(const std::string& conninfo, const std::string& sql);

// The conninfo of the admin connection pointed at another database of the cluster.
std::string ConninfoForDatabase(const std::string& admin, const std::string& dbname);

}  // namespace vantrel::testing
