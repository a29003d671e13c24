// A stored manifest read in passes, so that a large backup's entries are never held at once. Open
// reads the file once to check its own hash, keeping only the fields around the entries (and
// handing each entry to `observe` on the way, for checks that are trusted only once the hash
// holds); each ForEachEntry reads the same open file again and hands the entries over one at a
// time, in manifest order. A file this cannot follow (a field before the entries written after
// them, the entries twice, or text only the lenient tree decoding accepts) is held whole instead,
// with the same results.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/files.h"
#include "repository/manifest.h"

namespace vantrel::repository {

class LocalRepository;

class ManifestEntryReader {
 public:
  // Sees each entry of the checking pass; null where the entries start (again: a file held whole
  // is gone over once more), so that what it gathers starts anew.
  using Observer = std::function<void(const ManifestEntry*)>;
  // Errors read as readManifestFile's, then VerifyManifest's; `observe` may be null.
  static Result<ManifestEntryReader> Open(const std::string& path, const Observer& observe);
  ManifestEntryReader(ManifestEntryReader&&) noexcept;
  ManifestEntryReader& operator=(ManifestEntryReader&&) noexcept;
  ~ManifestEntryReader();

  // The verified record without its entries (Entries is left unset).
  const Manifest& Head() const { return head_; }
  int64_t EntryCount() const { return count_; }
  // Stops at the first failure of `take` and returns it. A file that no longer reads as it did
  // on Open fails with ErrManifestCorrupted.
  Status ForEachEntry(const std::function<Status(ManifestEntry&)>& take) const;

 private:
  ManifestEntryReader() = default;

  std::string path_;
  UniqueFd fd_;
  Manifest head_;
  int64_t count_ = 0;
  // What the checking pass read of the file, which every later pass must read again.
  int64_t readBytes_ = 0;
  std::string readDigest_;
  std::unique_ptr<std::vector<ManifestEntry>> whole_;  // set when the file is held whole
};

// What LocalRepository::ReadManifest checks and refuses, with the entries read in passes instead
// of held.
Result<ManifestEntryReader> OpenManifestEntries(const LocalRepository& repo, const Context& ctx,
                                                std::string_view backupID,
                                                const ManifestEntryReader::Observer& observe = nullptr);

// The same for a reader who did not write the backup and must not take a manifest for a backup
// before its commit has ended (LocalRepository::commitEnded): ErrCommitNotEnded while the
// manifest is in place and its writer's session is still open.
Result<ManifestEntryReader> OpenCommittedManifest(const LocalRepository& repo, const Context& ctx,
                                                  std::string_view backupID);

}  // namespace vantrel::repository
