// Pruning: deletes chunk files that no committed manifest references. It relies on the repository
// lock: while this instance holds it no other writer runs, so a chunk no manifest names is not one
// that a running session has stored or found stored and will name in its manifest; the chunks of
// sessions that ended without commit are orphans. The lock does not keep out the sessions of this
// instance itself, nor does it hold once an operator removed the file and another writer took it:
// pruning refuses in both cases.
#include <cerrno>
#include <unordered_set>

#include "core/files.h"
#include "repository/repository.h"
#include "repository/scan.h"

namespace vantrel::repository {

Status LocalRepository::pruningAllowed() const {
  if (sessionTally().Open > 0) {
    return Fail(Error("die bereinigung ist nicht möglich, solange eine schreibsession dieses vorgangs offen ist"));
  }
  if (auto st = checkLockHeld(); !st) return Fail(Errorf("die bereinigung wurde abgebrochen: {}", st.error()));
  return Ok();
}

Result<LocalRepository::PruneResult> LocalRepository::PruneOrphanedChunks(const Context& ctx, bool dryRun) {
  if (!IsWritable()) {
    return Fail(Error("die bereinigung verlangt eine schreibsperre; das repository wurde nur lesend geöffnet"));
  }
  if (!dryRun) VANTREL_TRY(pruningAllowed());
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
    if (result.Chunks % 256 == 255) VANTREL_TRY(pruningAllowed());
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
