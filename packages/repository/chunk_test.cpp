/*
 * Checks the chunk transform and how LocalRepository stores chunk files and the data key. The
 * transform tests cover the framing each compression level chooses, agreement with one-shot
 * Zstandard frames across chunk sizes, the empty plaintext, nonces derived from the framed bytes,
 * rejected keys and damaged input, reading chunks written under other settings, and the
 * decompression bound. The repository tests write through a fresh repository directory, damage or
 * replace files on disk, and check the errors of reading and when a data key may be created.
 */
#include "repository/chunk.h"

#include <zstd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/random.h"
#include "crypto/hash.h"
#include "repository/repository.h"
#include "repository/test_fixture.h"

namespace vantrel::repository {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 32 bytes, the only data key length NewChunkTransformer accepts.
const std::string kKey(32, 'K');

// Records a failed construction as a test failure and hands back null, so the following calls fail
// in that test.
std::unique_ptr<ChunkTransformer> Must(Result<std::unique_ptr<ChunkTransformer>> t) {
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Message());
  return t ? std::move(*t) : nullptr;
}

// 20004 bytes of one repeated letter, which Zstandard always shrinks, so the compressed mark is
// expected at every compressing level.
std::string Compressible() { return std::string(20000, 'a') + "tail"; }
std::string RandomBytesOf(size_t n) {
  auto r = RandomString(n);
  EXPECT_TRUE(r);
  return r ? *r : std::string();
}

TEST(TransformTest, FramingByLevel) {
  struct Case {
    const char* level;
    bool compressed;
  };
  // "turbo" is no known level and must act as the default; "off" and "" must switch compression
  // off.
  for (const auto& c : {Case{"fast", true}, Case{"balanced", true}, Case{"maximum", true}, Case{"turbo", true},
                        Case{"off", false}, Case{"", false}}) {
    SCOPED_TRACE(c.level);
    auto t = Must(NewChunkTransformer(c.level, ""));
    auto out = t->Transform(Compressible());
    EXPECT_EQ(out.Compressed, c.compressed);
    EXPECT_EQ(out.Stored[0], c.compressed ? '\x01' : '\x00');
    auto back = t->Restore(out.Stored);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, Compressible());
  }
  // An unknown level writes exactly what "balanced" writes.
  EXPECT_EQ(Must(NewChunkTransformer("turbo", ""))->Transform(Compressible()).Stored,
            Must(NewChunkTransformer("balanced", ""))->Transform(Compressible()).Stored);
  // Data that does not shrink is stored raw.
  std::string noise = RandomBytesOf(200);
  auto raw = Must(NewChunkTransformer("maximum", ""))->Transform(noise);
  EXPECT_FALSE(raw.Compressed);
  // Without a key the stored form is just the mark 0x00 followed by the plaintext.
  EXPECT_EQ(raw.Stored, std::string(1, '\0') + noise);
}

// Compressors are kept between chunks of very different sizes; each chunk's frame must still be
// what a fresh Zstandard context writes at that level, the largest chunk included.
TEST(TransformTest, FramesMatchAFreshContextAcrossChunkSizes) {
  std::string words;
  // 4096 random six-byte words give text that compresses partly, so frame sizes differ from chunk
  // to chunk.
  for (int i = 0; i < 4096; ++i) words += RandomBytesOf(6) + " ";
  auto text = [&](size_t n) {
    std::string s;
    while (s.size() < n) s += words.substr((s.size() * 7) % words.size(), 1000);
    s.resize(n);
    return s;
  };
  // Sizes alternate between small and large, the largest at kMaximumChunkLength, so a reused
  // context must serve a small chunk right after a big one.
  const std::vector<std::string> inputs = {text(3000), text(size_t{4} << 20), text(700), text(200000),
                                           text(size_t{kMaximumChunkLength}), text(5000)};
  for (const auto& [level, zstdLevel] : {std::pair{"fast", 1}, std::pair{"balanced", ZSTD_CLEVEL_DEFAULT}}) {
    SCOPED_TRACE(level);
    auto t = Must(NewChunkTransformer(level, ""));
    for (const auto& in : inputs) {
      // The reference frame is what a one-shot compression at the same Zstandard level produces.
      std::string frame(ZSTD_compressBound(in.size()), '\0');
      frame.resize(ZSTD_compress(frame.data(), frame.size(), in.data(), in.size(), zstdLevel));
      auto out = t->Transform(in);
      // A frame no shorter than the plaintext is stored raw; the large chunks always shrink.
      const bool shrinks = frame.size() < in.size();
      // Only inputs under 100000 bytes are allowed not to shrink.
      EXPECT_TRUE(shrinks || in.size() < 100000) << in.size();
      EXPECT_EQ(out.Compressed, shrinks) << in.size();
      EXPECT_TRUE(out.Stored == (shrinks ? "\x01" + frame : '\0' + in)) << in.size();
    }
  }
}

TEST(TransformTest, EmptyPlaintextWithAndWithoutKey) {
  for (const std::string& key : {std::string(), kKey}) {
    auto t = Must(NewChunkTransformer("balanced", key));
    auto out = t->Transform("");
    // 1 byte is the mark alone; 29 is nonce (12) + mark (1) + tag (16) for an empty plaintext.
    EXPECT_EQ(out.Stored.size(), key.empty() ? 1u : 29u);
    auto back = t->Restore(out.Stored);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "");
  }
}

TEST(TransformTest, EncryptionIsDeterministicPerFramedForm) {
  auto fast = Must(NewChunkTransformer("fast", kKey));
  auto off = Must(NewChunkTransformer("off", kKey));
  EXPECT_TRUE(fast->IsEncrypting());
  std::string p = Compressible();
  auto a = fast->Transform(p);
  EXPECT_EQ(a.Stored, fast->Transform(p).Stored) << "equal chunks converge on identical files";
  // Different framed bytes must yield a different nonce, the first 12 bytes of the stored form.
  EXPECT_NE(a.Stored.substr(0, 12), fast->Transform(p + "x").Stored.substr(0, 12));

  // One plaintext framed two ways must never share a nonce under one key.
  auto b = off->Transform(p);
  ASSERT_TRUE(a.Compressed);
  ASSERT_FALSE(b.Compressed);
  // Compressed and raw framings of one plaintext are different framed bytes, so their nonces
  // differ.
  EXPECT_NE(a.Stored.substr(0, 12), b.Stored.substr(0, 12));
  // Readers take the nonce from the file.
  EXPECT_EQ(*off->Restore(a.Stored), p);
  EXPECT_EQ(*fast->Restore(b.Stored), p);
}

TEST(TransformTest, KeyLengthAndDamage) {
  auto bad = NewChunkTransformer("balanced", std::string(16, 'k'));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrDataKeyLength));
  // The message gives the rejected and the required length.
  EXPECT_EQ(bad.error().Message(), std::string(ErrDataKeyLength.Text()) + ": 16 byte statt 32");

  auto enc = Must(NewChunkTransformer("balanced", kKey));
  auto plain = Must(NewChunkTransformer("off", ""));
  std::string flipped = enc->Transform("some chunk").Stored;
  // Byte 15 lies past the 12-byte nonce, inside the sealed part, so authentication must fail.
  flipped[15] ^= 0x01;
  struct Case {
    const char* name;
    const ChunkTransformer* t;
    std::string stored;
  };
  // Cases: shorter than a nonce, a flipped sealed bit, no mark at all, a mark other than 0x00 and
  // 0x01, and a mark 0x01 followed by bytes that are no Zstandard frame.
  for (const auto& c : {Case{"11 bytes with key", enc.get(), std::string(11, 'x')},
                        Case{"flipped bit", enc.get(), flipped},
                        Case{"empty framed form", plain.get(), ""},
                        Case{"unknown mark", plain.get(), std::string("\x02xyz", 4)},
                        Case{"broken frame", plain.get(), std::string("\x01garbage", 8)}}) {
    SCOPED_TRACE(c.name);
    auto r = c.t->Restore(c.stored);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrBlockCorrupted));
  }
}

// Chunk files are shared by identifier between backups written with other settings: reading must
// open whatever form the first writer chose, and accept another reading only when it yields the
// chunk itself.
TEST(TransformTest, ReadingDoesNotDependOnTheWritersSettings) {
  std::string p = Compressible();
  std::string id = computeChunkIdentifier(p);
  struct Case {
    const char* name;
    std::string writeLevel, writeKey;
    std::string readKey;
    bool readExpectsEncryption;
    bool opens;
  };
  // Each case writes with one setting and reads with a transformer that expects another; only the
  // last lacks what it needs, a key to open an encrypted file.
  std::vector<Case> cases = {
      {"compressed, read by an uncompressed backup", "fast", "", "", false, true},
      {"plain, read by an encrypted backup", "off", "", kKey, true, true},
      {"plain compressed, read by an encrypted backup", "balanced", "", kKey, true, true},
      {"encrypted, read by an unencrypted backup with the key at hand", "fast", kKey, kKey, false, true},
      {"encrypted, read without any key", "fast", kKey, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto writer = Must(NewChunkTransformer(c.writeLevel, c.writeKey));
    std::string stored = writer->Transform(p).Stored;
    auto reader = Must(NewRestoreTransformer(c.readKey, c.readExpectsEncryption));
    auto r = reader->RestoreChunk(stored, id, static_cast<int64_t>(p.size()));
    if (c.opens) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, p);
    } else {
      ASSERT_FALSE(r);
      // Failure to find any reading is reported as damage, not as a missing key.
      EXPECT_TRUE(r.error().Is(ErrBlockCorrupted));
    }
  }
  // Expecting encryption with no key is refused outright.
  auto t = NewRestoreTransformer("", true);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(ErrDataKeyLength));
}

TEST(TransformTest, DecompressionIsBoundedByTheRecordedLength) {
  // The recorded length bounds decompression: the exact length opens, 4096 does not.
  std::string p(8 << 20, '\0');  // 8 MiB of zeros shrink to a few hundred bytes
  std::string id = computeChunkIdentifier(p);
  std::string stored = Must(NewChunkTransformer("fast", ""))->Transform(p).Stored;
  ASSERT_LT(stored.size(), 4096u);
  auto reader = Must(NewRestoreTransformer("", false));
  auto exact = reader->RestoreChunk(stored, id, static_cast<int64_t>(p.size()));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), p.size());
  auto bounded = reader->RestoreChunk(stored, id, 4096);
  ASSERT_FALSE(bounded);
  EXPECT_TRUE(bounded.error().Is(ErrBlockCorrupted));

  // A frame that does not declare its size is bounded just the same.
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  std::string frame(ZSTD_compressBound(p.size()), '\0');
  ZSTD_inBuffer in{p.data(), p.size(), 0};
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  // With ZSTD_e_end a return of 0 means the whole frame has been flushed.
  ASSERT_EQ(ZSTD_compressStream2(c, &out, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(c);
  frame.resize(out.pos);
  auto undeclared = reader->RestoreChunk("\x01" + frame, id, 4096);
  ASSERT_FALSE(undeclared);
  EXPECT_TRUE(undeclared.error().Is(ErrBlockCorrupted));
  // The same frame opens when the recorded length is the true one.
  EXPECT_EQ(*reader->RestoreChunk("\x01" + frame, id, static_cast<int64_t>(p.size())), p);
}

TEST(ChunkFileTest, FlippedByteIsFoundWhenReading) {
  TempDir dir;
  auto repo = MustOpen(NewRepositoryDir(dir));
  auto ctx = Context::Background();
  auto t = Must(NewChunkTransformer("balanced", kKey));
  std::string p = Compressible();
  std::string id = computeChunkIdentifier(p);
  std::string stored = t->Transform(p).Stored;
  auto written = repo->WriteTransformedChunk(ctx, id, stored);
  ASSERT_TRUE(written);
  ASSERT_TRUE(written->NewlyStored);

  std::string path = *repo->chunkPath(id);
  std::string damaged = stored;
  // Flipping one bit in the middle of the stored form changes its SHA-256 digest.
  damaged[damaged.size() / 2] ^= 0x40;
  // The chmod makes the stored file writable again before the test overwrites it.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  WriteAll(path, damaged);

  auto checked = repo->ReadStoredChunk(ctx, id, written->StoredDigest);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().Is(ErrChunkCorrupted));
  EXPECT_EQ(checked.error().Message(), std::string(ErrChunkCorrupted.Text()) + " (kennung " + id + ")");
  // Without a recorded digest the transform's own check finds it.
  auto unchecked = repo->ReadStoredChunk(ctx, id, "");
  ASSERT_TRUE(unchecked);
  auto opened = t->RestoreChunk(*unchecked, id, static_cast<int64_t>(p.size()));
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Is(ErrBlockCorrupted));

  // The digest in uppercase must not match, since ReadStoredChunk compares digests exactly.
  std::string upper = written->StoredDigest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  WriteAll(path, stored);
  EXPECT_TRUE(repo->ReadStoredChunk(ctx, id, upper).error().Is(ErrChunkCorrupted));
  EXPECT_TRUE(repo->ReadStoredChunk(ctx, id, written->StoredDigest));

  // An identifier with no file behind it, for both the read and the digest lookup.
  std::string missing(64, 'e');
  EXPECT_TRUE(repo->ReadStoredChunk(ctx, missing, "").error().Is(ErrChunkNotFound));
  EXPECT_TRUE(repo->StoredDigestOfChunk(ctx, missing).error().Is(ErrChunkNotFound));
}

TEST(ChunkFileTest, ExistingFileIsNeverRewritten) {
  TempDir dir;
  auto repo = MustOpen(NewRepositoryDir(dir));
  auto ctx = Context::Background();
  auto chunk = MakeRawChunk("content");
  ASSERT_TRUE(repo->WriteTransformedChunk(ctx, chunk.id, chunk.stored));
  // Different bytes under the same identifier leave the file untouched and report the existing
  // file's digest with NewlyStored false.
  auto second = repo->WriteTransformedChunk(ctx, chunk.id, "other bytes");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->NewlyStored);
  EXPECT_EQ(second->StoredDigest, crypto::Sha256Hex(chunk.stored));
  EXPECT_EQ(ReadAll(*repo->chunkPath(chunk.id)), chunk.stored);
  EXPECT_TRUE(repo->HasChunk(ctx, chunk.id).value());
  EXPECT_FALSE(repo->HasChunk(ctx, std::string(64, '0')).value());
}

TEST(DataKeyTest, CreatedOnceAndOpenedByReaders) {
  TempDir dir;
  std::string path = NewRepositoryDir(dir);
  auto sealer = NewSealer("v7");
  auto ctx = Context::Background();
  {
    auto repo = MustOpen(path);
    auto key = repo->LoadOrCreateDataKey(ctx, sealer);
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(key->size(), 32u);
    // A second call loads the key just created instead of making another.
    EXPECT_EQ(*repo->LoadOrCreateDataKey(ctx, sealer), *key);
    EXPECT_EQ(*repo->DataKeyVersion(), "v7");
    std::string file = ReadAll(dir / "repo/metadata/data-key.json");
    EXPECT_THAT(file, StartsWith("{\n  \"encrypted_key\": \""));
    EXPECT_THAT(file, HasSubstr("\"key_version\": \"v7\""));
    // The raw key never appears in the file, only its sealed form.
    EXPECT_EQ(file.find(*key), std::string::npos);
    // A read-only repository loads the existing key; it fails only when the key would have to be
    // created.
    auto reader = MustOpen(path, Opts(true));
    EXPECT_EQ(*reader->LoadOrCreateDataKey(ctx, sealer), *key);
  }
  // A sealer with another version and key cannot open the wrapped key, and the error quotes the
  // recorded version "v7".
  auto other = NewSealer("v8", 'z');
  auto repo = MustOpen(path, Opts(true));
  auto wrong = repo->LoadDataKey(ctx, other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), std::string(ErrDataKeyUnavailable.Text()) +
                                         ": der übergeordnete schlüssel der version \"v7\" fehlt oder passt nicht");
}

TEST(DataKeyTest, ReadOnlyRepositoryWithoutKeyFails) {
  TempDir dir;
  auto repo = MustOpen(NewRepositoryDir(dir), Opts(true));
  auto sealer = NewSealer();
  // A read-only repository without a key file cannot create one.
  auto key = repo->LoadOrCreateDataKey(Context::Background(), sealer);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Message(), std::string(ErrDataKeyUnavailable.Text()) +
                                       ": er müsste angelegt werden, das repository ist aber nur lesend geöffnet");
}

// A lost data key must show as lost: a fresh key would not open the existing encrypted backups and
// the first restore would report damaged chunks instead.
TEST(DataKeyTest, MissingKeyIsNotReplacedWhileEncryptedBackupsNeedIt) {
  TempDir dir;
  auto repo = MustOpen(NewRepositoryDir(dir));
  auto ctx = Context::Background();
  auto sealer = NewSealer();
  ASSERT_TRUE(repo->LoadOrCreateDataKey(ctx, sealer));
  auto w = repo->BeginBackup(ctx, "encrypted");
  ASSERT_TRUE(w);
  Manifest m;
  // The key version and the encryption algorithm attribute are what make the manifest record
  // encryption.
  m.EncryptionKeyVersion = "v1";
  m.Source.Attributes[std::string(kEncryptionAlgorithmAttribute)] = std::string(kEncryptionAlgorithmAES256GCM);
  ASSERT_TRUE((*w)->Commit(ctx, &m));

  std::filesystem::remove(dir / "repo/metadata/data-key.json");
  // With an encrypted backup present, LoadOrCreateDataKey refuses to make a new key and leaves no
  // key file behind.
  auto created = repo->LoadOrCreateDataKey(ctx, sealer);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().Is(ErrDataKeyUnavailable));
  EXPECT_FALSE(Exists(dir / "repo/metadata/data-key.json"));
  auto loaded = repo->LoadDataKey(ctx, sealer);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().Is(ErrDataKeyUnavailable));
  EXPECT_FALSE(Exists(dir / "repo/metadata/data-key.json")) << "reading never creates a key";
}

TEST(DataKeyTest, ReadingNeverCreatesAKey) {
  TempDir dir;
  auto repo = MustOpen(NewRepositoryDir(dir));
  auto sealer = NewSealer();
  // LoadDataKey fails on a fresh repository and creates no key file.
  auto loaded = repo->LoadDataKey(Context::Background(), sealer);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().Is(ErrDataKeyUnavailable));
  EXPECT_FALSE(Exists(dir / "repo/metadata/data-key.json"));
}

}  // namespace
}  // namespace vantrel::repository
