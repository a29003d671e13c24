// The one-line German outcomes of the runners, as both programs print them.
#include <fmt/format.h>

#include "runners/backup_runner.h"
#include "runners/restore_runner.h"

namespace vantrel::runners {

// The problem list is split in two: DataLossProblemCount of the problems are objects that could
// not be read, and the rest are counted as skipped objects without backupable content. For
// example, 5 problems with 2 data-loss problems give 2 unread and 3 skipped.
std::string BackupRunResult::Summary() const {
  const int dataLoss = DataLossProblemCount();
  const int skipped = static_cast<int>(Problems.size()) - dataLoss;
  std::string suffix;
  if (skipped > 0) {
    suffix = fmt::format(
        " {} Objekt(e) ohne sicherbaren Inhalt (Sockets, Pipes, Gerätedateien) wurden übergangen; das ist kein Fehler.",
        skipped);
  }
  // Any data loss outranks both success texts; every branch still appends the skipped suffix.
  if (dataLoss > 0) {
    return fmt::format("TEILWEISE FEHLGESCHLAGEN: {} Dateien gesichert, {} Objekte konnten nicht gelesen werden.{}",
                       FilesBackedUp, dataLoss, suffix);
  }
  // Without change information, only the plain totals are reported.
  if (!Changes) {
    return fmt::format("Erfolgreich: {} Dateien, {} Verzeichnisse gesichert.{}", FilesBackedUp, DirectoriesRecorded,
                       suffix);
  }
  int readAgain = 0;
  int carried = 0;
  // Only file entries are counted. A decision with a parent entry counts as carried over from
  // ParentBackupID, and one without counts as read again.
  for (const auto& d : Changes->Decisions) {
    if (d.Entry->EntryType != kEntryTypeFile) continue;
    if (d.ParentEntry != nullptr) {
      ++carried;
    } else {
      ++readAgain;
    }
  }
  return fmt::format("Erfolgreich: {} Dateien gesichert, davon {} neu gelesen und {} aus {} übernommen.{}",
                     FilesBackedUp, readAgain, carried, Changes->ParentBackupID, suffix);
}

// Skipped existing objects are mentioned only when at least one was skipped.
std::string RestoreRunResult::Summary() const {
  std::string out = fmt::format("{} Dateien ({} geprüft), {} Verzeichnisse wiederhergestellt.", FilesRestored,
                                VerifiedFiles, DirectoriesCreated);
  if (SkippedExisting > 0) out += fmt::format(" {} vorhandene Objekte wurden übergangen.", SkippedExisting);
  return out;
}

}  // namespace vantrel::runners
