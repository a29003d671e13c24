// The retention and protection routes through the real router, stores and a repository on disk.
#include "httpapi/retention_handler.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "httpapi/auth_middleware.h"
#include "httpapi/job_test_fixture.h"
#include "recovery/service.h"
#include "recovery/store.h"
#include "repository/maintenance_test_support.h"
#include "verification/service.h"
#include "verification/store.h"

namespace vantrel::httpapi {
namespace {

using repository::testing::CommitBackup;
using repository::testing::MustOpen;
using repository::testing::NewRepositoryDir;
using repository::testing::TempDir;

// Fixture for the retention routes: the router runs with the retention, restore and verification
// services over the base fixture's database pool, and a repository on disk holds four committed
// backups, each mirrored by a catalog row whose id is kept in rows_ under its name inside the
// repository.
class RetentionRoutesTest : public RoutesTest {
 protected:
  // The base setup runs first because it provides pool_, ctx_, recorder_ and logger_, which
  // everything below uses.
  void SetUp() override {
    RoutesTest::SetUp();
    // A skipped base (for example with no database) or a failed one leaves pool_ unusable, so
    // setup stops here instead of piling up follow-on failures.
    if (IsSkipped() || HasFatalFailure()) return;
    jobs_ = std::make_shared<jobs::PostgresStore>(pool_);
    catalog_ = std::make_shared<catalog::PostgresStore>(pool_);
    retention_ = std::make_shared<retention::Store>(pool_);
    // All services must be in deps before StartAsAdmin below, which consumes deps to build the
    // router; a service added afterwards would never be routed.
    RouterDependencies deps = IdentityDependencies();
    auto resolver = std::make_shared<catalog::StoreBackupResolver>(catalog_);
    // One catalog-backed resolver is shared by the retention, restore and verification services,
    // so all three look a backup up the same way and a deleted or missing backup answers alike on
    // all of their routes.
    deps.RetentionService = retention::NewService(retention_, resolver, catalog_, recorder_, logger_);
    // The restore and verification routes too: they take a backup's id as well.
    auto restores = recovery::NewService(recovery::ServiceDependencies{
        .Restores = std::make_shared<recovery::Store>(pool_),
        .Backups = resolver,
        .Repositories = {},
        .Guard = recovery::NewTargetGuard({}),
        .SecretStore = nullptr,
        .Audit = recorder_,
        .Logger = logger_});
    // A service that cannot be built ends the setup here with its message instead of a null
    // dereference later.
    ASSERT_TRUE(restores) << restores.error().Message();
    deps.RestoreService = *restores;
    // Verification is wired in only so the gone-backup test can check that its route refuses a
    // deleted backup with the same message as the retention routes.
    auto verifications = verification::NewService(verification::ServiceDependencies{
        .Jobs = std::make_shared<verification::Store>(pool_), .Backups = resolver, .Audit = recorder_, .Logger = logger_});
    ASSERT_TRUE(verifications) << verifications.error().Message();
    deps.VerificationService = *verifications;
    // deps is moved into the router here and must not be touched afterwards.
    ASSERT_NO_FATAL_FAILURE(StartAsAdmin(std::move(deps)));

    // The repository is created and registered only after the router is up; requests reach it
    // through the catalog row, whose id becomes repoID_.
    path_ = NewRepositoryDir(dir_);
    auto repo = catalog_->RegisterRepository(ctx_, {.Name = "haupt", .RepositoryType = "local", .Location = path_});
    ASSERT_TRUE(repo) << repo.error().Message();
    repoID_ = repo->ID;
    // Four backups, one a day, the newest last.
    auto clock = std::make_shared<FakeClock>(Time::FromCivil(2024, 3, 1, 12));
    auto opened = MustOpen(path_, repository::testing::Opts(false, {}, clock));
    // Each pass moves the clock before committing, so the commit takes that day's time.
    for (int i = 0; i < 4; ++i) {
      clock->Set(Time::FromCivil(2024, 3, 1 + i, 12));
      const std::string id = "b" + std::to_string(i);
      // Each backup carries one content shared by all four and one of its own, so deleting b1 and
      // b0 frees exactly their two own pieces while the shared one stays, which is why the
      // application test expects chunks_removed of 2.
      CommitBackup(*opened, id, {"gemeinsam", "eigen-" + id});
      // The catalog row carries the name inside the repository that the routes resolve to; the
      // generated row id is kept under the same name for building URLs.
      rows_[id] = Scalar<UUID>(
          "INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, status, manifest_ref) "
          "VALUES ($1, $2, 'full', 'complete', 'm') RETURNING id",
          repoID_, id);
    }
    // The handle must be closed before any request runs: while a writer holds the repository, the
    // change routes answer 503, as the hold test shows.
    ASSERT_TRUE(opened->Close());
  }

  // Runs one statement and returns the first column of its single row; it also serves INSERT and
  // UPDATE statements through their RETURNING clause.
  template <class T, class... A>
  T Scalar(std::string_view sql, const A&... args) {
    auto row = pool_->QueryRow(ctx_, sql, args...);
    // A query failure is a non-fatal expectation, so the test goes on and the default value below
    // is compared instead.
    EXPECT_TRUE(row.has_value()) << row.error().Message();
    if (!row) return T{};
    // A NULL column also yields T{}: string_agg over no rows gives an empty string, and a count
    // that cannot be read gives 0.
    return row->template Get<T>(0).value_or(T{});
  }

  // Creates a policy through the route rather than the store, so the same validation and keep_last
  // completion apply, and returns its id as text for building later bodies and paths.
  std::string PolicyID(std::string_view body) {
    Writer w = Serve("POST", "/api/v1/retention-policies", std::string(body));
    EXPECT_EQ(w.status(), 201) << w.body();
    return At(w.json(), "data.policy.id");
  }

  // Counts audit events by action and result; the tests tell a refused deletion ("failure") apart
  // from a permission refusal ("denied") this way.
  int64_t AuditCount(std::string_view action, std::string_view result) {
    return Scalar<int64_t>("SELECT count(*) FROM audit_events WHERE action = $1 AND result = $2", action, result);
  }

  // Declared first, so it is destroyed after every other member, once nothing uses the repository
  // any more.
  TempDir dir_;
  std::string path_;
  UUID repoID_;
  // Maps the names b0 to b3 inside the repository to their catalog row ids.
  std::map<std::string, UUID> rows_;
  std::shared_ptr<jobs::PostgresStore> jobs_;
  std::shared_ptr<catalog::PostgresStore> catalog_;
  std::shared_ptr<retention::Store> retention_;
};

// A rule with only a time span gets keep_last 1 added, and the answer explains it; a keep_last
// given by the caller gets no notice.
TEST_F(RetentionRoutesTest, PolicyRequestsAndTheirRefusals) {
  Writer w = Serve("POST", "/api/v1/retention-policies", R"({"name":"tag","keep_within_seconds":86400})");
  ASSERT_EQ(w.status(), 201) << w.body();
  // At returns every JSON value as text, so the number 1 is compared as "1".
  EXPECT_EQ(At(w.json(), "data.policy.policy.keep_last"), "1");
  EXPECT_EQ(At(w.json(), "data.notice"),
            "Ohne Angabe von keep_last wurde 1 ergaenzt: Die Regel behaelt damit immer das juengste Backup, auch wenn "
            "es aelter ist als die Frist.");
  const std::string id = At(w.json(), "data.policy.id");

  // A negative keep_last is completed to 1 with the same notice rather than refused, unlike a
  // negative keep_daily in the refusals below.
  w = Serve("POST", "/api/v1/retention-policies", R"({"name":"neg","keep_last":-1,"keep_daily":7})");
  ASSERT_EQ(w.status(), 201) << w.body();
  EXPECT_EQ(At(w.json(), "data.policy.policy.keep_last"), "1");
  EXPECT_NE(At(w.json(), "data.notice"), "<absent>");
  w = Serve("POST", "/api/v1/retention-policies", R"({"name":"mit","keep_last":3})");
  EXPECT_EQ(At(w.json(), "data.notice"), "<absent>");

  // One refused create request: the expected status, message and the field named in error.details.
  struct Refusal {
    const char* body;
    int status;
    const char* message;
    const char* field;  // the refused field the details name, "<absent>" for none
  };
  // Cases: a rule with no keep value at all (refused without naming a field, since no single field
  // is at fault), an unknown field (a read error, 400), a missing name, a negative count, counts
  // past the signed 32-bit maximum 2147483647 (3000000000, and 2147483648 which is one past it),
  // the first whole-second span whose value in nanoseconds passes the int64 maximum
  // 9223372036854775807, a huge negative span, and time zones that are a path or unknown.
  const std::vector<Refusal> refusals = {
      {R"({"name":"x"})", 422, "eine aufbewahrungsregel ohne jede haltevorgabe wuerde alle backups loeschen",
       "<absent>"},
      {R"({"name":"x","keep_last":1,"farbe":"rot"})", 400,
       "Die Anfrage konnte nicht gelesen werden. Erwartet wird gültiges JSON.", "farbe"},
      {R"({"keep_last":1})", 422, "die aufbewahrungsregel ist unbrauchbar: sie hat keinen namen", "name"},
      {R"({"name":"x","keep_last":1,"keep_daily":-1})", 422,
       "die aufbewahrungsregel ist unbrauchbar: keep_daily darf nicht negativ sein", "keep_daily"},
      // Beyond what the columns and a span hold: refused, never wrapped.
      {R"({"name":"x","keep_daily":3000000000})", 422,
       "die aufbewahrungsregel ist unbrauchbar: keep_daily ist zu gross", "keep_daily"},
      {R"({"name":"x","keep_last":2147483648})", 422, "die aufbewahrungsregel ist unbrauchbar: keep_last ist zu gross",
       "keep_last"},
      {R"({"name":"x","keep_within_seconds":9223372037})", 422,
       "die aufbewahrungsregel ist unbrauchbar: keep_within_seconds ist zu gross", "keep_within_seconds"},
      {R"({"name":"x","keep_within_seconds":-9223372036854775807,"keep_last":1})", 422,
       "die aufbewahrungsregel ist unbrauchbar: keep_within darf nicht negativ sein", "keep_within_seconds"},
      {R"({"name":"x","keep_last":1,"time_zone":"../../../../etc/passwd"})", 422,
       "die aufbewahrungsregel ist unbrauchbar: die zeitzone \"../../../../etc/passwd\" ist unbekannt", "time_zone"},
      {R"({"name":"x","keep_last":1,"time_zone":"Mars/Olympus"})", 422,
       "die aufbewahrungsregel ist unbrauchbar: die zeitzone \"Mars/Olympus\" ist unbekannt", "time_zone"},
  };
  // SCOPED_TRACE puts the body into every failure message, so a failing case can be told apart
  // inside the shared loop.
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.body);
    w = Serve("POST", "/api/v1/retention-policies", c.body);
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_EQ(At(w.json(), "error.message"), c.message);
    EXPECT_EQ(At(w.json(), "error.details.field"), c.field) << w.body();
  }
  // The largest span that fits is taken.
  w = Serve("POST", "/api/v1/retention-policies", R"({"name":"lang","keep_within_seconds":9223372036})");
  // 9223372036 seconds is 9223372036000000000 nanoseconds, still below the int64 maximum, so this
  // span is accepted while 9223372037 above is refused.
  EXPECT_EQ(w.status(), 201) << w.body();

  // An update replaces the whole rule: a body with only a name has no keep value and is refused
  // like such a create.
  w = Serve("PATCH", "/api/v1/retention-policies/" + id, R"({"name":"nur-name"})");
  EXPECT_EQ(w.status(), 422) << w.body();
  // A well-formed but unknown id is 404, while an id that does not parse as a UUID is 400 before
  // any lookup.
  w = Serve("PATCH", "/api/v1/retention-policies/" + UUID::MustNewRandom().String(), R"({"name":"y","keep_last":1})");
  EXPECT_EQ(w.status(), 404) << w.body();
  EXPECT_EQ(At(w.json(), "error.message"), "Die Aufbewahrungsregel wurde nicht gefunden.");
  w = Serve("PATCH", "/api/v1/retention-policies/kein-uuid", R"({"name":"y","keep_last":1})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(At(w.json(), "error.message"), "Die Regelkennung ist keine gueltige UUID.");

  // "[4]" is At's form for an array of four: the policies tag, neg, mit and lang created above,
  // with the refused requests adding none.
  w = Serve("GET", "/api/v1/retention-policies");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(At(w.json(), "data.policies"), "[4]");
  EXPECT_EQ(At(w.json(), "data.predefined"), "[6]");
  // The predefined rules come with the list; the last of the six has no time span, and the first
  // one's description spells out its span and count.
  EXPECT_EQ(At(w.json(), "data.predefined.5.name"), "GFS (30/8/12/7)");
  EXPECT_EQ(At(w.json(), "data.predefined.5.keep_within_seconds"), "0");
  EXPECT_EQ(At(w.json(), "data.predefined.0.description"),
            "Behalten werden alles juenger als 7 Tage, die letzten 1 Backups.");
}

// keep_last 2 over the four backups: the preview lists decisions newest first, so index 2 is b1,
// one of the two to delete.
TEST_F(RetentionRoutesTest, ApplicationNeedsTheCountAndDeletesWhatWasPreviewed) {
  const std::string policy = PolicyID(R"({"name":"zwei","keep_last":2})");
  const std::string base = "/api/v1/repositories/" + repoID_.String() + "/retention/";
  const std::string body = fmt::format(R"({{"policy_id":"{}"}})", policy);

  Writer w = Serve("POST", base + "preview", body);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(At(w.json(), "data.summary"), "2 von 4 Backups werden geloescht, 2 bleiben.");
  EXPECT_EQ(At(w.json(), "data.plan.decisions.2.backup_id"), "b1");
  EXPECT_EQ(At(w.json(), "data.plan.decisions.2.reason"), "Keine Haltevorgabe der Regel trifft auf dieses Backup zu.");

  // The confirmation must be the deletable count as exactly "2": a missing value, "02" and "3" are
  // all refused with 422, and each refusal names the expected value and the backups that would go.
  for (const char* confirm : {"", R"(,"confirm_deletion":"02")", R"(,"confirm_deletion":"3")"}) {
    w = Serve("POST", base + "apply", fmt::format(R"({{"policy_id":"{}"{}}})", policy, confirm));
    ASSERT_EQ(w.status(), 422) << w.body();
    EXPECT_EQ(At(w.json(), "error.details.confirm_with"), "2");
    EXPECT_EQ(At(w.json(), "error.details.backup_ids.0"), "b1");
    EXPECT_EQ(At(w.json(), "error.details.deletable_count"), "2");
  }
  // A dry run on the apply route changes nothing either.
  w = Serve("POST", base + "apply", fmt::format(R"({{"policy_id":"{}","dry_run":true}})", policy));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(At(w.json(), "data.dry_run"), "true");
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM retention_runs WHERE dry_run"), 2);

  // The correct count deletes b1 and then b0, newest first; each catalog row is marked with a
  // reason naming the policy, and log_ is printed on failure to show a mirror error.
  w = Serve("POST", base + "apply", fmt::format(R"({{"policy_id":"{}","confirm_deletion":"2"}})", policy));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(At(w.json(), "data.result.deleted_backup_ids.0"), "b1");
  EXPECT_EQ(At(w.json(), "data.result.deleted_backup_ids.1"), "b0");
  EXPECT_EQ(At(w.json(), "data.result.chunks_removed"), "2");
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backups WHERE deleted_at IS NOT NULL AND deletion_reason = "
                            "'Aufbewahrungsregel zwei'"),
            2) << log_.str();
  // Exactly one real run is recorded with both deletions, and it is audited once as a success.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM retention_runs WHERE NOT dry_run AND deleted_count = 2"), 1);
  EXPECT_EQ(AuditCount("RETENTION_APPLIED", "success"), 1);

  // A row whose backup is gone from the repository (its deletion ended with the process before the
  // mirror was written) is caught up by the next application.
  const UUID lost = Scalar<UUID>(
      "INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, status, manifest_ref) "
      "VALUES ($1, 'verloren', 'full', 'complete', 'm') RETURNING id",
      repoID_);
  // Nothing left to delete: no confirmation needed.
  w = Serve("POST", base + "apply", body);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(At(w.json(), "data.result.deleted_backup_ids"), "[0]");
  EXPECT_EQ(Scalar<std::string>("SELECT deletion_reason FROM backups WHERE id = $1", lost),
            "Im Repository nicht mehr vorhanden");
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backups WHERE deleted_at IS NULL"), 2);

  // A job names the policy: deletion refused.
  jobs::Job job;
  job.Name = "nutzer";
  job.Status = "active";
  job.Priority = "normal";
  job.Schedule.ScheduleType = "manual";
  job.RepositoryID = repoID_;
  job.RetentionPolicyID = UUID::Parse(policy).value();
  job.Sources = {jobs::JobSource{.SourceType = "filesystem", .SourceID = "/daten"}};
  job.MaximumConcurrency = 1;
  job.RetryPolicy = {.MaximumAttempts = 3, .InitialDelay = std::chrono::seconds(30),
                     .MaximumDelay = std::chrono::minutes(15), .JitterFraction = 0.2};
  auto created = jobs_->CreateJob(ctx_, job);
  ASSERT_TRUE(created) << created.error().Message();
  w = Serve("DELETE", "/api/v1/retention-policies/" + policy);
  EXPECT_EQ(w.status(), 409) << w.body();
  EXPECT_EQ(At(w.json(), "error.message"),
            "Diese Aufbewahrungsregel wird noch von Sicherungsauftraegen verwendet. Weisen Sie ihnen zuerst eine "
            "andere Regel zu.");
}

// Backups that a queued restore or a running verification reads are kept by an application with
// their own reason and refuse a single deletion until the job has ended.
TEST_F(RetentionRoutesTest, BackupsThatRestoresOrVerificationsReadAreNotDeleted) {
  // A queued restore reads b1 and a running verification reads b2; with keep_last 1 the rule keeps
  // only b3, yet just b0 is deleted, because b1 and b2 are kept as in use.
  Scalar<UUID>("INSERT INTO restore_jobs (backup_id, source_type, target_type, target_ref, correlation_id) "
               "VALUES ($1, 'filesystem', 'filesystem', '/ziel', gen_random_uuid()) RETURNING id",
               rows_["b1"]);
  const UUID verification = Scalar<UUID>(
      "INSERT INTO verification_jobs (backup_id, verification_type, status, started_at, correlation_id) "
      "VALUES ($1, 'manifest', 'running', now(), gen_random_uuid()) RETURNING id",
      rows_["b2"]);
  const std::string policy = PolicyID(R"({"name":"eins","keep_last":1})");
  const std::string base = "/api/v1/repositories/" + repoID_.String() + "/retention/";
  Writer w = Serve("POST", base + "preview", fmt::format(R"({{"policy_id":"{}"}})", policy));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(At(w.json(), "data.summary"), "1 von 4 Backups werden geloescht, 3 bleiben.");
  w = Serve("POST", base + "apply", fmt::format(R"({{"policy_id":"{}","confirm_deletion":"1"}})", policy));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(At(w.json(), "data.result.deleted_backup_ids"), "[1]");
  EXPECT_EQ(At(w.json(), "data.result.deleted_backup_ids.0"), "b0");
  // Decisions 1 and 2 (newest first) are b2 and b1, both kept with the in-use reason.
  for (const char* i : {"1", "2"}) {
    EXPECT_EQ(At(w.json(), fmt::format("data.result.plan.decisions.{}.reason", i)), retention::kReasonInUse);
  }
  // This handle stays open through the deletion below; unlike the writer in the hold test, it does
  // not turn that deletion into a 503.
  auto repo = MustOpen(path_, repository::testing::Opts(true));
  EXPECT_TRUE(repo->ReadManifest(ctx_, "b1"));
  // string_agg over the marked rows shows that only b0 was marked deleted.
  EXPECT_EQ(Scalar<std::string>("SELECT string_agg(backup_id_in_repository, ',') FROM backups WHERE deleted_at IS "
                                "NOT NULL"),
            "b0");

  // A single deletion of b2 is refused while its verification runs, is audited as a failure, and
  // leaves both the manifest and the row in place.
  const std::string b2 = "/api/v1/backups/" + rows_["b2"].String();
  w = Serve("DELETE", b2, R"({"confirm_backup_id":"b2"})");
  ASSERT_EQ(w.status(), 409) << w.body();
  EXPECT_EQ(At(w.json(), "error.message"),
            "Dieses Backup wird gerade wiederhergestellt oder geprueft. Es laesst sich erst nach dem Ende dieses "
            "Auftrags loeschen.");
  EXPECT_EQ(AuditCount("BACKUP_DELETION_DENIED", "failure"), 1);
  EXPECT_TRUE(repo->ReadManifest(ctx_, "b2"));
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backups WHERE id = $1 AND deleted_at IS NULL", rows_["b2"]), 1);

  // Ending the verification lifts the block on b2; the queued restore only concerns b1, so it has
  // no effect here.
  Scalar<UUID>("UPDATE verification_jobs SET status = 'failed', completed_at = now(), result = 'failed' "
               "WHERE id = $1 RETURNING id",
               verification);
  // The same request now deletes the manifest and marks the row.
  w = Serve("DELETE", b2, R"({"confirm_backup_id":"b2"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_FALSE(repo->ReadManifest(ctx_, "b2"));
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backups WHERE id = $1 AND deleted_at IS NOT NULL", rows_["b2"]), 1);
}

// Keep the last one while the newest manifest is unreadable: the newest readable backup stays as
// the restore point, and the pruning that cannot read every manifest makes the answer and the
// record a partial failure.
TEST_F(RetentionRoutesTest, AnUnreadableNewestBackupLeavesARestorePointAndAFailedPruningIsReported) {
  {
    // The newest manifest is overwritten with text that is not valid JSON; the scope closes the
    // handle before the request.
    auto repo = MustOpen(path_, repository::testing::Opts(true));
    repository::testing::WriteAll(repo->manifestPath("b3"), "{kaputt");
  }
  const std::string policy = PolicyID(R"({"name":"eins","keep_last":1})");
  const std::string base = "/api/v1/repositories/" + repoID_.String() + "/retention/";
  // keep_last 1: b3 is kept as unreadable, b2 is kept as the newest readable backup, and b1 and b0
  // are deleted, hence the confirmation "2"; the failed pruning turns the answer into 207.
  Writer w = Serve("POST", base + "apply", fmt::format(R"({{"policy_id":"{}","confirm_deletion":"2"}})", policy));
  ASSERT_EQ(w.status(), 207) << w.body();
  EXPECT_EQ(At(w.json(), "data.result.plan.decisions.0.reason"), retention::kReasonUnreadable);
  EXPECT_EQ(At(w.json(), "data.result.plan.decisions.1.reason"), "Gehoert zu den letzten 1 Backups.");
  EXPECT_EQ(At(w.json(), "data.result.deleted_backup_ids"), "[2]");
  EXPECT_TRUE(At(w.json(), "data.summary").starts_with("TEILWEISE FEHLGESCHLAGEN: 2 Backups geloescht, aber die "
                                                       "Bereinigung ist fehlgeschlagen: die bereinigung wurde "
                                                       "abgebrochen"))
      << w.body();
  EXPECT_NE(At(w.json(), "data.result.prune_failure"), "<absent>");
  // The run record keeps the pruning failure as its error message, matching the partial failure in
  // the answer.
  EXPECT_TRUE(Scalar<std::string>("SELECT error_message FROM retention_runs WHERE NOT dry_run")
                  .starts_with("die bereinigung nach der aufbewahrung schlug fehl: die bereinigung wurde abgebrochen"));
  auto repo = MustOpen(path_, repository::testing::Opts(true));
  // b2 stays readable as the restore point.
  EXPECT_TRUE(repo->ReadManifest(ctx_, "b2"));
}

TEST_F(RetentionRoutesTest, HoldsExtensionsAndSingleDeletions) {
  const std::string b0 = "/api/v1/backups/" + rows_["b0"].String();
  // Placing or releasing a hold needs a non-empty reason (422); a malformed id is 400 and an
  // unknown one 404.
  Writer w = Serve("POST", b0 + "/legal-hold", R"({"reason":""})");
  EXPECT_EQ(w.status(), 422);
  EXPECT_EQ(At(w.json(), "error.message"), "Ein Legal Hold und seine Aufhebung verlangen eine Begruendung.");
  w = Serve("POST", "/api/v1/backups/nein/legal-hold", R"({"reason":"x"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(At(w.json(), "error.message"), "Die Backupkennung ist keine gueltige UUID.");
  w = Serve("POST", "/api/v1/backups/" + UUID::MustNewRandom().String() + "/legal-hold", R"({"reason":"x"})");
  EXPECT_EQ(w.status(), 404);

  // Releasing a hold that is not there is a conflict, not a fault.
  w = Serve("DELETE", b0 + "/legal-hold", R"({"reason":"versehen"})");
  EXPECT_EQ(w.status(), 409) << w.body();
  EXPECT_EQ(At(w.json(), "error.code"), "CONFLICT");

  // A placed hold protects the backup and is mirrored to the row; enforcement_level is omitted
  // until the repository has been measured, as the end of this test shows.
  w = Serve("POST", b0 + "/legal-hold", R"({"reason":"Pruefung 7"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(At(w.json(), "data.is_protected"), "true");
  EXPECT_EQ(At(w.json(), "data.description"), "Fuer Beweiszwecke gehalten: Pruefung 7");
  EXPECT_EQ(At(w.json(), "data.enforcement_level"), "<absent>");
  EXPECT_EQ(Scalar<std::string>("SELECT legal_hold_reason FROM backups WHERE id = $1", rows_["b0"]), "Pruefung 7");

  // A refused deletion is audited as a failure, not as a permission refusal.
  w = Serve("DELETE", b0, R"({"confirm_backup_id":"b0"})");
  EXPECT_EQ(w.status(), 409) << w.body();
  EXPECT_EQ(At(w.json(), "error.message"),
            "Dieses Backup wird fuer Beweiszwecke gehalten und kann nicht geloescht werden. Heben Sie zuerst den "
            "Legal Hold auf.");
  EXPECT_EQ(AuditCount("BACKUP_DELETION_DENIED", "failure"), 1);
  EXPECT_EQ(AuditCount("BACKUP_DELETION_DENIED", "denied"), 0);

  // While a writer holds the repository, changes answer 503 and reading still works.
  {
    auto writer = MustOpen(path_);
    w = Serve("DELETE", b0 + "/legal-hold", R"({"reason":"frei"})");
    EXPECT_EQ(w.status(), 503) << w.body();
    w = Serve("GET", b0 + "/protection");
    EXPECT_EQ(w.status(), 200) << w.body();
  }
  // Once the writer is closed, the same release succeeds.
  w = Serve("DELETE", b0 + "/legal-hold", R"({"reason":"frei"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(At(w.json(), "data.legal_hold"), "false");

  const std::string b1 = "/api/v1/backups/" + rows_["b1"].String();
  // The offset time is normalized to UTC: 10:00 at +02:00 becomes 08:00Z.
  w = Serve("POST", b1 + "/retention/extend", R"({"immutable_until":"2099-01-01T10:00:00+02:00","reason":"x"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(At(w.json(), "data.immutable_until"), "2099-01-01T08:00:00Z");
  // An earlier time than the one set is refused with a detail, and so is a request without any
  // time; the extended backup then refuses deletion, naming the protection time in UTC.
  w = Serve("POST", b1 + "/retention/extend", R"({"immutable_until":"2098-01-01T00:00:00Z"})");
  EXPECT_EQ(w.status(), 422) << w.body();
  EXPECT_NE(At(w.json(), "error.details.detail"), "<absent>");
  w = Serve("POST", b1 + "/retention/extend", R"({"reason":"ohne"})");
  EXPECT_EQ(w.status(), 422) << w.body();
  w = Serve("DELETE", b1, R"({"confirm_backup_id":"b1"})");
  EXPECT_EQ(w.status(), 409) << w.body();
  EXPECT_NE(At(w.json(), "error.details.detail").find("geschützt bis 2099-01-01T08:00:00Z"), std::string::npos);

  // The confirmation must match the name exactly; "B0" is refused and the answer gives the
  // expected "b0".
  w = Serve("DELETE", b0, R"({"confirm_backup_id":"B0"})");
  EXPECT_EQ(w.status(), 422) << w.body();
  EXPECT_EQ(At(w.json(), "error.details.confirm_with"), "b0");
  // The given reason is stored on the row; a second deletion of the same backup is 404 saying it
  // was deleted.
  w = Serve("DELETE", b0, R"({"confirm_backup_id":"b0","reason":"weg"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Scalar<std::string>("SELECT deletion_reason FROM backups WHERE id = $1", rows_["b0"]), "weg");
  w = Serve("DELETE", b0, R"({"confirm_backup_id":"b0"})");
  EXPECT_EQ(w.status(), 404) << w.body();
  EXPECT_EQ(At(w.json(), "error.message"), "Das Backup wurde geloescht.");

  // Either level is accepted; whichever was measured is what a backup's protection reports
  // afterwards.
  w = Serve("POST", "/api/v1/repositories/" + repoID_.String() + "/enforcement/measure");
  ASSERT_EQ(w.status(), 200) << w.body();
  const std::string level = At(w.json(), "data.level");
  EXPECT_TRUE(level == "advisory" || level == "filesystem") << level;
  w = Serve("GET", b1 + "/protection");
  EXPECT_EQ(At(w.json(), "data.enforcement_level"), level);
}

// A backup deleted through its route, and one whose manifest the repository lost without a
// deletion mark (as when an instance ended while an application's marks were pending): every
// route that takes the backup's id answers 404 saying which of the two, never a server fault or
// an unreadable manifest.
TEST_F(RetentionRoutesTest, AGoneBackupAnswersAsDeletedOrAsMissingOnEveryRoute) {
  // b2 is deleted through its route, so its row is marked, while b3 is removed only from the
  // repository, leaving its row unmarked; the two give different 404 messages.
  Writer w = Serve("DELETE", "/api/v1/backups/" + rows_["b2"].String(), R"({"confirm_backup_id":"b2"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  {
    auto repo = MustOpen(path_);
    ASSERT_TRUE(repo->DeleteBackup(ctx_, "b3"));
    ASSERT_TRUE(repo->Close());
  }
  // A restore target that must still not exist after every refused restore.
  const std::string target = dir_ / "ziel";
  struct Route {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
  };
  const std::pair<std::string, std::string> states[] = {{"b2", "Das Backup wurde geloescht."},
                                                        {"b3", "Das Backup wurde im Repository nicht gefunden."}};
  for (const auto& [name, message] : states) {
    const std::string id = rows_[name].String();
    const std::string backup = "/api/v1/backups/" + id;
    const std::string restore = fmt::format(R"({{"backup_id":"{}","target_path":"{}"}})", id, target);
    const Route routes[] = {
        {"protection", "GET", backup + "/protection", ""},
        {"legal hold", "POST", backup + "/legal-hold", R"({"reason":"beweis"})"},
        {"release of a hold", "DELETE", backup + "/legal-hold", R"({"reason":"frei"})"},
        {"extension", "POST", backup + "/retention/extend", R"({"immutable_until":"2099-01-01T00:00:00Z"})"},
        {"deletion", "DELETE", backup, fmt::format(R"({{"confirm_backup_id":"{}"}})", name)},
        {"restore pre-check", "POST", "/api/v1/restores/validate", restore},
        {"restore", "POST", "/api/v1/restores", restore},
    };
    // Every route answers 404 NOT_FOUND with the state's message, and neither restore route
    // creates a job or the target.
    for (const Route& route : routes) {
      SCOPED_TRACE(name + ": " + route.name);
      w = Serve(route.method, route.path, route.body);
      EXPECT_EQ(w.status(), 404) << w.body();
      EXPECT_EQ(At(w.json(), "error.code"), "NOT_FOUND");
      EXPECT_EQ(At(w.json(), "error.message"), message);
    }
  }
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM restore_jobs"), 0);
  EXPECT_FALSE(std::filesystem::exists(target));

  // A verification of the deleted backup is refused alike; one whose manifest is missing is
  // queued, and its check reports the manifest it cannot read.
  w = Serve("POST", "/api/v1/verification",
            fmt::format(R"({{"backup_id":"{}","verification_type":"manifest"}})", rows_["b2"].String()));
  EXPECT_EQ(w.status(), 404) << w.body();
  EXPECT_EQ(At(w.json(), "error.message"), "Das Backup wurde geloescht.");
  w = Serve("POST", "/api/v1/verification",
            fmt::format(R"({{"backup_id":"{}","verification_type":"manifest"}})", rows_["b3"].String()));
  EXPECT_EQ(w.status(), 202) << w.body();
}

// A deletion without a body and an overwrite without its confirmation name the field they need.
TEST_F(RetentionRoutesTest, RefusedConfirmationsNameTheirField) {
  const std::string b1 = "/api/v1/backups/" + rows_["b1"].String();
  // An empty or blank body has no field at all, so it is 400 naming confirm_backup_id as missing.
  for (const char* body : {"", "  \n"}) {
    SCOPED_TRACE(std::string("body \"") + body + "\"");
    Writer w = Serve("DELETE", b1, body);
    EXPECT_EQ(w.status(), 400) << w.body();
    EXPECT_EQ(At(w.json(), "error.details.field"), "confirm_backup_id");
    EXPECT_EQ(At(w.json(), "error.details.problem"), "missing");
  }
  // An empty object is readable but lacks the confirmation, so it is 422 naming the field and the
  // expected value.
  Writer w = Serve("DELETE", b1, "{}");
  EXPECT_EQ(w.status(), 422) << w.body();
  EXPECT_EQ(At(w.json(), "error.details.field"), "confirm_backup_id");
  EXPECT_EQ(At(w.json(), "error.details.confirm_with"), "b1");

  // An occupied target directory gives the restore something to overwrite, so a wrong confirmation
  // is refused with the target path as the expected value.
  const std::string target = dir_ / "belegt";
  std::filesystem::create_directories(target + "/alt");
  w = Serve("POST", "/api/v1/restores",
            fmt::format(R"({{"backup_id":"{}","target_path":"{}","overwrite_existing":true,"confirm_overwrite":"x"}})",
                        rows_["b1"].String(), target));
  EXPECT_EQ(w.status(), 422) << w.body();
  EXPECT_EQ(At(w.json(), "error.details.field"), "confirm_overwrite");
  EXPECT_EQ(At(w.json(), "error.details.confirm_with"), target);
  // None of these refusals marked any backup as deleted.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM backups WHERE deleted_at IS NOT NULL"), 0);
}

}  // namespace
}  // namespace vantrel::httpapi
