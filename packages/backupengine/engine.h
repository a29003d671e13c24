// The backup engine: writes one new backup into an opened repository from an ordered list of
// source objects, and restores single objects of a backup.
//
// Backup cuts every object with content into content-defined chunks, identifies each chunk by the
// SHA-256 of its plaintext, stores only chunks the repository lacks (compressed and optionally
// encrypted), carries unchanged objects of a parent over by reference and commits one manifest.
// Inside, one fixed set of threads serves the whole backup: readers that open and cut objects
// (several small objects are in flight at once), hashing and transforming workers, and store
// threads; the calling thread takes the results in source order. Bytes written, the manifest,
// the counts and the errors are those of handling the sources one after another.
//
// Restore streams one object of a backup into a sink and proves every byte on the way. A
// RestoreSession reads and verifies the manifest and the data key once for a run of restores.
//
// An Engine keeps no state between calls; concurrent calls are independent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backupengine/buffer_pool.h"
#include "backupengine/chunker.h"
#include "backupengine/errors.h"
#include "backupengine/progress.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "crypto/secret_store.h"
#include "logging/logger.h"
#include "ratelimit/limiter.h"
#include "ratelimit/reader.h"
#include "repository/manifest_reader.h"
#include "repository/repository.h"

namespace vantrel::backupengine {

using CompressionLevel = repository::CompressionLevel;

// One object to back up; the order of the list is the order of the manifest's entries.
struct BackupSource {
  std::string Path;
  std::string EntryType;  // "file", "directory", "symlink", or another text copied as given
  int64_t SizeBytes = 0;  // declared size; the chunker's expected size
  Time ModifiedAt;
  std::string Mode;
  std::string LinkTarget;
  std::shared_ptr<ratelimit::Reader> Reader;
  std::vector<repository::ChunkReference> ReusedChunks;
  repository::HexDigest ContentHash;
  // Carries a parent's entry over by reference instead of copies in ReusedChunks and ContentHash:
  // when set, its chunk references and content hash stand for those two fields. The entry must
  // outlive the call (a runner holds the parent manifest anyway; copies would double it).
  const repository::ManifestEntry* ReusedFrom = nullptr;

  const std::vector<repository::ChunkReference>& CarriedChunks() const {
    return ReusedFrom != nullptr ? ReusedFrom->Chunks : ReusedChunks;
  }
  const repository::HexDigest& CarriedContentHash() const {
    return ReusedFrom != nullptr ? ReusedFrom->ContentHash : ContentHash;
  }
  // Opens the content when the engine reaches the object, for objects without Reader (callers
  // that cannot hold every object open at once). A failure leaves the object out of the backup
  // and is reported in BackupResult::SkippedSources; it does not fail the backup.
  std::function<Result<std::unique_ptr<ratelimit::Reader>>()> OpenReader;
};

// The sources of one backup handed over one at a time as the engine reaches them, so that a caller
// with many objects need not build them all at once. Positions are those of a source list.
class SourceFeed {
 public:
  virtual ~SourceFeed() = default;
  virtual size_t Count() const = 0;
  // The source at position i; called once per position, in increasing order, under the engine's
  // lock, so it must not wait (a file to read is opened through OpenReader, not here).
  virtual BackupSource Next(size_t i) = 0;
};

struct BackupRequest {
  std::string BackupID;
  std::string ChainID;
  std::string ParentBackupID;
  std::string BackupType;
  repository::SourceInformation Source;
  backupengine::CompressionLevel CompressionLevel;
  bool Encrypt = false;
  int WorkerCount = 0;  // 0: the processors available, clamped to 1..8
  int QueueDepth = 0;   // below 1: 4
  ChunkerOptions Chunking;
  ProgressCallback OnProgress;
  std::string CreatedByVersion;
  std::shared_ptr<ratelimit::Limiter> Limiter;
  // Stored digests of chunks known from the parent backup, so that a chunk found stored is not
  // read back to learn its digest. Optional; the manifest outlives the call.
  const repository::Manifest* Parent = nullptr;
};

// An object left out because OpenReader failed.
struct SkippedSource {
  size_t Index = 0;  // position in the source list
  Error Cause;
};

struct BackupResult {
  std::string BackupID;
  backupengine::Progress Progress;
  int EntryCount = 0;
  bool Encrypted = false;
  std::string CompressionAlgorithm;
  vantrel::Duration Duration{0};
  std::vector<SkippedSource> SkippedSources;
};

struct RestoreResult {
  std::string BackupID;
  std::string Path;
  int64_t BytesRestored = 0;
  int64_t ChunksRestored = 0;
  bool ContentVerified = false;
  vantrel::Duration Duration{0};
};

// Where a restore writes. Write returns how many bytes were accepted; fewer than given is a
// failure even without an error.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Result<size_t> Write(std::string_view data) = 0;
};

class RestoreSession;

struct Engine {
  std::shared_ptr<repository::LocalRepository> targetRepository;
  std::shared_ptr<const crypto::SecretStore> secretStore;  // may be null
  logging::Logger logger;                                  // with the component "backup-engine"
  // Paces the progress callbacks and measures durations; null is the system clock.
  std::shared_ptr<const Clock> clock;

  // Consumes the sources: each object's reader is released once the object is read.
  Result<BackupResult> Backup(const Context& ctx, std::vector<BackupSource> sources,
                              const BackupRequest& request) const;
  // The same over a feed; the result is that of the list the feed stands for.
  Result<BackupResult> Backup(const Context& ctx, SourceFeed& sources, const BackupRequest& request) const;

  Result<RestoreResult> Restore(const Context& ctx, std::string_view backupID, std::string_view path,
                                const ProgressCallback& progress, ByteSink& sink) const;

  // Reads and verifies the backup's manifest once, for restoring many objects of it; the chunk
  // transform and the data key are prepared once, on the first object with content.
  // The entries are not held: RestoreSession::ForEachEntry reads them again for each pass, and
  // `observe` sees them during the check (see repository::ManifestEntryReader).
  Result<std::unique_ptr<RestoreSession>> OpenRestore(
      const Context& ctx, std::string_view backupID,
      const repository::ManifestEntryReader::Observer& observe = nullptr) const;
};

// An engine with the caller's logger, component "backup-engine".
Engine NewEngine(std::shared_ptr<repository::LocalRepository> repository,
                 std::shared_ptr<const crypto::SecretStore> secretStore, const logging::Logger& logger);

// The effective worker count: 0 gives the processors available, clamped to 1..8; a positive count
// is used as given; a negative one is refused.
Result<int> validateWorkerCount(int requested);

// The repository's view of a secret store.
class SecretStoreSealer final : public repository::SecretSealer {
 public:
  explicit SecretStoreSealer(std::shared_ptr<const crypto::SecretStore> store) : store_(std::move(store)) {}
  Result<std::string> Decrypt(std::string_view ciphertext, std::string_view keyVersion) const override;
  Result<Sealed> Encrypt(std::string_view plaintext) const override;

 private:
  std::shared_ptr<const crypto::SecretStore> store_;
};

class RestoreSession {
 public:
  ~RestoreSession();
  RestoreSession(const RestoreSession&) = delete;
  RestoreSession& operator=(const RestoreSession&) = delete;

  // The verified record without its entries.
  const repository::Manifest& Manifest() const { return manifest_->Head(); }
  int64_t EntryCount() const { return manifest_->EntryCount(); }
  // The entries in manifest order, read anew on each call; stops at the first failure of `take`.
  Status ForEachEntry(const std::function<Status(repository::ManifestEntry&)>& take) const {
    return manifest_->ForEachEntry(take);
  }
  // Restores one entry of the manifest into the sink. May be called from several threads at once;
  // chunks of large objects are fetched and verified in parallel and written in order.
  Result<RestoreResult> RestoreEntry(const Context& ctx, const repository::ManifestEntry& entry,
                                     const ProgressCallback& progress, ByteSink& sink);

  struct Pool;  // the threads that fetch chunks ahead (restore.cpp)
  // One chunk read and opened into reusable buffers; plaintext views one of them.
  struct OpenedChunk {
    std::string stored;
    std::string framed;
    std::string plain;
    std::string_view plaintext;
    void KeepPlaintextOnly(BufferPool& pool);
    void GiveBack(BufferPool& pool);
  };

 private:
  friend struct Engine;
  RestoreSession() = default;
  Status prepare(bool needPool);
  // Reads, checks and opens one chunk; its plaintext is the chunk whose SHA-256 is the identifier.
  Status restoreSingleChunk(const repository::ChunkReference& ref, OpenedChunk& out, BufferPool& buffers);

  std::shared_ptr<repository::LocalRepository> repository_;
  std::shared_ptr<const crypto::SecretStore> secretStore_;
  logging::Logger logger_;
  std::shared_ptr<const Clock> clock_;
  std::string backupID_;
  std::optional<repository::ManifestEntryReader> manifest_;
  std::mutex prepareMutex_;
  bool prepared_ = false;
  std::optional<Error> prepareError_;
  std::unique_ptr<repository::ChunkTransformer> transformer_;
  std::shared_ptr<BufferPool> buffers_ = std::make_shared<BufferPool>(8u << 20);
  // For objects of many chunks (see RestoreEntry).
  std::shared_ptr<BufferPool> deepBuffers_ = std::make_shared<BufferPool>(64u << 20);
  std::mutex deepMutex_;
  int deepUsers_ = 0;
  std::unique_ptr<Pool> pool_;
};

}  // namespace vantrel::backupengine
