/*
 * Tests the embedded migrations and the migrator against a live PostgreSQL database from the test
 * harness. MigrateTest asks the harness for an empty database and offers helpers that read the
 * bookkeeping, or one scalar value, over a fresh connection. The tests run the migrations up, down
 * and up again. They make the first migration fail and check that its dirty row blocks later runs
 * and the schema check. They also hold the advisory lock from one migrator and check that a second
 * one waits only as long as it was told to.
 */
#include <gtest/gtest.h>

#include "database/conn.h"
#include "database/migrate.h"
#include "database/migrator.h"
#include "database/schema.h"
#include "testing/pg_harness.h"

namespace vantrel::database {
namespace {

class MigrateTest : public vantrel::testing::DatabaseTest {
 protected:
  bool WantEmptyDatabase() const override { return true; }
  MigrationStatus Status() {
    auto s = ReadMigrationStatus(ctx, conninfo());
    EXPECT_TRUE(s) << s.error().Message();
    // A failed read yields version -1, which no real status holds, so the comparisons that follow
    // fail as well.
    return s ? *s : MigrationStatus{-1, false, false};
  }
  int64_t Scalar(const std::string& sql) {
    auto conn = Dial(ctx, conninfo());
    EXPECT_TRUE(conn) << conn.error().Message();
    auto row = (*conn)->QueryRow(ctx, sql);
    EXPECT_TRUE(row) << row.error().Message();
    // -1 stands for a failed query, so the caller's equality checks fail too.
    return row ? *row->Get<int64_t>(0) : -1;
  }
  int64_t OurTables() {
    // Counts only tables in the public schema, leaving out the bookkeeping table, so what remains
    // is what the migration files created.
    return Scalar("SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tablename <> 'schema_migrations'");
  }
  Context ctx = Context::Background();
};

TEST(EmbeddedMigrationsTest, AreNumberedWithoutGapsAndComplete) {
  const auto& all = EmbeddedMigrations();
  ASSERT_FALSE(all.empty());
  for (size_t i = 0; i < all.size(); ++i) {
    // Element i must hold version i+1, so versions run 1, 2, 3, … with no gap or duplicate.
    EXPECT_EQ(all[i].version, static_cast<int64_t>(i + 1));
    EXPECT_FALSE(all[i].title.empty());
    EXPECT_FALSE(all[i].up_sql.empty()) << all[i].version;
    EXPECT_FALSE(all[i].down_sql.empty()) << all[i].version;
  }
  EXPECT_EQ(all.front().title, "baseline");
  EXPECT_EQ(NewestMigrationVersion(), all.back().version);
}

TEST_F(MigrateTest, UpDownAndStatus) {
  const int64_t newest = NewestMigrationVersion();
  auto s = Status();
  EXPECT_EQ(s.version, 0);
  EXPECT_FALSE(s.initialized);

  ASSERT_TRUE(MigrateUp(ctx, conninfo(), 1));
  s = Status();
  EXPECT_EQ(s.version, 1);
  EXPECT_FALSE(s.dirty);
  EXPECT_TRUE(s.initialized);
  // The count only succeeds if the baseline created system_settings; it must also be empty.
  EXPECT_EQ(Scalar("SELECT count(*) FROM system_settings"), 0);

  auto up = MigrateUp(ctx, conninfo());
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(Status().version, newest);
  // The bookkeeping keeps a single row however many versions were applied.
  EXPECT_EQ(Scalar("SELECT count(*) FROM schema_migrations"), 1);
  ASSERT_TRUE(MigrateUp(ctx, conninfo())) << "nothing left to do is no error";

  // With at least three versions, going down two still leaves version 1 or higher applied, so the
  // status stays initialized.
  if (newest >= 3) {
    ASSERT_TRUE(MigrateDown(ctx, conninfo(), 2));
    EXPECT_EQ(Status().version, newest - 2);
  }
  auto down = MigrateDown(ctx, conninfo());
  ASSERT_TRUE(down) << down.error().Message();
  s = Status();
  EXPECT_EQ(s.version, 0);
  EXPECT_FALSE(s.initialized);
  EXPECT_EQ(OurTables(), 0) << "the down files leave no table behind";

  // The down files undid everything, so the way up works again.
  up = MigrateUp(ctx, conninfo());
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(Status().version, newest);
}

TEST_F(MigrateTest, FailedMigrationStaysDirtyAndStopsFurtherRuns) {
  {
    auto conn = Dial(ctx, conninfo());
    ASSERT_TRUE(conn);
    // The test expects the baseline's up file to fail because this table already exists.
    ASSERT_TRUE((*conn)->Exec(ctx, "CREATE TABLE schema_baseline (x int)"));
  }
  auto up = MigrateUp(ctx, conninfo());
  ASSERT_FALSE(up);
  EXPECT_NE(up.error().Message().find("Migration 1 (baseline, up)"), std::string::npos) << up.error().Message();
  auto s = Status();
  // The row was marked (1, dirty) before the file ran, and the failure leaves it so.
  EXPECT_EQ(s.version, 1);
  EXPECT_TRUE(s.dirty);
  // The migration's own transaction was rolled back.
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'system_settings'"), 0);

  // A dirty row stops runs in both directions until an operator clears it.
  EXPECT_FALSE(MigrateUp(ctx, conninfo()));
  EXPECT_FALSE(MigrateDown(ctx, conninfo()));
  auto check = VerifySchemaIsUpToDate(ctx, EmbeddedMigrations(), conninfo());
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Message(),
            "das Datenbankschema ist in einem unklaren Zustand (Version 1, abgebrochene Migration). Bitte den "
            "Migrationslauf prüfen und mit 'vantrel-migrate status' den Zustand klären");
}

TEST_F(MigrateTest, WaitForAnotherMigratorIsBounded) {
  auto first = detail::Migrator::Open(ctx, conninfo());
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE((*first)->Lock(ctx, std::chrono::seconds(1)));

  auto second = detail::Migrator::Open(ctx, conninfo());
  ASSERT_TRUE(second);
  // The first migrator still holds the lock, so this attempt gives up after 100 ms with an error
  // that names the lock.
  auto st = (*second)->Lock(ctx, std::chrono::milliseconds(100));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("Migrationssperre"), std::string::npos) << st.error().Message();

  (*first)->Unlock();
  EXPECT_TRUE((*second)->Lock(ctx, std::chrono::seconds(5)));
}

TEST(MigrationLockTest, KeyDependsOnDatabaseAndSchema) {
  // The key is deterministic, so every migrator of the same database and schema contends for the
  // same lock.
  EXPECT_EQ(detail::MigrationLockID("a", "public"), detail::MigrationLockID("a", "public"));
  EXPECT_NE(detail::MigrationLockID("a", "public"), detail::MigrationLockID("b", "public"));
  EXPECT_NE(detail::MigrationLockID("a", "public"), detail::MigrationLockID("a", "other"));
}

}  // namespace
}  // namespace vantrel::database
