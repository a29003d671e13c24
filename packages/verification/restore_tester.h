// The restore test: restores a whole backup with the shared restore runner into a throw-away
// directory, hashes every restored file and compares it with the content hash the manifest
// recorded. The scratch directory ("vantrel-restoretest-…" under the working directory, TMPDIR or
// /tmp) lives exactly as long as one RunTest call and is removed on every exit.
//
// What the backup is to blame for becomes a finding. A failure of the machine (too little space
// in the scratch directory, checked before the restore starts, or any isEnvironmentFailure) is
// the returned error: it says nothing about the backup. A tester is built per job.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "crypto/secret_store.h"
#include "logging/logger.h"
#include "repository/repository.h"
#include "verification/report.h"

namespace vantrel::verification {

inline constexpr std::string_view kScratchPrefix = "vantrel-restoretest-";

// Bytes that may still be written below a directory.
using FreeSpaceProbe = std::function<Result<int64_t>(const std::string& directory)>;
// statvfs: available blocks times the fragment size.
Result<int64_t> availableBytes(const std::string& directory);

struct RestoreTester {
  std::shared_ptr<repository::LocalRepository> repository;
  std::shared_ptr<const crypto::SecretStore> secretStore;
  logging::Logger logger;
  FreeSpaceProbe freeSpace;  // availableBytes when empty

  Result<RestoreTestReport> RunTest(const Context& ctx, std::string_view backupID, std::string_view pathPrefix,
                                    const std::string& workingDirectory, bool keepScratch) const;
};

// An empty prefix matches every path; otherwise the prefix without leading and trailing "/"
// matches itself and the paths below it.
bool matchesPrefix(std::string_view path, std::string_view prefix);
// Lower-case hex SHA-256 of the file's content, streamed; a link at the path is not followed.
Result<std::string> hashFileContent(const std::string& path);
// Hashes the manifest's files at or below prefix that carry a content hash, as restored below
// scratch (on several threads), and adds what differs to the report: the counts, and the first
// paths in manifest order. A failure of the machine while reading is returned instead.
Status compareRestoredFiles(const Context& ctx, const repository::Manifest& m, const std::string& scratch,
                            std::string_view prefix, RestoreTestReport& report);
// Removes the tree at path without following links, making each directory writable first so
// that read-only directories of a restore do not keep it; several threads unlink at once. A
// missing path is no error.
Status removeTree(const std::string& path);

}  // namespace vantrel::verification
