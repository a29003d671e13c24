// The restore runner: restores a backup, or the part below a path prefix, into a target directory.
// Every manifest path is checked before anything is written; each file is restored through a
// temporary file beside its place, verified, flushed and renamed, so no half-written file ever
// appears at a final path.
//
// Nothing is ever written outside the target: the target is opened once without following a
// symbolic link on any component (or handed in so opened), and every destination is resolved below
// that descriptor one component at a time, again without following links, whatever an earlier
// restore, the backup itself or someone during the restore left there. Modes from the manifest
// carry permission bits only (0777).
//
// Files are written by several threads at once and put in place in manifest order: FileRestored
// sees the paths in order, every file at or before a reported path is in place, and no file after
// the last reported one is: a run that ends early (cancelled or failed) removes the files it wrote
// ahead. The engine's progress callback is never called concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backupengine/engine.h"
#include "core/context.h"
#include "core/json.h"
#include "logging/logger.h"
#include "repository/manifest.h"

namespace vantrel::runners {

inline constexpr std::string_view kRestoreTempPrefix = ".vantrel-restore-";

struct RestoreRunOptions {
  std::string BackupID;
  std::string TargetPath;
  std::string PathPrefix;  // one trailing "/" is ignored
  bool OverwriteExisting = false;
  bool RestorePermissions = false;
  backupengine::ProgressCallback EngineProgress;
  std::string ResumeAfterPath;
  std::function<void(const std::string& path, int64_t size)> FileRestored;
  // The target, opened by a caller that judged it (OpenDirectoryNoFollow); kept open by the caller
  // during the run. -1: the runner resolves TargetPath once and opens that place itself.
  int TargetDirectory = -1;
};

struct RestoreRunResult {
  std::string BackupID;
  std::string TargetPath;
  int FilesRestored = 0;
  int DirectoriesCreated = 0;
  int SymlinksCreated = 0;
  int64_t BytesRestored = 0;
  int SkippedExisting = 0;
  int LeftoversRemoved = 0;
  int SkippedResumed = 0;
  int VerifiedFiles = 0;
  vantrel::Duration Duration{0};

  // The outcome in one German line.
  std::string Summary() const;
};
inline auto JsonFields(const RestoreRunResult*) {
  using T = RestoreRunResult;
  return std::make_tuple(
      json::Field("backup_id", &T::BackupID), json::Field("target_path", &T::TargetPath),
      json::Field("files_restored", &T::FilesRestored), json::Field("directories_created", &T::DirectoriesCreated),
      json::Field("symlinks_created", &T::SymlinksCreated), json::Field("bytes_restored", &T::BytesRestored),
      json::Field("skipped_existing", &T::SkippedExisting), json::Field("leftovers_removed", &T::LeftoversRemoved),
      json::Field("skipped_resumed", &T::SkippedResumed), json::Field("verified_files", &T::VerifiedFiles),
      json::Field("duration", &T::Duration));
}

struct RestoreRunner {
  backupengine::Engine engine;  // the repository may be opened read-only
  logging::Logger logger;

  Result<RestoreRunResult> RunRestore(const Context& ctx, RestoreRunOptions options) const;
};

// Refuses a non-empty target unless allowed; target names it in messages.
Status guardTargetDirectory(int dirfd, const std::string& target, bool allowNonEmpty);
Result<std::vector<const repository::ManifestEntry*>> selectAndValidateEntries(
    const std::vector<repository::ManifestEntry>& entries, const std::string& target, std::string_view prefix);
Status validateManifestPath(std::string_view path, const std::string& target);
// Permission bits of a mode text (octal, at most 32 bits), masked to 0777.
Result<unsigned> parseFileMode(std::string_view text);
// Removes the temporary files of an interrupted run below the open target; target names it in logs.
int removeRestoreLeftovers(int dirfd, const std::string& target, const logging::Logger& logger);

}  // namespace vantrel::runners
