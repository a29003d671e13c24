// The backup runner: backs up one directory tree into a repository. It inventories the tree,
// decides for an incremental backup which files are unchanged since the parent, opens the files
// to read and hands them to the engine in order, each built when the engine reaches it. Both
// programs call it.
//
// Files are opened without following links and must be regular files. They are opened before the
// engine starts as far as the open-file limit allows (the soft limit is raised to the hard limit
// first); the rest are opened when the engine reaches them, so no file is lost to the limit.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "backupengine/engine.h"
#include "core/context.h"
#include "logging/logger.h"
#include "ratelimit/limiter.h"
#include "runners/changes.h"
#include "runners/discovery.h"

namespace vantrel::runners {

struct BackupRunOptions {
  std::string BackupID;
  std::string SourcePath;  // also the manifest's source id and the key for finding the parent
  std::string SourceName;
  DiscoveryOptions Discovery;  // IncludeDirectories is always switched on
  backupengine::CompressionLevel CompressionLevel;
  bool EncryptionEnabled = false;
  std::string ChainID;
  std::string ParentBackupID;
  backupengine::ProgressCallback Progress;
  std::string CreatedByVersion;
  std::shared_ptr<ratelimit::Limiter> Limiter;
  bool Incremental = false;
  bool AbortOnUnreadable = false;
};

struct BackupRunResult {
  std::string BackupID;
  int FilesBackedUp = 0;
  int DirectoriesRecorded = 0;
  int SymlinksRecorded = 0;
  backupengine::Progress Progress;
  std::vector<DiscoveryProblem> Problems;
  vantrel::Duration Duration{0};
  std::string BackupType;
  std::optional<ChangeSet> Changes;
  std::map<std::string, int64_t> ExtensionDistribution;
  // The parent manifest that Changes points into.
  std::shared_ptr<const repository::Manifest> ParentManifest;

  int DataLossProblemCount() const;
  bool IsPartialFailure() const { return DataLossProblemCount() > 0; }
  int SkippedObjectCount() const { return static_cast<int>(Problems.size()); }
  // The outcome in one German line.
  std::string Summary() const;
};

struct BackupRunner {
  backupengine::Engine engine;  // over a repository opened for writing
  logging::Logger logger;

  Result<BackupRunResult> RunBackup(const Context& ctx, BackupRunOptions options) const;

  Result<repository::Manifest> resolveParentManifest(const Context& ctx, const BackupRunOptions& options,
                                                     std::string_view hostname) const;
};

std::map<std::string, int64_t> countFileExtensions(const std::vector<DiscoveredEntry>& entries);
std::map<std::string, int64_t> keepMostFrequentExtensions(const std::map<std::string, int64_t>& counts);

// Opens a file to back up: no link followed at the last component (unless followLink), never
// blocking on a FIFO, and only a regular file is accepted.
Result<std::unique_ptr<ratelimit::Reader>> openSourceFile(const std::string& path, bool followLink);

}  // namespace vantrel::runners
