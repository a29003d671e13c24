// File discovery: walks one file-system source and lists the objects to back up (regular files,
// directories, symbolic links), sorted by relative path in byte order, with the problems met on
// the way. It reads one set of metadata per object and never file contents; symbolic links are
// never followed below the source. Problems with single objects are never errors.
//
// CollectSystemInformation tells the runners which host they run on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "runners/errors.h"

namespace vantrel::runners {

// EntryType texts.
inline constexpr std::string_view kEntryTypeFile = "file";
inline constexpr std::string_view kEntryTypeDirectory = "directory";
inline constexpr std::string_view kEntryTypeSymlink = "symlink";

struct DiscoveryOptions {
  std::vector<std::string> IncludePatterns{};  // when not empty, only matching files and links
  std::vector<std::string> ExcludePatterns{};  // matching objects are left out, directories not entered
  bool IncludeDirectories = false;           // list directories as entries too
  int64_t MaxFileSize = 0;                   // 0 or less: no limit
};

struct DiscoveredEntry {
  std::string AbsolutePath;
  std::string RelativePath;  // "/" between components; a single-file source: its base name
  std::string EntryType;     // "file", "directory", "symlink"
  int64_t SizeBytes = 0;     // regular files only
  Time ModifiedAt;           // UTC
  std::string Mode;          // "%04o" of the permission bits
  std::string LinkTarget;    // exactly as stored in the link
};

struct DiscoveryProblem {
  std::string Path;  // absolute
  std::string Reason;
  bool IsPermissionDenied = false;
  bool IsUnsupportedType = false;

  // Something that should have been backed up is missing from the backup.
  bool IsDataLoss() const { return !IsUnsupportedType; }
};

struct DiscoveryResult {
  std::vector<DiscoveredEntry> Entries;   // sorted by RelativePath in byte order
  std::vector<DiscoveryProblem> Problems; // in the order met
  int64_t TotalBytes = 0;                 // sum of the listed regular files
  int SkippedByPattern = 0;               // an excluded directory counts once

  int FileCount() const;
  bool HasProblems() const { return !Problems.empty(); }
  int PermissionProblemCount() const;
  int DataLossProblemCount() const;
};

// Fails only when the source as a whole cannot be walked: an unresolvable path, a missing source
// (ErrSourceMissing) or an unreachable root.
Result<DiscoveryResult> Discover(std::string_view sourcePath, const DiscoveryOptions& options);

struct SystemInformation {
  std::string Hostname;      // "unbekannt" when it cannot be read
  std::string Platform;      // "linux"
  std::string Architecture;  // "amd64", "arm64", ...
};
SystemInformation CollectSystemInformation();
// The same with the host name read by the given function (tests).
SystemInformation collectSystemInformation(const std::function<Result<std::string>()>& readHostname);

// Leaves out every entry whose name, stored with U+FFFD for each byte that is not UTF-8, would
// coincide with an earlier entry's, and everything below such a directory; each becomes a problem.
void leaveOutCollidingNames(DiscoveryResult& result);

// Internal rules, exposed for tests.
bool matchesPattern(std::string_view relativePath, std::string_view pattern);
bool isExcluded(const DiscoveryOptions& options, std::string_view relativePath, bool isDirectory);
std::string describeObjectType(unsigned mode);

}  // namespace vantrel::runners
