/*
 * Keeps a backup's later protection in its hold file and merges that file with the manifest's own
 * end. The three changing operations share one sequence: refuse on read-only instances, read the
 * current state, load the hold or start an empty one, append a history row and write the hold
 * atomically. Each then logs and reads the status back. Deletion checks the merged protection,
 * removes the manifest, and then tidies away the hold file and the catalog row. Any failure to
 * read a hold fails the status reads, so extension and deletion of that backup stop there.
 */
#include "repository/holds.h"
#include "repository/holds_json.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/files.h"
#include "repository/repository.h"
#include "repository/repository_json.h"
#include "repository/sweep.h"

namespace vantrel::repository {

namespace {

constexpr std::string_view kReadOnlyProtection = "das repository wurde nur lesend geöffnet; der schutz lässt sich nicht ändern";

// Uses lstat, so a dangling link at the path also counts as existing.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The manifest's end is the base, and the hold's end replaces it only when strictly later.
// Example: with a manifest end of May 11, a hold end of May 21 wins and sets UntilFromHold, while
// a hold end of May 6 leaves May 11. The legal hold fields are always taken from the hold. An
// error reading the hold is returned as it is.
Result<ProtectionStatus> protectionStatusFromManifest(const LocalRepository& repo, std::string_view manifestBackupID,
                                                      const std::optional<Time>& manifestUntil) {
  ProtectionStatus status;
  status.BackupID = std::string(manifestBackupID);
  status.ImmutableUntil = manifestUntil;
  VANTREL_ASSIGN_OR_RETURN(std::optional<RetentionHold> hold, repo.ReadRetentionHold(manifestBackupID));
  if (hold) {
    status.LegalHold = hold->LegalHold;
    status.LegalHoldReason = hold->LegalHoldReason;
    if (hold->ImmutableUntil && (!status.ImmutableUntil || hold->ImmutableUntil->After(*status.ImmutableUntil))) {
      status.ImmutableUntil = hold->ImmutableUntil;
      status.UntilFromHold = true;
    }
  }
  return status;
}

// Without a hold file this returns a record with only BackupID set: no end, no legal hold and an
// empty history.
Result<RetentionHold> loadOrCreateHold(const LocalRepository& repo, std::string_view backupID) {
  VANTREL_ASSIGN_OR_RETURN(std::optional<RetentionHold> hold, repo.ReadRetentionHold(backupID));
  if (hold) return *std::move(hold);
  RetentionHold fresh;
  fresh.BackupID = std::string(backupID);
  return fresh;
}

// The hold is taken by value, so the UpdatedAt stamp never reaches the caller's copy.
Status writeRetentionHold(const LocalRepository& repo, RetentionHold hold) {
  hold.UpdatedAt = repo.timeSource().Now().UTC();
  auto bytes = json::Encode(hold, true);
  if (!bytes) return Fail(Errorf("der schutzvermerk konnte nicht kodiert werden: {}", bytes.error()));
  std::string path = repo.retentionHoldPath(hold.BackupID);
  // A hold file may carry the attribute from an immutable repository whatever the descriptor says
  // now; the rename onto it would be refused.
  if (fileExists(path)) {
    if (auto st = releaseManifestFile(path); !st) {
      return Fail(Errorf("der bestehende schutzvermerk liess sich nicht zum schreiben freigeben: {}", st.error()));
    }
  }
  // Fixed mode 0600, whatever the hold file had before.
  if (auto st = repo.writeFileAtomically(path, *bytes, 0600); !st) {
    return Fail(Errorf("der schutzvermerk konnte nicht abgelegt werden: {}", st.error()));
  }
  if (repo.Descriptor().Immutable) {
    // The hold is already in place at this point, so a failure to set the flag is only logged and
    // the change is still reported as done.
    if (auto st = setImmutableFlag(path, true); !st) {
      repo.logger().Warn("der schutzvermerk konnte nicht gegen löschung geschützt werden",
                         {logging::Str("backup_id", hold.BackupID), logging::Err("grund", st.error())});
    }
  }
  return Ok();
}

Status removeRetentionHold(const LocalRepository& repo, std::string_view backupID) {
  std::string path = repo.retentionHoldPath(backupID);
  struct stat info {};
  // Only a missing file ends early. Any other lstat failure still goes on to the release and
  // removal, whose own errors are returned. ENOENT from the removal counts as success.
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return Ok();
  VANTREL_TRY(releaseManifestFile(path));
  if (auto st = repo.files().Remove(path); !st && st.error().Errno() != ENOENT) {
    return Fail(Errorf("der schutzvermerk konnte nicht entfernt werden: {}", st.error()));
  }
  return Ok();
}

}  // namespace

bool ProtectionStatus::IsProtectedAt(Time t) const {
  // The comparison is strict: at the exact end instant the backup is no longer protected. A legal
  // hold protects whatever the end.
  return LegalHold || (ImmutableUntil && t.Before(*ImmutableUntil));
}

std::string ProtectionStatus::Describe(Time t) const {
  // The checks run in order of precedence: a legal hold is reported even when a future end exists.
  // A past end is still described as ended rather than as no protection.
  if (LegalHold && !LegalHoldReason.empty()) return "Fuer Beweiszwecke gehalten: " + LegalHoldReason;
  if (LegalHold) return "Fuer Beweiszwecke gehalten.";
  if (!ImmutableUntil) return "Kein Aufbewahrungsschutz.";
  if (t.Before(*ImmutableUntil)) return fmt::format("Geschuetzt bis {}.", FormatRFC3339(*ImmutableUntil));
  return fmt::format("Die Aufbewahrungsfrist endete am {}.", FormatRFC3339(*ImmutableUntil));
}

// 1 << 20 = 1,048,576 bytes.
constexpr size_t kMaximumHoldFileLength = 1 << 20;

Result<std::optional<RetentionHold>> LocalRepository::ReadRetentionHold(std::string_view backupID) const {
  // The identifier is validated before it is used to build the hold path.
  VANTREL_TRY(validateBackupIdentifier(backupID));
  // A hold record is a few hundred bytes; a file over a megabyte is unreadable, and the backup stays
  // protected as for any unreadable hold.
  auto raw = ReadFile(retentionHoldPath(backupID), kMaximumHoldFileLength);
  if (!raw) {
    // A missing file means no hold, not an error.
    if (raw.error().Errno() == ENOENT) return std::optional<RetentionHold>();
    // An oversized file gets the same "unreadable, still protected" message as a file that fails
    // to decode.
    if (raw.error().Errno() == EFBIG) {
      return Fail(Errorf("der schutzvermerk von {} ist unlesbar; das backup gilt weiterhin als geschützt: {}", backupID,
                         raw.error()));
    }
    return Fail(Errorf("der schutzvermerk konnte nicht gelesen werden: {}", raw.error()));
  }
  RetentionHold hold;
  if (auto st = json::DecodeLenient(*raw, hold); !st) {
    return Fail(Errorf("der schutzvermerk von {} ist unlesbar; das backup gilt weiterhin als geschützt: {}", backupID,
                       st.error()));
  }
  return std::optional<RetentionHold>(std::move(hold));
}

Result<ProtectionStatus> LocalRepository::ProtectionStatusOf(const Context& ctx, std::string_view backupID) const {
  VANTREL_ASSIGN_OR_RETURN(Manifest manifest, ReadManifest(ctx, backupID));
  // Missing or damaged backups fail in ReadManifest before the hold is read. The status carries
  // the manifest's own BackupID.
  return protectionStatusFromManifest(*this, manifest.BackupID, manifest.ImmutableUntil);
}

// For callers that already hold the manifest's id and end: it merges them with the hold without
// reading the manifest again.
Result<ProtectionStatus> protectionStatusOfVerified(const LocalRepository& repo, std::string_view manifestBackupID,
                                                   const std::optional<Time>& manifestUntil) {
  return protectionStatusFromManifest(repo, manifestBackupID, manifestUntil);
}

Result<ProtectionStatus> LocalRepository::ExtendRetention(const Context& ctx, std::string_view backupID, Time newUntil,
                                                          std::string_view actor, std::string_view reason) {
  if (!IsWritable()) return Fail(Error(std::string(kReadOnlyProtection)));
  VANTREL_ASSIGN_OR_RETURN(ProtectionStatus current, ProtectionStatusOf(ctx, backupID));
  // The new end is compared with the merged end, so a later end from the hold must be beaten too.
  // Equal is refused. With no current end, any time passes, even one in the past.
  if (current.ImmutableUntil && !newUntil.After(*current.ImmutableUntil)) {
    return Fail(Errorf("{} (geltend bis {}, verlangt bis {})", ErrRetentionNotShortenable,
                       FormatRFC3339(*current.ImmutableUntil), FormatRFC3339(newUntil)));
  }
  VANTREL_ASSIGN_OR_RETURN(RetentionHold hold, loadOrCreateHold(*this, backupID));
  // Stored in UTC whatever offset the caller gave. PreviousUntil records the merged end that was
  // in force, or stays absent.
  hold.ImmutableUntil = newUntil.UTC();
  hold.History.push_back(RetentionChange{.Action = std::string(kRetentionExtended),
                                         .Actor = std::string(actor),
                                         .Reason = std::string(reason),
                                         .PreviousUntil = current.ImmutableUntil,
                                         .NewUntil = newUntil.UTC(),
                                         .OccurredAt = timeSource().Now().UTC()});
  VANTREL_TRY(writeRetentionHold(*this, std::move(hold)));
  logger().Info("die aufbewahrungsfrist wurde verlängert",
                {logging::Str("backup_id", backupID), logging::Str("bis", FormatRFC3339(newUntil.UTC())),
                 logging::Str("veranlasst_von", actor)});
  // The status is read back from disk, so the caller sees the file as written.
  return ProtectionStatusOf(ctx, backupID);
}

Result<ProtectionStatus> LocalRepository::PlaceLegalHold(const Context& ctx, std::string_view backupID,
                                                         std::string_view actor, std::string_view reason) {
  if (!IsWritable()) return Fail(Error(std::string(kReadOnlyProtection)));
  // Only emptiness is checked, so a reason of blanks is accepted. Placing a hold again replaces
  // the reason and appends another row.
  if (reason.empty()) return Fail(Error("ein legal hold verlangt eine begründung"));
  // Only an existing, intact backup can be held.
  VANTREL_TRY(ReadManifest(ctx, backupID));
  VANTREL_ASSIGN_OR_RETURN(RetentionHold hold, loadOrCreateHold(*this, backupID));
  hold.LegalHold = true;
  hold.LegalHoldReason = std::string(reason);
  hold.History.push_back(RetentionChange{.Action = std::string(kLegalHoldPlaced),
                                         .Actor = std::string(actor),
                                         .Reason = std::string(reason),
                                         .PreviousUntil = std::nullopt,
                                         .NewUntil = std::nullopt,
                                         .OccurredAt = timeSource().Now().UTC()});
  VANTREL_TRY(writeRetentionHold(*this, std::move(hold)));
  logger().Warn("ein backup wird für beweiszwecke gehalten",
                {logging::Str("backup_id", backupID), logging::Str("grund", reason),
                 logging::Str("veranlasst_von", actor)});
  return ProtectionStatusOf(ctx, backupID);
}

Result<ProtectionStatus> LocalRepository::ReleaseLegalHold(const Context& ctx, std::string_view backupID,
                                                           std::string_view actor, std::string_view reason) {
  if (!IsWritable()) return Fail(Error(std::string(kReadOnlyProtection)));
  if (reason.empty()) return Fail(Error("die aufhebung eines legal holds verlangt eine begründung"));
  VANTREL_ASSIGN_OR_RETURN(RetentionHold hold, loadOrCreateHold(*this, backupID));
  // Nothing is written on this path, so a backup without a hold file never gets one.
  if (!hold.LegalHold) {
    // A backup that is gone has no hold either; that it is gone says more.
    if (auto m = ReadManifest(ctx, backupID); !m && m.error().Is(ErrBackupNotInRepository)) return Fail(m.error());
    return Fail(ErrNoLegalHold);
  }
  // ImmutableUntil is left as it is, so an extended end keeps protecting after the release.
  hold.LegalHold = false;
  hold.LegalHoldReason.clear();
  hold.History.push_back(RetentionChange{.Action = std::string(kLegalHoldReleased),
                                         .Actor = std::string(actor),
                                         .Reason = std::string(reason),
                                         .PreviousUntil = std::nullopt,
                                         .NewUntil = std::nullopt,
                                         .OccurredAt = timeSource().Now().UTC()});
  VANTREL_TRY(writeRetentionHold(*this, std::move(hold)));
  logger().Warn("ein legal hold wurde aufgehoben", {logging::Str("backup_id", backupID), logging::Str("grund", reason),
                                                   logging::Str("veranlasst_von", actor)});
  return ProtectionStatusOf(ctx, backupID);
}

Status LocalRepository::DeleteBackup(const Context& ctx, std::string_view backupID) {
  // The order of checks decides the error: an invalid identifier is reported before read-only, and
  // read-only before any manifest lookup, even for an unknown backup.
  VANTREL_TRY(validateBackupIdentifier(backupID));
  if (!IsWritable()) return Fail(Error("das repository wurde nur lesend geöffnet; es kann nichts gelöscht werden"));
  VANTREL_ASSIGN_OR_RETURN(Manifest manifest, ReadManifest(ctx, backupID));
  return deleteVerifiedBackup(*this, backupID, manifest.BackupID, manifest.ImmutableUntil, manifest.TotalChunkCount());
}

// Repeats the identifier and writability checks for callers that reach it without DeleteBackup.
// chunkCount is only logged.
Status deleteVerifiedBackup(LocalRepository& repo, std::string_view backupID, std::string_view manifestBackupID,
                            const std::optional<Time>& manifestUntil, int64_t chunkCount) {
  VANTREL_TRY(validateBackupIdentifier(backupID));
  if (!repo.IsWritable()) return Fail(Error("das repository wurde nur lesend geöffnet; es kann nichts gelöscht werden"));
  VANTREL_ASSIGN_OR_RETURN(ProtectionStatus status, protectionStatusFromManifest(repo, manifestBackupID, manifestUntil));
  if (status.LegalHold) return Fail(Errorf("{} ({})", ErrLegalHoldActive, status.LegalHoldReason));
  // Uses the repository's clock. Because Before is strict, deletion is allowed from the exact end
  // instant on.
  if (status.ImmutableUntil && repo.timeSource().Now().Before(*status.ImmutableUntil)) {
    return Fail(Errorf("{} (geschützt bis {})", ErrRetentionActive, FormatRFC3339(*status.ImmutableUntil)));
  }

  // The path is built from `backupID`, while the protection was looked up under
  // `manifestBackupID`.
  std::string path = repo.manifestPath(backupID);
  if (repo.Descriptor().Immutable) {
    if (auto st = releaseManifestFile(path); !st) {
      return Fail(Errorf("der löschschutz des manifests liess sich nicht aufheben: {}", st.error()));
    }
    // Committed manifests of immutable repositories are read-only.
    Status chmodded = Ok();
    // The mode is changed through a descriptor opened read-only. ENOENT is let through so that the
    // removal below reports the missing backup. The result of the close is not checked.
    if (auto fd = repo.files().Open(path, O_RDONLY, 0); fd) {
      chmodded = repo.files().Chmod(*fd, 0600);
      (void)repo.files().Close(*fd);
    } else if (fd.error().Errno() != ENOENT) {
      chmodded = Fail(fd.error());
    }
    if (!chmodded) {
      return Fail(Errorf("die dateirechte des manifests konnten nicht geändert werden: {}", chmodded.error()));
    }
  }
  if (auto st = repo.files().Remove(path); !st) {
    // A manifest that vanished after it was read turns into ErrBackupNotInRepository.
    if (st.error().Errno() == ENOENT) return Fail(Errorf("{} (kennung {})", ErrBackupNotInRepository, backupID));
    return Fail(Errorf("das manifest konnte nicht entfernt werden: {}", st.error()));
  }
  // The backup is gone; what follows only tidies up.
  if (auto st = removeRetentionHold(repo, backupID); !st) {
    repo.logger().Warn("der schutzvermerk konnte nach dem löschen nicht entfernt werden",
                  {logging::Str("backup_id", backupID), logging::Err(st.error())});
  }
  if (auto st = repo.removeFromCatalog(backupID); !st) {
    repo.logger().Error("der katalog konnte nach dem löschen nicht aktualisiert werden",
                   {logging::Str("backup_id", backupID), logging::Err(st.error())});
  }
  // Nothing here removes chunks; their count is logged as left behind.
  repo.logger().Info("backup gelöscht",
                {logging::Str("backup_id", backupID), logging::Int("chunks_verblieben", chunkCount)});
  return Ok();
}

}  // namespace vantrel::repository
