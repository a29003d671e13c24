/*
 * Exercises the catalog through LocalRepository: the order and values of its rows, its rebuild
 * from the manifests when indexes/catalog.json is missing, unparsable or foreign, which manifests
 * a rebuild leaves out, how rows are replaced and removed, and that a cancelled rebuild leaves the
 * file as it was. CatalogFixture opens a fresh writable repository on a fake clock and commits
 * small backups whose two files share one chunk. Each test builds its own fixture, so no state is
 * shared between tests.
 */
#include "repository/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "repository/repository.h"
#include "repository/test_fixture.h"

namespace vantrel::repository {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct CatalogFixture {
  TempDir dir;
  CapturedLog log;
  // Commits take their times from this clock, so commits made without an Advance between them
  // complete at the same instant and their rows tie on completed_at.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Time::FromCivil(2024, 5, 1, 10));
  std::shared_ptr<LocalRepository> repo;

  CatalogFixture() {
    repo = MustOpen(NewRepositoryDir(dir), Opts(false, log.logger, clock));
  }

  // Both entries reference the one stored chunk chunksPerFile times each, so the row's ChunkCount
  // is 2 × chunksPerFile while the repository holds a single chunk file.
  void commit(const std::string& id, const std::string& source = "src", int chunksPerFile = 1) {
    auto w = repo->BeginBackup(Context::Background(), id);
    ASSERT_TRUE(w) << w.error().Message();
    auto chunk = MakeRawChunk("same content");
    ASSERT_TRUE((*w)->WriteTransformedChunk(Context::Background(), chunk.id, chunk.stored, 12));
    ManifestEntry e{.Path = "a", .EntryType = "file", .SizeBytes = 12, .ModifiedAt = Time(), .Mode = "",
                    .LinkTarget = "", .Chunks = {}, .ContentHash = ""};
    for (int i = 0; i < chunksPerFile; ++i) e.Chunks.push_back(ChunkReference{chunk.id, 0, 12, 13, ""});
    ManifestEntry f = e;
    f.Path = "b";
    Manifest m;
    m.Source = SourceInformation{.SourceType = "filesystem", .SourceID = source, .SourceName = "Name",
                                 .Hostname = "", .OperatingSystem = "", .Attributes = {}};
    m.Entries = std::vector<ManifestEntry>{e, f};
    ASSERT_TRUE((*w)->Commit(Context::Background(), &m));
  }

  // Backup identifiers in catalog order, for comparing the order with ElementsAre.
  std::vector<std::string> ids(const repository::Catalog& c) {
    std::vector<std::string> out;
    for (const auto& e : c.Entries) out.push_back(e.BackupID);
    return out;
  }
};

TEST(CatalogTest, CommitsAreListedNewestFirstAndTheCatalogIsRebuiltAfterDeletion) {
  CatalogFixture f;
  f.commit("b-old");
  // One minute later gives b-new the later completed_at, so it is listed before b-old even though
  // it was committed second.
  f.clock->Advance(std::chrono::minutes(1));
  f.commit("b-new", "other");
  auto ctx = Context::Background();

  // Committing already keeps the catalog file current, so this first read is not a rebuild.
  auto catalog = f.repo->Catalog(ctx);
  ASSERT_TRUE(catalog) << catalog.error().Message();
  EXPECT_THAT(f.ids(*catalog), ElementsAre("b-new", "b-old"));
  EXPECT_FALSE(catalog->RebuiltFromManifests);
  // Index 1 is b-old, the backup of source "src", because the newer backup comes first.
  const CatalogEntry& row = catalog->Entries[1];
  EXPECT_EQ(row.SourceID, "src");
  EXPECT_EQ(row.ChunkCount, 2) << "the same chunk in two files counts twice";
  EXPECT_EQ(row.EntryCount, 2);
  // A row's ManifestHash is the ContentHash of the manifest it was taken from.
  EXPECT_EQ(row.ManifestHash, f.repo->ReadManifest(ctx, "b-old")->ContentHash);
  EXPECT_TRUE(row.SelfContainedRestore);

  // With the file gone, the next read rebuilds from the manifests, logs that the catalog is
  // missing, and writes the result back to disk.
  std::filesystem::remove(f.dir / "repo/indexes/catalog.json");
  auto rebuilt = f.repo->Catalog(ctx);
  ASSERT_TRUE(rebuilt) << rebuilt.error().Message();
  EXPECT_TRUE(rebuilt->RebuiltFromManifests);
  EXPECT_EQ(rebuilt->CatalogVersion, 1);
  EXPECT_EQ(rebuilt->RepositoryID, f.repo->Descriptor().RepositoryID);
  EXPECT_THAT(f.ids(*rebuilt), ElementsAre("b-new", "b-old"));
  EXPECT_THAT(f.log.text(), HasSubstr("der katalog fehlt und wird aus den manifesten neu aufgebaut"));
  EXPECT_TRUE(Exists(f.dir / "repo/indexes/catalog.json"));

  // The whole indexes directory may go as well.
  std::filesystem::remove_all(f.dir / "repo/indexes");
  // The rebuild recreates the indexes directory as well as the file.
  auto again = f.repo->Catalog(ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Entries.size(), 2u);
}

TEST(CatalogTest, DamagedOrIncompleteManifestsAreLeftOutOfTheRebuild) {
  CatalogFixture f;
  // All three commits share one instant, and only "good" should survive the rebuild.
  f.commit("good");
  f.commit("truncated");
  f.commit("incomplete");
  std::string truncated = f.dir / "repo/manifests/truncated.manifest.json";
  std::string text = ReadAll(truncated);
  // Keeping only the first half of the file leaves JSON that no longer parses.
  WriteAll(truncated, text.substr(0, text.size() / 2));
  std::string incomplete = f.dir / "repo/manifests/incomplete.manifest.json";
  text = ReadAll(incomplete);
  // 16 is the length of "\"complete\": true", so the replace swaps exactly that text and nothing
  // after it.
  auto pos = text.find("\"complete\": true");
  ASSERT_NE(pos, std::string::npos);
  WriteAll(incomplete, text.replace(pos, 16, "\"complete\": false"));
  // A sound manifest under another backup's name would list that backup twice.
  WriteAll(f.dir / "repo/manifests/copy.manifest.json", ReadAll(f.dir / "repo/manifests/good.manifest.json"));

  auto rebuilt = f.repo->RebuildCatalog(Context::Background());
  ASSERT_TRUE(rebuilt);
  EXPECT_THAT(f.ids(*rebuilt), ElementsAre("good"));
  // Three manifests are skipped: the truncated one, the incomplete one, and the copy stored under
  // a name that is not its backup's.
  EXPECT_THAT(f.log.text(), HasSubstr("\"uebersprungene_manifeste\":3"));
  EXPECT_THAT(f.log.text(), HasSubstr("unter der kennung copy liegt das manifest des backups"));
  EXPECT_THAT(f.log.text(), HasSubstr("ein manifest ist beschädigt und wird nicht in den katalog aufgenommen"));
  EXPECT_THAT(f.log.text(), HasSubstr("ein backup ist unvollständig und wird nicht in den katalog aufgenommen"));
}

TEST(CatalogTest, ForeignOrUnparsableCatalogIsReplaced) {
  // One case that is not JSON at all, one a well-formed catalog whose repository_id belongs to no
  // repository here.
  for (std::string content : {std::string("not json"),
                              std::string(R"({"catalog_version":1,"repository_id":"foreign","entries":[]})")}) {
    SCOPED_TRACE(content);
    CatalogFixture f;
    f.commit("b1");
    WriteAll(f.dir / "repo/indexes/catalog.json", content);
    auto c = f.repo->Catalog(Context::Background());
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->RebuiltFromManifests);
    EXPECT_THAT(f.ids(*c), ElementsAre("b1"));
  }
}

TEST(CatalogTest, EmptyRepositoryWithoutManifestsDirectoryWritesAnEmptyList) {
  CatalogFixture f;
  // A missing manifests directory counts as no backups rather than as an error.
  std::filesystem::remove_all(f.dir / "repo/manifests");
  auto c = f.repo->Catalog(Context::Background());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Entries.empty());
  // The space after the colon shows that even the empty catalog is written in indented form.
  EXPECT_THAT(ReadAll(f.dir / "repo/indexes/catalog.json"), HasSubstr("\"entries\": []"));
}

TEST(CatalogTest, OrderReplaceAndRemove) {
  std::vector<CatalogEntry> rows(3);
  rows[0].BackupID = "b";
  rows[1].BackupID = "a";
  rows[2].BackupID = "c";
  // a and b complete at the same instant and c a day later, so c must come first, then a before b
  // by backup_id.
  rows[0].CompletedAt = rows[1].CompletedAt = Time::FromCivil(2024, 1, 1);
  rows[2].CompletedAt = Time::FromCivil(2024, 1, 2);
  sortCatalogEntries(rows);
  EXPECT_EQ(rows[0].BackupID, "c");
  EXPECT_EQ(rows[1].BackupID, "a");
  EXPECT_EQ(rows[2].BackupID, "b");

  CatalogFixture f;
  f.commit("b1");
  auto manifest = f.repo->ReadManifest(Context::Background(), "b1");
  ASSERT_TRUE(manifest);
  // The commit already added b1, so this second append checks that a row with the same backup_id
  // is replaced rather than duplicated.
  ASSERT_TRUE(f.repo->appendToCatalog(*manifest));
  auto c = f.repo->Catalog(Context::Background());
  EXPECT_THAT(f.ids(*c), ElementsAre("b1")) << "a second append replaces the row";
  // The rebuild sets RebuiltFromManifests, and the removal that follows must keep that flag.
  ASSERT_TRUE(f.repo->RebuildCatalog(Context::Background()));
  ASSERT_TRUE(f.repo->removeFromCatalog("b1"));
  c = f.repo->Catalog(Context::Background());
  EXPECT_TRUE(c->Entries.empty());
  EXPECT_TRUE(c->RebuiltFromManifests) << "removal keeps the flag";
}

TEST(CatalogTest, CancelledRebuildWritesNothing) {
  CatalogFixture f;
  f.commit("b1");
  std::string before = ReadAll(f.dir / "repo/indexes/catalog.json");
  // The context is cancelled before the rebuild starts.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto c = f.repo->RebuildCatalog(ctx);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrCanceled));
  // Byte-for-byte comparison: a cancelled rebuild must not rewrite or touch the file.
  EXPECT_EQ(ReadAll(f.dir / "repo/indexes/catalog.json"), before);
}

}  // namespace
}  // namespace vantrel::repository
