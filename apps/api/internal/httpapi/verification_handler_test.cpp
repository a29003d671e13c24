// The verification routes through the real router, identity service, job store and verification
// store: permissions, refusals, audit events and the stored assurance columns.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "httpapi/job_test_fixture.h"
#include "verification/service.h"
#include "verification/store.h"

namespace vantrel::httpapi {
namespace {

// Builds on the job fixture with a verification store and service wired into a fresh router, plus
// one backup "b-1" that every test starts from.
class VerificationRoutesTest : public JobRoutesTest {
 protected:
  void SetUp() override {
    JobRoutesTest::SetUp();
    // If the base fixture skipped or failed fatally, the steps below would run against an
    // incomplete fixture, so SetUp stops here.
    if (IsSkipped() || HasFatalFailure()) return;
    vstore_ = std::make_shared<verification::Store>(pool_);
    RouterDependencies deps = IdentityDependencies();
    // Jobs go through vstore_, backups are resolved through the catalog, and audit events go to
    // the fixture's recorder_.
    auto service = verification::NewService(
        verification::ServiceDependencies{.Jobs = vstore_,
                                          .Backups = std::make_shared<catalog::StoreBackupResolver>(catalog_),
                                          .Audit = recorder_,
                                          .Logger = logger_});
    // NewService can fail; if it does, SetUp aborts and reports the service's message.
    ASSERT_TRUE(service) << service.error().Message();
    deps.VerificationService = *service;
    // The router is built only after deps holds the verification service, so the verification
    // routes reach it.
    router_ = NewRouter(std::move(deps));
    backup_ = Backup("b-1");
  }

  std::string Backup(std::string_view name) {
    // Inserts a complete, encrypted full backup in the fixture repository, finished two hours ago,
    // and returns its id as text. The assurance test depends on this freshness and encryption.
    return Scalar<std::string>(
        "INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, status, manifest_ref, "
        "completed_at, encrypted) VALUES ($1::uuid, $2, 'full', 'complete', 'm', now() - interval '2 hours', true) "
        "RETURNING id::text",
        repo_id_, name);
  }

  // A token of a user whose role may verify but not run restore tests.
  std::string CheckerToken() {
    // The role gets verification.read and verification.write but not verification.restore_test, so
    // restore_test requests by this user are refused.
    Exec("INSERT INTO roles (name, description, is_system) VALUES ('pruefer', 'Pruefer', false)");
    Exec("INSERT INTO role_permissions (role_id, permission_id) SELECT r.id, p.id FROM roles r JOIN permissions p "
         "ON p.name IN ('verification.read', 'verification.write') WHERE r.name = 'pruefer'");
    CreateAccount("pruefer", {"pruefer"});
    return Login("pruefer");
  }

  std::shared_ptr<verification::Store> vstore_;
  std::string backup_;
};

TEST_F(VerificationRoutesTest, CreateValidatesTypeBackupAndActiveJob) {
  // The order of the refusals: body, type, backup.
  Writer empty = Serve("POST", "/api/v1/verification", "{}");
  EXPECT_EQ(empty.status(), 404) << empty.body();
  EXPECT_EQ(At(empty.json(), "error.message"), "Das Backup wurde nicht gefunden.");
  // The type is matched case-sensitively. "Manifest" for an existing backup is refused with 422,
  // and the message lists the accepted types.
  Writer capital = Serve("POST", "/api/v1/verification",
                         fmt::format(R"({{"backup_id":"{}","verification_type":"Manifest"}})", backup_));
  EXPECT_EQ(capital.status(), 422);
  EXPECT_EQ(At(capital.json(), "error.message"),
            "Die Pruefart ist unbekannt. Zulaessig sind manifest, chunk_presence, chunk_integrity, chain und "
            "restore_test.");
  // An unknown key gets 400. None of the three refused requests records a VERIFICATION_REQUESTED
  // event.
  Writer unknownKey = Serve("POST", "/api/v1/verification", R"({"backup":"x"})");
  EXPECT_EQ(unknownKey.status(), 400);
  EXPECT_EQ(CountEvents("VERIFICATION_REQUESTED"), 0);

  // Without a type the job defaults to chunk_integrity and starts queued. At reports "<absent>"
  // for result, summary and started_at because the response does not contain them yet.
  Writer created = Serve("POST", "/api/v1/verification", fmt::format(R"({{"backup_id":"{}"}})", backup_));
  ASSERT_EQ(created.status(), 202) << created.body();
  const json::Value v = created.json();
  EXPECT_EQ(At(v, "data.verification_type"), "chunk_integrity");
  EXPECT_EQ(At(v, "data.status"), "queued");
  EXPECT_EQ(At(v, "data.result"), "<absent>");
  EXPECT_EQ(At(v, "data.summary"), "<absent>");
  EXPECT_EQ(At(v, "data.started_at"), "<absent>");
  EXPECT_NE(At(v, "data.correlation_id"), At(v, "meta.request_id"));
  // The request event names the backup as its entity and stores the repository-side name "b-1" in
  // its details.
  EXPECT_EQ(Scalar<std::string>("SELECT details->>'backup_in_repository' || ' ' || entity_type || ' ' || "
                                "entity_id::text FROM audit_events WHERE action = 'VERIFICATION_REQUESTED'"),
            "b-1 backup " + backup_);

  // While the first job is active, another request for the same backup is refused with 409, even
  // for a different type.
  Writer second = Serve("POST", "/api/v1/verification",
                        fmt::format(R"({{"backup_id":"{}","verification_type":"manifest"}})", backup_));
  EXPECT_EQ(second.status(), 409);
  EXPECT_EQ(At(second.json(), "error.message"), "Dieses Backup wird bereits geprueft. Warten Sie das Ergebnis ab.");
}

// Without verification.restore_test, the real backup and an unknown UUID get the same 403, so the
// permission check runs before the backup lookup.
TEST_F(VerificationRoutesTest, RestoreTestPermissionComesBeforeTheBackup) {
  token_ = CheckerToken();
  for (const std::string& id : {backup_, std::string("00000000-0000-0000-0000-0000000000ab")}) {
    Writer w = Serve("POST", "/api/v1/verification",
                     fmt::format(R"({{"backup_id":"{}","verification_type":"restore_test"}})", id));
    EXPECT_EQ(w.status(), 403) << w.body();
    EXPECT_EQ(At(w.json(), "error.code"), "PERMISSION_DENIED");
    EXPECT_EQ(At(w.json(), "error.message"),
              "Fuer einen Wiederherstellungstest fehlt die Berechtigung verification.restore_test.");
    // This refusal carries no details, unlike the route-level refusal in
    // RoutesNeedTheirPermissions, which names required_permission.
    EXPECT_EQ(At(w.json(), "error.details"), "<absent>");
  }
  // These refusals write no 'denied' audit row and create no job.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM audit_events WHERE result = 'denied'"), 0);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM verification_jobs"), 0);
  // The other kinds are allowed to the same user.
  Writer chain = Serve("POST", "/api/v1/verification",
                       fmt::format(R"({{"backup_id":"{}","verification_type":"chain"}})", backup_));
  EXPECT_EQ(chain.status(), 202) << chain.body();
}

TEST_F(VerificationRoutesTest, ReadResultsCancelAndList) {
  Writer created = Serve("POST", "/api/v1/verification",
                         fmt::format(R"({{"backup_id":"{}","verification_type":"chunk_presence"}})", backup_));
  ASSERT_EQ(created.status(), 202);
  const std::string id = At(created.json(), "data.id");

  // Each identifier is checked in turn: a non-UUID gets 400, an unknown UUID gets 404, and a job
  // still queued gets 404 on /results because it has no report yet.
  EXPECT_EQ(Serve("GET", "/api/v1/verification/abc").status(), 400);
  EXPECT_EQ(At(Serve("GET", "/api/v1/verification/abc").json(), "error.message"),
            "Die Pruefkennung ist keine gueltige UUID.");
  Writer unknown = Serve("GET", "/api/v1/verification/00000000-0000-0000-0000-0000000000ab");
  EXPECT_EQ(unknown.status(), 404);
  EXPECT_EQ(At(unknown.json(), "error.message"), "Der Pruefauftrag wurde nicht gefunden.");
  Writer noReport = Serve("GET", "/api/v1/verification/" + id + "/results");
  EXPECT_EQ(noReport.status(), 404);
  EXPECT_EQ(At(noReport.json(), "error.message"),
            "Fuer diese Pruefung liegt kein Bericht vor. Sie laeuft noch oder konnte nicht durchgefuehrt werden.");

  // A finished job: the loop's path through the store.
  auto claimed = vstore_->ClaimQueuedJobs(ctx_, 1, "test", std::chrono::minutes(5));
  ASSERT_TRUE(claimed && claimed->size() == 1u);
  ASSERT_TRUE(vstore_->StartJob(ctx_, (*claimed)[0].ID, "test", std::chrono::minutes(5)));
  // A report with 3 chunks checked and no findings yields result "clean" and the summary "Alle 3
  // Bloecke sind vorhanden…".
  verification::Report report = verification::startReport("b-1", "chunk_presence");
  report.ChunksChecked = 3;
  report.DurationSeconds = 0.25;
  ASSERT_TRUE(vstore_->FinishJob(ctx_, (*claimed)[0].ID, report, nullptr));
  Writer results = Serve("GET", "/api/v1/verification/" + id + "/results");
  ASSERT_EQ(results.status(), 200) << results.body();
  // The results body opens with backup_id as the first key of data.
  EXPECT_TRUE(results.body().starts_with(R"({"data":{"backup_id":")")) << results.body();
  EXPECT_EQ(At(results.json(), "data.restore_test"), "<absent>");
  EXPECT_EQ(At(results.json(), "data.summary"), "Alle 3 Bloecke sind vorhanden. Ihr Inhalt wurde nicht gelesen.");
  EXPECT_EQ(At(results.json(), "data.result"), "clean");
  // At renders an array as its length in brackets, so "[0]" means the findings list is empty.
  EXPECT_EQ(At(results.json(), "data.report.findings"), "[0]");
  Writer read = Serve("GET", "/api/v1/verification/" + id);
  EXPECT_EQ(At(read.json(), "data.summary"), "Alle 3 Bloecke sind vorhanden. Ihr Inhalt wurde nicht gelesen.");
  // Reading the job itself also shows the report's summary and duration.
  EXPECT_NE(At(read.json(), "data.duration_seconds"), "<absent>");

  // Cancelling a finished job gets the same 404 as an unknown job.
  Writer endedCancel = Serve("POST", "/api/v1/verification/" + id + "/cancel");
  EXPECT_EQ(endedCancel.status(), 404);
  EXPECT_EQ(At(endedCancel.json(), "error.message"), "Der Pruefauftrag wurde nicht gefunden.");

  Writer queued = Serve("POST", "/api/v1/verification",
                        fmt::format(R"({{"backup_id":"{}","verification_type":"manifest"}})", backup_));
  ASSERT_EQ(queued.status(), 202) << queued.body();
  // Cancelling a queued job marks it cancelled with result failed. The message says the backup's
  // classification is unchanged, and exactly one VERIFICATION_CANCELLED event is recorded.
  Writer cancelled = Serve("POST", "/api/v1/verification/" + At(queued.json(), "data.id") + "/cancel");
  ASSERT_EQ(cancelled.status(), 200) << cancelled.body();
  EXPECT_EQ(At(cancelled.json(), "data.message"),
            "Die Pruefung wurde abgebrochen. Sie sagt damit nichts ueber den Zustand des Backups; die bisherige "
            "Einstufung bleibt unveraendert.");
  EXPECT_EQ(At(cancelled.json(), "data.verification.status"), "cancelled");
  EXPECT_EQ(At(cancelled.json(), "data.verification.result"), "failed");
  EXPECT_EQ(At(cancelled.json(), "data.verification.error_message"), "Die Pruefung wurde abgebrochen.");
  EXPECT_EQ(CountEvents("VERIFICATION_CANCELLED"), 1);

  // A page_size of 500 is capped to 50, and total counts both jobs.
  Writer list = Serve("GET", "/api/v1/verification?page_size=500");
  ASSERT_EQ(list.status(), 200);
  EXPECT_EQ(At(list.json(), "meta.page_size"), "50");
  EXPECT_EQ(At(list.json(), "meta.total"), "2");
  EXPECT_EQ(At(list.json(), "data.0.verification_type"), "manifest");  // newest first
  EXPECT_EQ(At(list.json(), "data.1.summary"), "<absent>");             // lists carry no reports
  // A page past the end returns an empty list, and total is also 0 there rather than 2.
  Writer beyond = Serve("GET", "/api/v1/verification?page=9&page_size=1");
  EXPECT_EQ(At(beyond.json(), "data"), "[0]");
  EXPECT_EQ(At(beyond.json(), "meta.total"), "0");
}

// A role holding only verification.read may list jobs but may not create one.
TEST_F(VerificationRoutesTest, RoutesNeedTheirPermissions) {
  Exec("INSERT INTO roles (name, description, is_system) VALUES ('leser', 'Leser', false)");
  Exec("INSERT INTO role_permissions (role_id, permission_id) SELECT r.id, p.id FROM roles r JOIN permissions p "
       "ON p.name = 'verification.read' WHERE r.name = 'leser'");
  CreateAccount("leser", {"leser"});
  token_ = Login("leser");
  EXPECT_EQ(Serve("GET", "/api/v1/verification").status(), 200);
  Writer denied = Serve("POST", "/api/v1/verification", fmt::format(R"({{"backup_id":"{}"}})", backup_));
  EXPECT_EQ(denied.status(), 403);
  EXPECT_EQ(At(denied.json(), "error.details.required_permission"), "verification.write");
  // The assurance route needs a permission this role lacks, so it is refused with 403.
  EXPECT_EQ(Serve("GET", "/api/v1/backups/" + backup_ + "/assurance").status(), 403);
  // With false as the last argument the request is answered 401, not 403.
  EXPECT_EQ(Serve("GET", "/api/v1/verification", "", false).status(), 401);
}

TEST_F(VerificationRoutesTest, AssuranceIsComputedAndKeptAtTheBackup) {
  // As with jobs, a non-UUID gets 400 and an unknown UUID gets 404.
  EXPECT_EQ(Serve("GET", "/api/v1/backups/abc/assurance").status(), 400);
  EXPECT_EQ(At(Serve("GET", "/api/v1/backups/abc/assurance").json(), "error.message"),
            "Die Backupkennung ist keine gueltige UUID.");
  Writer unknown = Serve("GET", "/api/v1/backups/00000000-0000-0000-0000-0000000000ab/assurance");
  EXPECT_EQ(unknown.status(), 404);
  EXPECT_EQ(At(unknown.json(), "error.message"), "Das Backup wurde nicht gefunden.");

  Writer w = Serve("GET", "/api/v1/backups/" + backup_ + "/assurance");
  ASSERT_EQ(w.status(), 200) << w.body();
  const json::Value v = w.json();
  // Fresh, encrypted, active repository, nothing measured: 15 + 5 + 3 + 2.
  EXPECT_EQ(At(v, "data.percentage"), "25");
  EXPECT_EQ(At(v, "data.classification"), "successful");
  // Four of ten inputs were never measured. The classification is still "successful", but the
  // result is not trustworthy, and the summary says so.
  EXPECT_EQ(At(v, "data.unknown_input_count"), "4");
  EXPECT_EQ(At(v, "data.is_trustworthy"), "false");
  EXPECT_EQ(At(v, "data.summary"),
            "25 % — aber 4 von 10 Groessen wurden nie gemessen. Die Zahl ist eine Vermutung, keine Aussage.");
  EXPECT_EQ(At(v, "data.missing_measurements.0"), "Integritaetspruefung");
  // All ten inputs are listed, measured or not; missing_measurements names the unmeasured ones,
  // with the integrity check first.
  EXPECT_EQ(At(v, "data.inputs"), "[10]");
  EXPECT_EQ(At(v, "data.last_verified_at"), "<absent>");
  // Reading the assurance also stores the score, the count of unknown inputs and a calculation
  // time on the backup row.
  EXPECT_EQ(Scalar<std::string>("SELECT assurance_score || '/' || assurance_unknown_inputs || '/' || "
                                "(assurance_calculated_at IS NOT NULL) FROM backups WHERE id = $1::uuid",
                                backup_),
            "25/4/true");

  // Setting the classification to corrupted forces the percentage to 0, and the next read writes
  // that 0 back into the stored score.
  Exec("UPDATE backups SET classification = 'corrupted' WHERE id = $1::uuid", backup_);
  Writer corrupted = Serve("GET", "/api/v1/backups/" + backup_ + "/assurance");
  EXPECT_EQ(At(corrupted.json(), "data.classification"), "corrupted");
  EXPECT_EQ(At(corrupted.json(), "data.percentage"), "0");
  EXPECT_EQ(At(corrupted.json(), "data.is_trustworthy"), "false");
  EXPECT_EQ(At(corrupted.json(), "data.classification_description"),
            "Eine Pruefung hat Beschaedigungen gefunden. Dieses Backup ist nicht vertrauenswuerdig.");
  EXPECT_EQ(Scalar<int64_t>("SELECT assurance_score FROM backups WHERE id = $1::uuid", backup_), 0);
}

}  // namespace
}  // namespace vantrel::httpapi
