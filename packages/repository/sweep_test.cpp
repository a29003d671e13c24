// The sweep answers as the repository's own protection, deletion and pruning do, reading each
// manifest once, and trusts nothing that changed after its reading.
#include "repository/sweep.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "repository/maintenance_test_support.h"
#include "repository/scan.h"

namespace vantrel::repository {
namespace {

using namespace testing;

const Context kSweepCtx = Context::Background();

struct SweepFixture {
  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Time::FromCivil(2024, 5, 1, 10));
  std::string path = NewRepositoryDir(dir);
  std::shared_ptr<LocalRepository> repo = open(false);

  std::shared_ptr<LocalRepository> open(bool readOnly, std::shared_ptr<FileSystem> files = {}) {
    return MustOpen(path, OpenOptions{.ReadOnly = readOnly, .Logger = {}, .TimeSource = clock, .Files = files});
  }
  std::string chunkFile(std::string_view plaintext) { return *repo->chunkPath(computeChunkIdentifier(plaintext)); }
  std::unique_ptr<Sweep> begin(std::shared_ptr<LocalRepository> r, std::vector<std::string> ids = {}) {
    auto s = Sweep::Begin(kSweepCtx, std::move(r), ids, 3);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    return s ? std::move(*s) : nullptr;
  }
};

// Deletions through the sweep, then its pruning: the chunks only deleted backups named go, and so do
// the leftovers of a session that never committed (the listing is the whole chunk directory);
// shared chunks, chunks of a manifest the catalog does not list and temporary files stay.
TEST(SweepTest, DeletesAndPrunesAsTheRepositoryDoes) {
  SweepFixture f;
  CommitBackup(*f.repo, "b1", {"geteilt", "eigen-1", "mehrfach", "mehrfach"});
  CommitBackup(*f.repo, "b2", {"geteilt", "eigen-2"});
  CommitBackup(*f.repo, "b3", {"geteilt", "eigen-3"});
  CommitBackup(*f.repo, "ohne-katalog", {"nur-hier"});
  ASSERT_TRUE(f.repo->removeFromCatalog("ohne-katalog"));
  RawChunk leftover = MakeRawChunk("liegen-geblieben");
  ASSERT_TRUE(f.repo->WriteTransformedChunk(kSweepCtx, leftover.id, leftover.stored).has_value());
  const std::string temp = JoinPath({DirName(f.chunkFile("eigen-1")), ".tmp-4711"});
  WriteAll(temp, "halb");

  auto sweep = f.begin(f.repo, {"b1", "b2", "b3"});
  ASSERT_TRUE(sweep);
  auto status = sweep->ProtectionStatusOf(kSweepCtx, "b2");
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ(status->BackupID, "b2");
  EXPECT_FALSE(status->LegalHold);
  ASSERT_TRUE(sweep->DeleteBackup(kSweepCtx, "b1").has_value());
  ASSERT_TRUE(sweep->DeleteBackup(kSweepCtx, "b2").has_value());
  EXPECT_FALSE(Exists(f.repo->manifestPath("b1")));
  auto catalog = f.repo->Catalog(kSweepCtx);
  ASSERT_TRUE(catalog.has_value());
  ASSERT_EQ(catalog->Entries.size(), 1u);
  EXPECT_EQ(catalog->Entries[0].BackupID, "b3");
  auto again = sweep->DeleteBackup(kSweepCtx, "b1");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrBackupNotInRepository)) << again.error().Message();

  const int64_t freed = [&] {
    int64_t n = 0;
    for (const char* p : {"eigen-1", "mehrfach", "eigen-2", "liegen-geblieben"}) {
      struct stat st {};
      EXPECT_EQ(::stat(f.chunkFile(p).c_str(), &st), 0);
      n += st.st_size;
    }
    return n;
  }();
  auto pruned = sweep->PruneOrphanedChunks(kSweepCtx);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().Message();
  EXPECT_EQ(pruned->Chunks, 4);
  EXPECT_EQ(pruned->Bytes, freed);
  for (const char* gone : {"eigen-1", "mehrfach", "eigen-2", "liegen-geblieben"}) EXPECT_FALSE(Exists(f.chunkFile(gone))) << gone;
  for (const char* kept : {"geteilt", "eigen-3", "nur-hier"}) EXPECT_TRUE(Exists(f.chunkFile(kept))) << kept;
  EXPECT_TRUE(Exists(temp));
  auto scan = f.repo->Scan(kSweepCtx, true, nullptr);
  ASSERT_TRUE(scan.has_value());
  EXPECT_TRUE(scan->IsHealthy()) << scan->Summary();
  EXPECT_EQ(scan->OrphanedChunks, 0);
}

// Under the lock nothing should change behind the sweep; where something does, the sweep reads
// again instead of trusting what it read: a manifest replaced since keeps its new chunks, one
// committed since keeps its chunks, one deleted past the sweep frees its own, and a protection
// placed in the hold file since is honoured by the deletion.
TEST(SweepTest, WhatChangedAfterTheReadingIsReadAgain) {
  SweepFixture f;
  CommitBackup(*f.repo, "alt", {"alt-eigen"});
  CommitBackup(*f.repo, "ersetzt", {"vorher"});
  CommitBackup(*f.repo, "vorbei", {"vorbei-eigen"});
  CommitBackup(*f.repo, "gehalten", {"gehalten-eigen"});
  auto sweep = f.begin(f.repo, {"alt", "ersetzt", "vorbei", "gehalten"});
  ASSERT_TRUE(sweep);
  ASSERT_TRUE(sweep->ProtectionStatusOf(kSweepCtx, "gehalten").has_value());

  // "ersetzt" gets a new manifest file that names another chunk.
  ASSERT_TRUE(f.repo->DeleteBackup(kSweepCtx, "ersetzt").has_value());
  CommitBackup(*f.repo, "ersetzt", {"nachher-und-laenger"});
  CommitBackup(*f.repo, "neu", {"neu-eigen"});
  ASSERT_TRUE(f.repo->DeleteBackup(kSweepCtx, "vorbei").has_value());
  ASSERT_TRUE(f.repo->PlaceLegalHold(kSweepCtx, "gehalten", "pruefer", "Beweis").has_value());

  auto refused = sweep->DeleteBackup(kSweepCtx, "gehalten");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrLegalHoldActive)) << refused.error().Message();
  ASSERT_TRUE(sweep->DeleteBackup(kSweepCtx, "alt").has_value());
  auto pruned = sweep->PruneOrphanedChunks(kSweepCtx);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().Message();
  for (const char* kept : {"nachher-und-laenger", "neu-eigen", "gehalten-eigen"}) EXPECT_TRUE(Exists(f.chunkFile(kept))) << kept;
  for (const char* gone : {"alt-eigen", "vorher", "vorbei-eigen"}) EXPECT_FALSE(Exists(f.chunkFile(gone))) << gone;
  auto scan = f.repo->Scan(kSweepCtx, true, nullptr);
  ASSERT_TRUE(scan.has_value());
  EXPECT_TRUE(scan->IsHealthy()) << scan->Summary();
}

// The pruning's refusals: read-only, an unreadable manifest (nothing deleted), the first failed
// removal; protection of an unreadable manifest fails as the repository's own does.
TEST(SweepTest, RefusesAsThePruningDoes) {
  SweepFixture f;
  CommitBackup(*f.repo, "b1", {"a"});
  CommitBackup(*f.repo, "b2", {"b"});
  RawChunk orphan = MakeRawChunk("verwaist");
  ASSERT_TRUE(f.repo->WriteTransformedChunk(kSweepCtx, orphan.id, orphan.stored).has_value());

  auto readOnly = f.begin(f.open(true), {"b1", "b2"});
  ASSERT_TRUE(readOnly);
  EXPECT_TRUE(readOnly->ProtectionStatusOf(kSweepCtx, "b1").has_value());
  auto refused = readOnly->PruneOrphanedChunks(kSweepCtx);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "die bereinigung verlangt eine schreibsperre; das repository wurde nur lesend geöffnet");

  WriteAll(f.repo->manifestPath("b2"), "{kaputt");
  auto sweep = f.begin(f.repo, {"b1"});
  ASSERT_TRUE(sweep);
  auto unreadable = sweep->ProtectionStatusOf(kSweepCtx, "b2");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().Message(), f.repo->ProtectionStatusOf(kSweepCtx, "b2").error().Message());
  auto blocked = sweep->PruneOrphanedChunks(kSweepCtx);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().Message().starts_with("die bereinigung wurde abgebrochen: das manifest von b2 ist nicht lesbar"))
      << blocked.error().Message();
  EXPECT_TRUE(Exists(f.chunkFile("verwaist")));

  ASSERT_TRUE(f.repo->DeleteBackup(kSweepCtx, "b1").has_value());
  std::filesystem::remove(f.repo->manifestPath("b2"));
  ASSERT_TRUE(f.repo->Close().has_value());
  auto files = std::make_shared<FaultyFileSystem>();
  files->fault = [](std::string_view op, const std::string&) -> std::optional<int> {
    if (op == "remove") return EIO;
    return std::nullopt;
  };
  auto failing = f.begin(f.open(false, files));
  ASSERT_TRUE(failing);
  auto pruned = failing->PruneOrphanedChunks(kSweepCtx);
  ASSERT_FALSE(pruned.has_value());
  EXPECT_TRUE(pruned.error().Message().starts_with("ein verwaister chunk konnte nicht entfernt werden: "))
      << pruned.error().Message();
  EXPECT_EQ(pruned.error().Errno(), EIO);
}

// What the lock does not keep apart is never pruned, through either entry point: a session of the
// same instance (its new chunks are named by no manifest yet), and a lock file an operator removed
// and another writer took.
TEST(SweepTest, PruningRefusesBesideAnOpenSessionOrAfterTheLockWasTaken) {
  for (bool throughSweep : {true, false}) {
    for (bool lockTaken : {false, true}) {
      SCOPED_TRACE(std::string(throughSweep ? "sweep" : "repository") + (lockTaken ? ", lock taken" : ", session open"));
      SweepFixture f;
      CommitBackup(*f.repo, "b1", {"a"});
      RawChunk fresh = MakeRawChunk("frisch");
      std::unique_ptr<Writer> session;
      std::shared_ptr<LocalRepository> taker;
      if (lockTaken) {
        ASSERT_TRUE(f.repo->WriteTransformedChunk(kSweepCtx, fresh.id, fresh.stored).has_value());
        ASSERT_EQ(::unlink(f.repo->lockPath().c_str()), 0);
        taker = f.open(false);
      } else {
        auto begun = f.repo->BeginBackup(kSweepCtx, "b2");
        ASSERT_TRUE(begun.has_value());
        session = std::move(*begun);
        ASSERT_TRUE(session->WriteTransformedChunk(kSweepCtx, fresh.id, fresh.stored, 6).has_value());
      }
      Result<LocalRepository::PruneResult> pruned = Fail(Error("unset"));
      if (throughSweep) {
        auto sweep = f.begin(f.repo, {"b1"});
        ASSERT_TRUE(sweep);
        pruned = sweep->PruneOrphanedChunks(kSweepCtx);
      } else {
        pruned = f.repo->PruneOrphanedChunks(kSweepCtx, false);
      }
      ASSERT_FALSE(pruned.has_value());
      if (lockTaken) {
        EXPECT_TRUE(pruned.error().Is(ErrLockNotHeld)) << pruned.error().Message();
      }
      EXPECT_TRUE(Exists(f.chunkFile("frisch")));
    }
  }
}

}  // namespace
}  // namespace vantrel::repository
