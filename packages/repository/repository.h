// A backup repository: a directory tree that both programs reach only through LocalRepository.
//
//   format/repository.json        descriptor (written by vantrel-repo create, never by Open)
//   repository.lock               lock record of the one writer
//   manifests/<id>.manifest.json  one self-hashed manifest per backup
//   manifests/<id>.hold.json      retention hold
//   chunks/<ab>/<cd>/<chunk id>   stored chunks
//   indexes/catalog.json          catalog (derived from the manifests)
//   journals/<id>.journal.json    journal of an open write session
//   verification/scan-*.json      integrity scan reports
//   metadata/data-key.json        the wrapped data key
//   staging/<id>/                 working directory of a write session
//
// Open returns one instance per call, shared (shared_ptr) by the threads of the operation that
// opened it. An instance opened for writing holds repository.lock until Close; it is writable
// exactly while it holds the lock. HasChunk, the path methods and the chunk file operations keep no
// state and may run concurrently; catalog reads and changes are serialised per instance. Every
// file is written through writeFileAtomically (temporary file beside the target, fsync, rename,
// fsync of the directory) over the instance's FileSystem.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "logging/logger.h"
#include "repository/catalog.h"
#include "repository/chunk.h"
#include "repository/errors.h"
#include "repository/file_system.h"
#include "repository/manifest.h"
#include "repository/writer.h"

namespace vantrel::repository {

inline constexpr std::string_view kRepositoryIdentifier = "vantrel-repository";
inline constexpr int kFormatVersion = 1;
inline constexpr std::string_view kHashAlgorithmSHA256 = "sha256";

using RepositoryKind = std::string;
using HashAlgorithm = std::string;

// Content of format/repository.json.
struct Descriptor {
  std::string Identifier;
  int FormatVersion = 0;
  std::string RepositoryID;
  std::string Name;
  std::string Kind;  // a RepositoryKind text
  std::string HashAlgorithm;  // a HashAlgorithm text
  int ChunkFanoutDepth = 0;
  bool Immutable = false;
  int64_t RetentionSeconds = 0;
  int64_t MinimumRetentionSeconds = 0;
  bool EncryptionRequired = false;
  Time CreatedAt;
  std::string CreatedByVersion;

  // Checks identifier, version, hash algorithm and repository id, first failure returned.
  Status Validate() const;
};
Result<Descriptor> decodeDescriptor(std::string_view bytes);

// Content of repository.lock. The token tells this holder's lock file apart from one written by
// whoever took the lock after it was removed by hand.
struct lockInformation {
  int64_t ProcessID = 0;
  std::string Hostname;
  Time AcquiredAt;
  std::string Token;
};

// Identifiers.
std::string computeChunkIdentifier(std::string_view bytes);
Status validateChunkIdentifier(std::string_view id);
Status validateBackupIdentifier(std::string_view id);

// statfs of path: total and available (to unprivileged users) bytes.
struct Capacity {
  int64_t TotalBytes = 0;
  int64_t AvailableBytes = 0;
};
Result<Capacity> diskCapacity(const std::string& path);

// The Linux immutable attribute of one file (FS_IMMUTABLE_FL through FS_IOC_GETFLAGS/SETFLAGS).
// Setting a flag that is already set, or clearing one that is not, makes no further call.
Status setImmutableFlag(const std::string& path, bool on);
// Clears the attribute of a stored file before it is rewritten or deleted (immutable.cpp).
Status releaseManifestFile(const std::string& path);

// Records of holds, health and scan (holds.h, health.h, scan.h).
struct ProtectionStatus;
struct RetentionHold;
struct HealthReport;
struct ScanReport;
// After each backup with a readable manifest: backups done (from 1), backups in all, chunks and
// bytes checked so far.
using ScanProgressCallback =
    std::function<void(int backupsDone, int backupsTotal, int64_t chunksChecked, int64_t bytesChecked)>;

struct OpenOptions {
  bool ReadOnly = false;
  logging::Logger Logger;
  // Defaults: the system clock and the POSIX file layer.
  std::shared_ptr<const Clock> TimeSource;
  std::shared_ptr<FileSystem> Files;
};

class LocalRepository;
// Opens the repository at path. Read-only creates nothing and takes no lock; otherwise the eight
// top-level directories are made, the lock is taken (ErrRepositoryBusy with the holder's details
// while another holds it) and the sessions that ended without closing are recovered (see
// recoverEndedSessions). The context is not consulted.
Result<std::shared_ptr<LocalRepository>> Open(const Context& ctx, std::string_view path, bool readOnly,
                                              logging::Logger logger);
Result<std::shared_ptr<LocalRepository>> Open(const Context& ctx, std::string_view path, OpenOptions options);

class LocalRepository : public std::enable_shared_from_this<LocalRepository> {
 public:
  ~LocalRepository();
  LocalRepository(const LocalRepository&) = delete;
  LocalRepository& operator=(const LocalRepository&) = delete;

  // Releases the lock (the same as ReleaseLock).
  Status Close();
  Status ReleaseLock();

  repository::Descriptor Descriptor() const { return descriptor_; }
  const std::string& RootPath() const { return rootPath_; }
  // True while this instance holds the lock.
  bool IsWritable() const;
  // Ok while repository.lock on disk is the one this instance wrote; ErrLockNotHeld once it was
  // removed or replaced, and on an instance without the lock. Every step that others rely on
  // (a manifest, the catalog, removing chunks) asks it right before it acts.
  Status checkLockHeld() const;

  // Whether the chunk file exists (one metadata lookup). The context is not consulted.
  Result<bool> HasChunk(const Context& ctx, std::string_view chunkID) const;

  // Manifests. ReadManifest decodes and verifies; the context is not consulted.
  Result<Manifest> ReadManifest(const Context& ctx, std::string_view backupID) const;
  // Backup identifiers of the manifest files, ascending by bytes; none without a manifests directory.
  Result<std::vector<std::string>> ListManifestBackupIDs() const;

  // Write sessions (only on a writable instance).
  Result<std::unique_ptr<Writer>> BeginBackup(const Context& ctx, std::string_view backupID);

  // Catalog, rebuilt from the manifests when missing, unparsable or foreign.
  Result<repository::Catalog> Catalog(const Context& ctx);
  Result<repository::Catalog> RebuildCatalog(const Context& ctx);
  Status appendToCatalog(const Manifest& manifest);
  Status appendToCatalog(CatalogEntry row, const PlaceGuard& guard = {});
  Status removeFromCatalog(std::string_view backupID);
  // The change of one committed or deleted backup, applied to the catalog as it is on disk when
  // the new file goes in place. `guard` runs right before that (the session's hold); its error
  // ends the update with nothing written, as does a lock that is no longer this instance's.
  Status updateCatalog(std::string_view rowFollows, const std::function<void(repository::Catalog&)>& change,
                       const PlaceGuard& guard = {});

  // Stored chunks.
  Result<StoredChunk> WriteTransformedChunk(const Context& ctx, std::string_view chunkID, std::string_view stored);
  // The same store in two halves, for chunks made durable in groups (the write session's
  // StoreTransformedChunk): prepareChunkFile writes the temporary file unless the chunk's file
  // exists (then Temp is empty and Digest is the existing file's); after one flush of the file
  // system has covered it (syncChunkFiles), placeChunkFile renames it into place, never replacing
  // a file, and discardChunkFile removes it instead. Errors read as WriteTransformedChunk's.
  struct PreparedChunk {
    std::string Path;
    std::string Temp;
    std::string Digest;
  };
  Result<PreparedChunk> prepareChunkFile(std::string_view chunkID, std::string_view stored);
  Result<StoredChunk> placeChunkFile(std::string_view chunkID, const PreparedChunk& prepared);
  void discardChunkFile(const PreparedChunk& prepared);
  // One flush of the file system that holds the repository.
  Status syncChunkFiles() const;
  Result<std::string> StoredDigestOfChunk(const Context& ctx, std::string_view chunkID) const;
  Result<std::string> digestOfStoredChunk(std::string_view chunkID) const;
  // The chunk file's bytes, checked against expectedDigest unless it is empty.
  Result<std::string> ReadStoredChunk(const Context& ctx, std::string_view chunkID,
                                      std::string_view expectedDigest) const;
  // The same into the caller's buffer (its capacity reused).
  Status ReadStoredChunkInto(const Context& ctx, std::string_view chunkID, std::string_view expectedDigest,
                             std::string& out) const;

  // Data key. LoadOrCreateDataKey creates the key only on a writable instance, and never while a
  // manifest records encryption (its key would then be lost, not missing). LoadDataKey never
  // creates one: restores and reads use it. Both fail with ErrDataKeyUnavailable when the key
  // cannot be had.
  Result<std::string> LoadOrCreateDataKey(const Context& ctx, const SecretSealer& sealer);
  Result<std::string> LoadDataKey(const Context& ctx, const SecretSealer& sealer) const;
  Result<std::string> DataKeyVersion() const;
  // Reading failures, absence included (errno ENOENT), are returned unchanged.
  Result<std::string> loadDataKey(const SecretSealer& sealer) const;

  // Retention holds and deletion (holds.cpp).
  Result<ProtectionStatus> ProtectionStatusOf(const Context& ctx, std::string_view backupID) const;
  Result<std::optional<RetentionHold>> ReadRetentionHold(std::string_view backupID) const;
  Result<ProtectionStatus> ExtendRetention(const Context& ctx, std::string_view backupID, Time newUntil,
                                           std::string_view actor, std::string_view reason);
  Result<ProtectionStatus> PlaceLegalHold(const Context& ctx, std::string_view backupID, std::string_view actor,
                                          std::string_view reason);
  Result<ProtectionStatus> ReleaseLegalHold(const Context& ctx, std::string_view backupID, std::string_view actor,
                                            std::string_view reason);
  Status DeleteBackup(const Context& ctx, std::string_view backupID);

  // Write sessions open on this instance. The lock keeps other writers out, not the sessions of
  // its own holder: pruning refuses while one is open, and a session frees its chunks on abort
  // only when no other session of this instance ran beside it (session.cpp).
  struct SessionTally {
    int64_t Begun = 0;  // sessions begun on this instance so far
    int Open = 0;       // of them, not yet ended
  };
  SessionTally sessionTally() const;
  SessionTally noteSessionBegun();
  void noteSessionEnded();

  // Whether no write session can still take the manifest of backupID back: none of that backup
  // is open (its journal is gone, which a session removes only after its commit was decided), or
  // the catalog lists the backup (a commit writes its row only once the manifest is durable).
  // False while a session is at work or inside its commit, and also after a writer died there,
  // until the next writable open has completed or discarded its backup. Errors are failures to
  // look, not answers.
  Result<bool> commitEnded(std::string_view backupID) const;

  // Journals and staging directories of sessions that ended without closing (a process that
  // died, a session that lost its hold, a commit whose catalog row is missing): a manifest that
  // was put in place gets its catalog row and immutable attribute, then the journal and the
  // working directory it names are removed. Nothing else in journals/ and staging/ is touched.
  // Runs under the lock at a writable Open, when no session of this instance can be open;
  // failures are logged.
  void recoverEndedSessions();
  // Removes staging/<sessionID>, the working directory of a session, with everything below it and
  // without following a link. Anything there but a directory is not a session's and stays (an
  // error then).
  Status removeStaging(std::string_view sessionID) const;

  // Health, integrity scan and pruning (health.cpp, scan.cpp, prune.cpp).
  HealthReport Health(const Context& ctx);
  Result<ScanReport> Scan(const Context& ctx, bool verifyContents, const ScanProgressCallback& progress);
  struct PruneResult {
    int64_t Chunks = 0;
    int64_t Bytes = 0;
  };
  Result<PruneResult> PruneOrphanedChunks(const Context& ctx, bool dryRun);
  // Ok when chunks may be pruned now: no session of this instance open and the lock still ours.
  Status pruningAllowed() const;

  // Paths.
  std::string descriptorPath() const;
  std::string lockPath() const;
  std::string manifestPath(std::string_view backupID) const;
  std::string retentionHoldPath(std::string_view backupID) const;
  Result<std::string> chunkPath(std::string_view chunkID) const;
  std::string catalogPath() const;
  std::string journalPath(std::string_view sessionID) const;
  std::string stagingPath(std::string_view sessionID) const;
  std::string dataKeyPath() const;

  // File primitives of the package. writeFileAtomically replaces the target; with noReplace it
  // fails with EEXIST instead of replacing an existing one (manifests and chunks are never
  // replaced). ensureDirectory creates missing parents with mode 0700 and syncs each new
  // directory in its parent.
  Status writeFileAtomically(const std::string& target, std::string_view bytes, mode_t mode,
                             bool noReplace = false, const PlaceGuard& beforePlace = {}) const;
  Status writeFileAtomicallyStream(const std::string& target, const ContentProducer& produce, mode_t mode,
                                   bool noReplace = false, const PlaceGuard& beforePlace = {}) const;
  Status syncDirectory(const std::string& directory) const;
  Status ensureDirectory(const std::string& directory) const;
  // Sets the immutable attribute when the descriptor says immutable; a failure is only logged.
  void protectStoredChunk(const std::string& path) const;

  const logging::Logger& logger() const { return logger_; }
  const Clock& timeSource() const { return *timeSource_; }
  FileSystem& files() const { return *files_; }

 private:
  friend Result<std::shared_ptr<LocalRepository>> Open(const Context&, std::string_view, OpenOptions);
  LocalRepository() = default;

  Status acquireLock();
  Status describeExistingLock() const;
  // A rebuild leaves out the manifest of `rowFollows`, whose row the caller adds itself (a commit
  // need not read back the manifest it has just written).
  // `rebuilt`, when given, is set when the file was written anew from the manifests.
  Result<repository::Catalog> loadCatalogLocked(const Context& ctx, std::string_view rowFollows = {},
                                                bool* rebuilt = nullptr);
  Result<repository::Catalog> rebuildCatalogLocked(const Context& ctx, std::string_view rowFollows = {});
  Status writeCatalog(const repository::Catalog& catalog, const PlaceGuard& guard = {});
  Result<bool> anyManifestRecordsEncryption() const;

  std::string rootPath_;
  repository::Descriptor descriptor_;
  logging::Logger logger_;
  mutable std::mutex lockMutex_;
  int lockHandle_ = -1;  // guarded by lockMutex_
  std::string lockToken_;  // guarded by lockMutex_
  mutable std::mutex sessionsMutex_;
  SessionTally sessions_;  // guarded by sessionsMutex_
  std::mutex catalogMutex_;
  std::shared_ptr<const Clock> timeSource_;
  std::shared_ptr<FileSystem> files_;
};

}  // namespace vantrel::repository
