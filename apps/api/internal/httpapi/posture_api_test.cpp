// The ransomware assessment and security posture routes through the real router, identity
// service and database: a logged-in super administrator and rows seeded in SQL.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "httpapi/job_test_fixture.h"
#include "httpapi/router.h"
#include "ransomware/detector.h"
#include "ransomware/detector_json.h"
#include "security/inspector.h"
#include "security/inspector_json.h"

namespace vantrel::httpapi {
namespace {

// Builds the router from the identity dependencies plus the security inspector and the ransomware
// detector. It then seeds, by SQL, one repository and one backup chain that every backup in the
// test belongs to.
class PostureRoutesTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    RouterDependencies deps = IdentityDependencies();
    deps.SecurityInspector = security::NewInspector(pool_, "v2.0.0");
    deps.RansomwareDetector = ransomware::NewDetector(pool_);
    ASSERT_NO_FATAL_FAILURE(StartAsAdmin(std::move(deps)));
    repository_ = Scalar<UUID>("INSERT INTO repositories (name, location) VALUES ('haupt', '/srv/haupt') RETURNING id");
    chain_ = Scalar<UUID>("INSERT INTO backup_chains (source_reference, repository_id) VALUES ('/daten', $1) "
                          "RETURNING id",
                          repository_);
  }

  // A complete, encrypted backup of the chain with its signals, `hoursAgo` hours old.
  UUID Backup(int hoursAgo, int64_t uniqueBytes, int64_t changed, int64_t deleted, int64_t incompressible,
              std::string_view extensions) {
    // Each backup gets a fresh name run-N from counter_, so the twelfth call in a test is run-12.
    // logical_bytes is fixed at 1 GiB and new_chunk_count at 100. unique_bytes is also used as
    // encrypted_bytes.
    return Scalar<UUID>(
        "INSERT INTO backups (repository_id, chain_id, backup_id_in_repository, backup_type, status, manifest_ref, "
        "completed_at, unique_bytes, logical_bytes, encrypted_bytes, encrypted, changed_file_count, "
        "deleted_file_count, incompressible_chunks, new_chunk_count, extension_distribution) VALUES ($1, $2, $3, "
        "'full', 'complete', 'm', "
        "now() - make_interval(hours => $4), $5, 1073741824, $5, true, $6, $7, $8, 100, $9::jsonb) RETURNING id",
        repository_, chain_, fmt::format("run-{}", ++counter_), hoursAgo, uniqueBytes, changed, deleted,
        incompressible, extensions);
  }

  UUID repository_;
  UUID chain_;
  int counter_ = 0;
};

TEST_F(PostureRoutesTest, RansomwareAssessment) {
  // Ten baseline backups are created, one per day from 240 down to 24 hours old. Each has 20 MiB
  // of new data and the same extension mix.
  for (int day = 10; day > 0; --day) {
    Backup(day * 24, 20 << 20, 30 + day, 3, 4, R"({".txt": 900, ".pdf": 100})");
  }
  // This twelve-hour-old backup stays close to the baseline. The ten earlier backups are
  // comparable to it, and no signal stands out.
  UUID normal = Backup(12, 22 << 20, 35, 2, 5, R"({".txt": 905, ".pdf": 100})");
  Writer w = Serve("GET", fmt::format("/api/v1/backups/{}/ransomware-assessment", normal.String()));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(At(w.json(), "data.level"), "none");
  EXPECT_EQ(At(w.json(), "data.comparable_run_count"), "10");
  EXPECT_EQ(At(w.json(), "data.unusual_signal_count"), "0");

  // Files rewritten and renamed: much new data, many changed and vanished objects, nothing
  // compresses, a new extension on most of them.
  UUID attacked = Backup(1, 900 << 20, 1000, 1000, 97, R"({".txt": 5, ".pdf": 2, ".crypt": 993})");
  // Eleven earlier backups are now comparable, the normal one included, and this backup is the
  // twelfth created, hence run-12.
  w = Serve("GET", fmt::format("/api/v1/backups/{}/ransomware-assessment", attacked.String()));
  ASSERT_EQ(w.status(), 200) << w.body();
  json::Value v = w.json();
  EXPECT_EQ(At(v, "data.backup_id"), attacked.String());
  EXPECT_EQ(At(v, "data.backup_name"), "run-12");
  EXPECT_EQ(At(v, "data.level"), "high");
  EXPECT_EQ(At(v, "data.comparable_run_count"), "11");
  EXPECT_EQ(At(v, "data.unusual_signal_count"), "5");
  // Six signals are reported and five are unusual. The loop collects the names of the unusual ones
  // in response order.
  EXPECT_EQ(At(v, "data.signals"), "[6]");
  std::vector<std::string> unusual;
  for (int i = 0; i < 6; ++i) {
    if (At(v, fmt::format("data.signals.{}.deviation.is_unusual", i)) == "true") {
      unusual.push_back(At(v, fmt::format("data.signals.{}.name", i)));
    }
  }
  EXPECT_EQ(unusual, (std::vector<std::string>{"changed_bytes", "changed_files", "deleted_files",
                                               "incompressible_share", "new_extensions"}));
  EXPECT_EQ(At(v, "data.signals.5.detail"), "993 Objekte mit bisher unbekannter Endung");
  // Signal 0 carries no detail key, and the response has no source_name key.
  EXPECT_EQ(At(v, "data.signals.0.detail"), "<absent>");
  EXPECT_EQ(At(v, "data.source_name"), "<absent>");
  EXPECT_EQ(At(v, "data.summary"),
            "5 von 6 Signalen sind auffaellig. Dieses Muster hinterlaesst massenhafte Verschluesselung — ein grosses "
            "Update oder ein Umzug des Datenbestands aber auch.");
  // Keys in the record's order.
  EXPECT_NE(w.body().find(R"({"data":{"backup_id":")"), std::string::npos);
  EXPECT_NE(w.body().find(R"("deviation":{"observed_value":)"), std::string::npos) << w.body();

  // A malformed id is refused with 400 before the detector runs. A well-formed but unknown id
  // reaches the detector and gets 404.
  Writer bad = Serve("GET", "/api/v1/backups/kein-uuid/ransomware-assessment");
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(At(bad.json(), "error.code"), "BAD_REQUEST");
  EXPECT_EQ(At(bad.json(), "error.message"), "Die Backupkennung ist keine gueltige UUID.");
  Writer unknown = Serve("GET", fmt::format("/api/v1/backups/{}/ransomware-assessment", UUID::MustNewRandom().String()));
  EXPECT_EQ(unknown.status(), 404);
  EXPECT_EQ(At(unknown.json(), "error.code"), "NOT_FOUND");
  EXPECT_EQ(At(unknown.json(), "error.message"), "Das Backup wurde nicht gefunden.");
}

TEST_F(PostureRoutesTest, SecurityAssessmentAndFindings) {
  // Everything examinable in order: the one account has a second factor, the repository's
  // file system refuses deletion, the restore point is protected and encrypted.
  Exec("UPDATE users SET mfa_enabled = TRUE");
  // Each of these statements puts one examined area into its best state, so the first assessment
  // grades gut.
  Exec("UPDATE repositories SET enforcement_level = 'filesystem'");
  UUID b = Backup(1, 1, 1, 1, 1, "{}");
  Exec("UPDATE backups SET immutable_until = now() + interval '30 days' WHERE id = $1", b);
  Exec("INSERT INTO audit_events (action, result) VALUES ('LOGIN_SUCCEEDED', 'success')");

  Writer w = Serve("GET", "/api/v1/security");
  ASSERT_EQ(w.status(), 200) << w.body();
  // The assessment object begins with score, maximum_score and grade in that order, followed by
  // areas.
  EXPECT_NE(w.body().find(R"({"data":{"assessment":{"score":100,"maximum_score":88,"grade":"gut","areas":[)"),
            std::string::npos)
      << w.body();
  EXPECT_EQ(At(w.json(), "data.is_trustworthy"), "true");
  // Ten areas are scored, and the unchecked areas are listed separately. The second unchecked area
  // is the agents' certificates.
  EXPECT_EQ(At(w.json(), "data.assessment.areas"), "[10]");
  EXPECT_EQ(At(w.json(), "data.assessment.summary"), "100 Prozent (gut).");
  EXPECT_EQ(At(w.json(), "data.assessment.unchecked_areas.1"), "Zertifikate der Agenten");

  // A second account without the factor and an open suspicion of an unusual change rate.
  CreateAccount("leser", {"viewer"});
  // An open high-severity alert from the unusual_change_rate rule becomes a ransomware_risk
  // finding.
  Exec("INSERT INTO alerts (rule_name, severity, fingerprint, title, message) "
       "VALUES ('unusual_change_rate', 'high', 'f', 't', 'm')");
  w = Serve("GET", "/api/v1/security");
  ASSERT_EQ(w.status(), 200) << w.body();
  // 20 + 7 + 7 + 12 + 10 + 8 + 5 + 3 = 72 of 88.
  EXPECT_EQ(At(w.json(), "data.assessment.score"), "81");
  EXPECT_EQ(At(w.json(), "data.assessment.grade"), "brauchbar");
  EXPECT_EQ(At(w.json(), "data.assessment.summary"), "81 Prozent (brauchbar). 2 Befunde verlangen eine Aenderung.");
  EXPECT_EQ(At(w.json(), "data.is_trustworthy"), "true");

  Writer f = Serve("GET", "/api/v1/security/findings");
  ASSERT_EQ(f.status(), 200) << f.body();
  // The ransomware risk finding is listed before the one about accounts without a second factor.
  // Both are high, and none is critical.
  EXPECT_NE(f.body().find(R"({"data":{"critical_count":0,"finding_count":2,"findings":[{"area":"ransomware_risk",)"
                          R"("severity":"high","title":"Offene Verdachtsfaelle auf ungewoehnliche Aenderungsraten",)"),
            std::string::npos)
      << f.body();
  EXPECT_EQ(At(f.json(), "data.findings.1.title"), "Konten ohne zweiten Faktor");
  // The new viewer account has no second factor, so one of the two active accounts is affected.
  EXPECT_EQ(At(f.json(), "data.findings.1.affected_object"), "1 von 2 aktiven Konten");
  EXPECT_EQ(At(f.json(), "data.high_count"), "2");
  EXPECT_EQ(At(f.json(), "data.unchecked_areas"), "[2]");

  // A failing area check answers 500 with the generic message, never the cause.
  Exec("DROP TABLE notification_deliveries");
  // With these tables gone, an area check fails on both routes.
  Exec("DROP TABLE alerts");
  for (const char* path : {"/api/v1/security", "/api/v1/security/findings"}) {
    Writer failed = Serve("GET", path);
    EXPECT_EQ(failed.status(), 500) << path;
    EXPECT_EQ(At(failed.json(), "error.message"), "Bei der Verarbeitung der Anfrage ist ein interner Fehler aufgetreten.");
    // The failing check's inner text must not appear anywhere in the body.
    EXPECT_EQ(failed.body().find("risikolage"), std::string::npos);
  }
}

}  // namespace
}  // namespace vantrel::httpapi
