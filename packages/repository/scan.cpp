/*
 * Runs the repository integrity scan and the chunk-directory walk it shares with other callers.
 * ReadChunkDirectory lists one directory, and walkDirectory sorts and recurses through it, handing
 * each chunk-named regular file to a callback. Scan reads each listed manifest, dedupes its chunk
 * references and checks each distinct chunk with verifySingleChunk, which updates the report's
 * counters in place. The set of referenced chunks built during that pass then drives the orphan
 * count in the walk. Finally the report is written as JSON under verification/.
 */
#include "repository/scan.h"
#include "repository/scan_json.h"
#include "repository/scan_internal.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "core/files.h"
#include "crypto/hash.h"
#include "repository/repository.h"
#include "repository/repository_json.h"

namespace vantrel::repository {

Status ReadChunkDirectory(const std::string& directory, std::vector<ChunkDirectoryEntry>& out) {
  // Cleared first so that the early return for a missing directory leaves an empty list.
  out.clear();
  DIR* d = ::opendir(directory.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return Ok();
    return Fail(Errorf("das chunk-verzeichnis konnte nicht gelesen werden: {}",
                       Error::FromErrno(errno, "open " + directory)));
  }
  // readdir returns null both at the end and on error, so only errno, reset here, tells the two
  // apart.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out.push_back({std::string(name), e->d_type});
  }
  // Saved before closedir, which may overwrite errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) {
    return Fail(Errorf("das chunk-verzeichnis konnte nicht gelesen werden: {}",
                       Error::FromErrno(err, "readdir " + directory)));
  }
  return Ok();
}

namespace {

constexpr std::string_view kChunkAction = "Betroffenes Backup erneut erstellen; eine Wiederherstellung ist unvollständig.";

Status walkDirectory(const Context& ctx, const std::string& directory,
                     const std::function<Status(const ChunkFile&)>& callback,
                     const std::function<bool(std::string_view name)>& skip) {
  std::vector<ChunkDirectoryEntry> names;
  VANTREL_TRY(ReadChunkDirectory(directory, names));
  // readdir gives no defined order; sorting by name makes the walk order repeatable.
  std::sort(names.begin(), names.end(),
            [](const ChunkDirectoryEntry& a, const ChunkDirectoryEntry& b) { return a.Name < b.Name; });

  for (const auto& [name, type] : names) {
    if (auto e = ctx.Err()) return Fail(*e);
    // The skip test is applied only when the entry's type says regular file. DT_UNKNOWN entries
    // fall through to lstat and reach the callback, so callbacks must not rely on skip having
    // filtered them.
    if (type == DT_REG && skip && validateChunkIdentifier(name) && skip(name)) continue;
    std::string path = JoinPath({directory, name});
    // A directory known from its entry type is recursed into without an lstat call.
    if (type == DT_DIR) {
      VANTREL_TRY(walkDirectory(ctx, path, callback, skip));
      continue;
    }
    struct stat st {};
    // An entry that cannot be lstat'ed, for example one removed since the listing, is passed over
    // without error.
    if (::lstat(path.c_str(), &st) != 0) continue;
    // lstat resolves DT_UNKNOWN entries; a symbolic link to a directory is not followed, because
    // lstat reports the link itself.
    if (S_ISDIR(st.st_mode)) {
      VANTREL_TRY(walkDirectory(ctx, path, callback, skip));
      continue;
    }
    // Only regular files: a link would lead the caller (pruning, the attribute call) elsewhere.
    if (!S_ISREG(st.st_mode) || !validateChunkIdentifier(name)) continue;
    VANTREL_TRY(callback(ChunkFile{.Name = name, .Path = path, .Size = static_cast<int64_t>(st.st_size)}));
  }
  return Ok();
}

// Checks one referenced chunk and counts it into the report; the error text is the finding.
Status verifySingleChunk(const LocalRepository& repo, const ChunkReference& ref, bool verify, ScanReport& report) {
  const std::string id = ref.ID.Text();
  VANTREL_ASSIGN_OR_RETURN(std::string path, repo.chunkPath(id));
  struct stat st {};
  // Unlike the walk, stat follows links here. A stat error other than ENOENT fails without
  // counting the chunk as missing or corrupted.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      report.MissingChunks++;
      return Fail(Error(fmt::format("Der benötigte Chunk fehlt im Repository ({}).", id)));
    }
    return Fail(Error("Der Chunk konnte nicht geprüft werden: " + Error::FromErrno(errno, "stat " + path).Message()));
  }
  // Counted once the file exists, even if the content check below then fails.
  report.ChunksChecked++;
  if (!verify) return Ok();
  auto bytes = ReadFile(path, static_cast<size_t>(kMaximumStoredChunkLength));
  // A read refused with EFBIG at the maximum stored length counts as corruption, not as a read
  // error.
  if (!bytes && bytes.error().Errno() == EFBIG) {
    // No sound chunk file is that long.
    report.CorruptedChunks++;
    return Fail(Error(fmt::format("Der Chunk ist beschädigt: sein Inhalt passt nicht zu seiner Prüfsumme ({}, {} Byte).",
                                  id, static_cast<int64_t>(st.st_size))));
  }
  // Other read errors fail without raising CorruptedChunks; Scan still marks the backup affected.
  if (!bytes) return Fail(Error("Der Chunk konnte nicht gelesen werden: " + bytes.error().Message()));
  // Bytes that were read are counted even when the digest comparison then fails.
  report.BytesChecked += static_cast<int64_t>(bytes->size());
  // Without a stored digest, the chunk identifier itself is the expected SHA-256 hex.
  const HexDigest& expected = ref.StoredDigest.empty() ? ref.ID : ref.StoredDigest;
  if (expected == crypto::Sha256Hex(*bytes)) return Ok();
  report.CorruptedChunks++;
  return Fail(Error(fmt::format("Der Chunk ist beschädigt: sein Inhalt passt nicht zu seiner Prüfsumme ({}, {} Byte).",
                                id, static_cast<int64_t>(st.st_size))));
}

Status persistScanReport(const LocalRepository& repo, const ScanReport& report) {
  auto text = json::Encode(report, true);
  if (!text) return Fail(text.error());
  Time::Civil c = report.StartedAt.UTC().ToCivil();
  // The name has only second resolution, so two scans started in the same UTC second write the
  // same path.
  std::string name = fmt::format("scan-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.json", c.year, c.month, c.day, c.hour,
                                 c.minute, c.second);
  // Written readable by the owner only (0600).
  return repo.writeFileAtomically(JoinPath({repo.RootPath(), "verification", name}), *text + "\n", 0600);
}

}  // namespace

Status walkChunkDirectory(const Context& ctx, const std::string& directory,
                          const std::function<Status(const ChunkFile&)>& callback,
                          const std::function<bool(std::string_view name)>& skip) {
  return walkDirectory(ctx, directory, callback, skip);
}

std::string ScanReport::Summary() const {
  // The "of" count is BackupsChecked, which also includes unreadable manifests.
  if (!IsHealthy()) {
    return fmt::format("{} von {} Backups sind NICHT vollständig wiederherstellbar ({} Chunks fehlen, {} sind beschädigt).",
                       AffectedBackupIDs.size(), BackupsChecked, MissingChunks, CorruptedChunks);
  }
  return fmt::format("Alle {} Backups sind vollständig; {} Chunks geprüft.", BackupsChecked, ChunksChecked);
}

bool ScanReport::IsHealthy() const {
  // AffectedBackupIDs is tested as well because unreadable manifests and stat or read errors raise
  // none of the chunk counters.
  return MissingChunks == 0 && CorruptedChunks == 0 && AffectedBackupIDs.empty();
}

Result<ScanReport> LocalRepository::Scan(const Context& ctx, bool verifyContents, const ScanProgressCallback& progress) {
  ScanReport report;
  report.RepositoryID = descriptor_.RepositoryID;
  report.StartedAt = timeSource().Now().UTC();
  report.VerifiedChunkContents = verifyContents;
  // Listing failure and an ended context are the only error returns; everything else becomes a
  // finding.
  VANTREL_ASSIGN_OR_RETURN(std::vector<std::string> ids, ListManifestBackupIDs());

  std::unordered_set<std::string> referenced;
  // A chunk shared by two backups is checked once. If it fails, the finding is filed only under
  // the first backup, but the memo still marks the second one affected.
  std::unordered_map<std::string, bool> passed;  // each distinct chunk is checked once per scan
  const int total = static_cast<int>(ids.size());
  for (int i = 0; i < total; ++i) {
    const std::string& id = ids[static_cast<size_t>(i)];
    if (auto err = ctx.Err()) return Fail(*err);
    report.BackupsChecked++;
    // The chunks of an unreadable manifest never enter `referenced`, so their files are later
    // counted as orphans.
    auto manifest = ReadManifest(ctx, id);
    if (!manifest) {
      report.Findings.push_back(ScanFinding{
          .Severity = std::string(kFindingCritical),
          .BackupID = id,
          .ChunkIdentifier = {},
          .Message = "Das Manifest ist nicht verwendbar: " + manifest.error().Message(),
          .RecommendedAction = "Backup als nicht wiederherstellbar behandeln und erneut sichern."});
      report.AffectedBackupIDs.push_back(id);
      continue;
    }

    // The first reference of a chunk in this manifest counts (its stored digest is the expected one).
    std::vector<const ChunkReference*> distinct;
    // Duplicates are removed per manifest; repeats across manifests are handled by the `passed`
    // memo.
    std::unordered_set<HexDigest> seen;
    if (manifest->Entries) {
      for (const ManifestEntry& entry : *manifest->Entries) {
        for (const ChunkReference& ref : entry.Chunks) {
          // The stored pointers stay valid while `manifest` lives, which is the rest of this
          // iteration.
          if (seen.insert(ref.ID).second) distinct.push_back(&ref);
        }
      }
    }
    bool healthy = true;
    for (const ChunkReference* ref : distinct) {
      if (auto err = ctx.Err()) return Fail(*err);
      const std::string chunkID = ref->ID.Text();
      referenced.insert(chunkID);
      if (auto memo = passed.find(chunkID); memo != passed.end()) {
        healthy = healthy && memo->second;
        continue;
      }
      auto checked = verifySingleChunk(*this, *ref, verifyContents, report);
      passed.emplace(chunkID, checked.has_value());
      if (!checked) {
        healthy = false;
        report.Findings.push_back(ScanFinding{.Severity = std::string(kFindingCritical),
                                              .BackupID = id,
                                              .ChunkIdentifier = chunkID,
                                              .Message = checked.error().Message(),
                                              .RecommendedAction = std::string(kChunkAction)});
      }
    }
    if (healthy) {
      report.BackupsHealthy++;
    } else {
      report.AffectedBackupIDs.push_back(id);
    }
    // Not reached for unreadable manifests, because of the continue above, so progress may skip
    // some values of i.
    if (progress) progress(i + 1, total, report.ChunksChecked, report.BytesChecked);
  }

  int64_t orphans = 0;
  // Referenced chunk files with a known regular type are skipped without lstat. The callback
  // re-tests membership because DT_UNKNOWN entries still reach it.
  auto isReferenced = [&](std::string_view name) { return referenced.contains(std::string(name)); };
  auto walked = walkChunkDirectory(ctx, JoinPath({rootPath_, "chunks"}), [&](const ChunkFile& file) -> Status {
    if (!referenced.contains(file.Name)) orphans++;
    return Ok();
  }, isReferenced);
  // A failed walk, including an ended context, is only logged. OrphanedChunks then stays 0, no
  // warning finding is added, and the report is still completed and written.
  if (!walked) {
    logger_.Warn("verwaiste chunks konnten nicht ermittelt werden", {logging::Err(walked.error())});
  } else {
    report.OrphanedChunks = orphans;
    if (orphans > 0) {
      report.Findings.push_back(ScanFinding{
          .Severity = std::string(kFindingWarning),
          .BackupID = {},
          .ChunkIdentifier = {},
          .Message = fmt::format("{} Chunks werden von keinem Backup mehr benötigt und belegen unnötig Speicherplatz.",
                                 orphans),
          .RecommendedAction = "Bereinigung ausführen, sobald keine Sicherung läuft."});
    }
  }

  report.CompletedAt = timeSource().Now().UTC();
  logger_.Info("integritätslauf abgeschlossen",
               {logging::Int("backups_geprueft", report.BackupsChecked), logging::Int("backups_intakt", report.BackupsHealthy),
                logging::Int("chunks_geprueft", report.ChunksChecked), logging::Int("chunks_fehlend", report.MissingChunks),
                logging::Int("chunks_beschaedigt", report.CorruptedChunks)});
  // A report that cannot be written is logged, and the scan result is returned regardless.
  if (auto st = persistScanReport(*this, report); !st) {
    logger_.Warn("der prüfbericht konnte nicht abgelegt werden", {logging::Err(st.error())});
  }
  return report;
}

}  // namespace vantrel::repository
