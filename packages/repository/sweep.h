// A sweep: one request's reading of a repository for decisions on its backups, the deletions that
// follow and the pruning after them, with each manifest read (and verified) once, several at a
// time, and kept only as what those steps need: its protection and the distinct chunks it names.
//
// It answers exactly as ProtectionStatusOf, DeleteBackup and PruneOrphanedChunks of LocalRepository
// do. That holds because of the write lock: while it is held no manifest, hold file or chunk file
// changes except through this sweep (manifests are never replaced; holds, deletions and backups
// need the lock). So a sweep for pruning needs a writable repository, lists the chunk files once in
// the background while the manifests are read, and prunes from that listing. Before it relies on
// what it read, it checks that the manifest file is still the one it read; otherwise it reads again.
// A sweep of a read-only repository only answers protection (a preview beside a backup).
//
// One sweep serves one request; its calls come from one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "repository/holds.h"
#include "repository/repository.h"

namespace vantrel::repository {

// ProtectionStatusOf and DeleteBackup of LocalRepository for a manifest already read and verified
// under the write lock (its inner backup id, its protection end and its chunk reference count); the
// hold file is read now.
Result<ProtectionStatus> protectionStatusOfVerified(const LocalRepository& repo, std::string_view manifestBackupID,
                                                   const std::optional<Time>& manifestUntil);
Status deleteVerifiedBackup(LocalRepository& repo, std::string_view backupID, std::string_view manifestBackupID,
                            const std::optional<Time>& manifestUntil, int64_t chunkCount);

class Sweep {
 public:
  // Reads the manifests of `backupIDs` (the catalog's backups) and, on a writable repository, of
  // every manifest file, with up to `readers` threads; on a writable repository the chunk files are
  // listed meanwhile. Fails only when the context ends.
  static Result<std::unique_ptr<Sweep>> Begin(const Context& ctx, std::shared_ptr<LocalRepository> repo,
                                              const std::vector<std::string>& backupIDs, int readers = 4);
  ~Sweep();
  Sweep(const Sweep&) = delete;
  Sweep& operator=(const Sweep&) = delete;

  // As LocalRepository::ProtectionStatusOf.
  Result<ProtectionStatus> ProtectionStatusOf(const Context& ctx, std::string_view backupID);
  // As LocalRepository::DeleteBackup.
  Status DeleteBackup(const Context& ctx, std::string_view backupID);
  // As LocalRepository::PruneOrphanedChunks without simulation.
  Result<LocalRepository::PruneResult> PruneOrphanedChunks(const Context& ctx);

 private:
  // The file a manifest was read from, to tell whether it is still the same.
  struct fileIdentity {
    uint64_t device = 0, inode = 0;
    int64_t size = 0, modifiedNanos = 0;
    bool operator==(const fileIdentity&) const = default;
  };
  struct readManifest {
    std::optional<fileIdentity> file;          // absent when the file could not be looked at
    std::optional<Error> failure;              // ReadManifest's error; nothing below is set then
    std::string innerBackupID;                 // the backup id written in the manifest
    std::optional<Time> immutableUntil;        // the manifest's own protection end
    int64_t chunkReferences = 0;
    std::vector<uint32_t> chunks;              // distinct, indexes into chunkIndex_'s values
    std::optional<Result<ProtectionStatus>> protection;  // when asked for
    bool deleted = false;
  };
  // A chunk file of the listing: its name (a chunk id) and the directory (index into dirs).
  struct listedChunk {
    HexDigest id;
    uint32_t dir = 0;
  };

  explicit Sweep(std::shared_ptr<LocalRepository> repo) : repo_(std::move(repo)) {}
  static std::optional<fileIdentity> identityOf(const std::string& path);
  readManifest read(const Context& ctx, const std::string& backupID, bool withChunks);
  // The record of backupID when the manifest file is still the one read; null otherwise.
  readManifest* current(std::string_view backupID);
  void listChunks(const Context& ctx);

  std::shared_ptr<LocalRepository> repo_;
  bool forPruning_ = false;
  std::map<std::string, readManifest, std::less<>> manifests_;
  std::mutex indexMutex_;  // guards chunkIndex_ while readers run
  std::unordered_map<HexDigest, uint32_t> chunkIndex_;

  std::thread lister_;
  std::atomic<bool> stopListing_{false};
  std::vector<std::string> dirs_;
  std::vector<listedChunk> listed_;
  std::optional<Error> listingError_;
};

}  // namespace vantrel::repository
