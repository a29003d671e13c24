/*
 * Reads each manifest once, several at a time, into records keyed by backup id, and turns each
 * chunk list into small indexes into one shared id-to-index map. On a writable repository, a
 * background thread lists the chunk directory during those reads. Protection queries and deletions
 * reuse a record only while the manifest file's device, inode, size and modification time still
 * match; otherwise they go to the repository. Pruning marks every index named by a manifest on
 * disk, joins the lister, and removes the listed files whose id is unmarked or was never indexed.
 * The destructor stops and joins the lister.
 */
#include "repository/sweep.h"
#include "repository/scan_internal.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "core/files.h"
#include "core/threads.h"

namespace vantrel::repository {

namespace {

// Threads that list the chunk directory: its reads wait on the disk when the cache is cold, and the
// file system serves several directories at once.
constexpr int kSweepListers = 4;


}  // namespace

// lstat identifies a symbolic link as itself. A failure gives nullopt, which current() treats as a
// changed file. For example, 5 s plus 20 ns gives 5000000020.
std::optional<Sweep::fileIdentity> Sweep::identityOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return fileIdentity{.device = static_cast<uint64_t>(st.st_dev),
                      .inode = static_cast<uint64_t>(st.st_ino),
                      .size = static_cast<int64_t>(st.st_size),
                      .modifiedNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

Result<std::unique_ptr<Sweep>> Sweep::Begin(const Context& ctx, std::shared_ptr<LocalRepository> repo,
                                            const std::vector<std::string>& backupIDs, int readers) {
  if (!repo) return Fail(Error("der durchgang braucht ein repository"));
  std::unique_ptr<Sweep> sweep(new Sweep(std::move(repo)));
  // Fixed here. PruneOrphanedChunks checks this and writability again, so a sweep begun read-only
  // never prunes.
  sweep->forPruning_ = sweep->repo_->IsWritable();
  std::vector<std::string> ids = backupIDs;
  if (sweep->forPruning_) {
    // The listing runs beside the reads; under the lock it is what the pruning will find.
    sweep->lister_ = std::thread([s = sweep.get(), c = ctx] { s->listChunks(c); });
    // A listing that fails here fails again in the pruning, which reports it.
    if (auto present = sweep->repo_->ListManifestBackupIDs()) ids.insert(ids.end(), present->begin(), present->end());
  }
  // Sorting and deduplicating means an id that is in the catalog and also on disk is read once.
  // For example, b2,b1 plus the on-disk b1,b2,b3 gives b1,b2,b3.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  // Sized before the threads start, so each thread writes only the slots it claimed and needs no
  // lock for them.
  std::vector<readManifest> results(ids.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to exactly one thread.
    for (size_t i; (i = next.fetch_add(1)) < ids.size();) {
      if (ctx.Err()) return;
      results[i] = sweep->read(ctx, ids[i], sweep->forPruning_);
    }
  };
  // readers below 1 count as 1, and the count is capped at the number of ids. So 3 readers and 2
  // ids give 2 threads, and no ids still give 1 thread, which finds nothing to do.
  const size_t threads = std::clamp<size_t>(static_cast<size_t>(std::max(readers, 1)), 1, ids.size() ? ids.size() : 1);
  RunOnThreads(threads, work);
  // A cancelled context drops any results already read. The destructor of the discarded sweep
  // stops the lister.
  if (auto err = ctx.Err()) return Fail(*err);
  // Records enter the map only after every reader has returned.
  for (size_t i = 0; i < ids.size(); ++i) sweep->manifests_.emplace(ids[i], std::move(results[i]));
  return sweep;
}

Sweep::~Sweep() {
  // Set before the join, so the listing workers return at their next directory instead of
  // finishing the walk.
  stopListing_ = true;
  if (lister_.joinable()) lister_.join();
}

Sweep::readManifest Sweep::read(const Context& ctx, const std::string& backupID, bool withChunks) {
  readManifest out;
  // The identity is taken before the read. A file replaced during the read then shows up later as
  // a mismatch.
  out.file = identityOf(repo_->manifestPath(backupID));
  auto manifest = repo_->ReadManifest(ctx, backupID);
  // A failed read keeps its error and its identity. ProtectionStatusOf returns that error, and
  // pruning stops on it.
  if (!manifest) {
    out.failure = manifest.error();
    return out;
  }
  out.innerBackupID = manifest->BackupID;
  out.immutableUntil = manifest->ImmutableUntil;
  out.chunkReferences = manifest->TotalChunkCount();
  // A read-only sweep keeps no chunk ids.
  if (!withChunks || !manifest->Entries) return out;
  std::vector<HexDigest> distinct;
  distinct.reserve(static_cast<size_t>(out.chunkReferences));
  for (const ManifestEntry& entry : *manifest->Entries) {
    for (const ChunkReference& ref : entry.Chunks) distinct.push_back(ref.ID);
  }
  manifest->Entries.reset();  // the entries are the bulk: gone before the index is touched
  // Duplicates within one manifest collapse: entries naming x, y, x give two indexes.
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  out.chunks.reserve(distinct.size());
  std::lock_guard lock(indexMutex_);
  for (HexDigest& id : distinct) {
    // A new id gets the map's size as its index, and a known id keeps its own. This keeps indexes
    // dense from 0, which the pruning's referenced vector relies on.
    auto [it, added] = chunkIndex_.try_emplace(std::move(id), static_cast<uint32_t>(chunkIndex_.size()));
    out.chunks.push_back(it->second);
  }
  return out;
}

Sweep::readManifest* Sweep::current(std::string_view backupID) {
  auto it = manifests_.find(backupID);
  if (it == manifests_.end() || it->second.deleted) return nullptr;
  // A record with no identity or a changed identity counts as absent, so callers fall back to the
  // repository or read again.
  if (!it->second.file || identityOf(repo_->manifestPath(backupID)) != it->second.file) return nullptr;
  return &it->second;
}

Result<ProtectionStatus> Sweep::ProtectionStatusOf(const Context& ctx, std::string_view backupID) {
  readManifest* m = current(backupID);
  if (m == nullptr) return repo_->ProtectionStatusOf(ctx, backupID);
  if (m->failure) return Fail(*m->failure);
  // Computed on the first request and reused on later calls for the same record.
  if (!m->protection) m->protection = protectionStatusOfVerified(*repo_, m->innerBackupID, m->immutableUntil);
  return *m->protection;
}

Status Sweep::DeleteBackup(const Context& ctx, std::string_view backupID) {
  readManifest* m = current(backupID);
  // Failed or stale records go to the repository, so its own error and checks apply.
  Status st = m == nullptr || m->failure
                  ? repo_->DeleteBackup(ctx, backupID)
                  : deleteVerifiedBackup(*repo_, backupID, m->innerBackupID, m->immutableUntil, m->chunkReferences);
  if (st) {
    // Marked even after a repository-side deletion. A second deletion then goes to the repository,
    // which reports the backup as absent.
    if (auto it = manifests_.find(backupID); it != manifests_.end()) it->second.deleted = true;
  }
  return st;
}

void Sweep::listChunks(const Context& ctx) {
  // The top level is read alone. Its subdirectories become work items, each walked depth-first by
  // one of the listing threads.
  const std::string root = JoinPath({repo_->RootPath(), "chunks"});
  std::vector<ChunkDirectoryEntry> top;
  if (auto st = ReadChunkDirectory(root, top); !st) {
    // No worker exists yet, so the error is set without a lock.
    listingError_ = st.error();
    return;
  }
  std::mutex mutex;  // guards dirs_, listed_ and listingError_ below
  // The root is dirs_ index 0, matching the dirIndex passed to classify below.
  dirs_.push_back(root);
  std::vector<std::string> subdirectories;
  std::vector<std::string> unknown;
  auto classify = [&](const std::string& dir, uint32_t dirIndex, const std::vector<ChunkDirectoryEntry>& entries,
                      std::vector<std::string>& descend, std::vector<listedChunk>& files) {
    for (const ChunkDirectoryEntry& e : entries) {
      unsigned char type = e.Type;
      // Entry types the directory read does not report as a directory or regular file are settled
      // by lstat. Entries that vanish meanwhile are skipped.
      if (type != DT_DIR && type != DT_REG) {
        // Links and others are looked at as the file they are, never followed.
        struct stat st {};
        if (::lstat(JoinPath({dir, e.Name}).c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        descend.push_back(JoinPath({dir, e.Name}));
      } else if (type == DT_REG && validateChunkIdentifier(e.Name)) {
        files.push_back({HexDigest(e.Name), dirIndex});
      }
    }
  };
  {
    std::vector<listedChunk> files;
    classify(root, 0, top, subdirectories, files);
    listed_ = std::move(files);
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    std::vector<ChunkDirectoryEntry> entries;
    for (size_t i; (i = next.fetch_add(1)) < subdirectories.size();) {
      // Depth first below each top-level directory.
      std::vector<std::string> pending{subdirectories[i]};
      while (!pending.empty()) {
        if (stopListing_) return;
        if (auto err = ctx.Err()) {
          std::lock_guard lock(mutex);
          // Only the first error is kept.
          if (!listingError_) listingError_ = *err;
          return;
        }
        std::string dir = std::move(pending.back());
        pending.pop_back();
        if (auto st = ReadChunkDirectory(dir, entries); !st) {
          std::lock_guard lock(mutex);
          if (!listingError_) listingError_ = st.error();
          return;
        }
        std::vector<std::string> descend;
        std::vector<listedChunk> files;
        uint32_t dirIndex = 0;
        {
          std::lock_guard lock(mutex);
          // The index is taken under the lock, so each listed chunk refers to its own entry in
          // dirs_, which only grows.
          dirIndex = static_cast<uint32_t>(dirs_.size());
          dirs_.push_back(dir);
        }
        classify(dir, dirIndex, entries, descend, files);
        if (!files.empty()) {
          std::lock_guard lock(mutex);
          listed_.insert(listed_.end(), files.begin(), files.end());
        }
        for (auto& d : descend) pending.push_back(std::move(d));
      }
    }
  };
  // Runs four threads even with fewer subdirectories; the extra threads claim nothing.
  RunOnThreads(kSweepListers, work);
}

Result<LocalRepository::PruneResult> Sweep::PruneOrphanedChunks(const Context& ctx) {
  // Writability is checked again as well as the mode fixed in Begin.
  if (!forPruning_ || !repo_->IsWritable()) {
    return Fail(Error("die bereinigung verlangt eine schreibsperre; das repository wurde nur lesend geöffnet"));
  }
  // See prune.cpp: what the lock does not keep apart is refused here, and asked again while the
  // removals run.
  VANTREL_TRY(repo_->pruningAllowed());
  VANTREL_ASSIGN_OR_RETURN(std::vector<std::string> ids, repo_->ListManifestBackupIDs());
  // Every manifest on disk keeps its chunks; one that cannot be read ends the pruning before any
  // deletion, since deleting its chunks would destroy a backup that might still be repaired.
  std::vector<bool> referenced(chunkIndex_.size(), false);
  for (const std::string& id : ids) {
    readManifest* m = current(id);
    readManifest fresh;
    // Stale, deleted or never-read records are read again with chunks. fresh lives for this
    // iteration only.
    if (m == nullptr) {
      fresh = read(ctx, id, true);
      m = &fresh;
    }
    if (m->failure) {
      return Fail(Errorf("die bereinigung wurde abgebrochen: das manifest von {} ist nicht lesbar ({})", id,
                         *m->failure));
    }
    if (referenced.size() < chunkIndex_.size()) referenced.resize(chunkIndex_.size(), false);
    for (uint32_t c : m->chunks) referenced[c] = true;
  }
  // The join comes after the manifest pass, so listing and reading overlap. listed_ and dirs_ are
  // used only after it.
  if (lister_.joinable()) lister_.join();
  if (listingError_) return Fail(*listingError_);

  std::vector<const listedChunk*> orphans;
  for (const listedChunk& file : listed_) {
    auto it = chunkIndex_.find(file.id);
    // An id that was never indexed is named by no manifest. The leftover chunk of an uncommitted
    // session is one example.
    if (it == chunkIndex_.end() || !referenced[it->second]) orphans.push_back(&file);
  }

  // Removed side by side: each removal waits on its own directory.
  LocalRepository::PruneResult result;
  std::mutex mutex;  // guards result and failure
  std::optional<Error> failure;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  const bool immutable = repo_->Descriptor().Immutable;
  auto work = [&] {
    char name[64];
    for (size_t i; !stop && (i = next.fetch_add(1)) < orphans.size();) {
      std::optional<Error> err = ctx.Err();
      // Permission is asked again at i = 255, 511 and so on, once per 256 claimed items.
      if (!err && i % 256 == 255) {
        if (auto allowed = repo_->pruningAllowed(); !allowed) err = allowed.error();
      }
      const listedChunk& file = *orphans[i];
      const std::string path = JoinPath({dirs_[file.dir], std::string(file.id.View(name))});
      struct stat st {};
      // A file that is gone or not regular is skipped and not counted.
      if (!err && (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) continue;
      // The file as found is deleted, also where it lies outside its fan-out directory, so that
      // what is counted is what is gone.
      if (!err && immutable) {
        if (auto released = releaseManifestFile(path); !released) {
          err = Errorf("ein verwaister chunk liess sich nicht zum entfernen freigeben: {}", released.error());
        }
      }
      if (!err) {
        if (auto removed = repo_->files().Remove(path); !removed) {
          // A file removed meanwhile is not counted.
          if (removed.error().Errno() == ENOENT) continue;
          err = Errorf("ein verwaister chunk konnte nicht entfernt werden: {}", removed.error());
        }
      }
      std::lock_guard lock(mutex);
      if (err) {
        if (!failure) failure = std::move(err);
        // Other workers end before claiming another item. Removals already done stay, and the
        // counts are not returned.
        stop = true;
        return;
      }
      result.Chunks++;
      // The size comes from the lstat taken before removal.
      result.Bytes += static_cast<int64_t>(st.st_size);
    }
  };
  // One thread per 256 orphans, from 1 to 4: 700 orphans give 2 threads, 2000 give 4.
  const size_t threads = std::clamp<size_t>(orphans.size() / 256, 1, kSweepListers);
  RunOnThreads(threads, work);
  if (failure) return Fail(*failure);

  repo_->logger().Info("verwaiste chunks bereinigt", {logging::Int("chunks", result.Chunks),
                                                     logging::Int("freigegebene_bytes", result.Bytes),
                                                     logging::Bool("nur_simulation", false)});
  return result;
}

}  // namespace vantrel::repository
