// Pruning: deletes chunk files that no committed manifest references. It relies on the repository
// lock: while it is held no backup can be written, so every unreferenced chunk (those of sessions
// that ended without commit included) is an orphan.
#include <cerrno>
#include <unordered_set>

#include "core/files.h"
#include "repository/repository.h"
#include "repository/scan.h"

namespace vantrel::repository {

Result<LocalRepository::PruneResult> LocalRepository::PruneOrphanedChunks(const Context& ctx, bool dryRun) {
  if (!IsWritable()) {
    return Fail(Error("die bereinigung verlangt eine schreibsperre; das repository wurde nur lesend geöffnet"));
  }
  VANTREL_ASSIGN_OR_RETURN(std::vector<std::string> ids, ListManifestBackupIDs());
  std::unordered_set<std::string> referenced;
  for (const std::string& id : ids) {
    // Deleting the chunks of a manifest that might still be repaired would destroy its backup.
    auto manifest = ReadManifest(ctx, id);
    if (!manifest) {
      return Fail(Errorf("die bereinigung wurde abgebrochen: das manifest von {} ist nicht lesbar ({})", id,
                         manifest.error()));
    }
    if (!manifest->Entries) continue;
    for (const ManifestEntry& entry : *manifest->Entries) {
      for (const ChunkReference& ref : entry.Chunks) referenced.insert(ref.ID.Text());
    }
  }

  PruneResult result;
  auto isReferenced = [&](std::string_view name) { return referenced.contains(std::string(name)); };
  auto walked = walkChunkDirectory(ctx, JoinPath({rootPath_, "chunks"}), [&](const ChunkFile& file) -> Status {
    if (referenced.contains(file.Name)) return Ok();
    if (dryRun) {
      result.Chunks++;
      result.Bytes += file.Size;
      return Ok();
    }
    // The file as found is deleted, also where it lies outside its fan-out directory, so that
    // what is counted is what is gone.
    if (descriptor_.Immutable) {
      if (auto st = releaseManifestFile(file.Path); !st) {
        return Fail(Errorf("ein verwaister chunk liess sich nicht zum entfernen freigeben: {}", st.error()));
      }
    }
    if (auto st = files().Remove(file.Path); !st) {
      if (st.error().Errno() == ENOENT) return Ok();
      return Fail(Errorf("ein verwaister chunk konnte nicht entfernt werden: {}", st.error()));
    }
    result.Chunks++;
    result.Bytes += file.Size;
    return Ok();
  }, isReferenced);
  if (!walked) return Fail(walked.error());

  logger_.Info("verwaiste chunks bereinigt", {logging::Int("chunks", result.Chunks),
                                              logging::Int("freigegebene_bytes", result.Bytes),
                                              logging::Bool("nur_simulation", dryRun)});
  return result;
}

}  // namespace vantrel::repository
