// The chunk transform: framing, Zstandard, AES-256-GCM with derived nonces.
#include <openssl/evp.h>
#include <openssl/hmac.h>
// For compression contexts with a workspace of their own.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "crypto/hash.h"
#include "repository/chunk.h"
#include "repository/compression.h"
#include "repository/errors.h"

namespace vantrel::repository {

namespace {

constexpr size_t kNonceLength = 12;
constexpr size_t kTagLength = 16;
constexpr char kMarkRaw = 0x00;
constexpr char kMarkCompressed = 0x01;
// Shared by both programs; changing it changes every newly written encrypted chunk.
constexpr std::string_view kNonceDerivationLabel = "vantrel chunk nonce derivation v1";
static_assert(kNonceDerivationLabel.size() == 33);

std::string hmacSha256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The algorithms, fetched once: naming them per call costs a lookup in the provider store.
const EVP_MD* sha256Algorithm() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}
const EVP_CIPHER* aesGcmAlgorithm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher != nullptr ? cipher : EVP_aes_256_gcm();
}

// One digest and two cipher contexts per thread, reused for every chunk the thread handles.
struct ThreadContexts {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  bool sealReady = false;
  bool openReady = false;
  ~ThreadContexts() {
    EVP_MD_CTX_free(md);
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
};
ThreadContexts& threadContexts() {
  thread_local ThreadContexts contexts;
  if (contexts.md == nullptr || contexts.seal == nullptr || contexts.open == nullptr) std::abort();
  return contexts;
}

int zstdLevelFor(std::string_view level) {
  if (level == CompressionLevelFast) return 1;
  if (level == CompressionLevelMaximum) return 19;
  return ZSTD_CLEVEL_DEFAULT;
}

Error blockCorrupted() { return Error(ErrBlockCorrupted); }

}  // namespace

// Zstandard contexts lent to one call at a time, so workers compress in parallel without sharing a
// context.
//
// A compressor sized by Zstandard itself frees and allocates its workspace whenever chunks switch
// between large and small ones, and a fresh workspace is faulted in and cleared: in a backup of many
// small files with a few large ones, that doubled the time spent compressing. Up to
// kFixedWorkspaceLimit a compressor gets a workspace that fits any input at its level and keeps it;
// the compressed bytes are the same either way.
struct ChunkTransformer::ContextPool {
  static constexpr size_t kFixedWorkspaceLimit = 16u << 20;

  explicit ContextPool(int level = 0)
      : workspaceSize(level != 0 && ZSTD_estimateCCtxSize(level) <= kFixedWorkspaceLimit ? ZSTD_estimateCCtxSize(level)
                                                                                          : 0) {}
  ~ContextPool() { clear(); }

  struct Compressor {
    ZSTD_CCtx* context = nullptr;
    void* workspace = nullptr;  // owns the context's memory when set
  };

  std::mutex mutex;
  const size_t workspaceSize;
  std::vector<Compressor> compressors;
  std::vector<ZSTD_DCtx*> decompressors;

  static void release(Compressor c) {
    if (c.workspace != nullptr) {
      std::free(c.workspace);
    } else {
      ZSTD_freeCCtx(c.context);
    }
  }
  void clear() {
    std::lock_guard lock(mutex);
    for (auto& c : compressors) release(c);
    for (auto* d : decompressors) ZSTD_freeDCtx(d);
    compressors.clear();
    decompressors.clear();
  }
  Compressor takeCompressor() {
    {
      std::lock_guard lock(mutex);
      if (!compressors.empty()) {
        Compressor c = compressors.back();
        compressors.pop_back();
        return c;
      }
    }
    if (workspaceSize > 0) {
      // Aligned as Zstandard requires; a failed allocation falls back to a context it sizes itself.
      if (void* ws = std::aligned_alloc(64, (workspaceSize + 63) / 64 * 64)) {
        if (ZSTD_CCtx* c = ZSTD_initStaticCCtx(ws, workspaceSize)) return Compressor{c, ws};
        std::free(ws);
      }
    }
    return Compressor{ZSTD_createCCtx(), nullptr};
  }
  void giveCompressor(Compressor c) {
    std::lock_guard lock(mutex);
    compressors.push_back(c);
  }
  ZSTD_DCtx* takeDecompressor() {
    {
      std::lock_guard lock(mutex);
      if (!decompressors.empty()) {
        auto* d = decompressors.back();
        decompressors.pop_back();
        return d;
      }
    }
    return ZSTD_createDCtx();
  }
  void giveDecompressor(ZSTD_DCtx* d) {
    std::lock_guard lock(mutex);
    decompressors.push_back(d);
  }
};

ChunkTransformer::~ChunkTransformer() = default;

void ChunkTransformer::Close() {
  if (pool_) pool_->clear();
}

namespace {

// Checks that the Zstandard contexts can be made at all, so a transformer that exists never fails
// to transform.
Status probeContexts(bool compressor) {
  if (compressor) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    if (c == nullptr) return Fail(Errorf("die kompression konnte nicht eingerichtet werden: {}", Error("zstd: out of memory")));
    ZSTD_freeCCtx(c);
    return Ok();
  }
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (d == nullptr) return Fail(Errorf("die dekompression konnte nicht eingerichtet werden: {}", Error("zstd: out of memory")));
  ZSTD_freeDCtx(d);
  return Ok();
}

Status checkKey(std::string_view key) {
  if (key.size() != kDataKeyLength) {
    return Fail(Errorf("{}: {} byte statt {}", ErrDataKeyLength, key.size(), kDataKeyLength));
  }
  if (EVP_aes_256_gcm() == nullptr) {
    return Fail(Errorf("die verschlüsselung konnte nicht eingerichtet werden: {}", Error("AES-256-GCM fehlt")));
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<ChunkTransformer>> NewChunkTransformer(std::string_view level, std::string_view dataKey) {
  std::unique_ptr<ChunkTransformer> t(new ChunkTransformer());
  t->compressionLevel_ = std::string(level);
  if (!level.empty() && level != "off") {
    VANTREL_TRY(probeContexts(true));
    t->compressing_ = true;
    t->zstdLevel_ = zstdLevelFor(level);
  }
  t->pool_ = std::make_unique<ChunkTransformer::ContextPool>(t->zstdLevel_);
  // Reading never depends on the writer's level: the decompressor is always there.
  VANTREL_TRY(probeContexts(false));
  if (dataKey.empty()) return t;
  VANTREL_TRY(checkKey(dataKey));
  t->encrypting_ = true;
  t->dataKey_ = std::string(dataKey);
  t->nonceKey_ = std::make_shared<const ChunkTransformer::NonceKey>(hmacSha256(dataKey, kNonceDerivationLabel));
  return t;
}

Result<std::unique_ptr<ChunkTransformer>> NewRestoreTransformer(std::string_view dataKey, bool expectEncrypted) {
  if (expectEncrypted && dataKey.empty()) {
    return Fail(Errorf("{}: {} byte statt {}", ErrDataKeyLength, 0, kDataKeyLength));
  }
  std::unique_ptr<ChunkTransformer> t(new ChunkTransformer());
  t->pool_ = std::make_unique<ChunkTransformer::ContextPool>();
  VANTREL_TRY(probeContexts(false));
  if (!dataKey.empty()) {
    VANTREL_TRY(checkKey(dataKey));
    t->dataKey_ = std::string(dataKey);
    t->nonceKey_ = std::make_shared<const ChunkTransformer::NonceKey>(hmacSha256(dataKey, kNonceDerivationLabel));
  }
  t->encrypting_ = expectEncrypted;
  return t;
}

// HMAC-SHA256 under the nonce-derivation key, with the key's inner and outer states computed once.
struct ChunkTransformer::NonceKey {
  explicit NonceKey(std::string_view key) {
    unsigned char ipad[64];
    unsigned char opad[64];
    std::memset(ipad, 0x36, sizeof ipad);
    std::memset(opad, 0x5c, sizeof opad);
    for (size_t i = 0; i < key.size() && i < 64; ++i) {
      ipad[i] ^= static_cast<unsigned char>(key[i]);
      opad[i] ^= static_cast<unsigned char>(key[i]);
    }
    if (inner == nullptr || outer == nullptr || EVP_DigestInit_ex(inner, sha256Algorithm(), nullptr) != 1 ||
        EVP_DigestUpdate(inner, ipad, sizeof ipad) != 1 || EVP_DigestInit_ex(outer, sha256Algorithm(), nullptr) != 1 ||
        EVP_DigestUpdate(outer, opad, sizeof opad) != 1) {
      std::abort();
    }
  }
  ~NonceKey() {
    EVP_MD_CTX_free(inner);
    EVP_MD_CTX_free(outer);
  }
  NonceKey(const NonceKey&) = delete;
  NonceKey& operator=(const NonceKey&) = delete;

  // The first kNonceLength bytes of HMAC-SHA256(key, data).
  void Derive(std::string_view data, unsigned char* out) const {
    EVP_MD_CTX* md = threadContexts().md;
    unsigned char innerHash[32];
    unsigned char full[32];
    unsigned int len = 0;
    if (EVP_MD_CTX_copy_ex(md, inner) != 1 || EVP_DigestUpdate(md, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(md, innerHash, &len) != 1 || EVP_MD_CTX_copy_ex(md, outer) != 1 ||
        EVP_DigestUpdate(md, innerHash, sizeof innerHash) != 1 || EVP_DigestFinal_ex(md, full, &len) != 1) {
      std::abort();
    }
    std::memcpy(out, full, kNonceLength);
  }

  EVP_MD_CTX* inner = EVP_MD_CTX_new();
  EVP_MD_CTX* outer = EVP_MD_CTX_new();
};

namespace {

// Resizes without zeroing what is about to be overwritten. (The size handed to the operation may
// be the grown capacity, so the requested size is returned, not that one.)
void resizeForOverwrite(std::string& s, size_t n) {
  s.resize_and_overwrite(n, [n](char*, size_t) { return n; });
}

}  // namespace

bool ChunkTransformer::TransformInto(std::string_view plaintext, std::string& stored) const {
  const size_t n = plaintext.size();
  const bool encrypt = encrypting_ && !dataKey_.empty();
  const size_t head = encrypt ? kNonceLength : 0;
  const size_t tail = encrypt ? kTagLength : 0;
  resizeForOverwrite(stored, head + 1 + n + tail);
  char* framed = stored.data() + head;

  // Framing: one Zstandard frame when it is shorter than the plaintext, else the plaintext.
  size_t framedLength = 0;
  bool compressed = false;
  if (compressing_ && n > 0) {
    if (ContextPool::Compressor c = pool_->takeCompressor(); c.context != nullptr) {
      size_t written = ZSTD_compressCCtx(c.context, framed + 1, n, plaintext.data(), n, zstdLevel_);
      pool_->giveCompressor(c);
      if (!ZSTD_isError(written) && written < n) {
        framed[0] = kMarkCompressed;
        framedLength = written + 1;
        compressed = true;
      }
    }
  }
  if (!compressed) {
    framed[0] = kMarkRaw;
    if (n > 0) std::memcpy(framed + 1, plaintext.data(), n);
    framedLength = n + 1;
  }
  if (!encrypt) {
    stored.resize(framedLength);
    return compressed;
  }

  // nonce || AES-256-GCM(framed) || tag, sealed in place.
  auto* dst = reinterpret_cast<unsigned char*>(stored.data());
  nonceKey_->Derive(std::string_view(framed, framedLength), dst);
  ThreadContexts& tc = threadContexts();
  int len = 0;
  bool ok = true;
  if (!tc.sealReady) {
    ok = EVP_EncryptInit_ex(tc.seal, aesGcmAlgorithm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(tc.seal, EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) == 1;
    tc.sealReady = ok;
  }
  auto* body = dst + kNonceLength;
  ok = ok &&
       EVP_EncryptInit_ex(tc.seal, nullptr, nullptr, reinterpret_cast<const unsigned char*>(dataKey_.data()), dst) == 1 &&
       EVP_EncryptUpdate(tc.seal, body, &len, body, static_cast<int>(framedLength)) == 1 &&
       EVP_EncryptFinal_ex(tc.seal, body + len, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(tc.seal, EVP_CTRL_GCM_GET_TAG, kTagLength, body + framedLength) == 1;
  if (!ok) std::abort();  // only an allocation failure inside OpenSSL gets here
  stored.resize(kNonceLength + framedLength + kTagLength);
  return compressed;
}

ChunkTransformer::Transformed ChunkTransformer::Transform(std::string_view plaintext) const {
  Transformed t;
  t.Compressed = TransformInto(plaintext, t.Stored);
  return t;
}

bool ChunkTransformer::openSealedInto(std::string_view stored, std::string& framed) const {
  if (stored.size() < kNonceLength + kTagLength) return false;
  const size_t n = stored.size() - kNonceLength - kTagLength;
  const auto* src = reinterpret_cast<const unsigned char*>(stored.data());
  unsigned char tag[kTagLength];
  std::memcpy(tag, src + kNonceLength + n, kTagLength);
  resizeForOverwrite(framed, n);
  ThreadContexts& tc = threadContexts();
  int len = 0;
  bool ok = true;
  if (!tc.openReady) {
    ok = EVP_DecryptInit_ex(tc.open, aesGcmAlgorithm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(tc.open, EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) == 1;
    tc.openReady = ok;
  }
  auto* dst = reinterpret_cast<unsigned char*>(framed.data());
  ok = ok &&
       EVP_DecryptInit_ex(tc.open, nullptr, nullptr, reinterpret_cast<const unsigned char*>(dataKey_.data()), src) == 1 &&
       EVP_DecryptUpdate(tc.open, dst, &len, src + kNonceLength, static_cast<int>(n)) == 1 &&
       EVP_CIPHER_CTX_ctrl(tc.open, EVP_CTRL_GCM_SET_TAG, kTagLength, tag) == 1 &&
       EVP_DecryptFinal_ex(tc.open, dst + len, &len) == 1;
  return ok;
}

Result<std::string_view> ChunkTransformer::unframeInto(std::string_view framed, int64_t limit, std::string& plain) const {
  if (framed.empty()) return Fail(blockCorrupted());
  const char mark = framed[0];
  std::string_view body = framed.substr(1);
  if (mark == kMarkRaw) {
    if (static_cast<int64_t>(body.size()) > limit) return Fail(blockCorrupted());
    return body;
  }
  if (mark != kMarkCompressed) return Fail(blockCorrupted());

  auto unpackFailed = [] { return Errorf("{}: der block liess sich nicht entpacken", ErrBlockCorrupted); };
  unsigned long long declared = ZSTD_getFrameContentSize(body.data(), body.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return Fail(unpackFailed());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > static_cast<unsigned long long>(limit)) {
    return Fail(unpackFailed());
  }
  ZSTD_DCtx* d = pool_->takeDecompressor();
  if (d == nullptr) return Fail(unpackFailed());
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  // The output never grows past the limit, whatever the frame claims.
  size_t initial = declared != ZSTD_CONTENTSIZE_UNKNOWN ? static_cast<size_t>(declared) : std::min<size_t>(limit, 1 << 16);
  resizeForOverwrite(plain, std::min<size_t>(static_cast<size_t>(limit), initial) + 1);
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  ZSTD_outBuffer ob{plain.data(), plain.size(), 0};
  bool ok = false;
  for (;;) {
    size_t r = ZSTD_decompressStream(d, &ob, &in);
    if (ZSTD_isError(r)) break;
    if (ob.pos > static_cast<size_t>(limit)) break;
    if (r == 0) {
      ok = in.pos == in.size;  // exactly one frame
      break;
    }
    if (ob.pos == ob.size) {
      size_t grown = std::min<size_t>(static_cast<size_t>(limit) + 1, plain.size() * 2);
      if (grown <= plain.size()) break;
      plain.resize(grown);
      ob.dst = plain.data();
      ob.size = plain.size();
    } else if (in.pos == in.size) {
      break;  // truncated frame
    }
  }
  pool_->giveDecompressor(d);
  if (!ok) return Fail(unpackFailed());
  return std::string_view(plain.data(), ob.pos);
}

Result<std::string_view> ChunkTransformer::openInto(std::string_view stored, bool encrypted, int64_t limit,
                                                    std::string& framed, std::string& plain) const {
  if (!encrypted) return unframeInto(stored, limit, plain);
  if (!openSealedInto(stored, framed)) return Fail(blockCorrupted());
  return unframeInto(framed, limit, plain);
}

Result<std::string> ChunkTransformer::Restore(std::string_view stored) const {
  if (encrypting_ && stored.size() < kNonceLength) return Fail(blockCorrupted());
  std::string framed;
  std::string plain;
  VANTREL_ASSIGN_OR_RETURN(std::string_view opened, openInto(stored, encrypting_, kMaximumChunkLength, framed, plain));
  return std::string(opened);
}

Result<ChunkTransformer::OpenedChunk> ChunkTransformer::RestoreChunkInto(std::string_view stored,
                                                                         std::string_view chunkID, int64_t length,
                                                                         std::string& framed,
                                                                         std::string& plain) const {
  if (length < 0 || length > kMaximumChunkLength) return Fail(blockCorrupted());
  auto expected = openInto(stored, encrypting_, length, framed, plain);
  std::string actual;
  if (expected) {
    actual = crypto::Sha256Hex(*expected);
    if (actual == chunkID) return OpenedChunk{true, *expected, std::move(actual)};
  }
  // Chunk files are shared by identifier between backups written with other settings.
  bool otherPossible = encrypting_ || !dataKey_.empty();
  if (otherPossible) {
    auto other = openInto(stored, !encrypting_, length, framed, plain);
    if (other && crypto::Sha256Hex(*other) == chunkID) return OpenedChunk{true, *other, std::string(chunkID)};
  }
  if (!expected) return Fail(expected.error());
  return OpenedChunk{false, {}, std::move(actual)};
}

Result<std::string> ChunkTransformer::RestoreChunk(std::string_view stored, std::string_view chunkID,
                                                   int64_t length) const {
  std::string framed;
  std::string plain;
  VANTREL_ASSIGN_OR_RETURN(OpenedChunk opened, RestoreChunkInto(stored, chunkID, length, framed, plain));
  if (opened.Matches) return std::string(opened.Plaintext);
  // The expected interpretation's plaintext, for the caller's identifier check.
  std::string framed2;
  std::string plain2;
  VANTREL_ASSIGN_OR_RETURN(std::string_view again, openInto(stored, encrypting_, length, framed2, plain2));
  return std::string(again);
}

}  // namespace vantrel::repository
