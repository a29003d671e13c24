/*
 * Tests the engine's restore path against one encrypted backup, made in SetUp, of a 2,000,000-byte
 * pseudo-random file, a four-byte file and a directory. Each test restores into an in-memory sink
 * and checks the bytes written, the counts, the progress reports, and the error sentinel and
 * message for each failure. The failures covered are unknown paths, damaged or missing chunks, a
 * wrong content hash, short writes, a missing key store, unknown compression, out-of-range
 * lengths, a decompression bomb and cancellation. Damage is made by overwriting chunk files on
 * disk or by committing an altered copy of the manifest under a new backup id through Craft, so
 * backup "b" itself keeps its manifest. Two tests build their own unencrypted repository instead
 * of using the fixture.
 */
#include <zstd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "backupengine/engine.h"
#include "backupengine/test_support.h"
#include "core/text.h"
#include "crypto/hash.h"

namespace vantrel::backupengine {
namespace {

using namespace enginetest;

class RestoreTest : public ::testing::Test {
 protected:
  // Builds the sources and backs them up as "b". With at most 65536 bytes per chunk, the
  // 2,000,000-byte file needs at least 31 chunks; EveryByteIsCheckedOnTheWay checks for more than
  // 64.
  void SetUp() override {
    std::vector<BackupSource> s;
    for (auto& [path, data] : std::vector<std::pair<std::string, std::string>>{{"big", big}, {"small", "tiny"}}) {
      BackupSource src;
      src.Path = path;
      src.EntryType = "file";
      src.SizeBytes = static_cast<int64_t>(data.size());
      src.Reader = std::make_shared<StringReader>(data);
      s.push_back(std::move(src));
    }
    BackupSource dir;
    dir.Path = "dir";
    dir.EntryType = "directory";
    // The directory gets no reader or size, so its entry has no chunks, which the length test
    // relies on when it skips empty chunk lists.
    s.push_back(dir);
    BackupRequest req;
    req.BackupID = "b";
    req.CompressionLevel = "balanced";
    req.Encrypt = true;
    req.Chunking = ChunkerOptions{.MinimumSize = 4096, .MaximumSize = 65536, .BoundaryMask = 0x3fff};
    auto r = engine.Backup(Context::Background(), std::move(s), req);
    ASSERT_TRUE(r) << r.error().Message();
    // The manifest read back is dereferenced unchecked; every helper below looks entries up in
    // this copy.
    manifest = *repo->ReadManifest(Context::Background(), "b");
  }
  // Exact, case-sensitive path match over the saved manifest; throws when nothing matches, and
  // gtest reports that as a failure of the running test.
  const repository::ManifestEntry& Entry(const std::string& path) {
    for (const auto& e : *manifest.Entries) {
      if (e.Path == path) return e;
    }
    throw std::runtime_error("no entry");
  }
  // Always restores from backup "b"; tests that need a crafted backup call engine.Restore
  // themselves.
  Result<RestoreResult> Restore(const std::string& path, ByteSink& sink, const Context& ctx = Context::Background(),
                                const ProgressCallback& progress = nullptr) {
    return engine.Restore(ctx, "b", path, progress, sink);
  }
  // Commits a copy of the backup's manifest changed by fn under the given id.
  void Craft(const std::function<void(repository::Manifest&)>& fn, const std::string& id = "crafted") {
    // Only these four fields are carried over; every other manifest field keeps its default in the
    // crafted copy.
    repository::Manifest m;
    m.Source = manifest.Source;
    m.CompressionAlgorithm = manifest.CompressionAlgorithm;
    m.EncryptionKeyVersion = manifest.EncryptionKeyVersion;
    m.Entries = manifest.Entries;
    fn(m);
    // A failed ASSERT here returns from Craft only, not from the calling test.
    auto w = repo->BeginBackup(Context::Background(), id);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Commit(Context::Background(), &m));
  }

  // More chunks than a restore fetches at once, many times over, so large objects take their path.
  const std::string big = PseudoRandom(2000000, 21);
  TempDir dir;
  CapturedLog log;
  // Opened writable with the captured logger, so tests can commit crafted manifests and search the
  // log text.
  std::shared_ptr<repository::LocalRepository> repo = OpenRepository(NewRepositoryDir(dir), false, log.logger);
  // The engine gets the secret store, which the encrypted backup "b" needs both to write and to
  // read.
  Engine engine = NewEngine(repo, NewSecretStore(), log.logger);
  repository::Manifest manifest;
};

TEST_F(RestoreTest, EveryByteIsCheckedOnTheWay) {
  StringSink sink;
  // Throttled to one call per interval plus the final one: on a slow machine a restore may span
  // several intervals, so only the order and the final count are fixed.
  std::vector<int64_t> reported;
  // Records BytesProcessed from each progress call so the order and the last value can be checked.
  auto r = Restore("big", sink, Context::Background(), [&](Progress p) { reported.push_back(p.BytesProcessed); });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(sink.data == big);
  EXPECT_EQ(r->BytesRestored, 2000000);
  EXPECT_GT(Entry("big").Chunks.size(), 64u);
  // Every chunk reference of the entry is counted once on restore.
  EXPECT_EQ(r->ChunksRestored, static_cast<int64_t>(Entry("big").Chunks.size()));
  EXPECT_TRUE(r->ContentVerified);
  ASSERT_FALSE(reported.empty());
  EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
  EXPECT_EQ(reported.back(), 2000000);
  EXPECT_NE(log.text().find("\"msg\":\"wiederherstellung abgeschlossen\""), std::string::npos) << log.text();
}

TEST_F(RestoreTest, UnknownPathsAreRefused) {
  // A trailing slash or a change of case is not normalised: each is a path not in the backup.
  for (const char* path : {"nope", "big/", "BIG"}) {
    StringSink sink;
    auto r = Restore(path, sink);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrObjectNotInBackup));
    EXPECT_EQ(r.error().Message(), "das objekt ist in diesem backup nicht enthalten: " + Quote(path));
  }
}

TEST_F(RestoreTest, DamagedOrMissingChunksFail) {
  const auto& chunks = Entry("big").Chunks;
  // Chunk files of "b" and "crafted" are the same files, so damage here shows in both backups.
  const std::string second = *repo->chunkPath(chunks[1].ID.Text());
  std::string bytes = *ReadFile(second);
  // Flips one bit of byte 20 of the stored chunk.
  bytes[20] ^= 0x40;
  ::chmod(second.c_str(), 0600);
  std::ofstream(second, std::ios::binary | std::ios::trunc) << bytes;
  StringSink sink;
  auto flipped = Restore("big", sink);
  ASSERT_FALSE(flipped);
  // With a recorded stored digest, the flipped bit is caught before the chunk is opened.
  EXPECT_TRUE(flipped.error().Is(repository::ErrChunkCorrupted)) << flipped.error().Message();

  // Without a recorded digest the damage is found when the chunk is opened.
  Craft([](repository::Manifest& m) {
    for (auto& e : *m.Entries) {
      for (auto& c : e.Chunks) c.StoredDigest = {};
    }
  });
  StringSink sink2;
  auto opened = engine.Restore(Context::Background(), "crafted", "big", nullptr, sink2);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Is(repository::ErrBlockCorrupted)) << opened.error().Message();
  EXPECT_TRUE(HasPrefix(opened.error().Message(),
                        "der block " + chunks[1].ID.Text() + " konnte nicht zurückgewonnen werden: "));

  // Removing the file makes the chunk missing rather than damaged for the next restore of "b".
  ASSERT_EQ(::unlink(second.c_str()), 0);
  StringSink sink3;
  auto missing = Restore("big", sink3);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(repository::ErrChunkNotFound));
}

TEST_F(RestoreTest, ContentHashMismatchFailsAfterTheLastByte) {
  Craft([](repository::Manifest& m) {
    // Gives every entry the same wrong 64-character hash, so both files fail the final check.
    for (auto& e : *m.Entries) e.ContentHash = std::string(64, 'a');
  });
  // A clock that stands still: a failed restore must not report progress, however slow the run.
  engine.clock = std::make_shared<FakeClock>(Time::FromCivil(2024, 1, 1));
  for (const char* path : {"big", "small"}) {
    StringSink sink;
    int calls = 0;
    auto r = engine.Restore(Context::Background(), "crafted", path, [&](Progress) { ++calls; }, sink);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrRestoredDataMismatch));
    EXPECT_EQ(r.error().Message(),
              std::string("die wiederhergestellten daten stimmen nicht mit dem gesicherten stand überein (objekt \"") +
                  path + "\")");
    EXPECT_EQ(calls, 0);
    // The full size in the sink shows that every byte was written before the hash was compared.
    EXPECT_EQ(sink.data.size(), std::string(path) == "big" ? 2000000u : 4u);
  }
  EXPECT_NE(log.text().find("inhaltsprüfsumme weicht ab"), std::string::npos);
  // The log records the expected hash that did not match.
  EXPECT_NE(log.text().find("\"expected\":\"" + std::string(64, 'a') + "\""), std::string::npos);
}

TEST_F(RestoreTest, SinkAndSettingsFailures) {
  StringSink shortSink;
  // Each Write takes at most 100 bytes, so the first write of the big file comes back short.
  shortSink.limit = 100;
  auto r = Restore("big", shortSink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "die wiederhergestellten daten konnten nicht geschrieben werden: short write");

  // No secret store and no logger: the encrypted backup "b" cannot be opened.
  Engine keyless = NewEngine(repo, nullptr, {});
  StringSink sink;
  auto noKey = keyless.Restore(Context::Background(), "b", "small", nullptr, sink);
  ASSERT_FALSE(noKey);
  EXPECT_TRUE(noKey.error().Is(ErrEncryptionWithoutKeyStore));
  EXPECT_TRUE(HasSuffix(noKey.error().Message(), ": das backup ist verschlüsselt"));

  // An algorithm name the engine does not know is refused with its name quoted.
  Craft([](repository::Manifest& m) { m.CompressionAlgorithm = "lz4"; });
  auto lz4 = engine.Restore(Context::Background(), "crafted", "big", nullptr, sink);
  ASSERT_FALSE(lz4);
  EXPECT_EQ(lz4.error().Message(), "das backup wurde mit dem unbekannten verfahren \"lz4\" komprimiert");
}

// A chunk without a recorded stored digest that opens, but to other content, is found by its
// identifier; for an object of one chunk that check is the only one, since the object's content
// hash is that same identifier.
TEST(RestoreDamageTest, AChunkThatOpensToOtherContentIsCorrupted) {
  TempDir dir;
  auto repo = OpenRepository(NewRepositoryDir(dir));
  // No secret store and compression off, so the chunk file holds the content behind a single
  // leading byte.
  Engine engine = NewEngine(repo, nullptr, {});
  std::vector<BackupSource> sources(1);
  sources[0].Path = "one";
  sources[0].EntryType = "file";
  sources[0].SizeBytes = 5;
  sources[0].Reader = std::make_shared<StringReader>("hello");
  BackupRequest req;
  req.BackupID = "plain";
  req.CompressionLevel = "off";
  ASSERT_TRUE(engine.Backup(Context::Background(), std::move(sources), req));
  auto m = *repo->ReadManifest(Context::Background(), "plain");
  const auto& ref = (*m.Entries)[0].Chunks.at(0);
  const std::string path = *repo->chunkPath(ref.ID.Text());
  ::chmod(path.c_str(), 0600);
  // Rewrites the chunk as a zero byte followed by "jello"; the expected message shows the block
  // then opens to "jello".
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(1, '\0') << "jello";
  // Clearing the stored digests leaves the chunk identifier as the only check that can catch the
  // swap.
  for (auto& c : (*m.Entries)[0].Chunks) c.StoredDigest = {};
  repository::Manifest crafted;
  crafted.Source = m.Source;
  crafted.Entries = m.Entries;
  auto w = repo->BeginBackup(Context::Background(), "crafted");
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Commit(Context::Background(), &crafted));

  StringSink sink;
  auto r = engine.Restore(Context::Background(), "crafted", "one", nullptr, sink);
  ASSERT_FALSE(r) << "restored " << sink.data;
  EXPECT_TRUE(r.error().Is(repository::ErrChunkCorrupted)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "der chunk ist beschädigt: sein inhalt passt nicht zu seiner prüfsumme: der block " +
                                     ref.ID.Text() + " ergab nach der rückgewinnung die kennung " + crypto::Sha256Hex("jello"));
}

// Whoever can write the repository can re-seal a manifest: its hash proves integrity, not
// authorship. A recorded length beyond what the format holds is a damaged manifest, refused before
// anything is reserved or unpacked.
TEST_F(RestoreTest, RecordedLengthsBeyondTheFormatAreADamagedManifest) {
  // 32 << 30 is 34,359,738,368 bytes.
  constexpr int64_t kHuge = int64_t{32} << 30;
  struct Case {
    int64_t length;  // 0: as recorded
    int64_t storedLength;
  } cases[] = {{kHuge, 0}, {0, kHuge}, {-1, 0}, {0, -1}, {repository::kMaximumChunkLength + 1, 0},
               {0, repository::kMaximumStoredChunkLength + 1}};
  // A distinct backup id per case, since each case commits its own crafted manifest.
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "huge-" + std::to_string(n++);
    Craft(
        [&](repository::Manifest& m) {
          for (auto& e : *m.Entries) {
            // Skips the directory entry, which has no chunks.
            if (e.Chunks.empty()) continue;
            if (c.length != 0) e.Chunks[0].Length = c.length;
            if (c.storedLength != 0) e.Chunks[0].StoredLength = c.storedLength;
          }
        },
        id);
    for (const char* path : {"small", "big"}) {
      StringSink sink;
      auto r = engine.Restore(Context::Background(), id, path, nullptr, sink);
      ASSERT_FALSE(r) << id << " " << path;
      EXPECT_TRUE(r.error().Is(repository::ErrManifestCorrupted)) << r.error().Message();
      // Nothing reaches the sink: the manifest is refused before any chunk is read.
      EXPECT_TRUE(sink.data.empty());
    }
  }
}

// One Zstandard frame of a gigabyte of zeros: a few dozen kilobytes on disk.
std::string compressionBomb() {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  // The pledged size, 1 << 30, equals the 1024 feeds of 1 MiB below.
  ZSTD_CCtx_setPledgedSrcSize(c, uint64_t{1} << 30);
  const std::string zeros(1 << 20, '\0');
  // The whole frame has to fit in this 1 MiB output buffer; it is trimmed to the bytes written
  // afterwards.
  std::string frame(1 << 20, '\0');
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  for (int i = 0; i < 1024; ++i) {
    ZSTD_inBuffer in{zeros.data(), zeros.size(), 0};
    // The last feed ends the frame.
    ZSTD_compressStream2(c, &out, &in, i == 1023 ? ZSTD_e_end : ZSTD_e_continue);
  }
  ZSTD_freeCCtx(c);
  frame.resize(out.pos);
  return "\x01" + frame;
}

TEST(RestoreDamageTest, ACompressionBombNeverInflatesBeyondTheRecordedLength) {
  TempDir dir;
  auto repo = OpenRepository(NewRepositoryDir(dir));
  Engine engine = NewEngine(repo, nullptr, {});
  std::vector<BackupSource> sources(1);
  sources[0].Path = "one";
  sources[0].EntryType = "file";
  sources[0].SizeBytes = 5;
  sources[0].Reader = std::make_shared<StringReader>("hello");
  BackupRequest req;
  req.BackupID = "plain";
  req.CompressionLevel = "balanced";
  ASSERT_TRUE(engine.Backup(Context::Background(), std::move(sources), req));
  auto m = *repo->ReadManifest(Context::Background(), "plain");
  const std::string path = *repo->chunkPath((*m.Entries)[0].Chunks.at(0).ID.Text());
  const std::string bomb = compressionBomb();
  // The bomb stays under 100,000 bytes on disk while it inflates to a gigabyte.
  ASSERT_LT(bomb.size(), 100000u);
  ::chmod(path.c_str(), 0600);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bomb;

  struct Case {
    int64_t length;
    const Sentinel* want;
  } cases[] = {{int64_t{4} << 30, &repository::ErrManifestCorrupted},
               {5, &repository::ErrBlockCorrupted},
               {repository::kMaximumChunkLength, &repository::ErrBlockCorrupted}};
  for (const auto& c : cases) {
    const std::string id = "bomb-" + std::to_string(c.length);
    repository::Manifest crafted;
    crafted.Source = m.Source;
    crafted.CompressionAlgorithm = m.CompressionAlgorithm;
    crafted.Entries = m.Entries;
    for (auto& ref : (*crafted.Entries)[0].Chunks) {
      ref.StoredDigest = {};
      // The recorded stored length matches the bomb, so only the inflated length is out of line.
      ref.StoredLength = static_cast<int64_t>(bomb.size());
      ref.Length = c.length;
    }
    auto w = repo->BeginBackup(Context::Background(), id);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Commit(Context::Background(), &crafted));
    StringSink sink;
    auto r = engine.Restore(Context::Background(), id, "one", nullptr, sink);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Message();
    // Neither failure lets any inflated bytes reach the sink.
    EXPECT_TRUE(sink.data.empty());
  }
}

// Cancels the context on every write but accepts all bytes, so cancellation is the only failure
// the restore can meet.
class CancellingSink final : public ByteSink {
 public:
  explicit CancellingSink(CancelFunc c) : cancel(std::move(c)) {}
  Result<size_t> Write(std::string_view d) override {
    cancel();
    return d.size();
  }
  CancelFunc cancel;
};

TEST_F(RestoreTest, CancellationBetweenChunks) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  CancellingSink sink(cancel);
  // The first chunk's write cancels; the check before a later chunk then stops the restore with
  // ErrCanceled.
  auto r = Restore("big", sink, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled));
}

}  // namespace
}  // namespace vantrel::backupengine
