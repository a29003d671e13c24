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
//
// The runner owns the order in which it writes, so it alone decides a resume: it skips the files
// at or before the position only when the files come in byte order of their paths and those files
// are still in the target; otherwise it starts from the beginning. A run after an earlier run of
// the same restore removes that run's temporary files first.
//
// The run never holds the backup's manifest: a first pass checks its hash and every path and
// keeps counts only, and the files are handed to the writers as a further pass reads them, at
// most a fixed number ahead of the last one put in place. Its memory stays flat with the number
// of files (the directories' modes, when restored, are kept until the end).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backupengine/engine.h"
#include "core/context.h"
#include "logging/logger.h"
#include "repository/manifest.h"

namespace vantrel::runners {

inline constexpr std::string_view kRestoreTempPrefix = ".vantrel-restore-";

// What a run is about to do, once its entries are selected and its resume position decided and
// before anything is written; valid only during the BeforeWriting call.
struct RestoreStart {
  // The selected entries in manifest order, read anew from the manifest on each call (the run
  // holds none of them); stops at the first failure of `see`.
  std::function<Status(const std::function<Status(const repository::ManifestEntry&)>& see)> ForEachSelected;
  int64_t SelectedCount = 0;
  std::string ResumeAfterPath;  // the position the run keeps; empty: from the beginning
  bool ResumeDeclined = false;  // a position was given, and the run starts from the beginning instead
  int TargetDirectory = -1;     // the open target

  // True when the run leaves the entry alone whatever lies at its place: a file at or before the
  // position kept.
  bool LeavesAlone(const repository::ManifestEntry& entry) const;
};

struct RestoreRunOptions {
  std::string BackupID;
  std::string TargetPath;
  std::string PathPrefix;  // normalised as NormalizePathPrefix does
  bool OverwriteExisting = false;
  bool RestorePermissions = false;
  backupengine::ProgressCallback EngineProgress;
  // The last file an earlier run of this restore put in place; empty: from the beginning. The
  // run decides whether it can keep it (see above).
  std::string ResumeAfterPath;
  // An earlier run of this restore may have written into the target, and whatever else lies there
  // the caller accepted: existing objects are replaced and the earlier run's temporary files
  // removed. A ResumeAfterPath implies it.
  bool AfterEarlierRun = false;
  // Called once before anything is written; a failure ends the run with that error.
  std::function<Status(const RestoreStart&)> BeforeWriting;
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

struct RestoreRunner {
  backupengine::Engine engine;  // the repository may be opened read-only
  logging::Logger logger;

  Result<RestoreRunResult> RunRestore(const Context& ctx, RestoreRunOptions options) const;
};

// The prefix trimmed of blanks and of every leading and trailing "/": the form in which a prefix
// selects entries.
std::string NormalizePathPrefix(std::string_view prefix);
// True when the path lies at or below the prefix (normalised already); an empty prefix selects all.
bool SelectsPath(std::string_view path, std::string_view normalizedPrefix);
// Refuses a non-empty target unless allowed; target names it in messages.
Status guardTargetDirectory(int dirfd, const std::string& target, bool allowNonEmpty);
Status validateManifestPath(std::string_view path, const std::string& target);
// Permission bits of a mode text (octal, at most 32 bits), masked to 0777.
Result<unsigned> parseFileMode(std::string_view text);

}  // namespace vantrel::runners
