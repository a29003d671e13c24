/*
 * Exercises Engine end to end against a fresh repository in a temporary directory: the fixture
 * opens the repository and a secret store, and its helpers build requests with small chunks, read
 * manifests back and restore objects into a string sink. The tests cover round trips of every kind
 * of entry, results equal to a sequential run across worker counts, deduplication, a lost hold and
 * cancellation reaching the commit, clean-up after a failed commit or an early refusal,
 * carried-over parent objects and missing parent chunks, compression off, progress pacing, objects
 * that cannot be opened, and read pacing by a limiter.
 */
#include "backupengine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "backupengine/test_support.h"
#include "core/hold.h"
#include "core/json.h"
#include "core/text.h"
#include "crypto/hash.h"
#include "repository/manifest_json.h"

namespace vantrel::backupengine {
namespace {

using namespace enginetest;

// Small limits make objects of a few hundred kilobytes split into several chunks of at most 32768
// bytes each.
const ChunkerOptions kSmallChunks{.MinimumSize = 2048, .MaximumSize = 32768, .BoundaryMask = 0x1fff};

// The declared size matches the data, and the fixed time and mode make entries comparable across
// backups.
BackupSource Content(std::string path, std::string data, size_t step = 4096) {
  BackupSource s;
  s.Path = std::move(path);
  s.EntryType = "file";
  s.SizeBytes = static_cast<int64_t>(data.size());
  s.ModifiedAt = Time::FromCivil(2024, 3, 1, 8, 30, 0, 250);
  s.Mode = "0640";
  s.Reader = std::make_shared<StringReader>(std::move(data), step);
  return s;
}

BackupSource NoContent(std::string path, std::string type, std::string target = "") {
  BackupSource s;
  s.Path = std::move(path);
  s.EntryType = std::move(type);
  s.SizeBytes = 99;  // ignored for objects without content
  s.Mode = "0755";
  s.LinkTarget = std::move(target);
  return s;
}

class EngineTest : public ::testing::Test {
 protected:
  // Encrypted by default with the fixture's secret store; tests that pass false run without
  // needing a key.
  BackupRequest Request(std::string id, bool encrypt = true) {
    BackupRequest r;
    r.BackupID = std::move(id);
    r.Source = repository::SourceInformation{"filesystem", "/src", "src", "host", "linux", {{"team", "a"}}};
    r.CompressionLevel = "fast";
    r.Encrypt = encrypt;
    r.Chunking = kSmallChunks;
    r.CreatedByVersion = "test";
    return r;
  }
  repository::Manifest Manifest(const std::string& id) {
    auto m = repo->ReadManifest(Context::Background(), id);
    // On failure an empty manifest comes back, so the calling test goes on and reports its own
    // checks.
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : repository::Manifest{};
  }
  std::string Restored(const std::string& id, const std::string& path) {
    StringSink sink;
    auto r = engine.Restore(Context::Background(), id, path, nullptr, sink);
    EXPECT_TRUE(r) << r.error().Message();
    return sink.data;
  }
  // Empty journal and staging directories show that a failed or refused backup ended its session.
  bool NoSessionLeft() {
    return std::filesystem::is_empty(dir / "repo/journals") && std::filesystem::is_empty(dir / "repo/staging");
  }

  TempDir dir;
  CapturedLog log;
  // Members initialize in declaration order: the directory, then the repository in it, then the
  // engine over both.
  std::string repoPath = NewRepositoryDir(dir);
  std::shared_ptr<repository::LocalRepository> repo = OpenRepository(repoPath, false, log.logger);
  std::shared_ptr<const crypto::SecretStore> store = NewSecretStore();
  Engine engine = NewEngine(repo, store, log.logger);
};

TEST_F(EngineTest, EveryKindOfSourceRoundTrips) {
  const std::string big = PseudoRandom(200000, 1);
  std::vector<BackupSource> sources;
  // Seven entries in this order, which the indexes below follow; z.bin repeats a.bin's bytes read
  // in steps of 777, so it meets the same chunks through different reads.
  sources.push_back(Content("a.bin", big));
  sources.push_back(Content("b.txt", "hello"));
  sources.push_back(NoContent("d", "directory"));
  sources.push_back(Content("e", ""));
  sources.push_back(NoContent("l", "symlink", "x/y"));
  sources.push_back(NoContent("q", "fifo"));
  sources.push_back(Content("z.bin", big, 777));
  auto result = engine.Backup(Context::Background(), std::move(sources), Request("b1"));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->EntryCount, 7);
  EXPECT_TRUE(result->Encrypted);
  EXPECT_EQ(result->CompressionAlgorithm, "zstd");

  const auto m = Manifest("b1");
  ASSERT_TRUE(m.Entries);
  const auto& e = *m.Entries;
  ASSERT_EQ(e.size(), 7u);
  EXPECT_EQ(m.Source.Attributes.at("vantrel.encryption_algorithm"), "aes-256-gcm");
  EXPECT_EQ(m.Source.Attributes.at("team"), "a");
  EXPECT_EQ(m.EncryptionKeyVersion, "v1");
  EXPECT_EQ(m.CompressionAlgorithm, "zstd");
  EXPECT_EQ(m.CreatedByVersion, "test");

  EXPECT_EQ(e[0].SizeBytes, 200000);
  EXPECT_GT(e[0].Chunks.size(), 3u);
  EXPECT_EQ(e[0].ContentHash, crypto::Sha256Hex(big));
  EXPECT_EQ(e[0].ModifiedAt, Time::FromCivil(2024, 3, 1, 8, 30, 0, 250));
  EXPECT_EQ(e[0].Mode, "0640");
  int64_t offset = 0;
  for (const auto& c : e[0].Chunks) {
    EXPECT_EQ(c.Offset, offset);
    EXPECT_GT(c.StoredLength, 0);  // every chunk is new here
    EXPECT_EQ(c.StoredDigest.Text().size(), 64u);
    offset += c.Length;
  }
  EXPECT_EQ(e[1].ContentHash, crypto::Sha256Hex("hello"));
  EXPECT_EQ(e[2].SizeBytes, 0);
  EXPECT_TRUE(e[2].Chunks.empty());
  // A directory has no content hash, while an empty file has the hash of zero bytes.
  EXPECT_TRUE(e[2].ContentHash.empty());
  EXPECT_EQ(e[3].SizeBytes, 0);
  EXPECT_TRUE(e[3].Chunks.empty());
  EXPECT_EQ(e[3].ContentHash, crypto::Sha256Hex(""));
  EXPECT_EQ(e[4].LinkTarget, "x/y");
  EXPECT_EQ(e[5].EntryType, "fifo");
  // The second copy finds every chunk stored: no stored length, the same digests.
  ASSERT_EQ(e[6].Chunks.size(), e[0].Chunks.size());
  for (size_t i = 0; i < e[6].Chunks.size(); ++i) {
    EXPECT_EQ(e[6].Chunks[i].StoredLength, 0);
    EXPECT_EQ(e[6].Chunks[i].StoredDigest, e[0].Chunks[i].StoredDigest);
  }
  // Every chunk of a.bin plus one for hello; the empty file adds none, and z.bin only deduplicated
  // ones.
  EXPECT_EQ(result->Progress.ChunksWritten, static_cast<int64_t>(e[0].Chunks.size() + 1));
  EXPECT_EQ(result->Progress.ChunksDeduplicated, static_cast<int64_t>(e[6].Chunks.size()));
  EXPECT_EQ(m.Statistics.ChunksWritten, result->Progress.ChunksWritten);
  EXPECT_EQ(m.Statistics.ChunksDeduplicated, result->Progress.ChunksDeduplicated);
  EXPECT_EQ(m.Statistics.StoredBytes, result->Progress.BytesWritten);
  // 400005 is two copies of 200000 plus the 5 bytes of hello; the empty file and objects without
  // content add nothing.
  EXPECT_EQ(result->Progress.BytesProcessed, 400005);

  EXPECT_TRUE(Restored("b1", "a.bin") == big);
  EXPECT_TRUE(Restored("b1", "z.bin") == big);
  EXPECT_EQ(Restored("b1", "b.txt"), "hello");
  StringSink sink;
  auto dirRestore = engine.Restore(Context::Background(), "b1", "d", nullptr, sink);
  ASSERT_TRUE(dirRestore);
  EXPECT_EQ(dirRestore->BytesRestored, 0);
  EXPECT_EQ(dirRestore->ChunksRestored, 0);
  EXPECT_FALSE(dirRestore->ContentVerified);
  auto empty = engine.Restore(Context::Background(), "b1", "e", nullptr, sink);
  ASSERT_TRUE(empty);
  // An empty file is verified against the hash of zero bytes, while the directory above had
  // nothing to verify.
  EXPECT_TRUE(empty->ContentVerified);
  EXPECT_TRUE(sink.data.empty());
}

// The manifest and the counts are those of handling the sources one after another, however the
// threads interleave: repeated chunks in flight at once are stored once and only their first
// occurrence carries the stored length.
TEST_F(EngineTest, ResultsAreThoseOfASequentialRun) {
  auto sourcesFor = [] {
    std::vector<BackupSource> s;
    // 300 small objects with only seven distinct contents put repeated chunks in flight together,
    // the case the sequential result must survive.
    for (int i = 0; i < 300; ++i) s.push_back(Content("small-" + std::to_string(i), "content " + std::to_string(i % 7)));
    s.push_back(Content("zeros", std::string(1 << 20, '\0')));
    s.push_back(Content("random", PseudoRandom(300000, 5)));
    s.push_back(Content("random-again", PseudoRandom(300000, 5), 999));
    return s;
  };
  std::vector<std::string> manifests;
  std::vector<repository::SessionStatistics> stats;
  // Each worker count runs in its own repository, so no run finds chunks of another.
  for (int workers : {1, 3, 8}) {
    TempDir d;
    auto r = OpenRepository(NewRepositoryDir(d));
    // No secret store, so the requests here are unencrypted.
    Engine e = NewEngine(r, nullptr, {});
    BackupRequest req = Request("seq", false);
    req.WorkerCount = workers;
    auto result = e.Backup(Context::Background(), sourcesFor(), req);
    ASSERT_TRUE(result) << result.error().Message();
    auto m = r->ReadManifest(Context::Background(), "seq");
    ASSERT_TRUE(m);
    manifests.push_back(*json::Encode(*m->Entries));
    stats.push_back(m->Statistics);

    std::set<std::string> seen;
    for (const auto& entry : *m->Entries) {
      for (const auto& c : entry.Chunks) {
        // Walking entries in manifest order, a stored length appears exactly at the first
        // occurrence of each chunk ID.
        EXPECT_EQ(c.StoredLength > 0, seen.insert(c.ID.Text()).second) << entry.Path << " " << workers;
      }
    }
    EXPECT_EQ(result->Progress.ChunksWritten, static_cast<int64_t>(seen.size()));
    // Every chunk reference is either written or deduplicated, and none is counted twice.
    EXPECT_EQ(result->Progress.ChunksWritten + result->Progress.ChunksDeduplicated, m->TotalChunkCount());
  }
  // Entries are compared through their JSON form, so any field that differs between worker counts
  // fails.
  EXPECT_EQ(manifests[0], manifests[1]);
  EXPECT_EQ(manifests[0], manifests[2]);
  for (const auto& s : stats) {
    EXPECT_EQ(*json::Encode(s), *json::Encode(stats[0]));
  }
}

TEST_F(EngineTest, SameContentTwiceWritesNothingTheSecondTime) {
  const std::string data = PseudoRandom(100000, 9);
  ASSERT_TRUE(engine.Backup(Context::Background(), [&] {
    std::vector<BackupSource> s;
    s.push_back(Content("f", data));
    return s;
  }(), Request("first")));
  std::vector<BackupSource> again;
  again.push_back(Content("f", data));
  auto second = engine.Backup(Context::Background(), std::move(again), Request("second"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Progress.ChunksWritten, 0);
  EXPECT_EQ(second->Progress.BytesWritten, 0);
  EXPECT_EQ(second->Progress.BytesDeduplicated, 100000);
  EXPECT_EQ(second->Progress.ChunksDeduplicated, static_cast<int64_t>((*Manifest("second").Entries)[0].Chunks.size()));
  EXPECT_EQ(Manifest("second").Statistics.ChunksWritten, 0);
}

// The context of the execution reaches the commit: a backup whose claimed work was taken over
// while it read (its hold ended) puts no manifest and no catalog row in place.
TEST_F(EngineTest, ABackupWhoseHoldEndsWhileItReadsCommitsNothing) {
  struct EndingHold final : Hold {
    std::atomic<bool> held{true};
    // Check reports the hold as lost once held turns false; the reader flips it at its first read
    // that returns no bytes, when the object's data has run out but before the commit.
    Status Check() const override { return held ? Status(Ok()) : Status(Fail(Error(ErrHoldLost))); }
  };
  struct EndsTheHold final : ratelimit::Reader {
    EndsTheHold(std::string data, EndingHold* h) : inner(std::move(data), 4096), hold(h) {}
    ratelimit::ReadResult Read(char* buffer, size_t length) override {
      auto r = inner.Read(buffer, length);
      if (r.Bytes == 0) hold->held = false;
      return r;
    }
    StringReader inner;
    EndingHold* hold;
  };
  auto hold = std::make_shared<EndingHold>();
  auto [cancellable, cancel] = WithCancel(WithHold(Context::Background(), hold));
  std::vector<BackupSource> sources;
  sources.push_back(Content("f", ""));
  // The declared size is set to the 50000 bytes the replacing reader delivers, as Content would
  // have done.
  sources.back().SizeBytes = 50000;
  sources.back().Reader = std::make_shared<EndsTheHold>(PseudoRandom(50000, 9), hold.get());
  auto lost = engine.Backup(cancellable, std::move(sources), Request("verloren"));
  // cancel only releases the derived context after the call returns; the failure itself comes from
  // the hold.
  cancel();
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(ErrHoldLost)) << lost.error().Message();
  EXPECT_FALSE(std::filesystem::exists(repo->manifestPath("verloren")));
  auto catalog = repo->Catalog(Context::Background());
  ASSERT_TRUE(catalog);
  EXPECT_TRUE(catalog->Entries.empty());
}

// A commit that fails before its manifest appears (the disk filled up) ends the session and gives
// back the chunks the backup stored.
TEST_F(EngineTest, AFailedCommitGivesBackTheChunksTheBackupStored) {
  struct FullAtTheManifest final : repository::FileSystem {
    Status Rename(const std::string& from, const std::string& to, bool noReplace) override {
      // Only the rename that puts a manifest in place fails, with ENOSPC; chunk files and
      // everything else go through the real file system.
      if (to.ends_with(".manifest.json")) return Fail(Error::FromErrno(ENOSPC, "rename " + to));
      return FileSystem::Rename(from, to, noReplace);
    }
  };
  // Closed before the same directory is opened a second time over the failing file system.
  ASSERT_TRUE(repo->Close());
  auto full = repository::Open(Context::Background(), repoPath,
                               repository::OpenOptions{.ReadOnly = false, .Logger = log.logger, .TimeSource = {},
                                                       .Files = std::make_shared<FullAtTheManifest>()});
  ASSERT_TRUE(full) << full.error().Message();
  std::vector<BackupSource> sources;
  sources.push_back(Content("f", PseudoRandom(120000, 11)));
  auto failed = NewEngine(*full, store, log.logger).Backup(Context::Background(), std::move(sources), Request("voll"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Errno(), ENOSPC) << failed.error().Message();
  EXPECT_TRUE(NoSessionLeft());
  // No chunk file remains below chunks: those the backup stored were removed along with the
  // session.
  EXPECT_EQ(FilesBelow(repoPath + "/chunks"), std::vector<std::string>{});
}

TEST_F(EngineTest, RefusalsBeforeTheSessionLeaveNothingBehind) {
  auto empty = engine.Backup(Context::Background(), {}, Request("x"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "es wurde keine quelle zum sichern angegeben");

  std::vector<BackupSource> one;
  one.push_back(Content("f", "x"));
  BackupRequest negative = Request("x");
  // A negative count is refused with its value in the message, before any session begins.
  negative.WorkerCount = -1;
  auto refused = engine.Backup(Context::Background(), one, negative);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "die zahl der arbeiter muss positiv sein, war -1");

  // No secret store while the request asks for encryption: refused before any session, like the
  // two cases above.
  Engine keyless = NewEngine(repo, nullptr, {});
  auto noKey = keyless.Backup(Context::Background(), one, Request("x"));
  ASSERT_FALSE(noKey);
  EXPECT_TRUE(noKey.error().Is(ErrEncryptionWithoutKeyStore));
  EXPECT_TRUE(NoSessionLeft());
  EXPECT_FALSE(std::filesystem::exists(repo->manifestPath("x")));
}

TEST(ValidateWorkerCountTest, DefaultsAndLimits) {
  auto automatic = validateWorkerCount(0);
  ASSERT_TRUE(automatic);
  EXPECT_GE(*automatic, 1);
  EXPECT_LE(*automatic, 8);
  // Positive counts are used as given, even above 8; only 0 is clamped.
  EXPECT_EQ(*validateWorkerCount(20), 20);
  EXPECT_FALSE(validateWorkerCount(-3));
}

TEST_F(EngineTest, CarriedOverObjectsAreCheckedNotRead) {
  const std::string data = PseudoRandom(90000, 3);
  std::vector<BackupSource> first;
  first.push_back(Content("f", data));
  ASSERT_TRUE(engine.Backup(Context::Background(), std::move(first), Request("p")));
  const auto parent = Manifest("p");
  const auto& pe = (*parent.Entries)[0];

  // The source carries the parent's chunks and hash by copy and has no reader, so nothing is read:
  // BytesProcessed stays 0 while BytesReused counts all 90000 bytes.
  BackupSource reused = NoContent("f", "file");
  reused.ReusedChunks = pe.Chunks;
  reused.ContentHash = pe.ContentHash;
  // A changed mode shows that the entry's metadata comes from the source, not from the parent.
  reused.Mode = "0600";
  std::vector<BackupSource> second;
  second.push_back(reused);
  BackupRequest req = Request("c");
  req.Parent = &parent;
  auto result = engine.Backup(Context::Background(), std::move(second), req);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Progress.BytesReused, 90000);
  EXPECT_EQ(result->Progress.ChunksReused, static_cast<int64_t>(pe.Chunks.size()));
  EXPECT_EQ(result->Progress.BytesProcessed, 0);
  const auto child = (*Manifest("c").Entries)[0];
  // The child's chunk list equals the parent's field for field, stored lengths included.
  EXPECT_EQ(*json::Encode(child.Chunks), *json::Encode(pe.Chunks));
  EXPECT_EQ(child.ContentHash, pe.ContentHash);
  EXPECT_EQ(child.SizeBytes, 90000);
  EXPECT_EQ(child.Mode, "0600");
  EXPECT_TRUE(Restored("c", "f") == data);

  // Carried by reference, the child is the same, and the parent is left as it was, also when the
  // call fails.
  struct Broken final : ratelimit::Reader {
    ratelimit::ReadResult Read(char*, size_t) override { return {0, Error("kaputt")}; }
  };
  // A copy of the parent lends its entry through ReusedFrom; comparing it with parent afterwards
  // shows that the call left it unchanged.
  auto lender = parent;
  auto byReference = [&](std::string_view id, bool failAfter) {
    BackupSource s = NoContent("f", "file");
    s.Mode = "0600";
    s.ReusedFrom = &(*lender.Entries)[0];
    std::vector<BackupSource> list;
    list.push_back(std::move(s));
    list.push_back(Content("new", "fresh data"));
    // The object after the carried one fails every read, so the whole backup fails.
    if (failAfter) list.back().Reader = std::make_shared<Broken>();
    BackupRequest r = Request(std::string(id));
    r.Parent = &lender;
    return engine.Backup(Context::Background(), std::move(list), r);
  };
  ASSERT_TRUE(byReference("r", false));
  // By reference or by copy, the entry written is identical.
  EXPECT_EQ(*json::Encode((*Manifest("r").Entries)[0]), *json::Encode(child));
  EXPECT_EQ(*json::Encode(lender), *json::Encode(parent));
  ASSERT_FALSE(byReference("r2", true));
  EXPECT_EQ(*json::Encode(lender), *json::Encode(parent));

  // A vanished chunk of the parent fails the backup before anything is committed.
  ASSERT_EQ(::unlink(repo->chunkPath(pe.Chunks[1].ID.Text())->c_str()), 0);
  std::vector<BackupSource> third;
  third.push_back(Content("new", "fresh data"));
  third.push_back(reused);
  auto missing = engine.Backup(Context::Background(), std::move(third), Request("m"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrParentChunkMissing));
  EXPECT_EQ(missing.error().Message(), "ein aus dem elternbackup übernommener block fehlt im repository (objekt \"f\", block " +
                                           pe.Chunks[1].ID.Text() + ")");
  // The failure came before any commit: no session and no manifest remain.
  EXPECT_TRUE(NoSessionLeft());
  EXPECT_FALSE(std::filesystem::exists(repo->manifestPath("m")));
}

// When the missing chunk is stored again by an earlier object of the same backup, the carried-over
// object is whole; when only a later object stores it, the backup fails as it would in order.
TEST_F(EngineTest, ParentChunkStoredAgainCountsOnlyFromEarlierObjects) {
  const std::string data = "the same content";
  std::vector<BackupSource> first;
  first.push_back(Content("f", data));
  ASSERT_TRUE(engine.Backup(Context::Background(), std::move(first), Request("p")));
  const auto pe = (*Manifest("p").Entries)[0];
  // 16 bytes, below the 2048 minimum, make a single chunk, which is deleted; objects g and e carry
  // the same bytes and so store that chunk again.
  ASSERT_EQ(::unlink(repo->chunkPath(pe.Chunks[0].ID.Text())->c_str()), 0);
  BackupSource reused = NoContent("f", "file");
  reused.ReusedChunks = pe.Chunks;
  reused.ContentHash = pe.ContentHash;

  std::vector<BackupSource> later;
  later.push_back(reused);
  later.push_back(Content("g", data));
  auto failed = engine.Backup(Context::Background(), std::move(later), Request("later"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrParentChunkMissing));

  // "g" may or may not have been stored while "f" failed (objects are in flight together).
  std::filesystem::remove(*repo->chunkPath(pe.Chunks[0].ID.Text()));
  std::vector<BackupSource> earlier;
  earlier.push_back(Content("e", data));
  earlier.push_back(reused);
  // Here e comes first and stores the chunk, so the carried-over f finds it as a sequential run
  // would.
  ASSERT_TRUE(engine.Backup(Context::Background(), std::move(earlier), Request("earlier")));
  EXPECT_EQ(Restored("earlier", "f"), data);
}

TEST_F(EngineTest, CompressionOffStoresEveryChunkRaw) {
  std::vector<BackupSource> s;
  s.push_back(Content("f", std::string(50000, 'a') + PseudoRandom(20000, 4)));
  BackupRequest req = Request("off", false);
  req.CompressionLevel = "off";
  auto result = engine.Backup(Context::Background(), std::move(s), req);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Progress.ChunksIncompressible, result->Progress.ChunksWritten);
  // Compression off gives an empty algorithm name in the result and in the manifest alike.
  EXPECT_EQ(result->CompressionAlgorithm, "");
  const auto m = Manifest("off");
  EXPECT_EQ(m.CompressionAlgorithm, "");
  EXPECT_FALSE(m.Source.Attributes.contains("vantrel.encryption_algorithm"));
  EXPECT_EQ(m.EncryptionKeyVersion, "");
}

TEST_F(EngineTest, ShortBackupReportsProgressOnce) {
  // A clock that stands still: only the final report may reach the callback, however slow the run.
  engine.clock = std::make_shared<FakeClock>(Time::FromCivil(2024, 1, 1));
  std::atomic<int> calls{0};
  BackupRequest req = Request("p");
  req.OnProgress = [&](Progress) { ++calls; };
  std::vector<BackupSource> s;
  s.push_back(Content("f", "abc"));
  ASSERT_TRUE(engine.Backup(Context::Background(), std::move(s), req));
  EXPECT_EQ(calls.load(), 1);
}

class CancellingReader final : public ratelimit::Reader {
 public:
  explicit CancellingReader(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  // Each read cancels the context before handing over 100 bytes.
  ratelimit::ReadResult Read(char* buffer, size_t length) override {
    cancel_();
    std::memset(buffer, 'x', std::min<size_t>(length, 100));
    return {std::min<size_t>(length, 100), std::nullopt};
  }

 private:
  CancelFunc cancel_;
};

TEST_F(EngineTest, CancellationAbortsTheSession) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<BackupSource> s;
  s.push_back(Content("f", "x"));
  // NoContent declares 99 bytes, but this reader never signals an end, so the backup can end only
  // through the cancellation.
  BackupSource endless = NoContent("g", "file");
  endless.Reader = std::make_shared<CancellingReader>(cancel);
  s.push_back(endless);
  auto result = engine.Backup(ctx, std::move(s), Request("c"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrCanceled)) << result.error().Message();
  EXPECT_TRUE(NoSessionLeft());
  EXPECT_FALSE(std::filesystem::exists(repo->manifestPath("c")));
}

TEST_F(EngineTest, ObjectThatCannotBeOpenedIsLeftOut) {
  std::vector<BackupSource> s;
  s.push_back(Content("a", "1"));
  BackupSource late = NoContent("b", "file");
  // Fails on open: the object is left out and recorded under its index 1, while the backup
  // succeeds with the other two entries.
  late.OpenReader = []() -> Result<std::unique_ptr<ratelimit::Reader>> { return Fail(Error("weg")); };
  s.push_back(late);
  BackupSource fine = NoContent("c", "file");
  fine.OpenReader = []() -> Result<std::unique_ptr<ratelimit::Reader>> {
    // Opened only when the engine reaches it; its content still reaches the manifest and restores.
    return std::unique_ptr<ratelimit::Reader>(std::make_unique<StringReader>("later"));
  };
  s.push_back(fine);
  auto result = engine.Backup(Context::Background(), std::move(s), Request("o"));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->EntryCount, 2);
  ASSERT_EQ(result->SkippedSources.size(), 1u);
  EXPECT_EQ(result->SkippedSources[0].Index, 1u);
  EXPECT_EQ(result->SkippedSources[0].Cause.Message(), "weg");
  EXPECT_EQ(Restored("o", "c"), "later");
}

TEST_F(EngineTest, LimiterPacesTheReads) {
  auto clock = std::make_shared<FakeClock>(Time::FromCivil(2024, 1, 1));
  std::vector<Duration> sleeps;
  std::mutex mu;
  // The sleep function records each wait and moves the fake clock by it, so no real time passes.
  auto limiter = ratelimit::NewLimiter(32768, clock, [&](const Context&, Duration d) -> Status {
    std::lock_guard lock(mu);
    sleeps.push_back(d);
    clock->Advance(d);
    return Ok();
  });
  ASSERT_TRUE(limiter);
  std::vector<BackupSource> s;
  s.push_back(Content("f", PseudoRandom(4 * 32768, 8), 32768));
  BackupRequest req = Request("l");
  req.Limiter = *limiter;
  ASSERT_TRUE(engine.Backup(Context::Background(), std::move(s), req));
  // Everything past the first bucket is waited off: three seconds at 32 KiB/s.
  Duration total{0};
  for (auto d : sleeps) total += d;
  EXPECT_LE(total, 3s);
  EXPECT_GE(total, 3s - 1us);
  EXPECT_NE(log.text().find("\"bandbreite\":\"32.0 KB/s\""), std::string::npos);
}

}  // namespace
}  // namespace vantrel::backupengine
