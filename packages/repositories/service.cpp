/*
 * Implements the repository workflows over a Registry, whose store-backed form forwards each call
 * to the PostgreSQL store unchanged. Register and every check first open the location through
 * openForInspection, whose 30-second bound covers only the opening. The checks share runCheck: it
 * loads the registration, opens the directory, runs the check under checkBound_, builds the
 * CheckResult, then releases the repository's lock. Register and UpdateStatus write their audit
 * event only after the store change has succeeded.
 */
#include "repositories/service.h"

#include <tuple>
#include <utility>

#include "repository/health.h"
#include "repository/scan.h"
#include "repository/scan_json.h"

namespace vantrel::repositories {

namespace {

// This bound covers only the opening of a repository; the check that follows runs under
// checkBound_ instead.
constexpr Duration kInspectionOpenTimeout = std::chrono::seconds(30);

// A plain adapter: each call goes to the store with its arguments unchanged, and the store's
// errors pass through as they are.
class storeRegistry final : public Registry {
 public:
  explicit storeRegistry(std::shared_ptr<catalog::PostgresStore> store) : store_(std::move(store)) {}
  Result<catalog::Repository> GetRepository(const Context& ctx, const UUID& id) override {
    return store_->GetRepository(ctx, id);
  }
  Result<std::vector<catalog::Repository>> ListRepositories(const Context& ctx) override {
    return store_->ListRepositories(ctx);
  }
  Result<catalog::Repository> RegisterRepository(const Context& ctx, const catalog::RepositoryRegistration& reg) override {
    return store_->RegisterRepository(ctx, reg);
  }
  Result<catalog::Repository> UpdateRepositoryStatus(const Context& ctx, const UUID& id,
                                                  const catalog::RepositoryStatus& status) override {
    return store_->UpdateRepositoryStatus(ctx, id, status);
  }

 private:
  std::shared_ptr<catalog::PostgresStore> store_;
};

}  // namespace

std::shared_ptr<Registry> NewStoreRegistry(std::shared_ptr<catalog::PostgresStore> store) {
  return std::make_shared<storeRegistry>(std::move(store));
}

Service::Service(std::shared_ptr<Registry> registry, std::shared_ptr<audit::Recorder> auditRecorder,
                 logging::Logger logger, Duration checkBound)
    : registry_(std::move(registry)),
      auditRecorder_(std::move(auditRecorder)),
      logger_(std::move(logger)),
      checkBound_(checkBound) {}

Result<std::shared_ptr<repository::LocalRepository>> Service::openForInspection(const Context& ctx,
                                                                                const std::string& location) const {
  // The bounded context derives from ctx, so a cancelled request also stops the opening. cancel
  // runs as soon as Open returns, and the repository is used afterwards under other contexts.
  auto [bounded, cancel] = WithTimeout(ctx, kInspectionOpenTimeout);
  auto repo = repository::Open(bounded, location, true, logger_);
  cancel();
  return repo;
}

Result<std::vector<catalog::Repository>> Service::List(const Context& ctx) { return registry_->ListRepositories(ctx); }

Result<catalog::Repository> Service::Get(const Context& ctx, const UUID& id) {
  return registry_->GetRepository(ctx, id);
}

Result<catalog::Repository> Service::Register(const Context& ctx, const std::string& name, const std::string& location,
                                           const std::string& repositoryType, const audit::Actor& actor) {
  auto opened = openForInspection(ctx, location);
  // Marking with the sentinel lets callers match ErrRepositoryUnreadable while the message keeps
  // the opening's own text.
  if (!opened) return Fail(opened.error().Mark(ErrRepositoryUnreadable));
  // The descriptor is read before the lock goes, since the registration takes its identity and
  // hardening from it.
  repository::Descriptor descriptor = (*opened)->Descriptor();
  // A failure to release the lock is only logged; the registration goes on.
  if (Status st = (*opened)->ReleaseLock(); !st) {
    logger_.WithContext(ctx).Warn("das geprüfte repository liess sich nicht schliessen",
                                  {logging::Err("grund", st.error())});
  }
  // An empty repositoryType is stored as "local". A refusal from the registry, such as a taken
  // name or location, returns at once, so no audit event is written.
  VANTREL_ASSIGN_OR_RETURN(
      catalog::Repository repo,
      registry_->RegisterRepository(ctx, catalog::RepositoryRegistration{
                                             .Name = name,
                                             .RepositoryType = repositoryType.empty() ? "local" : repositoryType,
                                             .Location = location,
                                             .Status = catalog::RepositoryStatusActive,
                                             .Hardened = descriptor.Immutable,
                                             .RepositoryUUID = descriptor.RepositoryID}));
  // The recorder pointer may be null, in which case nothing is recorded.
  audit::RecordSuccess(auditRecorder_.get(), logger_, ctx,
                       audit::SuccessEvent(actor, "REPOSITORY_REGISTERED", "repository", repo.ID,
                                           {{"name", json::Value(repo.Name)},
                                            {"location", json::Value(repo.Location)},
                                            {"hardened", json::Value(repo.Hardened)}}));
  return repo;
}

Result<catalog::Repository> Service::UpdateStatus(const Context& ctx, const UUID& id,
                                               const catalog::RepositoryStatus& status, const audit::Actor& actor) {
  // Unlike Register, the directory is not opened here: only the registration changes, and the new
  // status string is what the audit event records.
  VANTREL_ASSIGN_OR_RETURN(catalog::Repository repo, registry_->UpdateRepositoryStatus(ctx, id, status));
  audit::RecordSuccess(auditRecorder_.get(), logger_, ctx,
                       audit::SuccessEvent(actor, "REPOSITORY_STATUS_CHANGED", "repository", repo.ID,
                                           {{"status", json::Value(std::string(status))}}));
  return repo;
}

Result<CheckResult> Service::runCheck(const Context& ctx, const UUID& id, const Check& check) {
  VANTREL_ASSIGN_OR_RETURN(catalog::Repository registration, registry_->GetRepository(ctx, id));
  auto opened = openForInspection(ctx, registration.Location);
  // A directory that does not open is a result, not an error: Reachable is false, Fault holds why,
  // RepositoryUUID stays empty and Details stay absent. Only a failed registry lookup returns an
  // error.
  if (!opened) return CheckResult{.Reachable = false, .Fault = opened.error()};
  // A check that outlasts the bound could not be answered any more; it stops then.
  Context checkContext = ctx;
  // The no-op lets cancel() run unconditionally below when no bound applies.
  CancelFunc cancel = [] {};
  // A checkBound_ of zero or less leaves checkContext equal to ctx, so only the caller's own
  // deadline limits the check.
  if (checkBound_ > Duration::zero()) std::tie(checkContext, cancel) = WithTimeout(ctx, checkBound_);
  Outcome outcome = check(checkContext, **opened, registration);
  cancel();
  // Reachable only means the check reported no fault, so an identity mismatch or a failed scan
  // also reads as unreachable, even though RepositoryUUID is filled in from the opened directory.
  CheckResult result{.Reachable = !outcome.Fault.has_value(),
                     .RepositoryUUID = (*opened)->Descriptor().RepositoryID,
                     .Fault = std::move(outcome.Fault),
                     .Details = std::move(outcome.Details)};
  // The lock is released only after the result is built; a failed release is logged and the result
  // is still returned.
  if (Status st = (*opened)->ReleaseLock(); !st) {
    logger_.WithContext(ctx).Warn("das repository liess sich nicht schliessen", {logging::Err("grund", st.error())});
  }
  return result;
}

Result<CheckResult> Service::Test(const Context& ctx, const UUID& id) {
  return runCheck(ctx, id, [](const Context&, repository::LocalRepository& repo, const catalog::Repository& reg) {
    repository::Descriptor d = repo.Descriptor();
    Outcome result;
    result.Details = std::map<std::string, json::Value>{{"repository_uuid", json::Value(d.RepositoryID)},
                                                        {"format_version", json::Value(d.FormatVersion)},
                                                        {"hardened", json::Value(d.Immutable)}};
    // A registration without a stored UUID never mismatches. For example, registered "A" and found
    // "B" sets identity_mismatch and a fault naming both.
    if (!reg.RepositoryUUID.empty() && reg.RepositoryUUID != d.RepositoryID) {
      (*result.Details)["identity_mismatch"] = json::Value(true);
      result.Fault = Error("das repository unter diesem pfad ist nicht mehr dasselbe (erwartet " + reg.RepositoryUUID +
                           ", vorgefunden " + d.RepositoryID + ")");
    }
    return result;
  });
}

Result<CheckResult> Service::Health(const Context& ctx, const UUID& id) {
  return runCheck(ctx, id, [](const Context& checkCtx, repository::LocalRepository& repo, const catalog::Repository&) {
    // Health yields a report rather than a Result, so this check never sets a fault and always
    // counts as reachable.
    repository::HealthReport h = repo.Health(checkCtx);
    Outcome result;
    result.Details = std::map<std::string, json::Value>{
        {"status", json::Value(h.Status)},
        {"message", json::Value(h.Message)},
        {"recommended_action", json::Value(h.RecommendedAction)},
        {"backup_count", json::Value(static_cast<int64_t>(h.BackupCount))},
        {"capacity_bytes", json::Value(h.CapacityBytes)},
        {"used_bytes", json::Value(h.UsedBytes)},
        {"free_bytes", json::Value(h.FreeBytes)},
        {"used_percentage", json::Value(h.UsedPercentage())},
        {"latency_ms", json::Value(h.LatencyMilliseconds)}};
    return result;
  });
}

Result<CheckResult> Service::IntegrityScan(const Context& ctx, const UUID& id, bool deep) {
  return runCheck(ctx, id,
                  [deep](const Context& checkCtx, repository::LocalRepository& repo, const catalog::Repository&) {
                    Outcome result;
                    auto scan = repo.Scan(checkCtx, deep, nullptr);
                    if (!scan) {
                      result.Fault = scan.error();
                      return result;
                    }
                    // A default json::Value stays null, so affected_backup_ids is null rather than
                    // an empty array when no backup is affected.
                    json::Value affected;  // null when none
                    if (!scan->AffectedBackupIDs.empty()) {
                      json::Value::Array ids;
                      for (const auto& backupID : scan->AffectedBackupIDs) ids.emplace_back(backupID);
                      affected = json::Value(std::move(ids));
                    }
                    // Orphaned chunks do not count against health: 3 orphaned, 0 missing, 0
                    // corrupted and no affected backups still gives healthy = true.
                    bool healthy = scan->MissingChunks == 0 && scan->CorruptedChunks == 0 &&
                                   scan->AffectedBackupIDs.empty();
                    result.Details = std::map<std::string, json::Value>{
                        {"verified_chunk_contents", json::Value(scan->VerifiedChunkContents)},
                        {"backups_checked", json::Value(static_cast<int64_t>(scan->BackupsChecked))},
                        {"backups_healthy", json::Value(static_cast<int64_t>(scan->BackupsHealthy))},
                        {"chunks_checked", json::Value(scan->ChunksChecked)},
                        {"missing_chunks", json::Value(scan->MissingChunks)},
                        {"corrupted_chunks", json::Value(scan->CorruptedChunks)},
                        {"orphaned_chunks", json::Value(scan->OrphanedChunks)},
                        {"healthy", json::Value(healthy)},
                        {"summary", json::Value(scan->Summary())},
                        {"affected_backup_ids", std::move(affected)}};
                    return result;
                  });
}

Result<CheckResult> Service::RebuildCatalog(const Context& ctx, const UUID& id) {
  return runCheck(ctx, id, [](const Context& checkCtx, repository::LocalRepository& repo, const catalog::Repository&) {
    Outcome result;
    // Unlike the other checks this one writes: the rebuilt catalog replaces the catalog file in
    // the repository.
    auto catalog = repo.RebuildCatalog(checkCtx);
    if (!catalog) {
      result.Fault = catalog.error();
      return result;
    }
    // The count covers only manifests that passed reading and verification; the rebuild logs the
    // skipped ones but leaves them out of this number.
    result.Details = std::map<std::string, json::Value>{
        {"backups_in_catalog", json::Value(static_cast<int64_t>(catalog->Entries.size()))}};
    return result;
  });
}

}  // namespace vantrel::repositories
