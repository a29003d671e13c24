// Retention holds: protection added to a backup after it was committed. The manifest is self-hashed
// and never changes, so a later protection end and legal holds live in manifests/<id>.hold.json,
// whose history only grows. The operations are members of LocalRepository (ProtectionStatusOf,
// ReadRetentionHold, ExtendRetention, PlaceLegalHold, ReleaseLegalHold, DeleteBackup); changes and
// deletion need the repository lock, status reads also work read-only.
//
// Effective protection only grows through these operations: the protection end moves only later,
// and a legal hold ends only by an explicit release with a reason. An unreadable hold file makes
// every status read fail, so such a backup cannot be deleted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "repository/manifest.h"

namespace vantrel::repository {

// Actions of a history row.
inline constexpr std::string_view kRetentionExtended = "retention_extended";
inline constexpr std::string_view kLegalHoldPlaced = "legal_hold_placed";
inline constexpr std::string_view kLegalHoldReleased = "legal_hold_released";

// One change of a hold, with who caused it.
struct RetentionChange {
  std::string Action;
  std::string Actor;
  std::string Reason;
  std::optional<Time> PreviousUntil;  // extensions only; absent when there was no end
  std::optional<Time> NewUntil;       // extensions only
  Time OccurredAt;
};

// Content of manifests/<id>.hold.json.
struct RetentionHold {
  std::string BackupID;
  std::optional<Time> ImmutableUntil;  // set by extensions, UTC
  bool LegalHold = false;
  std::string LegalHoldReason;
  std::vector<RetentionChange> History;
  Time UpdatedAt;
};

// Manifest and hold file merged.
struct ProtectionStatus {
  std::string BackupID;
  std::optional<Time> ImmutableUntil;  // the later of the manifest's and the hold file's end
  bool LegalHold = false;
  std::string LegalHoldReason;
  bool UntilFromHold = false;  // ImmutableUntil came from the hold file

  // Protected at t: a legal hold, or t strictly before the protection end.
  bool IsProtectedAt(Time t) const;
  // German description at time t.
  std::string Describe(Time t) const;
};

}  // namespace vantrel::repository
