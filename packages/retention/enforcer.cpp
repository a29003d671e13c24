/*
 * Turns a policy into a plan and carries it out against one repository. gather joins the catalog
 * rows with the protection that a Sweep reads for each backup, and it marks backups that others
 * still need. Preview hands the result to Apply and stops there. Execute applies the plan a first
 * time, lets the gate name deletable backups that must stay and then plans again, deletes the
 * plan's backups through the same Sweep, releases the gate and prunes orphaned chunks. Summary
 * turns an ExecutionResult into the text for the operator.
 */
#include "retention/enforcer.h"

#include <fmt/format.h>

#include <unordered_set>

#include "repository/holds.h"
#include "repository/sweep.h"

namespace vantrel::retention {

Result<Enforcer> NewEnforcer(std::shared_ptr<repository::LocalRepository> repo, logging::Logger logger) {
  // A null repository is refused here, so every later member may dereference targetRepository
  // without a check.
  if (!repo) return Fail(Error("die aufbewahrung braucht ein repository"));
  Enforcer e;
  e.targetRepository = std::move(repo);
  e.logger = logger.WithComponent("retention");
  return e;
}

Result<Enforcer::gathered> Enforcer::gather(const Context& ctx) const {
  auto catalog = targetRepository->Catalog(ctx);
  if (!catalog) return Fail(Errorf("die backups konnten nicht ermittelt werden: {}", catalog.error()));
  // The sweep starts as the kept reading from ReadRepositoryOnce. When that is null, a fresh Sweep
  // over the catalog's IDs is begun, and it serves only this call.
  gathered out{.candidates = {}, .sweep = reading};
  if (!out.sweep) {
    std::vector<std::string> ids;
    ids.reserve(catalog->Entries.size());
    for (const repository::CatalogEntry& e : catalog->Entries) ids.push_back(e.BackupID);
    auto begun = repository::Sweep::Begin(ctx, targetRepository, ids);
    if (!begun) return Fail(Errorf("die backups konnten nicht ermittelt werden: {}", begun.error()));
    out.sweep = std::move(*begun);
  }
  // A backup counts as an incremental parent only if some child names it and that child cannot be
  // restored on its own. A self-contained child does not pin its parent.
  std::unordered_set<std::string> parents;
  for (const repository::CatalogEntry& e : catalog->Entries) {
    if (!e.ParentBackupID.empty() && !e.SelfContainedRestore) parents.insert(e.ParentBackupID);
  }
  std::vector<BackupCandidate>& candidates = out.candidates;
  candidates.reserve(catalog->Entries.size());
  for (const repository::CatalogEntry& e : catalog->Entries) {
    BackupCandidate c{.BackupID = e.BackupID,
                      .CompletedAt = e.CompletedAt,
                      .SizeBytes = e.StoredBytes,
                      .ImmutableUntil = std::nullopt,
                      .LegalHold = false,
                      .IsIncrementalParent = false};
    auto status = out.sweep->ProtectionStatusOf(ctx, e.BackupID);
    if (status) {
      c.ImmutableUntil = status->ImmutableUntil;
      c.LegalHold = status->LegalHold;
      // The parent flag is set only on the readable branch. An unreadable backup is kept through
      // Unreadable instead.
      c.IsIncrementalParent = parents.contains(e.BackupID);
    } else {
      // What cannot be read cannot be shown to be unprotected: this run keeps it. Nor can it be
      // shown to be restorable, so it fills no keep rule.
      logger.Warn("die schutzlage eines backups liess sich nicht lesen; es bleibt erhalten",
                  {logging::Str("backup_id", e.BackupID), logging::Str("grund", status.error().Message())});
      c.Unreadable = true;
    }
    // These flags come from what the caller last saw in `held`. Execute merges the gate's fresher
    // answer in later.
    c.InUse = held.InUse.contains(e.BackupID);
    c.AwaitingRecord = held.AwaitingRecord.contains(e.BackupID);
    candidates.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<BackupCandidate>> Enforcer::collectCandidates(const Context& ctx) const {
  VANTREL_ASSIGN_OR_RETURN(gathered g, gather(ctx));
  return std::move(g.candidates);
}

// The candidates are thrown away and only the reading is kept. A failure leaves `reading` as it
// was.
Status Enforcer::ReadRepositoryOnce(const Context& ctx) {
  VANTREL_ASSIGN_OR_RETURN(gathered g, gather(ctx));
  reading = std::move(g.sweep);
  return Ok();
}

Result<Plan> Enforcer::Preview(const Context& ctx, const Policy& policy) const {
  VANTREL_ASSIGN_OR_RETURN(std::vector<BackupCandidate> candidates, collectCandidates(ctx));
  return Apply(candidates, timeSource(), policy);
}

Execution Enforcer::Execute(const Context& ctx, const Policy& policy) const {
  auto collected = gather(ctx);
  if (!collected) return Execution{.Result = std::nullopt, .Err = collected.error()};
  // This is a pointer into `collected`, so the second Apply sees the flags merged below.
  std::vector<BackupCandidate>* candidates = &collected->candidates;
  repository::Sweep& sweep = *collected->sweep;
  const Time now = timeSource();
  auto plan = Apply(*candidates, now, policy);
  if (!plan) return Execution{.Result = std::nullopt, .Err = plan.error()};
  bool reserved = false;
  // The gate is consulted only when Reserve is set and the first plan deletes something. After a
  // successful Reserve, `reserved` records that one Release is owed.
  if (gate.Reserve && plan->DeletableCount > 0) {
    // Which of the deletable backups must stay is decided here, under the gate's lock, and the
    // plan is made again with them kept.
    auto held = gate.Reserve(ctx, plan->DeletableBackupIDs());
    // Reserve failed, so nothing is held and no Release is owed. The run ends with no result and
    // no deletion.
    if (!held) {
      return Execution{.Result = std::nullopt,
                       .Err = Errorf("die auftraege, die backups lesen oder noch vermerken, liessen sich nicht "
                                     "pruefen: {}",
                                     held.error())};
    }
    reserved = true;
    // A fresh plan is made only when the gate held something. Flags are ORed, so a backup the
    // caller already saw as held stays held.
    if (!held->InUse.empty() || !held->AwaitingRecord.empty()) {
      for (BackupCandidate& c : *candidates) {
        c.InUse = c.InUse || held->InUse.contains(c.BackupID);
        c.AwaitingRecord = c.AwaitingRecord || held->AwaitingRecord.contains(c.BackupID);
      }
      plan = Apply(*candidates, now, policy);
      if (!plan) {
        // No deletion happened, so the lock is given back with an empty list.
        if (gate.Release) gate.Release({});
        return Execution{.Result = std::nullopt, .Err = plan.error()};
      }
    }
  }
  Execution out;
  ExecutionResult& result = out.Result.emplace();
  result.Plan = *std::move(plan);
  result.DeletedBackupIDs.reserve(static_cast<size_t>(result.Plan.DeletableCount));
  // The gate learns what was deleted before the pruning, which needs no lock of its.
  auto release = [&] {
    if (reserved && gate.Release) gate.Release(result.DeletedBackupIDs);
    reserved = false;
  };
  if (result.Plan.DeletableCount == 0) {
    release();
    logger.Info("die aufbewahrungsregel loescht nichts",
                {logging::Str("regel", policy.Name), logging::Int("geschuetzt", result.Plan.ProtectedCount)});
  } else {
    logger.Warn("die aufbewahrungsregel loescht backups",
                {logging::Str("regel", policy.Name), logging::Int("anzahl", result.Plan.DeletableCount),
                 logging::Int("bleiben", result.Plan.KeptCount)});
  }
  // Cancellation is checked before each deletion. Returning here skips the pruning and leaves both
  // Result and Err set. Example: a cancel after b2 yields DeletedBackupIDs {"b2"} and
  // ChunksRemoved 0.
  for (const std::string& id : result.Plan.DeletableBackupIDs()) {
    if (auto err = ctx.Err()) {
      release();
      out.Err = *err;
      return out;
    }
    // A failed deletion is recorded and the loop moves on to the next ID. The failed ID never
    // reaches DeletedBackupIDs or Release.
    if (auto st = sweep.DeleteBackup(ctx, id); !st) {
      logger.Error("ein backup liess sich nicht loeschen",
                   {logging::Str("backup_id", id), logging::Str("grund", st.error().Message())});
      result.FailedBackupIDs.push_back(id);
      result.Failures.push_back(fmt::format("{}: {}", id, st.error().Message()));
      continue;
    }
    result.DeletedBackupIDs.push_back(id);
    if (afterDeletion) afterDeletion(id);
  }
  // The gate hears of the deletions before the pruning starts, so its lock does not cover the
  // pruning.
  release();
  // Also when nothing was deleted: the chunks of runs that failed or were cancelled, and of
  // applications that ended before their pruning, are given back only here.
  auto pruned = sweep.PruneOrphanedChunks(ctx);
  // Err stays empty here, and ChunksRemoved and BytesFreed remain 0. The failure shows only
  // through PruneFailure and IsPartialFailure.
  if (!pruned) {
    logger.Error("die bereinigung nach der aufbewahrung schlug fehl", {logging::Str("grund", pruned.error().Message())});
    // The run still succeeded in its deletions, but it must not read as a clean one.
    result.PruneFailure = pruned.error().Message();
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
  // Failed deletions take precedence over the other cases. Example: 1 deleted and 1 failed reads
  // "1 von 2 Backups geloescht, 1 Fehler". A pruning failure is appended after that.
  if (!FailedBackupIDs.empty()) {
    std::string s = fmt::format(
        "TEILWEISE FEHLGESCHLAGEN: {} von {} Backups geloescht, {} Fehler. {} Bloecke bereinigt, {} Byte frei.",
        DeletedBackupIDs.size(), DeletedBackupIDs.size() + FailedBackupIDs.size(), FailedBackupIDs.size(),
        ChunksRemoved, BytesFreed);
    if (!PruneFailure.empty()) s += fmt::format(" Die Bereinigung ist fehlgeschlagen: {}", PruneFailure);
    return s;
  }
  if (!PruneFailure.empty()) {
    return fmt::format(
        "TEILWEISE FEHLGESCHLAGEN: {} Backups geloescht, aber die Bereinigung ist fehlgeschlagen: {}. Die Bloecke "
        "der geloeschten Backups belegen weiter Speicher, bis eine spaetere Anwendung sie bereinigt.",
        DeletedBackupIDs.size(), PruneFailure);
  }
  std::string s = fmt::format("{} Backups geloescht, {} Bloecke bereinigt, {} Byte frei.", DeletedBackupIDs.size(),
                              ChunksRemoved, BytesFreed);
  // Backups were deleted but no bytes came back. This means every one of their chunks is still
  // named by a backup that remains.
  if (!DeletedBackupIDs.empty() && BytesFreed == 0) {
    s += " Es wurde kein Speicher frei: Die Bloecke der geloeschten Backups werden von verbliebenen weiterhin "
         "gebraucht (Deduplizierung).";
  }
  return s;
}

}  // namespace vantrel::retention
