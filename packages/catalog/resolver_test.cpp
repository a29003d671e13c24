/*
 * Checks the store-backed resolver against a real catalog database and real repository
 * directories. One test resolves and opens a backup, including lock contention between writers.
 * The other checks how an unknown backup and a location without a repository are reported.
 */
#include "catalog/resolver.h"

#include <gtest/gtest.h>

#include "catalog/test_fixture.h"
#include "repository/test_fixture.h"

namespace vantrel::catalog {
namespace {

class ResolverTest : public StoreTest {
 protected:
  // A registration at location holding one backup row; returns the backup's row id.
  UUID AddBackup(const std::string& name, const std::string& location) {
    // Each call registers a new repository, so callers pass distinct names and locations.
    auto reg = store_->RegisterRepository(ctx_, {.Name = name, .RepositoryType = "local", .Location = location});
    EXPECT_TRUE(reg.has_value()) << reg.error().Message();
    // The identifier inside the repository is "b-" plus the name, which the assertions below
    // compare against.
    return Insert("INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, status, manifest_ref) "
                  "VALUES ($1, $2, 'full', 'complete', 'm') RETURNING id",
                  reg ? reg->ID : UUID(), "b-" + name);
  }

  // Holds the repository directories the registrations point at.
  repository::testing::TempDir dir_;
};

TEST_F(ResolverTest, OpensTheRepositoryThatHoldsTheBackup) {
  const std::string location = repository::testing::NewRepositoryDir(dir_, "haupt");
  const UUID id = AddBackup("haupt", location);
  StoreBackupResolver resolver(store_);

  auto resolved = resolver.ResolveBackup(ctx_, id);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().Message();
  EXPECT_EQ(resolved->Backup.ID, id);
  EXPECT_EQ(resolved->Backup.BackupIDInRepository, "b-haupt");
  EXPECT_EQ(resolved->Registration.ID, resolved->Backup.RepositoryID);
  EXPECT_EQ(resolved->Registration.Location, location);

  // Opened for writing, this repository keeps its lock until ReleaseLock is called at the end.
  auto writer = OpenBackup(ctx_, resolver, id, false, {});
  ASSERT_TRUE(writer.has_value()) << writer.error().Message();
  ASSERT_NE(writer->Repository, nullptr);
  EXPECT_EQ(writer->Resolved.Backup.BackupIDInRepository, "b-haupt");
  // A second writer finds the lock held: the repository is unavailable, not the backup unknown.
  auto second = OpenBackup(ctx_, resolver, id, false, {});
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrRepositoryUnavailable)) << second.error().Message();
  EXPECT_FALSE(second.error().Is(ErrBackupNotFound));
  // A read-only open succeeds while the writer still holds its lock.
  auto reader = OpenBackup(ctx_, resolver, id, true, {});
  ASSERT_TRUE(reader.has_value()) << reader.error().Message();
  // Both handles release their locks so the repository is left unlocked.
  EXPECT_TRUE(reader->Repository->ReleaseLock());
  EXPECT_TRUE(writer->Repository->ReleaseLock());
}

TEST_F(ResolverTest, LookupFailuresComeBackUnchangedAndAMissingRepositoryIsUnavailable) {
  StoreBackupResolver resolver(store_);
  const UUID unknown = UUID::MustNewRandom();
  auto missing = OpenBackup(ctx_, resolver, unknown, true, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrBackupNotFound)) << missing.error().Message();
  EXPECT_FALSE(missing.error().Is(ErrRepositoryUnavailable));
  // The store wraps ErrBackupNotFound with the id, so the message names the unknown backup.
  EXPECT_NE(missing.error().Message().find(unknown.String()), std::string::npos) << missing.error().Message();

  // The registration names a directory without a repository: the opener's own text, marked.
  const UUID gone = AddBackup("weg", dir_ / "kein-repository");
  auto resolved = resolver.ResolveBackup(ctx_, gone);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().Message();
  // Opening the location directly gives the reference text, since the resolver's mark must leave
  // the opener's message unchanged.
  auto direct = repository::Open(ctx_, resolved->Registration.Location, true, {});
  ASSERT_FALSE(direct.has_value());
  auto unavailable = OpenBackup(ctx_, resolver, gone, true, {});
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_TRUE(unavailable.error().Is(ErrRepositoryUnavailable)) << unavailable.error().Message();
  EXPECT_EQ(unavailable.error().Message(), direct.error().Message());
}

}  // namespace
}  // namespace vantrel::catalog
