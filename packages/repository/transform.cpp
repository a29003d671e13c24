// The chunk transform: framing, Zstandard, AES-256-GCM with derived nonces.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zstd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "crypto/hash.h"
#include "repository/chunk.h"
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

int zstdLevelFor(std::string_view level) {
  if (level == "fast") return 1;
  if (level == "maximum") return 19;
  return ZSTD_CLEVEL_DEFAULT;
}

Error blockCorrupted() { return Error(ErrBlockCorrupted); }

}  // namespace

// Zstandard contexts lent to one call at a time, so workers compress in parallel without sharing a
// context.
struct ChunkTransformer::ContextPool {
  std::mutex mutex;
  std::vector<ZSTD_CCtx*> compressors;
  std::vector<ZSTD_DCtx*> decompressors;

  ~ContextPool() { clear(); }
  void clear() {
    std::lock_guard lock(mutex);
    for (auto* c : compressors) ZSTD_freeCCtx(c);
    for (auto* d : decompressors) ZSTD_freeDCtx(d);
    compressors.clear();
    decompressors.clear();
  }
  ZSTD_CCtx* takeCompressor() {
    {
      std::lock_guard lock(mutex);
      if (!compressors.empty()) {
        auto* c = compressors.back();
        compressors.pop_back();
        return c;
      }
    }
    return ZSTD_createCCtx();
  }
  void giveCompressor(ZSTD_CCtx* c) {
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
  t->pool_ = std::make_unique<ChunkTransformer::ContextPool>();
  if (!level.empty() && level != "off") {
    VANTREL_TRY(probeContexts(true));
    t->compressing_ = true;
    t->zstdLevel_ = zstdLevelFor(level);
  }
  // Reading never depends on the writer's level: the decompressor is always there.
  VANTREL_TRY(probeContexts(false));
  if (dataKey.empty()) return t;
  VANTREL_TRY(checkKey(dataKey));
  t->encrypting_ = true;
  t->dataKey_ = std::string(dataKey);
  t->nonceDerivationKey_ = hmacSha256(dataKey, kNonceDerivationLabel);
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
    t->nonceDerivationKey_ = hmacSha256(dataKey, kNonceDerivationLabel);
  }
  t->encrypting_ = expectEncrypted;
  return t;
}

std::string ChunkTransformer::compress(std::string_view plaintext) const {
  const size_t n = plaintext.size();
  if (compressing_ && n > 0) {
    ZSTD_CCtx* c = pool_->takeCompressor();
    if (c != nullptr) {
      std::string framed(n + 1, '\0');
      framed[0] = kMarkCompressed;
      // Capacity n: a frame of n bytes or more is of no use anyway.
      size_t written = ZSTD_compressCCtx(c, framed.data() + 1, n, plaintext.data(), n, zstdLevel_);
      pool_->giveCompressor(c);
      if (!ZSTD_isError(written) && written < n) {
        framed.resize(written + 1);
        return framed;
      }
    }
  }
  std::string framed;
  framed.reserve(n + 1);
  framed.push_back(kMarkRaw);
  framed.append(plaintext);
  return framed;
}

std::string ChunkTransformer::deriveNonce(std::string_view framed) const {
  return hmacSha256(nonceDerivationKey_, framed).substr(0, kNonceLength);
}

ChunkTransformer::Transformed ChunkTransformer::Transform(std::string_view plaintext) const {
  std::string framed = compress(plaintext);
  bool compressed = !framed.empty() && framed[0] == kMarkCompressed;
  if (!encrypting_ || dataKey_.empty()) return {std::move(framed), compressed};

  std::string nonce = deriveNonce(framed);
  std::string out(kNonceLength + framed.size() + kTagLength, '\0');
  std::copy(nonce.begin(), nonce.end(), out.begin());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(dataKey_.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_EncryptUpdate(ctx, dst + kNonceLength, &len, reinterpret_cast<const unsigned char*>(framed.data()),
                              static_cast<int>(framed.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, dst + kNonceLength + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLength, dst + kNonceLength + framed.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) std::abort();  // only an allocation failure inside OpenSSL gets here
  return {std::move(out), compressed};
}

Result<std::string> ChunkTransformer::openSealed(std::string_view stored) const {
  if (stored.size() < kNonceLength + kTagLength) return Fail(blockCorrupted());
  const size_t n = stored.size() - kNonceLength - kTagLength;
  const auto* src = reinterpret_cast<const unsigned char*>(stored.data());
  std::string framed(n, '\0');
  std::string tag(stored.substr(kNonceLength + n));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(framed.data());
  bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLength, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(dataKey_.data()), src) == 1 &&
            EVP_DecryptUpdate(ctx, dst, &len, src + kNonceLength, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLength, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, dst + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Fail(blockCorrupted());
  return framed;
}

Result<std::string> ChunkTransformer::unframe(std::string_view framed, int64_t limit) const {
  if (framed.empty()) return Fail(blockCorrupted());
  const char mark = framed[0];
  std::string_view body = framed.substr(1);
  if (mark == kMarkRaw) {
    if (static_cast<int64_t>(body.size()) > limit) return Fail(blockCorrupted());
    return std::string(body);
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
  std::string out;
  size_t initial = declared != ZSTD_CONTENTSIZE_UNKNOWN ? static_cast<size_t>(declared) : std::min<size_t>(limit, 1 << 16);
  out.resize(std::min<size_t>(static_cast<size_t>(limit), initial) + 1);
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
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
      size_t grown = std::min<size_t>(static_cast<size_t>(limit) + 1, out.size() * 2);
      if (grown <= out.size()) break;
      out.resize(grown);
      ob.dst = out.data();
      ob.size = out.size();
    } else if (in.pos == in.size) {
      break;  // truncated frame
    }
  }
  pool_->giveDecompressor(d);
  if (!ok) return Fail(unpackFailed());
  out.resize(ob.pos);
  return out;
}

Result<std::string> ChunkTransformer::Restore(std::string_view stored) const {
  if (encrypting_) {
    if (stored.size() < kNonceLength) return Fail(blockCorrupted());
    VANTREL_ASSIGN_OR_RETURN(std::string framed, openSealed(stored));
    return unframe(framed, kMaximumChunkLength);
  }
  return unframe(stored, kMaximumChunkLength);
}

Result<std::string> ChunkTransformer::RestoreChunk(std::string_view stored, std::string_view chunkID,
                                                   int64_t length) const {
  if (length < 0) return Fail(blockCorrupted());
  auto open = [&](bool encrypted) -> Result<std::string> {
    if (!encrypted) return unframe(stored, length);
    VANTREL_ASSIGN_OR_RETURN(std::string framed, openSealed(stored));
    return unframe(framed, length);
  };
  auto expected = open(encrypting_);
  if (expected && crypto::Sha256Hex(*expected) == chunkID) return expected;
  // Chunk files are shared by identifier between backups written with other settings.
  bool otherPossible = encrypting_ || !dataKey_.empty();
  if (otherPossible) {
    auto other = open(!encrypting_);
    if (other && crypto::Sha256Hex(*other) == chunkID) return other;
  }
  return expected;
}

}  // namespace vantrel::repository
