// Parent backup and change detection for incremental backups. FindParentBackup picks the newest
// complete backup of the same source made on the same host; DetectChanges compares the discovered
// objects with the parent's manifest and decides per object whether its content is taken over.
// Equal size, equal modification time and a modification time before the parent's start stand for
// equal content: file contents are never read here.
//
// A ChangeSet points into the parent manifest, which must outlive it.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "repository/manifest.h"
#include "repository/repository.h"
#include "runners/discovery.h"

namespace vantrel::runners {

// ChangeKind texts.
inline constexpr std::string_view kChangeAdded = "added";
inline constexpr std::string_view kChangeModified = "modified";
inline constexpr std::string_view kChangeUnchanged = "unchanged";
inline constexpr std::string_view kChangeMetadataOnly = "metadata_only";

struct ChangeDecision {
  // Held by the ChangeSet (by the caller for compareAgainstParent), so that taking a walk's
  // entries over moves one list instead of building a second beside it.
  const DiscoveredEntry* Entry = nullptr;
  std::string Kind;
  std::string Reason;  // empty for "unchanged"
  // Set only when a file's content is taken over from the parent.
  const repository::ManifestEntry* ParentEntry = nullptr;
};

struct ChangeSet {
  std::vector<DiscoveredEntry> Entries;   // what the decisions point to, in the same order
  std::vector<ChangeDecision> Decisions;  // in the order of the discovered entries
  std::vector<std::string> DeletedPaths;  // parent paths not discovered now, in manifest order
  std::string ParentBackupID;
  Time ParentStartedAt;

  ChangeSet() = default;
  ChangeSet(ChangeSet&&) noexcept = default;  // a moved list keeps its elements where they are
  ChangeSet& operator=(ChangeSet&&) noexcept = default;
  ChangeSet(const ChangeSet& other);  // the copy's decisions point into the copy's entries
  ChangeSet& operator=(const ChangeSet& other);

  // Over the decisions of type "file".
  int ChangedFileCount() const;
  int ReusedFileCount() const;
  int64_t BytesToRead() const;
};

// The newest complete backup of sourceID whose manifest was written on `hostname` (the catalog's
// latest completed_at first; equal instants in catalog order). Backups of the same path made on
// other hosts are never chosen, so two hosts never share files through a parent. No such backup:
// ErrNoParentBackup with the source id.
Result<repository::Manifest> FindParentBackup(const Context& ctx, repository::LocalRepository& repo,
                                              std::string_view sourceID, std::string_view hostname);

ChangeSet DetectChanges(const std::vector<DiscoveredEntry>& entries, const repository::Manifest* parent);
// The same, with the entries moved into the decisions (entries is left empty).
ChangeSet DetectChanges(std::vector<DiscoveredEntry>&& entries, const repository::Manifest* parent);

ChangeDecision compareAgainstParent(const repository::ManifestEntry& parent, Time parentStartedAt,
                                    const DiscoveredEntry& entry);

}  // namespace vantrel::runners
