#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "repository/manifest_reader.h"
#include "repository/repository.h"
#include "repository/scan.h"
#include "repository/test_fixture.h"

namespace vantrel::repository {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Manifest OneFileManifest(const std::vector<RawChunk>& chunks) {
  ManifestEntry entry{.Path = "f.bin", .EntryType = "file", .SizeBytes = 0, .ModifiedAt = Time::FromUnix(1700000000),
                      .Mode = "0644", .LinkTarget = "", .Chunks = {}, .ContentHash = ""};
  int64_t offset = 0;
  for (const auto& c : chunks) {
    int64_t length = static_cast<int64_t>(c.stored.size()) - 1;
    entry.Chunks.push_back(ChunkReference{.ID = c.id, .Offset = offset, .Length = length,
                                          .StoredLength = static_cast<int64_t>(c.stored.size()), .StoredDigest = ""});
    offset += length;
  }
  entry.SizeBytes = offset;
  Manifest m;
  m.Source = SourceInformation{.SourceType = "filesystem", .SourceID = "src", .SourceName = "Daten", .Hostname = "",
                               .OperatingSystem = "", .Attributes = {}};
  m.Entries = std::vector<ManifestEntry>{entry};
  m.CreatedByVersion = "test";
  return m;
}

TEST(SessionTest, WritesChunksAndCommitsAManifestThatVerifies) {
  TempDir dir;
  auto repo = MustOpen(NewRepositoryDir(dir));
  auto ctx = Context::Background();
  auto writer = repo->BeginBackup(ctx, "b1");
  ASSERT_TRUE(writer) << writer.error().Message();
  EXPECT_TRUE(Exists(dir / "repo/journals/b1.journal.json"));
  EXPECT_THAT(ReadAll(dir / "repo/journals/b1.journal.json"), HasSubstr("\"state\": \"open\""));
  EXPECT_TRUE(Exists(dir / "repo/staging/b1"));

  std::vector<RawChunk> chunks = {MakeRawChunk(std::string(1000, 'x')), MakeRawChunk("second")};
  for (const auto& c : chunks) {
    auto stored = (*writer)->WriteTransformedChunk(ctx, c.id, c.stored, static_cast<int64_t>(c.stored.size()) - 1);
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_TRUE(stored->NewlyStored);
    EXPECT_EQ(stored->StoredDigest, crypto::Sha256Hex(c.stored));
  }
  // The same chunk again, as a parallel worker that found no file when it looked would store it.
  auto again = (*writer)->WriteTransformedChunk(ctx, chunks[0].id, "different bytes", 1000);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->NewlyStored);
  EXPECT_EQ(again->StoredDigest, crypto::Sha256Hex(chunks[0].stored));
  (*writer)->NoteDeduplicatedChunk(100);

  Manifest m = OneFileManifest(chunks);
  ASSERT_TRUE((*writer)->Commit(ctx, &m));
  EXPECT_EQ(m.BackupID, "b1");
  EXPECT_EQ(m.ChainID, "b1");
  EXPECT_EQ(m.BackupType, "full");
  EXPECT_EQ(m.ConsistencyLevel, "crash_consistent");
  EXPECT_TRUE(m.SelfContainedRestore);
  EXPECT_FALSE(m.ImmutableUntil);
  EXPECT_EQ(m.Statistics.ChunksWritten, 2);
  EXPECT_EQ(m.Statistics.ChunksDeduplicated, 2);
  EXPECT_EQ(m.Statistics.LogicalBytes, 1000 + 6 + 1000 + 100);
  EXPECT_EQ(m.Statistics.StoredBytes, 1001 + 7);
  EXPECT_EQ(m.Statistics.DeduplicatedBytes, 15 + 100);

  auto read = repo->ReadManifest(ctx, "b1");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->ContentHash, m.ContentHash);
  struct stat sb {};
  ASSERT_EQ(::stat((dir / "repo/manifests/b1.manifest.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_FALSE(Exists(dir / "repo/journals/b1.journal.json"));
  EXPECT_FALSE(Exists(dir / "repo/staging/b1"));

  auto closed = (*writer)->WriteTransformedChunk(ctx, chunks[1].id, chunks[1].stored, 6);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrSessionClosed));
  EXPECT_TRUE((*writer)->Commit(ctx, &m).error().Is(ErrSessionClosed));
  EXPECT_TRUE((*writer)->Abort(ctx));

  auto dup = repo->BeginBackup(ctx, "b1");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "zu der kennung b1 existiert bereits ein backup");
}

TEST(SessionTest, ImmutableRepositoryProtectsNewBackups) {
  TempDir dir;
  CapturedLog log;
  auto repo = MustOpen(NewRepositoryDir(dir, "repo", /*immutable=*/true), Opts(false, log.logger));
  auto ctx = Context::Background();
  auto w1 = repo->BeginBackup(ctx, "default");
  ASSERT_TRUE(w1);
  Manifest m1 = OneFileManifest({});
  ASSERT_TRUE((*w1)->Commit(ctx, &m1));
  ASSERT_TRUE(m1.ImmutableUntil);
  EXPECT_EQ(*m1.ImmutableUntil, m1.CompletedAt.Add(std::chrono::hours(24 * 30)));
  struct stat sb {};
  std::string path = dir / "repo/manifests/default.manifest.json";
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0400u);

  auto w2 = repo->BeginBackup(ctx, "later");
  ASSERT_TRUE(w2);
  Manifest m2 = OneFileManifest({});
  Time yearAhead = Now().Add(std::chrono::hours(24 * 365));
  m2.ImmutableUntil = yearAhead;
  ASSERT_TRUE((*w2)->Commit(ctx, &m2));
  EXPECT_EQ(*m2.ImmutableUntil, yearAhead);

  // Leave the directory removable whatever the file system did with the attribute.
  (void)setImmutableFlag(path, false);
  (void)setImmutableFlag(dir / "repo/manifests/later.manifest.json", false);
}

TEST(SessionTest, ReadOnlyInstanceCannotBeginAndCreatesNothing) {
  TempDir dir;
  auto repo = MustOpen(NewRepositoryDir(dir), Opts(true));
  auto w = repo->BeginBackup(Context::Background(), "b1");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "das repository wurde nur lesend geöffnet und kann nicht beschrieben werden");
  EXPECT_FALSE(Exists(dir / "repo/journals/b1.journal.json"));
  EXPECT_FALSE(Exists(dir / "repo/staging/b1"));
}

// Two sessions for one identifier (a second writer after a lock was removed by hand, whose open
// cleared the first's working directory): the second commit must fail, never replace the first
// backup. While the first's working directory is there, the second does not even begin.
TEST(SessionTest, CommitNeverReplacesAnExistingManifest) {
  TempDir dir;
  auto repo = MustOpen(NewRepositoryDir(dir));
  auto ctx = Context::Background();
  auto first = repo->BeginBackup(ctx, "b1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(repo->BeginBackup(ctx, "b1"));
  std::filesystem::remove(dir / "repo/staging/b1");
  auto second = repo->BeginBackup(ctx, "b1");
  ASSERT_TRUE(second);
  Manifest m1 = OneFileManifest({MakeRawChunk("one")});
  ASSERT_TRUE((*first)->Commit(ctx, &m1));
  std::string before = ReadAll(dir / "repo/manifests/b1.manifest.json");

  Manifest m2 = OneFileManifest({MakeRawChunk("two")});
  auto st = (*second)->Commit(ctx, &m2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "das manifest konnte nicht abgelegt werden: zu der kennung b1 existiert bereits ein backup");
  EXPECT_EQ(ReadAll(dir / "repo/manifests/b1.manifest.json"), before);
  EXPECT_THAT(TempFilesBelow(dir.path()), ::testing::IsEmpty());
  EXPECT_TRUE((*second)->Abort(ctx));
}

// Only absence lets a new session take an identifier; a lookup that fails for another reason
// cannot prove that no backup of that name exists.
TEST(SessionTest, ManifestLookupErrorOtherThanAbsenceRefusesTheSession) {
  TempDir dir;
  auto repo = MustOpen(NewRepositoryDir(dir));
  std::filesystem::remove_all(dir / "repo/manifests");
  WriteAll(dir / "repo/manifests", "a file where the directory belongs");
  auto w = repo->BeginBackup(Context::Background(), "b1");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Errno(), ENOTDIR);
  EXPECT_FALSE(Exists(dir / "repo/journals/b1.journal.json"));
}

// Names on Linux can be any bytes; the written manifest must still verify when read back.
TEST(SessionTest, NamesThatAreNotUtf8AreMadeValidSoTheManifestReadsBack) {
  TempDir dir;
  CapturedLog log;
  auto repo = MustOpen(NewRepositoryDir(dir), Opts(false, log.logger));
  auto ctx = Context::Background();
  auto w = repo->BeginBackup(ctx, "b1");
  ASSERT_TRUE(w);
  Manifest m = OneFileManifest({});
  (*m.Entries)[0].Path = "caf\xe9.txt";
  (*m.Entries)[0].LinkTarget = "\xff";
  ASSERT_TRUE((*w)->Commit(ctx, &m));
  EXPECT_EQ((*m.Entries)[0].Path, "caf\uFFFD.txt");

  auto read = repo->ReadManifest(ctx, "b1");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ((*read->Entries)[0].Path, "caf\uFFFD.txt");
  EXPECT_EQ((*read->Entries)[0].LinkTarget, "\uFFFD");
  EXPECT_THAT(log.text(), HasSubstr("ein name ist kein gültiges UTF-8"));
  auto catalog = repo->Catalog(ctx);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->Entries.size(), 1u);
}

// The process dies after its chunks are stored and before the manifest's rename: no backup may
// be visible afterwards.
TEST(SessionTest, CrashBeforeTheManifestRenameLeavesNoVisibleBackup) {
  TempDir dir;
  std::string path = NewRepositoryDir(dir);
  auto chunk = MakeRawChunk("payload of the crashed backup");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto files = std::make_shared<FaultyFileSystem>();
    files->beforeRename = [](const std::string&, const std::string& to) {
      if (to.ends_with(".manifest.json")) ::_exit(0);
    };
    auto repo = Open(Context::Background(), path, Opts(false, {}, nullptr, files));
    if (!repo) ::_exit(2);
    auto w = (*repo)->BeginBackup(Context::Background(), "crashed");
    if (!w) ::_exit(3);
    if (!(*w)->WriteTransformedChunk(Context::Background(), chunk.id, chunk.stored, 29)) ::_exit(4);
    Manifest m = OneFileManifest({chunk});
    (void)(*w)->Commit(Context::Background(), &m);
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child must die inside the manifest rename";

  auto repo = MustOpen(path, Opts(true));
  auto ctx = Context::Background();
  EXPECT_TRUE(repo->HasChunk(ctx, chunk.id).value_or(false)) << "the chunk was stored before the crash";
  auto ids = repo->ListManifestBackupIDs();
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  auto read = repo->ReadManifest(ctx, "crashed");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrBackupNotInRepository));
  auto catalog = repo->Catalog(ctx);
  ASSERT_TRUE(catalog) << catalog.error().Message();
  EXPECT_TRUE(catalog->Entries.empty());
  EXPECT_TRUE(Exists(dir / "repo/repository.lock")) << "a dead writer's lock stays until an operator removes it";
}

TEST(SessionTest, FullDiskOrFailingSyncWhileCommittingLeavesNoBackupAndTheSessionCanCommitLater) {
  for (auto [op, err] : {std::pair{"write", ENOSPC}, std::pair{"fsync", EIO}}) {
    SCOPED_TRACE(op);
    TempDir dir;
    auto files = std::make_shared<FaultyFileSystem>();
    auto repo = MustOpen(NewRepositoryDir(dir), Opts(false, {}, nullptr, files));
    auto ctx = Context::Background();
    auto w = repo->BeginBackup(ctx, "b1");
    ASSERT_TRUE(w);
    auto chunk = MakeRawChunk("data");
    ASSERT_TRUE((*w)->WriteTransformedChunk(ctx, chunk.id, chunk.stored, 4));
    bool failing = true;
    std::string manifestsDir = dir / "repo/manifests";
    files->fault = [&](std::string_view o, const std::string& p) -> std::optional<int> {
      if (failing && o == op && DirName(p) == manifestsDir) return err;
      return std::nullopt;
    };
    Manifest m = OneFileManifest({chunk});
    auto st = (*w)->Commit(ctx, &m);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), StartsWith("das manifest konnte nicht abgelegt werden: "));
    EXPECT_EQ(st.error().Errno(), err);
    EXPECT_FALSE(Exists(dir / "repo/manifests/b1.manifest.json"));
    EXPECT_THAT(TempFilesBelow(dir.path()), ::testing::IsEmpty());
    EXPECT_THAT(ReadAll(dir / "repo/journals/b1.journal.json"), HasSubstr("\"state\": \"committing\""));

    failing = false;
    Manifest retry = OneFileManifest({chunk});
    ASSERT_TRUE((*w)->Commit(ctx, &retry));
    EXPECT_TRUE(repo->ReadManifest(ctx, "b1"));
  }
}

// Entries handed over one at a time give the manifest and catalog row of a commit with all of
// them, names that are not UTF-8 made valid on the way. A failed write of the working copy fails
// the commit, which cannot be repeated, and the abort leaves nothing behind.
TEST(SessionTest, EntriesWrittenOneAtATime) {
  TempDir dir;
  CapturedLog log;
  auto files = std::make_shared<FaultyFileSystem>();
  auto repo = MustOpen(NewRepositoryDir(dir), Opts(false, log.logger, nullptr, files));
  auto ctx = Context::Background();
  auto chunk = MakeRawChunk("data");
  Manifest whole = OneFileManifest({chunk});
  (*whole.Entries)[0].Path = "caf\xe9.txt";
  whole.Entries->push_back(ManifestEntry{.Path = "d", .EntryType = "directory", .SizeBytes = 0,
                                         .ModifiedAt = Time::FromUnix(1700000000), .Mode = "0755", .LinkTarget = "",
                                         .Chunks = {}, .ContentHash = ""});
  Manifest head = whole;
  head.Entries.reset();

  auto w = repo->BeginBackup(ctx, "b1");
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->WriteTransformedChunk(ctx, chunk.id, chunk.stored, 4));
  Manifest m = head;
  ASSERT_TRUE((*w)->BeginEntries(m));
  EXPECT_EQ(m.ChainID, "b1");
  EXPECT_EQ(m.ConsistencyLevel, "crash_consistent");
  for (auto e : *whole.Entries) ASSERT_TRUE((*w)->AddEntry(e));
  Manifest withEntries = whole;
  EXPECT_FALSE((*w)->Commit(ctx, &withEntries));
  ASSERT_TRUE((*w)->Commit(ctx, &m));

  auto read = repo->ReadManifest(ctx, "b1");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->ContentHash, m.ContentHash);
  EXPECT_EQ((*read->Entries)[0].Path, "caf\uFFFD.txt");
  EXPECT_THAT(log.text(), HasSubstr("ein name ist kein gültiges UTF-8"));
  Manifest expected = m;
  expected.Entries = read->Entries;
  EXPECT_EQ(ReadAll(dir / "repo/manifests/b1.manifest.json"), *encodeManifest(expected));
  auto catalog = repo->Catalog(ctx);
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->Entries.size(), 1u);
  EXPECT_EQ(catalog->Entries[0].EntryCount, 2);
  EXPECT_EQ(catalog->Entries[0].ChunkCount, 1);
  EXPECT_EQ(catalog->Entries[0].ManifestHash, m.ContentHash);
  EXPECT_FALSE(Exists(dir / "repo/staging/b1"));

  files->fault = [&](std::string_view op, const std::string& p) -> std::optional<int> {
    if (op == "write" && p.starts_with(dir / "repo/staging")) return ENOSPC;
    return std::nullopt;
  };
  auto w2 = repo->BeginBackup(ctx, "b2");
  ASSERT_TRUE(w2);
  Manifest m2 = head;
  ASSERT_TRUE((*w2)->BeginEntries(m2));
  for (auto e : *whole.Entries) ASSERT_TRUE((*w2)->AddEntry(e)) << "the entries wait in the writer's piece";
  auto st = (*w2)->Commit(ctx, &m2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "das manifest konnte nicht abgelegt werden: die daten konnten nicht geschrieben werden: " +
                                      Error::FromErrno(ENOSPC, "write").Message());
  EXPECT_EQ(st.error().Errno(), ENOSPC);
  files->fault = nullptr;
  EXPECT_FALSE((*w2)->Commit(ctx, &m2));
  ASSERT_TRUE((*w2)->Abort(ctx));
  EXPECT_FALSE(Exists(dir / "repo/manifests/b2.manifest.json"));
  EXPECT_FALSE(Exists(dir / "repo/staging/b2"));
  EXPECT_THAT(TempFilesBelow(dir.path()), ::testing::IsEmpty());
}

TEST(SessionTest, CatalogFailureDoesNotFailTheCommit) {
  TempDir dir;
  CapturedLog log;
  auto files = std::make_shared<FaultyFileSystem>();
  auto repo = MustOpen(NewRepositoryDir(dir), Opts(false, log.logger, nullptr, files));
  auto ctx = Context::Background();
  files->fault = [&](std::string_view op, const std::string& p) -> std::optional<int> {
    if (op == "rename" && p.ends_with("catalog.json")) return ENOSPC;
    return std::nullopt;
  };
  auto w = repo->BeginBackup(ctx, "b1");
  ASSERT_TRUE(w);
  Manifest m = OneFileManifest({});
  ASSERT_TRUE((*w)->Commit(ctx, &m));
  EXPECT_TRUE(repo->ReadManifest(ctx, "b1"));
  EXPECT_THAT(log.text(), HasSubstr("der katalog konnte nicht aktualisiert werden; das backup ist dennoch vollständig"));
}

// Chunks stored in groups: a chunk's final name appears only after a flush of the file system has
// covered its temporary file, the commit flushes once more after the last one is in place and
// before the manifest appears, and the counts are those of single stores.
TEST(SessionTest, ACommitRightAfterGroupedStoresCountsThemInTheManifest) {
  TempDir dir;
  auto files = std::make_shared<FaultyFileSystem>();
  // A slow flush keeps the stores pending when the commit comes.
  files->fault = [](std::string_view op, const std::string&) -> std::optional<int> {
    if (op == "syncfs") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return std::nullopt;
  };
  auto repo = MustOpen(NewRepositoryDir(dir), Opts(false, {}, nullptr, files));
  auto ctx = Context::Background();
  auto w = repo->BeginBackup(ctx, "b1");
  ASSERT_TRUE(w);
  for (const auto& c : {MakeRawChunk("first"), MakeRawChunk("second")}) {
    (*w)->StoreTransformedChunk(ctx, c.id, c.stored, static_cast<int64_t>(c.stored.size()) - 1,
                                [](Result<StoredChunk> r) { ASSERT_TRUE(r) << r.error().Message(); });
  }
  Manifest m = OneFileManifest({});
  ASSERT_TRUE((*w)->Commit(ctx, &m));
  EXPECT_EQ(m.Statistics.ChunksWritten, 2);
  EXPECT_EQ(m.Statistics.StoredBytes, 6 + 7);
}

TEST(SessionTest, GroupedStoresAreDurableBeforeTheirNamesAndTheManifestComesLast) {
  TempDir dir;
  auto files = std::make_shared<FaultyFileSystem>();
  auto repo = MustOpen(NewRepositoryDir(dir), Opts(false, {}, nullptr, files));
  auto ctx = Context::Background();
  std::mutex mu;
  std::vector<std::string> events;  // "temp", "syncfs", "chunk", "manifest" in order
  files->fault = [&](std::string_view op, const std::string& p) -> std::optional<int> {
    std::lock_guard lock(mu);
    if (op == "open" && p.find("/chunks/") != std::string::npos) events.push_back("temp");
    if (op == "syncfs") events.push_back("syncfs");
    return std::nullopt;
  };
  files->beforeRename = [&](const std::string&, const std::string& to) {
    std::lock_guard lock(mu);
    if (to.find("/chunks/") != std::string::npos) events.push_back("chunk");
    if (to.ends_with(".manifest.json")) events.push_back("manifest");
  };
  auto w = repo->BeginBackup(ctx, "b1");
  ASSERT_TRUE(w);
  std::vector<RawChunk> chunks = {MakeRawChunk(std::string(1000, 'x')), MakeRawChunk("second"), MakeRawChunk("third")};
  std::vector<std::optional<Result<StoredChunk>>> outcomes(chunks.size() + 1);
  for (size_t i = 0; i < chunks.size(); ++i) {
    const auto& c = chunks[i];
    (*w)->StoreTransformedChunk(ctx, c.id, c.stored, static_cast<int64_t>(c.stored.size()) - 1,
                                [&, i](Result<StoredChunk> r) { outcomes[i] = std::move(r); });
  }
  (*w)->WaitForStoredChunks();
  // A chunk that is in place by now is found, not written again.
  (*w)->StoreTransformedChunk(ctx, chunks[1].id, "other bytes", 6, [&](Result<StoredChunk> r) { outcomes[3] = std::move(r); });
  (*w)->WaitForStoredChunks();
  for (size_t i = 0; i < chunks.size(); ++i) {
    ASSERT_TRUE(outcomes[i] && *outcomes[i]) << i;
    EXPECT_TRUE((*outcomes[i])->NewlyStored);
    EXPECT_EQ((*outcomes[i])->StoredDigest, crypto::Sha256Hex(chunks[i].stored));
    EXPECT_EQ(ReadAll(*repo->chunkPath(chunks[i].id)), chunks[i].stored);
  }
  ASSERT_TRUE(outcomes[3] && *outcomes[3]);
  EXPECT_FALSE((*outcomes[3])->NewlyStored);
  EXPECT_EQ((*outcomes[3])->StoredDigest, crypto::Sha256Hex(chunks[1].stored));
  auto stats = (*w)->Statistics();
  EXPECT_EQ(stats.ChunksWritten, 3);
  EXPECT_EQ(stats.ChunksDeduplicated, 1);
  EXPECT_EQ(stats.StoredBytes, 1001 + 7 + 6);
  EXPECT_EQ(stats.DeduplicatedBytes, 11);
  EXPECT_EQ(stats.LogicalBytes, 1000 + 6 + 5 + 6);

  Manifest m = OneFileManifest(chunks);
  ASSERT_TRUE((*w)->Commit(ctx, &m));
  EXPECT_TRUE(repo->ReadManifest(ctx, "b1"));
  EXPECT_THAT(TempFilesBelow(dir.path()), ::testing::IsEmpty());

  std::lock_guard lock(mu);
  size_t synced = 0;     // flushes seen so far
  size_t tempsAt = 0;    // temporary files opened before the last flush
  size_t temps = 0;
  for (const auto& e : events) {
    if (e == "temp") ++temps;
    if (e == "syncfs") {
      ++synced;
      tempsAt = temps;
    }
    if (e == "chunk") {
      EXPECT_GE(tempsAt, 1u) << "a chunk was renamed before any flush covered it";
    }
  }
  EXPECT_EQ(tempsAt, temps) << "every temporary file was flushed before its rename";
  auto lastChunk = std::find(events.rbegin(), events.rend(), "chunk");
  auto manifest = std::find(events.rbegin(), events.rend(), "manifest");
  ASSERT_NE(lastChunk, events.rend());
  ASSERT_NE(manifest, events.rend());
  EXPECT_TRUE(std::find(manifest, lastChunk, "syncfs") != lastChunk)
      << "no flush between the last chunk's rename and the manifest";
}

// A failed flush fails every chunk of its group without leaving a chunk file or temporary file;
// a failing flush before the manifest fails the commit and leaves the session open.
TEST(SessionTest, FailedFlushesOfGroupedStores) {
  TempDir dir;
  auto files = std::make_shared<FaultyFileSystem>();
  auto repo = MustOpen(NewRepositoryDir(dir), Opts(false, {}, nullptr, files));
  auto ctx = Context::Background();
  bool failing = true;
  files->fault = [&](std::string_view op, const std::string&) -> std::optional<int> {
    if (failing && op == "syncfs") return EIO;
    return std::nullopt;
  };
  auto w = repo->BeginBackup(ctx, "b1");
  ASSERT_TRUE(w);
  auto chunk = MakeRawChunk("data");
  std::optional<Result<StoredChunk>> outcome;
  (*w)->StoreTransformedChunk(ctx, chunk.id, chunk.stored, 4, [&](Result<StoredChunk> r) { outcome = std::move(r); });
  (*w)->WaitForStoredChunks();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_THAT(outcome->error().Message(),
              StartsWith("der chunk konnte nicht geschrieben werden: die daten konnten nicht dauerhaft gesichert werden: "));
  EXPECT_EQ(outcome->error().Errno(), EIO);
  EXPECT_FALSE(repo->HasChunk(ctx, chunk.id).value_or(true));
  EXPECT_THAT(TempFilesBelow(dir.path()), ::testing::IsEmpty());
  EXPECT_EQ((*w)->Statistics().ChunksWritten, 0);

  failing = false;
  (*w)->StoreTransformedChunk(ctx, chunk.id, chunk.stored, 4, [&](Result<StoredChunk> r) { outcome = std::move(r); });
  (*w)->WaitForStoredChunks();
  ASSERT_TRUE(*outcome);
  failing = true;
  Manifest m = OneFileManifest({chunk});
  auto st = (*w)->Commit(ctx, &m);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              StartsWith("das manifest konnte nicht abgelegt werden: das verzeichnis konnte nicht dauerhaft gesichert werden: "));
  EXPECT_FALSE(Exists(dir / "repo/manifests/b1.manifest.json"));
  failing = false;
  Manifest retry = OneFileManifest({chunk});
  ASSERT_TRUE((*w)->Commit(ctx, &retry));
  EXPECT_TRUE(repo->ReadManifest(ctx, "b1"));
}

// The catalog's backup identifiers in catalog order.
std::vector<std::string> CatalogIDs(LocalRepository& repo) {
  auto catalog = repo.Catalog(Context::Background());
  EXPECT_TRUE(catalog) << catalog.error().Message();
  std::vector<std::string> ids;
  if (catalog) {
    for (const auto& e : catalog->Entries) ids.push_back(e.BackupID);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

Manifest CommitOf(LocalRepository& repo, const Context& ctx, std::string_view id, const std::vector<RawChunk>& chunks) {
  auto w = repo.BeginBackup(ctx, id);
  EXPECT_TRUE(w) << w.error().Message();
  if (!w) return {};
  for (const auto& c : chunks) {
    EXPECT_TRUE((*w)->WriteTransformedChunk(ctx, c.id, c.stored, static_cast<int64_t>(c.stored.size()) - 1));
  }
  Manifest m = OneFileManifest(chunks);
  EXPECT_TRUE((*w)->Commit(ctx, &m));
  return m;
}

// Claimed work that another instance took over while it stood still (a paused process) must put
// nothing more where others rely on it, wherever before its manifest it finds out. What it left (a
// journal, a working directory) is cleared by the next writable open. Once the manifest is in
// place the backup exists: the catalog row follows under the repository lock, hold or not.
TEST(SessionTest, ASessionThatLostItsHoldCommitsNothingMore) {
  struct Case {
    const char* name;
    std::string_view pauseIn;  // directory whose temporary file is being made durable; empty: before the commit
    bool manifestPlaced;
  };
  for (const Case& c : {Case{"before the commit", "", false}, Case{"inside the manifest step", "manifests", false},
                        Case{"inside the catalog update", "indexes", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CapturedLog log;
    auto files = std::make_shared<FaultyFileSystem>();
    std::string path = NewRepositoryDir(dir);
    auto repo = MustOpen(path, Opts(false, log.logger, nullptr, files));
    CommitOf(*repo, Context::Background(), "b0", {MakeRawChunk("alt")});
    const std::string catalogBefore = ReadAll(repo->catalogPath());

    auto hold = std::make_shared<TestHold>();
    const Context ctx = WithHold(Context::Background(), hold);
    auto w = repo->BeginBackup(ctx, "b1");
    ASSERT_TRUE(w);
    auto chunk = MakeRawChunk("neu");
    ASSERT_TRUE((*w)->WriteTransformedChunk(ctx, chunk.id, chunk.stored, 3));
    if (c.pauseIn.empty()) hold->held = false;
    files->fault = [&](std::string_view op, const std::string& p) -> std::optional<int> {
      if (op == "fsync" && !c.pauseIn.empty() && DirName(p) == JoinPath({path, c.pauseIn})) hold->held = false;
      return std::nullopt;
    };
    Manifest m = OneFileManifest({chunk});
    auto st = (*w)->Commit(ctx, &m);
    EXPECT_THAT(TempFilesBelow(path), ::testing::IsEmpty());
    if (c.manifestPlaced) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(CatalogIDs(*repo), (std::vector<std::string>{"b0", "b1"}));
      EXPECT_FALSE(Exists(repo->journalPath("b1")));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrHoldLost)) << st.error().Message();
    EXPECT_FALSE(Exists(repo->manifestPath("b1")));
    EXPECT_EQ(ReadAll(repo->catalogPath()), catalogBefore);
    // A lost session gives nothing back either: the work may go on elsewhere.
    EXPECT_TRUE((*w)->Abort(ctx));
    EXPECT_TRUE(repo->HasChunk(ctx, chunk.id).value_or(false));
    EXPECT_TRUE(Exists(repo->journalPath("b1")));
    EXPECT_TRUE((*w)->Commit(ctx, &m).error().Is(ErrSessionClosed));

    files->fault = nullptr;
    ASSERT_TRUE(repo->Close());
    auto next = MustOpen(path, Opts(false, log.logger));
    EXPECT_FALSE(Exists(next->journalPath("b1")));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "repo/staging"));
    EXPECT_EQ(CatalogIDs(*next), std::vector<std::string>{"b0"});
    EXPECT_THAT(log.text(), HasSubstr("eine beendete schreibsession wurde aufgeräumt"));
  }
}

// A paused run continues after an operator removed its stale lock and another writer took the
// lock: with or without a hold in its context it commits nothing, and its abort leaves the chunks
// the new writer deduplicated against.
TEST(SessionTest, ASessionWhoseLockWasTakenCommitsNothingAndKeepsItsChunks) {
  for (bool withHold : {true, false}) {
    SCOPED_TRACE(withHold ? "with a hold" : "without a hold");
    TempDir dir;
    std::string path = NewRepositoryDir(dir);
    auto paused = MustOpen(path);
    auto hold = std::make_shared<TestHold>();
    const Context ctx = withHold ? WithHold(Context::Background(), hold) : Context::Background();
    auto w = paused->BeginBackup(ctx, "a1");
    ASSERT_TRUE(w);
    auto shared = MakeRawChunk("geteilt");
    ASSERT_TRUE((*w)->WriteTransformedChunk(ctx, shared.id, shared.stored, 7));

    hold->held = false;
    ASSERT_EQ(::unlink((dir / "repo/repository.lock").c_str()), 0);
    auto taker = MustOpen(path);
    CommitOf(*taker, Context::Background(), "b1", {shared});

    Manifest m = OneFileManifest({shared});
    auto st = (*w)->Commit(ctx, &m);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(withHold ? ErrHoldLost : ErrLockNotHeld)) << st.error().Message();
    EXPECT_FALSE(Exists(paused->manifestPath("a1")));
    EXPECT_TRUE((*w)->Abort(ctx));
    EXPECT_TRUE(taker->HasChunk(ctx, shared.id).value_or(false));
    EXPECT_TRUE(taker->ReadManifest(ctx, "b1"));
    EXPECT_EQ(CatalogIDs(*taker), std::vector<std::string>{"b1"});
  }
}

// A catalog update that stands still between reading the catalog and putting the new one in
// place: when its lock was taken meanwhile it writes nothing (the new holder's commits stay); when
// the file was rebuilt meanwhile (a read-only instance may do that) its change goes onto the new file.
TEST(SessionTest, ACatalogUpdateAppliesItsChangeToTheCatalogOnDiskUnderItsOwnLock) {
  struct Case {
    const char* name;
    bool lockTaken;
    std::vector<std::string> listed;
  };
  for (const Case& c : {Case{"lock taken by another writer", true, {"a1", "b0", "b1", "b2"}},
                        Case{"catalog rebuilt by a reader", false, {"a1", "b0", "ohne-zeile"}}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CapturedLog log;
    std::string path = NewRepositoryDir(dir);
    auto files = std::make_shared<FaultyFileSystem>();
    auto paused = MustOpen(path, Opts(false, log.logger, nullptr, files));
    CommitOf(*paused, Context::Background(), "b0", {MakeRawChunk("alt")});
    // A backup whose row a failed catalog update left out; only a rebuild lists it.
    CommitOf(*paused, Context::Background(), "ohne-zeile", {MakeRawChunk("ohne")});
    ASSERT_TRUE(paused->removeFromCatalog("ohne-zeile"));

    std::string whileStopped;
    files->fault = [&](std::string_view op, const std::string& p) -> std::optional<int> {
      if (op != "fsync" || DirName(p) != dir / "repo/indexes" || !whileStopped.empty()) return std::nullopt;
      if (c.lockTaken) {
        EXPECT_EQ(::unlink((dir / "repo/repository.lock").c_str()), 0);
        auto other = MustOpen(path);
        CommitOf(*other, Context::Background(), "b1", {MakeRawChunk("eins")});
        CommitOf(*other, Context::Background(), "b2", {MakeRawChunk("zwei")});
      } else {
        EXPECT_TRUE(MustOpen(path, Opts(true))->RebuildCatalog(Context::Background()));
      }
      whileStopped = ReadAll(dir / "repo/indexes/catalog.json");
      return std::nullopt;
    };
    Manifest m = OneFileManifest({MakeRawChunk("neu")});
    auto w = paused->BeginBackup(Context::Background(), "a1");
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Commit(Context::Background(), &m)) << "the backup exists once its manifest is in place";
    ASSERT_FALSE(whileStopped.empty());
    files->fault = nullptr;

    EXPECT_EQ(CatalogIDs(*MustOpen(path, Opts(true))), c.listed);
    if (c.lockTaken) {
      EXPECT_EQ(ReadAll(dir / "repo/indexes/catalog.json"), whileStopped) << "the paused update wrote nothing";
      EXPECT_THAT(log.text(), HasSubstr(ErrLockNotHeld.Text()));
    }
    EXPECT_THAT(TempFilesBelow(path), ::testing::IsEmpty());
  }
}

// Every chunk that a manifest on disk names is there.
void ExpectNoManifestNamesAMissingChunk(LocalRepository& repo) {
  auto ids = repo.ListManifestBackupIDs();
  ASSERT_TRUE(ids);
  for (const std::string& id : *ids) {
    auto m = repo.ReadManifest(Context::Background(), id);
    ASSERT_TRUE(m) << id << ": " << m.error().Message();
    for (const auto& e : *m->Entries) {
      for (const auto& c : e.Chunks) EXPECT_TRUE(repo.HasChunk(Context::Background(), c.ID.Text()).value_or(false)) << id;
    }
  }
}

// A commit that fails at a step after its manifest's rename, or whose catalog row a full or failing
// disk keeps out: no manifest is left naming a chunk that the abort gave back, and the next
// writable open leaves a catalog that lists exactly the manifests, with a clean scan.
TEST(SessionTest, ACommitThatFailsAfterItsManifestsRenameNeverLeavesAManifestWithoutItsChunks) {
  struct Case {
    const char* name;
    // Whether the fault hits this call; `manifests` and `indexes` are the directories.
    std::function<bool(std::string_view op, const std::string& p, const std::string& manifests,
                       const std::string& indexes, int& calls)>
        hits;
    int err;
    bool committed;       // the commit reports success
    bool manifestStays;   // a manifest of b1 is on disk after the abort
    bool chunksKept;      // the chunk only b1 stored is still there
    // What a reader who did not write b1 takes it for until the next writable open (null:
    // committed); after that open, committed exactly when its manifest stayed.
    const Sentinel* seenBeforeOpen;
  };
  const std::vector<Case> cases = {
      {"directory sync after the rename", [](auto op, auto& p, auto& m, auto&, int& n) {
         return op == "fsync" && p == m && n++ == 0;
       }, EIO, false, false, false, &ErrBackupNotInRepository},
      {"directory sync, and the sync of the withdrawal", [](auto op, auto& p, auto& m, auto&, int&) {
         return op == "fsync" && p == m;
       }, EIO, false, false, true, &ErrBackupNotInRepository},
      {"directory sync, and the manifest cannot be removed", [](auto op, auto& p, auto& m, auto&, int& n) {
         return (op == "fsync" && p == m && n++ == 0) || (op == "remove" && p.ends_with(".manifest.json"));
       }, EIO, false, true, true, &ErrCommitNotEnded},
      {"catalog write on a full disk", [](auto op, auto& p, auto&, auto& i, int&) {
         return op == "write" && DirName(p) == i;
       }, ENOSPC, true, true, true, &ErrCommitNotEnded},
      {"catalog fsync", [](auto op, auto& p, auto&, auto& i, int&) { return op == "fsync" && DirName(p) == i; },
       EIO, true, true, true, &ErrCommitNotEnded},
      // The row went in place; only the journal is left.
      {"catalog directory sync", [](auto op, auto& p, auto&, auto& i, int&) { return op == "fsync" && p == i; },
       EIO, true, true, true, nullptr},
  };
  // Whether a reader who did not write b1 takes it for committed, or what keeps it from that.
  auto seenByAnother = [](const std::string& path) -> std::string {
    auto reader = MustOpen(path, Opts(true));
    auto found = OpenCommittedManifest(*reader, Context::Background(), "b1");
    if (found) return "committed";
    for (const Sentinel* s : {&ErrCommitNotEnded, &ErrBackupNotInRepository}) {
      if (found.error().Is(*s)) return std::string(s->Text());
    }
    return found.error().Message();
  };
  for (const Case& c : cases) {
    for (bool streamed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (streamed ? ", entries streamed" : ", entries at once"));
      TempDir dir;
      CapturedLog log;
      std::string path = NewRepositoryDir(dir);
      auto files = std::make_shared<FaultyFileSystem>();
      auto repo = MustOpen(path, Opts(false, log.logger, nullptr, files));
      auto ctx = Context::Background();
      auto old = MakeRawChunk("alt");
      CommitOf(*repo, ctx, "b0", {old});

      auto w = repo->BeginBackup(ctx, "b1");
      ASSERT_TRUE(w);
      auto fresh = MakeRawChunk(std::string(3000, 'n'));
      ASSERT_TRUE((*w)->WriteTransformedChunk(ctx, fresh.id, fresh.stored, 3000));
      ASSERT_TRUE((*w)->WriteTransformedChunk(ctx, old.id, old.stored, 3));
      Manifest whole = OneFileManifest({fresh, old});
      Manifest m = whole;
      if (streamed) {
        m.Entries.reset();
        ASSERT_TRUE((*w)->BeginEntries(m));
        for (auto e : *whole.Entries) ASSERT_TRUE((*w)->AddEntry(e));
      }
      // A session at work, its manifest not yet placed, has no backup to show.
      EXPECT_EQ(seenByAnother(path), std::string(ErrBackupNotInRepository.Text()));
      int calls = 0;
      const std::string manifests = dir / "repo/manifests", indexes = dir / "repo/indexes";
      // Placed and not yet flushed, the manifest reads whole, but its commit has not ended.
      std::optional<std::string> seenInCommit;
      files->fault = [&](std::string_view op, const std::string& p) -> std::optional<int> {
        if (op == "fsync" && p == manifests && !seenInCommit) {
          EXPECT_TRUE(OpenManifestEntries(*MustOpen(path, Opts(true)), ctx, "b1"));
          seenInCommit = seenByAnother(path);
        }
        if (c.hits(op, p, manifests, indexes, calls)) return c.err;
        return std::nullopt;
      };
      auto st = (*w)->Commit(ctx, &m);
      EXPECT_EQ(st.has_value(), c.committed) << (st ? "" : st.error().Message());
      if (!st) {
        EXPECT_EQ(st.error().Errno(), c.err);
        ASSERT_TRUE((*w)->Abort(ctx));
      }
      files->fault = nullptr;
      EXPECT_EQ(Exists(repo->manifestPath("b1")), c.manifestStays);
      ExpectNoManifestNamesAMissingChunk(*repo);
      EXPECT_EQ(repo->HasChunk(ctx, fresh.id).value_or(false), c.chunksKept);
      EXPECT_FALSE(Exists(dir / "repo/staging/b1"));
      EXPECT_EQ(seenInCommit, std::string(ErrCommitNotEnded.Text()));
      EXPECT_EQ(seenByAnother(path), c.seenBeforeOpen ? std::string(c.seenBeforeOpen->Text()) : "committed");

      ASSERT_TRUE(repo->Close());
      auto next = MustOpen(path, Opts(false, log.logger));
      EXPECT_EQ(seenByAnother(path), c.manifestStays ? "committed" : std::string(ErrBackupNotInRepository.Text()));
      auto onDisk = next->ListManifestBackupIDs();
      ASSERT_TRUE(onDisk);
      EXPECT_EQ(CatalogIDs(*next), *onDisk);
      // The chunks here are raw test framing, so the scan checks presence, not contents.
      auto scan = next->Scan(ctx, false, nullptr);
      ASSERT_TRUE(scan) << scan.error().Message();
      EXPECT_TRUE(scan->IsHealthy()) << scan->Summary();
      EXPECT_TRUE(std::filesystem::is_empty(dir / "repo/journals"));
      EXPECT_THAT(TempFilesBelow(path), ::testing::IsEmpty());
    }
  }
}

// The recovery at a writable open removes the journals and working directories of ended sessions
// and nothing else, also where journals/ or staging/ is a link to a disk that holds other data, and
// it follows no link below them.
TEST(SessionTest, TheRecoveryAtOpenRemovesOnlyTheEntriesOfItsOwnSessions) {
  struct Case {
    const char* name;
    bool stagingLinked, journalsLinked;
  };
  for (const Case& c : {Case{"plain directories", false, false}, Case{"staging a link", true, false},
                        Case{"journals a link", false, true}, Case{"both links", true, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CapturedLog log;
    std::string path = NewRepositoryDir(dir);
    namespace fs = std::filesystem;
    auto place = [&](std::string_view sub, bool linked) {
      const std::string inRepo = dir / ("repo/" + std::string(sub));
      if (!linked) return inRepo;
      const std::string scratch = dir / ("scratch-" + std::string(sub));
      fs::create_directories(scratch);
      fs::remove(inRepo);
      fs::create_directory_symlink(scratch, inRepo);
      return scratch;
    };
    const std::string staging = place("staging", c.stagingLinked);
    const std::string journals = place("journals", c.journalsLinked);
    const std::string elsewhere = dir / "elsewhere";
    WriteAll(elsewhere + "/precious.txt", "precious");
    // Foreign entries: names of no session's form, and a session's form without a journal.
    std::vector<std::string> foreign;
    for (const std::string& d : {staging, journals}) {
      WriteAll(d + "/keep.txt", "keep");
      WriteAll(d + "/sub/keep2.txt", "keep");
      fs::create_directories(d + "/b9");
      foreign.insert(foreign.end(), {d + "/keep.txt", d + "/sub", d + "/sub/keep2.txt", d + "/b9"});
    }
    fs::create_directories(journals + "/x.journal.json");
    fs::create_symlink(elsewhere + "/precious.txt", journals + "/y.journal.json");
    foreign.insert(foreign.end(), {journals + "/x.journal.json", journals + "/y.journal.json"});

    {
      auto repo = MustOpen(path);
      // Two sessions that end without closing, as in a process that died; the second's working
      // directory is a link someone put in its place.
      for (const char* id : {"b1", "b8"}) {
        auto w = repo->BeginBackup(Context::Background(), id);
        ASSERT_TRUE(w);
        auto chunk = MakeRawChunk(id);
        ASSERT_TRUE((*w)->WriteTransformedChunk(Context::Background(), chunk.id, chunk.stored, 2));
        Manifest m = OneFileManifest({chunk});
        m.Entries.reset();
        ASSERT_TRUE((*w)->BeginEntries(m));
        w->reset();  // ends without Commit or Abort, as at a crash
      }
      ASSERT_TRUE(Exists(staging + "/b1/manifest"));
      fs::remove_all(staging + "/b8");
      fs::create_directory_symlink(dir / "elsewhere", staging + "/b8");
      ASSERT_TRUE(repo->Close());
    }
    foreign.push_back(staging + "/b8");

    auto repo = MustOpen(path, Opts(false, log.logger));
    for (const std::string& f : foreign) EXPECT_TRUE(Exists(f)) << f;
    EXPECT_EQ(ReadAll(elsewhere + "/precious.txt"), "precious");
    EXPECT_FALSE(Exists(staging + "/b1"));
    EXPECT_FALSE(Exists(journals + "/b1.journal.json"));
    EXPECT_TRUE(Exists(journals + "/b8.journal.json")) << "its working directory is not one a session made";
    EXPECT_EQ(log.capture->CountMessage("einträge, die keiner schreibsession gehören, bleiben unberührt"), 2u);
    EXPECT_EQ(log.capture->Count({"keiner schreibsession", "\"verweis\":true"}),
              static_cast<size_t>(c.stagingLinked) + static_cast<size_t>(c.journalsLinked));

    // Nor does a new session take over a directory that is there already.
    auto taken = repo->BeginBackup(Context::Background(), "sub");
    ASSERT_FALSE(taken);
    EXPECT_THAT(taken.error().Message(), HasSubstr("besteht bereits"));
    EXPECT_EQ(ReadAll(staging + "/sub/keep2.txt"), "keep");
    EXPECT_FALSE(Exists(journals + "/sub.journal.json"));
  }
}

// An abort gives back the chunk files its session created, unless another session of the same
// holder ran beside it (it may have found them stored and named them) or the hold is gone.
TEST(SessionTest, AbortRemovesTheChunksOnlyItsSessionStored) {
  struct Case {
    const char* name;
    std::function<void(LocalRepository&, const RawChunk&, TestHold&)> beside;
    bool freed;
  };
  std::vector<std::unique_ptr<Writer>> others;
  const std::vector<Case> cases = {
      {"alone", [](LocalRepository&, const RawChunk&, TestHold&) {}, true},
      {"another session open", [&](LocalRepository& repo, const RawChunk&, TestHold&) {
         others.push_back(std::move(*repo.BeginBackup(Context::Background(), "daneben")));
       }, false},
      {"another session committed with the chunk",
       [](LocalRepository& repo, const RawChunk& own, TestHold&) { CommitOf(repo, Context::Background(), "b2", {own}); },
       false},
      {"hold lost", [](LocalRepository&, const RawChunk&, TestHold& hold) { hold.held = false; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto repo = MustOpen(NewRepositoryDir(dir));
    auto kept = MakeRawChunk("schon da");
    CommitOf(*repo, Context::Background(), "b0", {kept});
    auto hold = std::make_shared<TestHold>();
    const Context ctx = WithHold(Context::Background(), hold);
    auto w = repo->BeginBackup(ctx, "b1");
    ASSERT_TRUE(w);
    auto own = MakeRawChunk(std::string(5000, 'o'));
    (*w)->StoreTransformedChunk(ctx, own.id, own.stored, 5000, [](Result<StoredChunk> r) { ASSERT_TRUE(r); });
    ASSERT_TRUE((*w)->WriteTransformedChunk(ctx, kept.id, kept.stored, 8));
    (*w)->WaitForStoredChunks();
    c.beside(*repo, own, *hold);

    ASSERT_TRUE((*w)->Abort(ctx));
    EXPECT_EQ(repo->HasChunk(ctx, own.id).value_or(true), !c.freed);
    EXPECT_TRUE(repo->HasChunk(ctx, kept.id).value_or(false));
    EXPECT_TRUE(repo->ReadManifest(ctx, "b0"));
    EXPECT_FALSE(Exists(repo->journalPath("b1")));
    others.clear();
  }
}

// Two workers store one new chunk identifier at the same moment (zero-filled regions do this): the
// one that loses the race finds the file in place and counts the chunk as already stored; the
// winner's file is never replaced.
TEST(ChunkStoreTest, ConcurrentStoreOfOneIdentifierCountsAsAlreadyStored) {
  for (bool immutable : {false, true}) {
    SCOPED_TRACE(immutable ? "immutable" : "plain");
    TempDir dir;
    auto files = std::make_shared<FaultyFileSystem>();
    auto repo = MustOpen(NewRepositoryDir(dir, "repo", immutable),
                         Opts(false, {}, nullptr, files));
    auto ctx = Context::Background();
    auto chunk = MakeRawChunk(std::string(4096, '\0'));
    std::string path = *repo->chunkPath(chunk.id);
    std::string winner = chunk.stored;
    winner.back() = '\0';  // identical in a real race; different here to see which file stays
    files->beforeRename = [&](const std::string&, const std::string& to) {
      if (to == path && !Exists(path)) {
        files->beforeRename = nullptr;
        // The other worker's store, through the same repository code, completes first.
        ASSERT_TRUE(repo->WriteTransformedChunk(ctx, chunk.id, winner + "w"));
      }
    };
    auto w = repo->BeginBackup(ctx, "b1");
    ASSERT_TRUE(w);
    auto stored = (*w)->WriteTransformedChunk(ctx, chunk.id, chunk.stored, 4096);
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_FALSE(stored->NewlyStored);
    EXPECT_EQ(stored->StoredDigest, crypto::Sha256Hex(winner + "w"));
    EXPECT_EQ(ReadAll(path), winner + "w");
    auto stats = (*w)->Statistics();
    EXPECT_EQ(stats.ChunksWritten, 0);
    EXPECT_EQ(stats.ChunksDeduplicated, 1);
    EXPECT_THAT(TempFilesBelow(dir.path()), ::testing::IsEmpty());
    ASSERT_TRUE((*w)->Abort(ctx));
    (void)setImmutableFlag(path, false);
  }
}

}  // namespace
}  // namespace vantrel::repository
