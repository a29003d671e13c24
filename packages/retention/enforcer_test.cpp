#include "retention/enforcer.h"
#include "retention/enforcer_json.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "repository/maintenance_test_support.h"
#include "repository/test_fixture.h"

namespace vantrel::retention {
namespace {

using repository::testing::CapturedLog;
using repository::testing::CommitBackup;
using repository::testing::Exists;
using repository::testing::FaultyFileSystem;
using repository::testing::MakeRawChunk;
using repository::testing::MustOpen;
using repository::testing::NewRepositoryDir;
using repository::testing::Opts;
using repository::testing::TempDir;
using repository::testing::WriteAll;

// A repository with one backup per day from 2024-03-01 on, each with one chunk of its own and
// one chunk all backups share.
class EnforcerTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = NewRepositoryDir(dir_); }

  std::shared_ptr<repository::LocalRepository> OpenRepo(std::shared_ptr<repository::FileSystem> files = nullptr) {
    return MustOpen(path_, Opts(false, log_.logger, clock_, std::move(files)));
  }

  void Fill(std::shared_ptr<repository::LocalRepository> repo, int days) {
    for (int i = 0; i < days; ++i) {
      clock_->Set(Time::FromCivil(2024, 3, 1 + i, 12));
      CommitBackup(*repo, "b" + std::to_string(i), {"gemeinsam", "eigen-" + std::to_string(i)});
    }
  }

  Enforcer Make(std::shared_ptr<repository::LocalRepository> repo) {
    auto e = NewEnforcer(std::move(repo), log_.logger);
    EXPECT_TRUE(e) << e.error().Message();
    e->timeSource = [clock = clock_] { return clock->Now(); };
    return *std::move(e);
  }

  std::string ChunkPath(std::string_view plaintext) {
    auto p = MustOpen(path_, Opts(true))->chunkPath(MakeRawChunk(plaintext).id);
    return p.value_or("");
  }

  TempDir dir_;
  std::string path_;
  CapturedLog log_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time::FromCivil(2024, 3, 1));
};

TEST_F(EnforcerTest, ExecuteDeletesThePlannedBackupsAndPrunesTheirOwnChunks) {
  auto repo = OpenRepo();
  Fill(repo, 4);
  const Policy keepTwo{.Name = "zwei", .KeepLast = 2};
  Enforcer e = Make(repo);
  auto preview = e.Preview(Context::Background(), keepTwo);
  ASSERT_TRUE(preview) << preview.error().Message();
  EXPECT_EQ(preview->DeletableBackupIDs(), (std::vector<std::string>{"b1", "b0"}));

  Execution run = e.Execute(Context::Background(), keepTwo);
  ASSERT_FALSE(run.Err) << run.Err->Message();
  ASSERT_TRUE(run.Result);
  EXPECT_EQ(run.Result->DeletedBackupIDs, (std::vector<std::string>{"b1", "b0"}));
  EXPECT_EQ(run.Result->ChunksRemoved, 2);
  EXPECT_GT(run.Result->BytesFreed, 0);
  EXPECT_FALSE(Exists(ChunkPath("eigen-0")));
  EXPECT_FALSE(Exists(ChunkPath("eigen-1")));
  EXPECT_TRUE(Exists(ChunkPath("eigen-2")));
  EXPECT_TRUE(Exists(ChunkPath("gemeinsam")));
  EXPECT_EQ(run.Result->Summary(),
            fmt::format("2 Backups geloescht, 2 Bloecke bereinigt, {} Byte frei.", run.Result->BytesFreed));
  auto catalog = repo->Catalog(Context::Background());
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->Entries.size(), 2u);

  // Nothing more to delete: an empty list.
  run = e.Execute(Context::Background(), keepTwo);
  ASSERT_TRUE(run.Result);
  EXPECT_TRUE(run.Result->DeletedBackupIDs.empty());
  EXPECT_EQ(json::Encode(*run.Result).value().find("\"deleted_backup_ids\":[]") != std::string::npos, true);
  EXPECT_NE(log_.text().find("die aufbewahrungsregel loescht nichts"), std::string::npos);
}

// One reading of the repository serves a request's preview and execution, and a later execution
// of the same enforcer. The pruning still sees every chunk file: what an application that died
// after its deletions left behind goes with the next one.
TEST_F(EnforcerTest, OneReadingServesPreviewAndExecutionAndLeftoversArePruned) {
  auto repo = OpenRepo();
  Fill(repo, 5);
  ASSERT_TRUE(repo->DeleteBackup(Context::Background(), "b0"));  // an earlier run, killed before its pruning
  const Policy keepTwo{.Name = "zwei", .KeepLast = 2};
  Enforcer e = Make(repo);
  ASSERT_TRUE(e.ReadRepositoryOnce(Context::Background()));
  auto preview = e.Preview(Context::Background(), keepTwo);
  ASSERT_TRUE(preview) << preview.error().Message();
  EXPECT_EQ(preview->DeletableBackupIDs(), (std::vector<std::string>{"b2", "b1"}));

  Execution run = e.Execute(Context::Background(), keepTwo);
  ASSERT_FALSE(run.Err) << run.Err->Message();
  ASSERT_TRUE(run.Result);
  EXPECT_EQ(run.Result->DeletedBackupIDs, (std::vector<std::string>{"b2", "b1"}));
  EXPECT_EQ(run.Result->ChunksRemoved, 3);
  for (const char* gone : {"eigen-0", "eigen-1", "eigen-2"}) EXPECT_FALSE(Exists(ChunkPath(gone))) << gone;
  for (const char* kept : {"eigen-3", "eigen-4", "gemeinsam"}) EXPECT_TRUE(Exists(ChunkPath(kept))) << kept;

  run = e.Execute(Context::Background(), keepTwo);
  ASSERT_TRUE(run.Result);
  EXPECT_TRUE(run.Result->DeletedBackupIDs.empty());
  EXPECT_EQ(run.Result->Plan.KeptCount, 2);
}

// A run that failed or was cancelled leaves chunks no manifest names: an application gives their
// space back even when its rule deletes nothing, and says so.
TEST_F(EnforcerTest, AnApplicationThatDeletesNothingStillGivesBackOrphanedChunks) {
  auto repo = OpenRepo();
  Fill(repo, 2);
  auto leftover = MakeRawChunk(std::string(3000, 'l'));
  ASSERT_TRUE(repo->WriteTransformedChunk(Context::Background(), leftover.id, leftover.stored));
  Execution run = Make(repo).Execute(Context::Background(), Policy{.Name = "alle", .KeepLast = 5});
  ASSERT_FALSE(run.Err) << run.Err->Message();
  ASSERT_TRUE(run.Result);
  EXPECT_TRUE(run.Result->DeletedBackupIDs.empty());
  EXPECT_EQ(run.Result->ChunksRemoved, 1);
  EXPECT_EQ(run.Result->BytesFreed, static_cast<int64_t>(leftover.stored.size()));
  EXPECT_EQ(run.Result->Summary(), fmt::format("0 Backups geloescht, 1 Bloecke bereinigt, {} Byte frei.",
                                                leftover.stored.size()));
  EXPECT_FALSE(Exists(ChunkPath(std::string(3000, 'l'))));
  for (const char* kept : {"gemeinsam", "eigen-0", "eigen-1"}) EXPECT_TRUE(Exists(ChunkPath(kept))) << kept;
}

TEST_F(EnforcerTest, SharedChunksStayAndTheSummarySaysWhy) {
  auto repo = OpenRepo();
  clock_->Set(Time::FromCivil(2024, 3, 1));
  CommitBackup(*repo, "alt1", {"geteilt"});
  clock_->Set(Time::FromCivil(2024, 3, 2));
  CommitBackup(*repo, "alt2", {"geteilt"});
  clock_->Set(Time::FromCivil(2024, 3, 3));
  CommitBackup(*repo, "neu", {"geteilt"});
  Execution run = Make(repo).Execute(Context::Background(), Policy{.Name = "p", .KeepLast = 1});
  ASSERT_TRUE(run.Result);
  EXPECT_EQ(run.Result->Summary(),
            "2 Backups geloescht, 0 Bloecke bereinigt, 0 Byte frei. Es wurde kein Speicher frei: Die Bloecke der "
            "geloeschten Backups werden von verbliebenen weiterhin gebraucht (Deduplizierung).");
}

// A manifest that a killed backup left without its catalog row still names chunks: pruning must
// keep them, or that backup could no longer be restored.
TEST_F(EnforcerTest, PruningKeepsTheChunksOfManifestsTheCatalogDoesNotList) {
  auto repo = OpenRepo();
  Fill(repo, 3);
  clock_->Set(Time::FromCivil(2024, 3, 5));
  CommitBackup(*repo, "ohne-katalog", {"nur-hier"});
  ASSERT_TRUE(repo->removeFromCatalog("ohne-katalog"));

  Execution run = Make(repo).Execute(Context::Background(), Policy{.Name = "p", .KeepLast = 1});
  ASSERT_TRUE(run.Result);
  EXPECT_EQ(run.Result->DeletedBackupIDs, (std::vector<std::string>{"b1", "b0"}));
  EXPECT_TRUE(Exists(ChunkPath("nur-hier")));
  auto manifest = repo->ReadManifest(Context::Background(), "ohne-katalog");
  ASSERT_TRUE(manifest) << manifest.error().Message();
  for (const auto& entry : *manifest->Entries) {
    for (const auto& ref : entry.Chunks) {
      EXPECT_TRUE(repo->ReadStoredChunk(Context::Background(), ref.ID.Text(), ref.StoredDigest.Text()));
    }
  }
}

TEST_F(EnforcerTest, CancelledPartWayKeepsWhatWasDeletedAndDoesNotPrune) {
  auto repo = OpenRepo();
  Fill(repo, 4);
  Enforcer e = Make(repo);
  auto [ctx, cancel] = WithCancel(Context::Background());
  e.afterDeletion = [cancel = cancel](const std::string&) { cancel(); };
  Execution run = e.Execute(ctx, Policy{.Name = "p", .KeepLast = 1});
  ASSERT_TRUE(run.Err);
  EXPECT_EQ(run.Err->Message(), "context canceled");
  ASSERT_TRUE(run.Result);
  EXPECT_EQ(run.Result->DeletedBackupIDs, (std::vector<std::string>{"b2"}));
  EXPECT_EQ(run.Result->ChunksRemoved, 0);
  EXPECT_TRUE(Exists(ChunkPath("eigen-2")));  // not pruned
  EXPECT_TRUE(repo->ReadManifest(Context::Background(), "b1"));
}

TEST_F(EnforcerTest, UnreadableProtectionKeepsTheBackupAndAFailedDeletionIsReported) {
  auto faulty = std::make_shared<FaultyFileSystem>();
  auto repo = OpenRepo(faulty);
  Fill(repo, 4);
  WriteAll(repo->retentionHoldPath("b0"), "{kaputt");
  const std::string refused = repo->manifestPath("b1");
  faulty->fault = [refused](std::string_view op, const std::string& path) -> std::optional<int> {
    if (op == "remove" && path == refused) return EACCES;
    return std::nullopt;
  };
  Enforcer e = Make(repo);
  auto plan = e.Preview(Context::Background(), Policy{.Name = "p", .KeepLast = 1});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Decisions.back().BackupID, "b0");
  EXPECT_TRUE(plan->Decisions.back().Keep);
  EXPECT_FALSE(plan->Decisions.back().Protected);
  EXPECT_EQ(plan->Decisions.back().Reason, kReasonUnreadable);

  Execution run = e.Execute(Context::Background(), Policy{.Name = "p", .KeepLast = 1});
  ASSERT_FALSE(run.Err);
  ASSERT_TRUE(run.Result);
  EXPECT_TRUE(run.Result->IsPartialFailure());
  EXPECT_EQ(run.Result->DeletedBackupIDs, (std::vector<std::string>{"b2"}));
  EXPECT_EQ(run.Result->FailedBackupIDs, (std::vector<std::string>{"b1"}));
  ASSERT_EQ(run.Result->Failures.size(), 1u);
  EXPECT_TRUE(run.Result->Failures[0].starts_with("b1: das manifest konnte nicht entfernt werden")) << run.Result->Failures[0];
  EXPECT_TRUE(run.Result->Summary().starts_with("TEILWEISE FEHLGESCHLAGEN: 1 von 2 Backups geloescht, 1 Fehler."))
      << run.Result->Summary();
}

// Keep the last one while the newest manifest cannot be read: the unreadable backup stays but the
// rule is filled by the newest readable one, so a restorable backup is left; the pruning that then
// cannot read every manifest is reported as the failure it is, never as a clean run.
TEST_F(EnforcerTest, AnUnreadableBackupFillsNoKeepRuleAndAFailedPruningIsReported) {
  auto repo = OpenRepo();
  Fill(repo, 3);
  WriteAll(repo->manifestPath("b2"), "{kaputt");
  Enforcer e = Make(repo);
  const Policy keepOne{.Name = "p", .KeepLast = 1, .KeepDaily = 1};
  auto plan = e.Preview(Context::Background(), keepOne);
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_EQ(plan->Decisions.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"b2", std::string(kReasonUnreadable)},
      {"b1", "Gehoert zu den letzten 1 Backups."},
      {"b0", "Keine Haltevorgabe der Regel trifft auf dieses Backup zu."},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(plan->Decisions[i].BackupID, expected[i].first);
    EXPECT_EQ(plan->Decisions[i].Reason, expected[i].second);
    EXPECT_FALSE(plan->Decisions[i].Protected);
  }
  EXPECT_EQ(plan->KeptCount, 2);
  EXPECT_EQ(plan->ProtectedCount, 0);

  Execution run = e.Execute(Context::Background(), keepOne);
  ASSERT_FALSE(run.Err) << run.Err->Message();
  ASSERT_TRUE(run.Result);
  EXPECT_EQ(run.Result->DeletedBackupIDs, (std::vector<std::string>{"b0"}));
  EXPECT_TRUE(repo->ReadManifest(Context::Background(), "b1"));
  EXPECT_TRUE(run.Result->PruneFailure.starts_with("die bereinigung wurde abgebrochen")) << run.Result->PruneFailure;
  EXPECT_TRUE(run.Result->IsPartialFailure());
  EXPECT_EQ(run.Result->Summary(),
            fmt::format("TEILWEISE FEHLGESCHLAGEN: 1 Backups geloescht, aber die Bereinigung ist fehlgeschlagen: {}. "
                        "Die Bloecke der geloeschten Backups belegen weiter Speicher, bis eine spaetere Anwendung sie "
                        "bereinigt.",
                        run.Result->PruneFailure));
  EXPECT_NE(json::Encode(*run.Result).value().find("\"prune_failure\":\"die bereinigung wurde abgebrochen"),
            std::string::npos);
}

// A backup that a restore or verification reads, or that an agent task may still record, stays
// with its own reason: in the preview from what the caller saw, in the execution from what the
// gate reports under its lock, which it releases with the deleted backups before the pruning.
TEST_F(EnforcerTest, HeldBackupsStayAndTheGateSeesTheDeletionsBeforeThePruning) {
  auto repo = OpenRepo();
  Fill(repo, 5);
  Enforcer e = Make(repo);
  const Policy keepOne{.Name = "p", .KeepLast = 1};
  e.held = {.InUse = {"b3", "b4"}, .AwaitingRecord = {"b2"}};  // b4 is kept by the rule anyway
  auto plan = e.Preview(Context::Background(), keepOne);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Decisions[0].Reason, "Gehoert zu den letzten 1 Backups.");
  EXPECT_EQ(plan->Decisions[1].Reason, kReasonInUse);
  EXPECT_EQ(plan->Decisions[2].Reason, kReasonAwaitingRecord);
  for (int i : {1, 2}) {
    EXPECT_TRUE(plan->Decisions[i].Keep);
    EXPECT_FALSE(plan->Decisions[i].Protected);
  }
  EXPECT_EQ(plan->KeptCount, 3);
  EXPECT_EQ(plan->DeletableBackupIDs(), (std::vector<std::string>{"b1", "b0"}));

  // Under the lock a job turns out to read b1 as well, and an agent task to be about to record b3.
  std::vector<std::string> offered, released;
  bool prunedBeforeRelease = false;
  e.gate.Reserve = [&](const Context&, const std::vector<std::string>& deletable) -> Result<HeldBackups> {
    offered = deletable;
    return HeldBackups{.InUse = {"b1"}, .AwaitingRecord = {"b3"}};
  };
  e.gate.Release = [&](const std::vector<std::string>& deleted) {
    released = deleted;
    prunedBeforeRelease = !Exists(ChunkPath("eigen-0"));
  };
  e.held = {};
  Execution run = e.Execute(Context::Background(), keepOne);
  ASSERT_FALSE(run.Err) << run.Err->Message();
  ASSERT_TRUE(run.Result);
  EXPECT_EQ(offered, (std::vector<std::string>{"b3", "b2", "b1", "b0"}));
  EXPECT_EQ(run.Result->DeletedBackupIDs, (std::vector<std::string>{"b2", "b0"}));
  EXPECT_EQ(released, (std::vector<std::string>{"b2", "b0"}));
  EXPECT_FALSE(prunedBeforeRelease);
  EXPECT_FALSE(Exists(ChunkPath("eigen-0")));
  EXPECT_TRUE(Exists(ChunkPath("eigen-1")));
  EXPECT_TRUE(Exists(ChunkPath("eigen-3")));
  EXPECT_EQ(run.Result->Plan.Decisions[1].Reason, kReasonAwaitingRecord);
  EXPECT_EQ(run.Result->Plan.Decisions[3].Reason, kReasonInUse);

  // A gate that cannot tell deletes nothing.
  e.gate.Reserve = [](const Context&, const std::vector<std::string>&) -> Result<HeldBackups> {
    return Fail(Error("keine verbindung"));
  };
  released.clear();
  run = e.Execute(Context::Background(), keepOne);
  ASSERT_TRUE(run.Err);
  EXPECT_FALSE(run.Result);
  EXPECT_EQ(run.Err->Message(),
            "die auftraege, die backups lesen oder noch vermerken, liessen sich nicht pruefen: keine verbindung");
  EXPECT_TRUE(repo->ReadManifest(Context::Background(), "b1"));
  EXPECT_TRUE(released.empty());
}

TEST(NewEnforcerTest, NeedsARepository) {
  auto e = NewEnforcer(nullptr, logging::Logger{});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "die aufbewahrung braucht ein repository");
}

}  // namespace
}  // namespace vantrel::retention
