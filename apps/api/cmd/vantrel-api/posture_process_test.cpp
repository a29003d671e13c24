// The metric sample collector, the security posture and the ransomware assessment in the real
// program: samples within the first pass after start, the routes over HTTP, and the loop's end at
// shutdown. The database is the one place the test reaches behind the program.
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/test_fixture.h"
#include "httpapi/job_test_fixture.h"
#include "testing/api_process.h"
#include "testing/wait.h"

namespace vantrel::api {
namespace {

using httpapi::At;
using vantrel::testing::ApiProcess;
using vantrel::testing::HttpRequest;

class PostureProcessTest : public auth::AuthTest {
 protected:
  void TearDown() override {
    api_.reset();
    AuthTest::TearDown();
  }

  std::pair<int, json::Value> Get(const std::string& target, const std::string& token) {
    HttpRequest req{.method = "GET", .target = target};
    req.headers.push_back({"Authorization", "Bearer " + token});
    auto res = api_->Call(req);
    EXPECT_TRUE(res) << target << ": " << res.error().Message();
    if (!res) return {0, json::Value()};
    return {res->status, res->Json()};
  }

  std::unique_ptr<ApiProcess> api_;
};

TEST_F(PostureProcessTest, CollectorSamplesAtStartAndThePostureRoutesAnswer) {
  CreateAccount("admin", {"super_administrator"});
  const std::string dir = std::filesystem::temp_directory_path().string();
  UUID present = Scalar<UUID>("INSERT INTO repositories (name, location) VALUES ('da', $1) RETURNING id", dir);
  UUID missing = Scalar<UUID>(
      "INSERT INTO repositories (name, location) VALUES ('fort', '/gibt/es/nicht/vantrel') RETURNING id");
  UUID backup = Scalar<UUID>(
      "INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, status, manifest_ref, completed_at, "
      "unique_bytes, logical_bytes, changed_file_count, deleted_file_count, incompressible_chunks, new_chunk_count) "
      "VALUES ($1, 'run-x', 'full', 'complete', 'm', now(), 10, 10, 1, 0, 0, 1) RETURNING id",
      present);

  // The score sampled at start and the one of the later request see the same audit state.
  Exec("INSERT INTO audit_events (action, result) VALUES ('USER_CREATED', 'success')");

  auto api = ApiProcess::Start(conninfo());
  ASSERT_TRUE(api) << api.error().Message();
  api_ = std::move(*api);
  ASSERT_TRUE(api_->AwaitLog("die kennzahlenerfassung beginnt")) << api_->Log();

  // The first pass runs at once: the three series of the measurable repository, its collection
  // time, and the security score; the unreachable one is skipped.
  vantrel::testing::WaitUntil(
      [&] { return Scalar<int64_t>("SELECT COUNT(*) FROM metric_samples WHERE metric_name = 'security_score'") > 0; });
  for (auto name : {"repository_used_bytes", "repository_capacity_bytes", "repository_used_percent"}) {
    EXPECT_EQ(Scalar<int64_t>("SELECT COUNT(*) FROM metric_samples WHERE metric_name = $1 AND subject_id = $2", name,
                              present),
              1)
        << name;
  }
  EXPECT_EQ(Scalar<int64_t>("SELECT COUNT(*) FROM metric_samples WHERE subject_id = $1", missing), 0);
  EXPECT_EQ(Scalar<int64_t>("SELECT COUNT(*) FROM repositories WHERE id = $1 AND metrics_collected_at IS NOT NULL",
                            present),
            1);
  EXPECT_EQ(Scalar<int64_t>("SELECT COUNT(*) FROM repositories WHERE id = $1 AND metrics_collected_at IS NULL",
                            missing),
            1);
  EXPECT_NE(api_->Log().find("ein repository liess sich nicht vermessen"), std::string::npos);
  const double sampled = Scalar<double>("SELECT value FROM metric_samples WHERE metric_name = 'security_score'");

  HttpRequest login{.method = "POST", .target = "/api/v1/auth/login",
                    .body = fmt::format(R"({{"username":"admin","password":"{}"}})", auth::kTestPassword)};
  auto loggedIn = api_->Call(login);
  ASSERT_TRUE(loggedIn && loggedIn->status == 200);
  const std::string token = At(loggedIn->Json(), "data.tokens.access_token");

  // Two unmeasured repositories, one unprotected and unencrypted restore point, an account with
  // the right to delete and no second factor: three critical findings.
  auto [status, body] = Get("/api/v1/security", token);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(At(body, "data.assessment.grade"), "unzureichend");
  EXPECT_EQ(At(body, "data.assessment.critical_finding_count"), "3");
  EXPECT_EQ(At(body, "data.is_trustworthy"), "false");
  EXPECT_EQ(At(body, "data.assessment.score"), "29");  // 26 of 88
  EXPECT_EQ(sampled, 29.0);
  auto [fstatus, findings] = Get("/api/v1/security/findings", token);
  ASSERT_EQ(fstatus, 200);
  EXPECT_EQ(At(findings, "data.findings.0.title"), "Kein Repository mit nachgewiesenem Loeschschutz");

  auto [rstatus, assessment] = Get(fmt::format("/api/v1/backups/{}/ransomware-assessment", backup.String()), token);
  ASSERT_EQ(rstatus, 200);
  EXPECT_EQ(At(assessment, "data.level"), "unknown");
  EXPECT_EQ(At(assessment, "data.summary"), "Es liegen erst 0 von 5 noetigen Vergleichslaeufen vor.");
  EXPECT_EQ(Get("/api/v1/backups/x/ransomware-assessment", token).first, 400);
  EXPECT_EQ(Get(fmt::format("/api/v1/backups/{}/ransomware-assessment", UUID::MustNewRandom().String()), token).first,
            404);

  EXPECT_EQ(api_->Stop(), 0) << api_->Stderr();
  EXPECT_NE(api_->Log().find("die kennzahlenerfassung wird beendet"), std::string::npos);
  EXPECT_EQ(api_->Log().find("die kennzahlenerfassung wurde nicht sauber beendet"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::api
