/*
 * Tests the repository and backup-record operations of PostgresStore against a database through
 * the StoreTest fixture. The repository tests cover registration defaults and JSON key omission,
 * conflicts mapped by constraint name, missing rows, status changes and ordering by name. The
 * backup tests cover chain reuse, the choice of a parent, row locking and the columns a recorded
 * backup stores. BackupRecordTest's SetUp creates one repository, one chain, one job and one run,
 * which every record in its tests points at; it stops early if the base fixture skipped or failed.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "catalog/repository_json.h"
#include "catalog/test_fixture.h"

namespace vantrel::catalog {
namespace {

using RepositoryStoreTest = StoreTest;

// Without Status and RepositoryUUID the registration is stored as active, with a NULL
// repository_uuid that reads back as empty. The JSON then lacks repository_uuid and
// enforcement_level, both empty and marked OmitEmpty.
TEST_F(RepositoryStoreTest, RegisteredRepositoryReadsBackWithDefaultsAndWithoutEmptyKeys) {
  auto reg = store_->RegisterRepository(ctx_, {.Name = "haupt", .RepositoryType = "local", .Location = "/srv/haupt"});
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  EXPECT_EQ(reg->Status, "active");
  EXPECT_TRUE(reg->Status.AcceptsWrites());
  EXPECT_TRUE(reg->RepositoryUUID.empty());
  EXPECT_TRUE(Scalar<bool>("SELECT repository_uuid IS NULL FROM repositories WHERE id = $1", reg->ID));

  auto got = store_->GetRepository(ctx_, reg->ID);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Name, "haupt");
  EXPECT_EQ(got->Location, "/srv/haupt");
  auto text = json::Encode(*got);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("repository_uuid"), std::string::npos) << *text;
  EXPECT_EQ(text->find("enforcement_level"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"status\":\"active\""), std::string::npos) << *text;

  // An explicit "read_only" status and uuid "abc" are kept as given; read_only takes no writes.
  auto withID = store_->RegisterRepository(
      ctx_, {.Name = "zweit", .RepositoryType = "local", .Location = "/srv/zweit", .Status = "read_only", .RepositoryUUID = "abc"});
  ASSERT_TRUE(withID.has_value()) << withID.error().Message();
  EXPECT_EQ(withID->RepositoryUUID, "abc");
  EXPECT_FALSE(withID->Status.AcceptsWrites());
}

TEST_F(RepositoryStoreTest, ConflictsAreToldApartByTheReportedConstraint) {
  NewRepository("haupt");  // location /srv/haupt
  struct Case {
    RepositoryRegistration reg;
    const Sentinel* want;
  };
  // Each case collides on exactly one column. The message must equal the sentinel text exactly,
  // which shows the sentinel comes back unwrapped.
  Case cases[] = {
      {{.Name = "haupt", .RepositoryType = "local", .Location = "/srv/anders"}, &ErrRepositoryNameTaken},
      {{.Name = "anders", .RepositoryType = "local", .Location = "/srv/haupt"}, &ErrRepositoryLocationTaken},
  };
  for (const auto& c : cases) {
    auto r = store_->RegisterRepository(ctx_, c.reg);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), c.want->Text());
  }
  // Byte-exact: a trailing slash is another location.
  EXPECT_TRUE(store_->RegisterRepository(ctx_, {.Name = "drei", .RepositoryType = "local", .Location = "/srv/haupt/"}));
  // Any other refusal is wrapped.
  auto bad = store_->RegisterRepository(ctx_, {.Name = "vier", .RepositoryType = "local", .Location = "/x", .Status = "kaputt"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("das repository konnte nicht eingetragen werden: ")) << bad.error().Message();
  // Only "haupt" and "drei" exist; neither refused registration left a row behind.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM repositories"), 2);
}

// The two lookups of a missing id differ: GetRepository appends the id to the message,
// UpdateRepositoryStatus does not.
TEST_F(RepositoryStoreTest, MissingRepositoryAndStatusChanges) {
  UUID missing = UUID::MustNewRandom();
  auto got = store_->GetRepository(ctx_, missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrRepositoryNotFound));
  EXPECT_EQ(got.error().Message(), "das repository wurde nicht gefunden: " + missing.String());

  auto upd = store_->UpdateRepositoryStatus(ctx_, missing, RepositoryStatusMaintenance);
  ASSERT_FALSE(upd.has_value());
  EXPECT_EQ(upd.error().Message(), ErrRepositoryNotFound.Text());

  UUID id = NewRepository("haupt");
  auto changed = store_->UpdateRepositoryStatus(ctx_, id, RepositoryStatusMaintenance);
  ASSERT_TRUE(changed.has_value()) << changed.error().Message();
  EXPECT_EQ(changed->Status, "maintenance");
  // The database refuses the unknown status "weg", so the update returns no value.
  EXPECT_FALSE(store_->UpdateRepositoryStatus(ctx_, id, RepositoryStatus("weg")).has_value());

  ASSERT_TRUE(store_->RecordRepositoryIdentity(ctx_, id, "repo-123"));
  EXPECT_EQ(store_->GetRepository(ctx_, id)->RepositoryUUID, "repo-123");
  // An identity recorded for an unknown id still succeeds, because the update matching no row is
  // not treated as an error.
  EXPECT_TRUE(store_->RecordRepositoryIdentity(ctx_, missing, "x"));
}

// The repositories are inserted as c, a, b; both lists come back sorted by name, so index 1 is "b"
// in each and carries the same id.
TEST_F(RepositoryStoreTest, ListsAndMeasurableRepositoriesAreOrderedByName) {
  NewRepository("c");
  NewRepository("a");
  NewRepository("b");
  auto list = store_->ListRepositories(ctx_);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "a");
  EXPECT_EQ((*list)[2].Name, "c");
  auto measured = store_->MeasurableRepositories(ctx_);
  ASSERT_TRUE(measured.has_value()) << measured.error().Message();
  ASSERT_EQ(measured->size(), 3u);
  EXPECT_EQ((*measured)[1].Name, "b");
  EXPECT_EQ((*measured)[1].Location, "/srv/b");
  EXPECT_EQ((*measured)[1].ID, (*list)[1].ID);
}

class BackupRecordTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = NewRepository("haupt");
    auto chain = store_->EnsureChain(ctx_, "filesystem:/daten", repo_);
    ASSERT_TRUE(chain.has_value()) << chain.error().Message();
    chain_ = *chain;
    Exec("INSERT INTO backup_jobs (name, schedule_type, repository_id) VALUES ('j', 'manual', $1)", repo_);
    // This inserts a run for every job; only one job exists here, so the single-row Scalar below
    // reads that run.
    Exec("INSERT INTO backup_job_runs (job_id, status, completed_at, correlation_id) "
         "SELECT id, 'succeeded', now(), gen_random_uuid() FROM backup_jobs");
    run_ = Scalar<UUID>("SELECT id FROM backup_job_runs");
  }

  // Builds a full backup with 10 logical bytes that started one minute before completed. Every
  // other count stays zero and the optional fields stay empty.
  BackupRecord Record(const std::string& id, Time completed) {
    return BackupRecord{.RunID = run_, .RepositoryID = repo_, .ChainID = chain_, .BackupIDInRepository = id, .BackupType = "full",
                        .ManifestRef = "manifests/" + id, .LogicalBytes = 10, .StartedAt = completed.Add(-1min),
                        .CompletedAt = completed};
  }

  UUID repo_;
  UUID chain_;
  UUID run_;
};

// The same source and repository yield the same chain. A different repository or a different
// source yields a new one. A random repository id makes the insert fail with the "could not be
// created" message.
TEST_F(BackupRecordTest, ChainsAreReusedPerSourceAndRepository) {
  auto again = store_->EnsureChain(ctx_, "filesystem:/daten", repo_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, chain_);
  auto other = store_->EnsureChain(ctx_, "filesystem:/daten", NewRepository("zweit"));
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, chain_);
  auto otherSource = store_->EnsureChain(ctx_, "filesystem:/etc", repo_);
  ASSERT_TRUE(otherSource.has_value());
  EXPECT_NE(*otherSource, chain_);
  auto noRepo = store_->EnsureChain(ctx_, "filesystem:/daten", UUID::MustNewRandom());
  ASSERT_FALSE(noRepo.has_value());
  EXPECT_TRUE(noRepo.error().Message().starts_with("die sicherungskette konnte nicht angelegt werden: "));
}

// Before any backup exists, the lookup returns a nil id and an empty name. The backups are then
// recorded out of time order (t0, t0+2h, t0+1h), so the result must come from completed_at, not
// from insert order. The incomplete b-4 at t0+5h is newest and still ignored.
TEST_F(BackupRecordTest, LatestCompleteBackupIsTheParentCandidate) {
  auto none = store_->FindLatestBackup(ctx_, chain_);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->ID.IsNil());
  EXPECT_TRUE(none->BackupIDInRepository.empty());

  Time t0 = Time::FromCivil(2026, 12, 1, 10);
  auto older = store_->RecordBackup(ctx_, Record("b-1", t0));
  auto newer = store_->RecordBackup(ctx_, Record("b-2", t0.Add(2h)));
  auto middle = store_->RecordBackup(ctx_, Record("b-3", t0.Add(1h)));
  ASSERT_TRUE(older && newer && middle);
  // An incomplete row, even a newer one, is never a parent.
  Exec("INSERT INTO backups (chain_id, repository_id, backup_id_in_repository, backup_type, status, manifest_ref, "
       "completed_at) VALUES ($1, $2, 'b-4', 'full', 'incomplete', 'm', $3)",
       chain_, repo_, t0.Add(5h));
  auto latest = store_->FindLatestBackup(ctx_, chain_);
  ASSERT_TRUE(latest.has_value()) << latest.error().Message();
  EXPECT_EQ(latest->ID, *newer);
  EXPECT_EQ(latest->BackupIDInRepository, "b-2");

  // A deleted backup keeps its row and its status but is no parent, nor is a row passed over.
  Exec("UPDATE backups SET deleted_at = now() WHERE id = $1", *newer);
  latest = store_->FindLatestBackup(ctx_, chain_);
  ASSERT_TRUE(latest.has_value()) << latest.error().Message();
  EXPECT_EQ(latest->BackupIDInRepository, "b-3");
  // With b-2 deleted and b-3 skipped, only b-1 is left.
  latest = store_->FindLatestBackup(ctx_, chain_, {*middle});
  ASSERT_TRUE(latest.has_value()) << latest.error().Message();
  EXPECT_EQ(latest->BackupIDInRepository, "b-1");
  // Skipping both remaining backups leaves no candidate, so the id is nil.
  latest = store_->FindLatestBackup(ctx_, chain_, {*middle, *older});
  ASSERT_TRUE(latest.has_value()) << latest.error().Message();
  EXPECT_TRUE(latest->ID.IsNil());
}

// The first transaction locks the kept row and is refused for the deleted one. A separate
// transaction asks for a random id and gets ErrBackupNotFound.
TEST_F(BackupRecordTest, AJobThatReadsABackupLocksItsRowAndRefusesADeletedOne) {
  Time t0 = Time::FromCivil(2026, 12, 1, 10);
  auto kept = store_->RecordBackup(ctx_, Record("b-1", t0));
  auto gone = store_->RecordBackup(ctx_, Record("b-2", t0.Add(1h)));
  ASSERT_TRUE(kept && gone);
  Exec("UPDATE backups SET deleted_at = now() WHERE id = $1", *gone);
  auto tx = pool_->Begin(ctx_);
  ASSERT_TRUE(tx.has_value());
  EXPECT_TRUE(LockBackupForReading(ctx_, *tx, *kept));
  Status refused = LockBackupForReading(ctx_, *tx, *gone);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrBackupDeleted)) << refused.error().Message();
  auto tx2 = pool_->Begin(ctx_);
  ASSERT_TRUE(tx2.has_value());
  Status missing = LockBackupForReading(ctx_, *tx2, UUID::MustNewRandom());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrBackupNotFound)) << missing.error().Message();
}

// The first record has no consistency level, no distribution and no parent: the JSON column and
// consistency_level are NULL, the counts are 0 and the status is 'complete'. The second,
// incremental record fills those fields. Postgres prints the jsonb as {"bin": 1, "txt": 3}, with
// spaces, while encodeExtensionDistribution itself writes the compact {"bin":1,"txt":3}.
TEST_F(BackupRecordTest, RecordedBackupStoresItsValuesAndNullsForEmptyOnes) {
  Time t0 = Time::FromCivil(2026, 12, 1, 10);
  auto full = store_->RecordBackup(ctx_, Record("b-1", t0));
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  EXPECT_TRUE(Scalar<bool>("SELECT extension_distribution IS NULL AND consistency_level IS NULL AND status = 'complete' "
                           "AND incompressible_chunks = 0 AND deleted_file_count = 0 AND parent_backup_id IS NULL "
                           "FROM backups WHERE id = $1",
                           *full));

  BackupRecord inc = Record("b-2", t0.Add(1h));
  inc.BackupType = "incremental";
  inc.ParentBackupID = *full;
  inc.ConsistencyLevel = "crash_consistent";
  inc.ExtensionDistribution = {{"txt", 3}, {"bin", 1}};
  inc.NewChunkCount = 5;
  inc.IncompressibleChunks = 2;
  auto id = store_->RecordBackup(ctx_, inc);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(Scalar<std::string>("SELECT extension_distribution::text FROM backups WHERE id = $1", *id),
            R"({"bin": 1, "txt": 3})");
  EXPECT_EQ(Scalar<UUID>("SELECT parent_backup_id FROM backups WHERE id = $1", *id), *full);
  EXPECT_EQ(Scalar<std::string>("SELECT consistency_level FROM backups WHERE id = $1", *id), "crash_consistent");
  EXPECT_EQ(encodeExtensionDistribution({{"txt", 3}, {"bin", 1}}).value_or(""), R"({"bin":1,"txt":3})");

  auto stored = store_->GetBackup(ctx_, *id);
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_EQ(stored->BackupIDInRepository, "b-2");
  EXPECT_EQ(stored->ChainID, chain_);
  EXPECT_EQ(stored->Status, "complete");
  EXPECT_EQ(stored->CompletedAt, t0.Add(1h));
}

// Recording b-1 again collides with its identifier, and an incremental without a parent is refused
// by the database; both errors come back wrapped in the same message.
TEST_F(BackupRecordTest, RefusedRecordsAreWrapped) {
  Time t0 = Time::FromCivil(2026, 12, 1, 10);
  ASSERT_TRUE(store_->RecordBackup(ctx_, Record("b-1", t0)));
  BackupRecord orphanIncremental = Record("b-2", t0);
  orphanIncremental.BackupType = "incremental";
  for (const BackupRecord& rec : {Record("b-1", t0), orphanIncremental}) {
    auto r = store_->RecordBackup(ctx_, rec);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with("das backup konnte nicht vermerkt werden: ")) << r.error().Message();
  }
}

// The raw insert leaves logical_bytes, chain_id and completed_at NULL, so GetBackup reads 0 bytes
// and two empty optionals. A missing id then yields ErrBackupNotFound followed by that id.
TEST_F(BackupRecordTest, GetBackupReadsNullBytesAsZeroAndReportsMissingRows) {
  Exec("INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, manifest_ref) VALUES ($1, 'x', 'full', 'm')",
       repo_);
  UUID id = Scalar<UUID>("SELECT id FROM backups WHERE backup_id_in_repository = 'x'");
  auto b = store_->GetBackup(ctx_, id);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(b->LogicalBytes, 0);
  EXPECT_FALSE(b->ChainID.has_value());
  EXPECT_FALSE(b->CompletedAt.has_value());

  UUID missing = UUID::MustNewRandom();
  auto none = store_->GetBackup(ctx_, missing);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrBackupNotFound));
  EXPECT_EQ(none.error().Message(), "das backup wurde nicht gefunden: " + missing.String());
}

}  // namespace
}  // namespace vantrel::catalog
