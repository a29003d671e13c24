#include "retention/enforcer.h"

#include <fmt/format.h>

#include <unordered_set>

#include "repository/holds.h"

namespace vantrel::retention {

Result<Enforcer> NewEnforcer(std::shared_ptr<repository::LocalRepository> repo, logging::Logger logger) {
  if (!repo) return Fail(Error("die aufbewahrung braucht ein repository"));
  Enforcer e;
  e.targetRepository = std::move(repo);
  e.logger = logger.WithComponent("retention");
  return e;
}

Result<std::vector<BackupCandidate>> Enforcer::collectCandidates(const Context& ctx) const {
  auto catalog = targetRepository->Catalog(ctx);
  if (!catalog) return Fail(Errorf("die backups konnten nicht ermittelt werden: {}", catalog.error()));
  std::unordered_set<std::string> parents;
  for (const repository::CatalogEntry& e : catalog->Entries) {
    if (!e.ParentBackupID.empty() && !e.SelfContainedRestore) parents.insert(e.ParentBackupID);
  }
  std::vector<BackupCandidate> candidates;
  candidates.reserve(catalog->Entries.size());
  for (const repository::CatalogEntry& e : catalog->Entries) {
    BackupCandidate c{.BackupID = e.BackupID,
                      .CompletedAt = e.CompletedAt,
                      .SizeBytes = e.StoredBytes,
                      .ImmutableUntil = std::nullopt,
                      .LegalHold = false,
                      .IsIncrementalParent = false};
    auto status = targetRepository->ProtectionStatusOf(ctx, e.BackupID);
    if (status) {
      c.ImmutableUntil = status->ImmutableUntil;
      c.LegalHold = status->LegalHold;
      c.IsIncrementalParent = parents.contains(e.BackupID);
    } else {
      // What cannot be read cannot be shown to be unprotected: this run keeps it.
      logger.Warn("die schutzlage eines backups liess sich nicht lesen; es bleibt erhalten",
                  {logging::Str("backup_id", e.BackupID), logging::Str("grund", status.error().Message())});
      c.LegalHold = true;
    }
    candidates.push_back(std::move(c));
  }
  return candidates;
}

Result<Plan> Enforcer::Preview(const Context& ctx, const Policy& policy) const {
  VANTREL_ASSIGN_OR_RETURN(std::vector<BackupCandidate> candidates, collectCandidates(ctx));
  return Apply(candidates, timeSource(), policy);
}

Execution Enforcer::Execute(const Context& ctx, const Policy& policy) const {
  auto plan = Preview(ctx, policy);
  if (!plan) return Execution{.Result = std::nullopt, .Err = plan.error()};
  Execution out;
  ExecutionResult& result = out.Result.emplace();
  result.Plan = *std::move(plan);
  result.DeletedBackupIDs.reserve(static_cast<size_t>(result.Plan.DeletableCount));
  if (result.Plan.DeletableCount == 0) {
    logger.Info("die aufbewahrungsregel loescht nichts",
                {logging::Str("regel", policy.Name), logging::Int("geschuetzt", result.Plan.ProtectedCount)});
    return out;
  }
  logger.Warn("die aufbewahrungsregel loescht backups",
              {logging::Str("regel", policy.Name), logging::Int("anzahl", result.Plan.DeletableCount),
               logging::Int("bleiben", result.Plan.KeptCount)});
  for (const std::string& id : result.Plan.DeletableBackupIDs()) {
    if (auto err = ctx.Err()) {
      out.Err = *err;
      return out;
    }
    if (auto st = targetRepository->DeleteBackup(ctx, id); !st) {
      logger.Error("ein backup liess sich nicht loeschen",
                   {logging::Str("backup_id", id), logging::Str("grund", st.error().Message())});
      result.FailedBackupIDs.push_back(id);
      result.Failures.push_back(fmt::format("{}: {}", id, st.error().Message()));
      continue;
    }
    result.DeletedBackupIDs.push_back(id);
    if (afterDeletion) afterDeletion(id);
  }
  auto pruned = targetRepository->PruneOrphanedChunks(ctx, false);
  if (!pruned) {
    logger.Error("die bereinigung nach der aufbewahrung schlug fehl", {logging::Str("grund", pruned.error().Message())});
    return out;
  }
  result.ChunksRemoved = pruned->Chunks;
  result.BytesFreed = pruned->Bytes;
  logger.Info("die aufbewahrungsregel wurde angewandt",
              {logging::Str("regel", policy.Name), logging::Int("geloescht", static_cast<int64_t>(result.DeletedBackupIDs.size())),
               logging::Int("bloecke_bereinigt", result.ChunksRemoved), logging::Int("bytes_frei", result.BytesFreed)});
  return out;
}

std::string ExecutionResult::Summary() const {
  if (!FailedBackupIDs.empty()) {
    return fmt::format(
        "TEILWEISE FEHLGESCHLAGEN: {} von {} Backups geloescht, {} Fehler. {} Bloecke bereinigt, {} Byte frei.",
        DeletedBackupIDs.size(), DeletedBackupIDs.size() + FailedBackupIDs.size(), FailedBackupIDs.size(),
        ChunksRemoved, BytesFreed);
  }
  std::string s = fmt::format("{} Backups geloescht, {} Bloecke bereinigt, {} Byte frei.", DeletedBackupIDs.size(),
                              ChunksRemoved, BytesFreed);
  if (!DeletedBackupIDs.empty() && BytesFreed == 0) {
    s += " Es wurde kein Speicher frei: Die Bloecke der geloeschten Backups werden von verbliebenen weiterhin "
         "gebraucht (Deduplizierung).";
  }
  return s;
}

}  // namespace vantrel::retention
