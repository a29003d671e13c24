// The stored form of a chunk and the transform that produces and opens it.
//
// Framed form F of a plaintext P: one mark byte, 0x00 followed by P (raw) or 0x01 followed by one
// Zstandard frame of P (only when the frame is shorter than P). Stored form: F without a data key,
// or nonce(12) || AES-256-GCM(F) || tag(16) with one. The nonce is the first 12 bytes of
// HMAC-SHA256(nonce key, F), with nonce key = HMAC-SHA256(data key, a fixed 33-byte label); equal
// framed bytes under one key therefore give identical files, and different framings of one
// plaintext never share a nonce. Readers take the nonce from the file and need no derivation.
//
// A ChunkTransformer lives for one backup or restore and is shared by its workers: Transform and
// Restore may run on several threads at once (each call borrows its own Zstandard context).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace vantrel::repository {

// "off" and "" switch compression off; "fast", "maximum"; "balanced" and any other text mean the
// default setting.
using CompressionLevel = std::string;

inline constexpr size_t kDataKeyLength = 32;
// The longest chunk plaintext the format holds. The chunker never cuts a longer one, so a
// recorded length beyond it is damage (the manifest's hash proves integrity, not authorship), never
// a size to allocate or to decompress to.
inline constexpr int64_t kMaximumChunkLength = 64LL << 20;
// The longest stored chunk: the framing mark, at most the plaintext (a Zstandard frame is kept
// only when shorter), and nonce and tag when encrypted.
inline constexpr int64_t kMaximumStoredChunkLength = kMaximumChunkLength + 1 + 12 + 16;

// The narrow view of the secret store that wraps the repository's data key. Callers adapt their
// secret store (crypto::LocalSecretStore) to it. Slot order as the secret store has them.
class SecretSealer {
 public:
  virtual ~SecretSealer() = default;
  virtual Result<std::string> Decrypt(std::string_view ciphertext, std::string_view keyVersion) const = 0;
  struct Sealed {
    std::string Ciphertext;
    std::string KeyVersion;
  };
  virtual Result<Sealed> Encrypt(std::string_view plaintext) const = 0;
};

// Content of metadata/data-key.json. EncryptedKey holds raw bytes; the file holds them in standard
// Base64 with padding.
struct DataKeyRecord {
  std::string EncryptedKey;
  std::string KeyVersion;
  Time CreatedAt;
};

class ChunkTransformer {
 public:
  ~ChunkTransformer();
  ChunkTransformer(const ChunkTransformer&) = delete;
  ChunkTransformer& operator=(const ChunkTransformer&) = delete;

  struct Transformed {
    std::string Stored;
    bool Compressed = false;  // the framing mark is 0x01
  };
  // Never fails once the transformer exists.
  Transformed Transform(std::string_view plaintext) const;

  // Opens a stored chunk the way this transformer writes (decrypting when it holds a data key).
  // The output is bounded by kMaximumChunkLength. Fails with ErrBlockCorrupted on damage.
  Result<std::string> Restore(std::string_view stored) const;

  // Opens the stored chunk with the given identifier and recorded plaintext length, whatever
  // settings wrote it (chunk files are shared by identifier between backups). The expected
  // interpretation (encrypted when this transformer encrypts or was built expecting encryption)
  // comes first; when its result is not the chunk (an error or a SHA-256 other than the
  // identifier), the other interpretation is tried where possible (opening an encrypted file needs
  // a data key) and taken only when its SHA-256 is the identifier. Otherwise the expected
  // interpretation's outcome is returned as it stands, so the caller's identifier check still
  // reports damage. Decompression never produces more than `length` bytes.
  Result<std::string> RestoreChunk(std::string_view stored, std::string_view chunkID, int64_t length) const;

  // The same two as above without allocating per chunk: the caller's buffers are overwritten and
  // their capacity reused. TransformInto returns the compressed flag; its output equals
  // Transform's. RestoreChunkInto tries the interpretations as RestoreChunk does, and tells
  // whether a plaintext whose SHA-256 is the identifier was found: then Plaintext views it (in
  // `stored`, `framed` or `plain`). Otherwise, when the expected interpretation opened, ActualID is
  // the SHA-256 of what it gave; when it did not open, its error is returned.
  bool TransformInto(std::string_view plaintext, std::string& stored) const;
  struct OpenedChunk {
    bool Matches = false;
    std::string_view Plaintext;
    std::string ActualID;
  };
  Result<OpenedChunk> RestoreChunkInto(std::string_view stored, std::string_view chunkID, int64_t length,
                                       std::string& framed, std::string& plain) const;

  bool IsEncrypting() const { return encrypting_; }
  bool IsCompressing() const { return compressing_; }
  const CompressionLevel& Level() const { return compressionLevel_; }

  // Releases the Zstandard contexts; later calls create new ones.
  void Close();

 private:
  friend Result<std::unique_ptr<ChunkTransformer>> NewChunkTransformer(std::string_view, std::string_view);
  friend Result<std::unique_ptr<ChunkTransformer>> NewRestoreTransformer(std::string_view, bool);
  ChunkTransformer() = default;

  struct ContextPool;
  struct NonceKey;
  // Opens the seal into `framed`; false on damage.
  bool openSealedInto(std::string_view stored, std::string& framed) const;
  // The plaintext of a framed form: a view into `framed` (raw) or into `plain` (decompressed).
  Result<std::string_view> unframeInto(std::string_view framed, int64_t limit, std::string& plain) const;
  Result<std::string_view> openInto(std::string_view stored, bool encrypted, int64_t limit, std::string& framed,
                                    std::string& plain) const;

  CompressionLevel compressionLevel_;
  int zstdLevel_ = 0;
  bool compressing_ = false;
  bool encrypting_ = false;   // Transform encrypts; Restore expects encrypted chunks
  std::string dataKey_;       // empty without a key
  std::unique_ptr<ContextPool> pool_;
  std::shared_ptr<const NonceKey> nonceKey_;  // HMAC states of the nonce-derivation key
};

// A transformer for writing (and reading back) with the given level and data key; an empty key
// means no encryption, otherwise it must be 32 bytes ("%w: %d byte statt %d" with ErrDataKeyLength).
Result<std::unique_ptr<ChunkTransformer>> NewChunkTransformer(std::string_view level, std::string_view dataKey);

// A transformer for reading only. `dataKey` may be empty (then only unencrypted chunks open);
// `expectEncrypted` says what the manifest records, which decides the interpretation tried first.
// It always decompresses.
Result<std::unique_ptr<ChunkTransformer>> NewRestoreTransformer(std::string_view dataKey, bool expectEncrypted);

}  // namespace vantrel::repository
