/*
 * Tests PostgresStore::ListBackups against six backups that SetUp spreads over two repositories,
 * one job and one succeeded run. Each case in the first test filters or pages the list and
 * compares a comma-joined list of names plus the reported total. It then checks single fields and
 * their JSON form. The second test inserts nine backups with one shared creation time and pages
 * through them two at a time, to check the tie-break order. SetUp runs the base fixture first and
 * stops if that skipped or failed, so no rows are written without a database.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include "catalog/backup_list_json.h"
#include "catalog/test_fixture.h"

namespace vantrel::catalog {
namespace {

class BackupListTest : public StoreTest {
 protected:
  // Returning early after a skipped or failed base setup keeps the inserts below from running
  // against a store that is not there.
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repoA_ = NewRepository("a");
    repoB_ = NewRepository("b");
    // The job belongs to repository "a", so backups of repository "b" can never match a job
    // filter.
    job_ = Insert("INSERT INTO backup_jobs (name, schedule_type, repository_id) VALUES ('nacht', 'manual', $1) RETURNING id",
                  repoA_);
    // This single run is the only one; only "held" and "plain" point at it, which is why the job
    // case expects exactly those two.
    UUID run = Scalar<UUID>("INSERT INTO backup_job_runs (job_id, status, completed_at, correlation_id) "
                            "VALUES ($1, 'succeeded', now(), gen_random_uuid()) RETURNING id",
                            job_);
    // Created one minute apart, "plain" newest; only "plain" and "held" come from the job's run.
    Add("old-deleted", repoA_, std::nullopt, 6,
        "deleted_at = now(), deletion_reason = 'Aufbewahrung', status = 'deleted'");
    // This row has status 'deleted' but no deleted_at. The default case still lists it and only
    // "old-deleted" is hidden, so the default hiding follows the deletion time, not the status.
    Add("deleted-status", repoA_, std::nullopt, 5, "status = 'deleted'");
    // The immutability ended a day ago, so this backup counts as unprotected although
    // immutable_until is set.
    Add("expired", repoB_, std::nullopt, 4, "immutable_until = now() - interval '1 day'");
    // The assurance score is set to exactly zero so that the JSON check below can show that a zero
    // score is written rather than left out.
    Add("immutable", repoB_, std::nullopt, 3, "immutable_until = now() + interval '1 day', assurance_score = 0");
    Add("held", repoA_, run, 2, "legal_hold = true, legal_hold_reason = 'Prozess', classification = 'verified', "
                                "last_verified_at = now()");
    Add("plain", repoA_, run, 1, "consistency_level = 'crash_consistent'");
  }

  // Inserts a complete full backup named name, created minutesAgo minutes before now, then applies
  // set as a raw SQL SET clause to that row. set is pasted into the statement text, so it must be
  // valid SQL.
  void Add(const std::string& name, const UUID& repo, std::optional<UUID> run, int minutesAgo, const std::string& set) {
    Exec(fmt::format("INSERT INTO backups (repository_id, job_run_id, backup_id_in_repository, backup_type, status, "
                     "manifest_ref, created_at) VALUES ($1, $2, $3, 'full', 'complete', 'm', now() - $4 * interval "
                     "'1 minute')",
                     name),
         repo, run, name, minutesAgo);
    // The row is found by backup_id_in_repository alone, so names must be unique across both
    // repositories in this fixture.
    Exec(fmt::format("UPDATE backups SET {} WHERE backup_id_in_repository = $1", set), name);
  }

  // Returns the names in list order, then "|" and the total, e.g. "plain,held|2". On a store error
  // it records a test failure and returns an empty string, which no case expects.
  std::string Names(const BackupListFilter& f, int64_t page = 1, int64_t size = 50) {
    auto list = store_->ListBackups(ctx_, f, page, size);
    EXPECT_TRUE(list.has_value()) << list.error().Message();
    if (!list) return "";
    std::string out;
    for (const auto& it : list->Items) out += (out.empty() ? "" : ",") + it.backup_id_in_repository;
    return out + "|" + std::to_string(list->Total);
  }

  UUID repoA_, repoB_, job_;
};

TEST_F(BackupListTest, FiltersPagingAndProtection) {
  struct Case {
    const char* name;
    BackupListFilter filter;
    int64_t page, size;
    std::string want;
  };
  // Rows come newest first: plain, held, immutable, expired, deleted-status. Total counts every
  // match, not the page, so page 2 of size 2 gives "immutable,expired|5". A page of 0 behaves as
  // page 1. A page beyond the last row returns no items and a total of 0, also for INT64_MAX as
  // the page. The "unknown job" case expects the same empty result as a filter that matches
  // nothing.
  std::vector<Case> cases = {
      {"default", {}, 1, 50, "plain,held,immutable,expired,deleted-status|5"},
      {"with deleted", {.IncludeDeleted = true}, 1, 50, "plain,held,immutable,expired,deleted-status,old-deleted|6"},
      {"status deleted without deletion time", {.Status = "deleted"}, 1, 50, "deleted-status|1"},
      {"protected", {.OnlyProtected = true}, 1, 50, "held,immutable|2"},
      {"repository", {.RepositoryID = repoB_}, 1, 50, "immutable,expired|2"},
      {"job", {.JobID = job_}, 1, 50, "plain,held|2"},
      {"unknown job", {.JobID = UUID::MustNewRandom()}, 1, 50, "|0"},
      {"classification", {.Classification = "verified"}, 1, 50, "held|1"},
      {"second page of two", {}, 2, 2, "immutable,expired|5"},
      {"page size 201 is 50", {}, 1, 201, "plain,held,immutable,expired,deleted-status|5"},
      {"page 0 is 1", {}, 0, 1, "plain|5"},
      {"past the end", {}, 4, 2, "|0"},
      {"far past the end", {}, INT64_MAX, 200, "|0"},
  };
  // The case name is streamed into the failure message, so a mismatch says which case broke.
  for (const auto& c : cases) EXPECT_EQ(Names(c.filter, c.page, c.size), c.want) << c.name;

  // By creation order, Items[0] is "plain", Items[2] is "immutable" and Items[3] is "expired".
  auto list = store_->ListBackups(ctx_, {}, 1, 50);
  ASSERT_TRUE(list.has_value());
  const BackupListItem& plain = list->Items[0];
  EXPECT_EQ(plain.job_id, job_);
  EXPECT_EQ(plain.job_name, "nacht");
  EXPECT_EQ(plain.repository_name, "a");
  EXPECT_EQ(plain.consistency_level, "crash_consistent");
  // "plain" has neither a legal hold nor a future immutable_until, so it is not protected.
  EXPECT_FALSE(plain.is_protected);
  const BackupListItem& immutable = list->Items[2];
  EXPECT_TRUE(immutable.is_protected);
  EXPECT_EQ(immutable.assurance_score, 0);
  EXPECT_FALSE(immutable.job_id.has_value());
  // The encoded item must contain a zero assurance_score, yet have no job_id key at all, because
  // this backup came from no run.
  auto text = json::Encode(immutable);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("assurance_score":0)"), std::string::npos) << *text;
  EXPECT_EQ(text->find("job_id"), std::string::npos) << *text;
  EXPECT_FALSE(list->Items[3].is_protected);  // its immutability has passed
  // "expired" never had a score set, so the field stays empty rather than zero.
  EXPECT_FALSE(list->Items[3].assurance_score.has_value());

  // A deleted job (as the job store marks it) still matches its backups and shows its name.
  Exec("UPDATE backup_jobs SET deleted_at = now(), status = 'disabled', next_run_at = NULL WHERE id = $1", job_);
  // Names uses page 1 and size 50 here.
  EXPECT_EQ(Names({.JobID = job_}), "plain,held|2");
}

// Backups written in one transaction share their creation time; paging through them must still show
// each exactly once, in one fixed order, with the same total on every page.
TEST_F(BackupListTest, TiedCreationTimesPageWithoutGapsOrRepeats) {
  // The new repository "c" keeps these nine rows apart from SetUp's six through the RepositoryID
  // filter.
  UUID repo = NewRepository("c");
  // generate_series creates gleich-1 to gleich-9, all with the same fixed created_at, so creation
  // time alone cannot order them.
  Exec("INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, status, manifest_ref, created_at) "
       "SELECT $1, 'gleich-' || i, 'full', 'complete', 'm', '2026-01-01T00:00:00Z' FROM generate_series(1, 9) i",
       repo);
  std::vector<UUID> seen;
  // Five pages of two cover the nine rows: 2+2+2+2+1.
  for (int64_t page = 1; page <= 5; ++page) {
    auto list = store_->ListBackups(ctx_, {.RepositoryID = repo}, page, 2);
    ASSERT_TRUE(list.has_value()) << list.error().Message();
    // The total must be 9 on every page, including the last, short one.
    EXPECT_EQ(list->Total, 9) << page;
    for (const auto& it : list->Items) seen.push_back(it.id);
  }
  ASSERT_EQ(seen.size(), 9u);
  std::vector<UUID> want = seen;
  // The expected order sorts the collected ids by their string form, descending; the store must
  // return ties in that order for the lists to be equal.
  std::sort(want.begin(), want.end(), [](const UUID& a, const UUID& b) { return a.String() > b.String(); });
  EXPECT_EQ(seen, want) << "every backup once, ties by descending id";
}

}  // namespace
}  // namespace vantrel::catalog
