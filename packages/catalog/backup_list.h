// The backup list: every backup record with its repository and the job that made it, newest
// first, as the backup-list route shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/time.h"
#include "core/uuid.h"

namespace vantrel::catalog {

struct BackupListItem {
  UUID id{};
  UUID repository_id{};
  std::string repository_name{};
  std::optional<UUID> job_id{};
  std::string job_name{};
  std::string backup_id_in_repository{};
  std::string backup_type{};
  std::string status{};
  std::string consistency_level{};
  int64_t logical_bytes = 0;
  int64_t encrypted_bytes = 0;
  std::optional<Time> started_at{};
  std::optional<Time> completed_at{};
  std::string classification{};
  std::optional<Time> last_verified_at{};
  std::optional<Time> last_restore_test_at{};
  std::optional<int64_t> assurance_score{};
  std::optional<Time> immutable_until{};
  bool legal_hold = false;
  bool is_protected = false;
  std::optional<Time> deleted_at{};
  std::string deletion_reason{};
  Time created_at{};
};

struct BackupListFilter {
  std::optional<UUID> RepositoryID{};
  std::optional<UUID> JobID{};
  std::string Status{};          // empty: any
  std::string Classification{};  // empty: any
  bool IncludeDeleted = false;
  bool OnlyProtected = false;
};

struct BackupList {
  std::vector<BackupListItem> Items;
  int64_t Total = 0;
};

// The page size the backup list applies: 50 for anything outside 1..200.
inline int64_t backupListPageSize(int64_t pageSize) { return pageSize < 1 || pageSize > 200 ? 50 : pageSize; }

}  // namespace vantrel::catalog
