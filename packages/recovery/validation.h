// The restore pre-check: decides, without writing anything, whether one backup can be restored
// into one target directory, and says why not. Every problem it meets becomes a finding; the
// check itself never fails. It runs on the caller's thread and only reads the repository.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "crypto/secret_store.h"
#include "repository/manifest.h"
#include "repository/repository.h"

namespace vantrel::recovery {

using ValidationSeverity = std::string;
inline constexpr std::string_view SeverityBlocking = "blocking";
inline constexpr std::string_view SeverityWarning = "warning";
inline constexpr std::string_view SeverityInformation = "information";

struct ValidationFinding {
  std::string Code;
  ValidationSeverity Severity;
  std::string Message;
  std::string Detail;
};

struct ValidationReport {
  std::string BackupID;
  std::string TargetPath;
  std::vector<ValidationFinding> Findings;
  int64_t EntryCount = 0;
  int64_t FileCount = 0;
  int64_t TotalBytes = 0;
  int64_t UniqueChunkCount = 0;
  int64_t MissingChunkCount = 0;
  int64_t AvailableTargetBytes = -1;
  Time CheckedAt;
  double DurationSeconds = 0;
  // Not part of the report's JSON: why the manifest could not be read (MANIFEST_UNREADABLE), so
  // that a caller can tell a manifest the repository no longer holds from a damaged one.
  std::optional<Error> ManifestError;

  bool CanProceed() const;
  std::string Summary() const;
  // The first finding with that code, or nullptr.
  const ValidationFinding* Find(std::string_view code) const;
};

// Holds one repository that the caller opened (read-only) and closes afterwards, and the keys the
// restore would open its data key with (none: an encrypted backup cannot be read).
class Validator {
 public:
  // Chunk references that the deep check gathers at once, at most (about 10 MB). A backup with
  // more is checked share by share of the digest space, one further pass over its manifest for
  // each, so the check's memory stays flat whatever the backup's size.
  static constexpr size_t kChunksPerPass = size_t{1} << 18;

  Validator(std::shared_ptr<repository::LocalRepository> repo, std::shared_ptr<const crypto::SecretStore> secrets,
            size_t chunksPerPass = kChunksPerPass)
      : repository_(std::move(repo)), secrets_(std::move(secrets)),
        chunksPerPass_(std::max<size_t>(chunksPerPass, 2)) {}
  ValidationReport Validate(const Context& ctx, std::string_view backupID, std::string_view targetPath,
                            std::string_view pathPrefix, bool overwriteAllowed, bool deepCheck) const;

 private:
  void checkEncryptionKey(const Context& ctx, const repository::Manifest& manifest, ValidationReport& report) const;
  std::shared_ptr<repository::LocalRepository> repository_;
  std::shared_ptr<const crypto::SecretStore> secrets_;
  size_t chunksPerPass_;
};

// The target's findings (missing, unreachable, not a directory, not empty and, unless left out,
// free space against the report's TotalBytes), added to the report.
void checkTarget(std::string_view targetPath, bool overwriteAllowed, ValidationReport& report, bool freeSpace = true);
// The free space at an existing or creatable target against the bytes still to write, with the
// margin the pre-check keeps: AvailableTargetBytes and, when it falls short, INSUFFICIENT_SPACE.
void checkFreeSpace(const std::string& target, int64_t bytesToWrite, ValidationReport& report);
Result<int64_t> determineAvailableBytes(const std::string& path);
Result<int64_t> availableBytesOfFilesystem(const std::string& path);
// FormatBytes, under the name the restore texts use.
std::string formatByteCount(int64_t n);

}  // namespace vantrel::recovery
