/*
 * Returns one page of backup records for a filter, newest first, with their repository name and
 * job. The filter becomes a WHERE clause whose values are positional parameters. In one read-only
 * repeatable-read transaction it counts the matching rows, then cuts the page in a subquery and
 * joins repository, run and job onto it. Each row is scanned into a BackupListItem, and the total
 * is reported only when the page holds items.
 */
#include "catalog/backup_list.h"

#include <fmt/format.h>

#include "database/paging.h"
#include "database/pool.h"
#include "catalog/store.h"

namespace vantrel::catalog {

using database::Arg;
using database::Row;

namespace {

// A backup is protected while under legal hold or while immutable_until lies in the future; the
// same expression filters and fills is_protected.
constexpr std::string_view kProtected =
    "(b.legal_hold = true OR (b.immutable_until IS NOT NULL AND b.immutable_until > now()))";

}  // namespace

Result<BackupList> PostgresStore::ListBackups(const Context& ctx, const BackupListFilter& filter, int64_t page,
                                              int64_t pageSize) {
  // Out-of-range sizes fall back to 50 (0 or 500 both give 50), and pages below 1 become 1.
  pageSize = backupListPageSize(pageSize);
  if (page < 1) page = 1;
  BackupList result;
  std::optional<int64_t> offset = database::PageOffset(page, pageSize);
  // When PageOffset yields no offset, an empty list with Total 0 is returned without touching the
  // database.
  if (!offset) return result;

  // Every condition reads the backups row alone (the job through the run's id), so the page is
  // cut before the joins and the count needs no join at all; each value is a parameter.
  std::vector<std::string> conditions;
  std::vector<Arg> args;
  // Appends the value and returns its 1-based position for the $n placeholder; a repository and a
  // status filter become $1 and $2.
  auto next = [&](Arg value) {
    args.push_back(std::move(value));
    return args.size();
  };
  if (filter.RepositoryID) conditions.push_back(fmt::format("b.repository_id = ${}", next(*filter.RepositoryID)));
  if (filter.JobID) {
    conditions.push_back(fmt::format(
        "b.job_run_id IN (SELECT run.id FROM backup_job_runs run JOIN backup_jobs j ON j.id = run.job_id "
        "WHERE j.id = ${})",
        next(*filter.JobID)));
  }
  if (!filter.Status.empty()) conditions.push_back(fmt::format("b.status = ${}", next(filter.Status)));
  if (!filter.Classification.empty()) {
    conditions.push_back(fmt::format("b.classification = ${}", next(filter.Classification)));
  }
  if (!filter.IncludeDeleted) conditions.push_back("b.deleted_at IS NULL");
  if (filter.OnlyProtected) conditions.push_back(std::string(kProtected));
  std::string where;
  // Joins the conditions as "WHERE a AND b"; with no conditions the clause stays empty.
  for (size_t i = 0; i < conditions.size(); ++i) where += (i == 0 ? "WHERE " : " AND ") + conditions[i];

  // One snapshot for the count and the page, so that they agree.
  auto tx = connectionPool->Begin(ctx, database::TxOptions{.iso_level = database::IsoLevel::kRepeatableRead,
                                                           .read_only = true});
  if (!tx) return Fail(Errorf("die wiederherstellungspunkte konnten nicht gelesen werden: {}", tx.error()));
  // Parallel workers only compete with the other requests for the cores when many lists are open.
  if (auto serial = tx->Exec(ctx, "SELECT set_config('max_parallel_workers_per_gather', '0', true)"); !serial) {
    return Fail(Errorf("die wiederherstellungspunkte konnten nicht gelesen werden: {}", serial.error()));
  }
  auto count = tx->Run(ctx, fmt::format("SELECT count(*) FROM backups b {}", where), args);
  // A count query that returns no row is treated as an error.
  if (!count || count->empty()) {
    return Fail(Errorf("die wiederherstellungspunkte konnten nicht gelesen werden: {}",
                       count ? Error("no rows in result set") : count.error()));
  }
  int64_t total = 0;
  if (auto st = count->front().Scan(total); !st) {
    return Fail(Errorf("die wiederherstellungspunkte konnten nicht gelesen werden: {}", st.error()));
  }
  // Backups written in one transaction share their creation time; the id keeps pages apart.
  std::string limit = fmt::format("${}", next(pageSize));
  std::string skip = fmt::format("${}", next(*offset));
  // The outer ORDER BY repeats the subquery's order, because the joins need not preserve it.
  auto rows = tx->Run(ctx, fmt::format(R"sql(
SELECT b.id, b.repository_id, r.name, j.id, COALESCE(j.name, ''), b.backup_id_in_repository, b.backup_type, b.status,
       COALESCE(b.consistency_level, ''), COALESCE(b.logical_bytes, 0), COALESCE(b.encrypted_bytes, 0), b.started_at,
       b.completed_at, COALESCE(b.classification, ''), b.last_verified_at, b.last_restore_test_at, b.assurance_score,
       b.immutable_until, b.legal_hold, {} AS is_protected, b.deleted_at, COALESCE(b.deletion_reason, ''), b.created_at
FROM (SELECT b.* FROM backups b {} ORDER BY b.created_at DESC, b.id DESC LIMIT {} OFFSET {}) b
JOIN repositories r ON r.id = b.repository_id
LEFT JOIN backup_job_runs run ON run.id = b.job_run_id
LEFT JOIN backup_jobs j ON j.id = run.job_id
ORDER BY b.created_at DESC, b.id DESC)sql",
                                       kProtected, where, limit, skip),
                      args);
  if (!rows) return Fail(Errorf("die wiederherstellungspunkte konnten nicht gelesen werden: {}", rows.error()));
  for (Row row : *rows) {
    BackupListItem it;
    // The score is scanned as a nullable 32-bit value and widened into the item's 64-bit field
    // only when present.
    std::optional<int32_t> score;
    if (auto st = row.Scan(it.id, it.repository_id, it.repository_name, it.job_id, it.job_name,
                           it.backup_id_in_repository, it.backup_type, it.status, it.consistency_level,
                           it.logical_bytes, it.encrypted_bytes, it.started_at, it.completed_at, it.classification,
                           it.last_verified_at, it.last_restore_test_at, score, it.immutable_until, it.legal_hold,
                           it.is_protected, it.deleted_at, it.deletion_reason, it.created_at);
        !st) {
      return Fail(Errorf("ein wiederherstellungspunkt konnte nicht gelesen werden: {}", st.error()));
    }
    if (score) it.assurance_score = *score;
    result.Items.push_back(std::move(it));
  }
  if (auto c = tx->Commit(ctx); !c) {
    return Fail(Errorf("die wiederherstellungspunkte konnten nicht gelesen werden: {}", c.error()));
  }
  // As with every list: a page past the last entry reports no total.
  if (!result.Items.empty()) result.Total = total;
  return result;
}

}  // namespace vantrel::catalog
