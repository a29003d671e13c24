// A retention application under the real vantrel-api whose database goes away after the
// repository deleted and before the deletions were marked. The cluster is the test's own
// (testing/pg-harness), so the outage is a real server shutdown that no other test sees.
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/api/cmd/vantrel-api/process_test_support.h"
#include "testing/api_process.h"

namespace vantrel::api {
namespace {

using namespace processtest;
using vantrel::testing::HttpRequest;
using vantrel::testing::HttpResponse;
using vantrel::testing::WaitUntil;

class RetentionOutageProcessTest : public ProgramTest {
 protected:
  bool WantPrivateCluster() const override { return true; }
  // A lock held by the test and one connection to watch the program's session wait behind it.
  int32_t PoolSize() const override { return 3; }
  vantrel::testing::Variables ProgramVariables() override { return {{"VANTREL_LOOP_TICK_INTERVAL", "1s"}}; }

  // The first column of a query without parameters, as text.
  std::string Value(std::string_view sql) {
    auto row = pool_->QueryRow(Context::Background(), sql);
    if (!row) return "<" + row.error().Message() + ">";
    return row->Get<std::optional<std::string>>(0).value_or(std::nullopt).value_or("<null>");
  }

  HttpResponse Call(std::string method, std::string target, std::string body = "") {
    return Send(std::move(method), std::move(target), std::move(body), admin_);
  }

  // One full backup of a source of its own; returns its identifier in the repository.
  std::string BackUp(const std::string& name) {
    const fs::path source = scratch_ / name;
    WriteFile(source / "datei.txt", "inhalt von " + name);
    HttpResponse job = Call("POST", "/api/v1/jobs",
                            fmt::format(R"({{"name":"{}","schedule":{{"type":"manual"}},)"
                                        R"("sources":[{{"type":"filesystem","id":"{}"}}],"repository_id":"{}"}})",
                                        name, source.string(), repositoryID_));
    EXPECT_EQ(job.status, 201) << job.body;
    HttpResponse run = Call("POST", "/api/v1/jobs/" + Str(job.Json(), "data.id") + "/run");
    EXPECT_EQ(run.status, 202) << run.body;
    const std::string runID = Str(run.Json(), "data.id");
    EXPECT_EQ(AwaitQueryText(*pool_, "SELECT status FROM backup_job_runs WHERE id = $1::uuid", runID,
                             {"succeeded", "partial_failure", "failed", "cancelled"}, kGuard),
              "succeeded")
        << api_->Log();
    return Text("SELECT backup_id_in_repository FROM backups WHERE job_run_id = $1::uuid", runID);
  }
};

TEST_F(RetentionOutageProcessTest, DeletionsTheDatabaseMissedAreAnsweredAsUnrecordedAndFollowOnceItIsBack) {
  const std::string oldest = BackUp("eins");
  const std::string middle = BackUp("zwei");
  const std::string newest = BackUp("drei");
  ASSERT_FALSE(HasFailure());
  HttpResponse policy = Call("POST", "/api/v1/retention-policies", R"({"name":"letztes","keep_last":1})");
  ASSERT_EQ(policy.status, 201) << policy.body;
  const std::string body =
      fmt::format(R"({{"policy_id":"{}","confirm_deletion":"2"}})", Str(policy.Json(), "data.policy.id"));

  // The marks name the caller, whose row the test holds locked: the program's first mark waits
  // behind it after the repository has deleted, and the database goes away while it waits.
  auto holder = pool_->Begin(Context::Background());
  ASSERT_TRUE(holder) << holder.error().Message();
  auto locked = holder->Exec(Context::Background(), "SELECT 1 FROM users WHERE username = 'admin' FOR UPDATE");
  ASSERT_TRUE(locked) << locked.error().Message();

  const std::string address = api_->Address();
  HttpRequest apply;
  apply.method = "POST";
  apply.target = "/api/v1/repositories/" + repositoryID_ + "/retention/apply";
  apply.body = body;
  apply.headers = {{"Authorization", "Bearer " + admin_}};
  Result<HttpResponse> answer;
  std::thread request([&] { answer = vantrel::testing::DoHttp(address, apply); });
  const bool waiting = WaitUntil(
      [&] {
        return Value("SELECT count(*)::text FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE "
                     "'UPDATE backups SET deleted_at%'") == "1";
      },
      kGuard, std::chrono::milliseconds(20));
  if (!waiting) ADD_FAILURE() << "the application's marks never waited for the database";
  const bool halted = static_cast<bool>(cluster()->Halt());
  request.join();
  ASSERT_TRUE(waiting && halted);

  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->status, 503) << answer->body;
  const json::Value json = answer->Json();
  EXPECT_EQ(Str(json, "error.code"), "SERVICE_UNAVAILABLE") << answer->body;
  EXPECT_EQ(Str(json, "error.message"),
            "Die Backups wurden im Repository geloescht, ihre Loeschung ist aber noch nicht vermerkt, weil die "
            "Datenbank nicht antwortet. Sie wird nachgetragen, sobald die Datenbank wieder antwortet; bis dahin "
            "werden die Backups noch aufgefuehrt.");
  EXPECT_EQ(AtText(json, "error.details.deleted_count"), "2") << answer->body;
  EXPECT_EQ(AtText(json, "error.details.deleted_ids.0"), middle) << answer->body;
  EXPECT_EQ(AtText(json, "error.details.deleted_ids.1"), oldest) << answer->body;
  EXPECT_EQ(AtText(json, "error.details.failed_ids"), "[0]") << answer->body;
  for (const std::string& id : {oldest, middle}) {
    EXPECT_FALSE(fs::exists(fs::path(repoPath_) / "manifests" / (id + ".manifest.json"))) << id;
  }

  // Once the database is back, the listing drops the two without another application.
  ASSERT_TRUE(cluster()->Resume());
  HttpResponse list;
  WaitUntil(
      [&] {
        list = Call("GET", "/api/v1/backups");
        return list.status == 200 && AtText(list.Json(), "meta.total") == "1";
      },
      kGuard, std::chrono::milliseconds(200));
  ASSERT_EQ(AtText(list.Json(), "meta.total"), "1") << list.body << api_->Log();
  EXPECT_EQ(AtText(list.Json(), "data.0.backup_id_in_repository"), newest);

  // The run and its audit event follow the marks.
  ASSERT_TRUE(WaitUntil([&] {
    return Value("SELECT count(*)::text FROM audit_events WHERE action = 'RETENTION_APPLIED'") == "1";
  })) << api_->Log();
  EXPECT_EQ(Value("SELECT string_agg(concat_ws('|', deleted_count, failed_count), ',') FROM retention_runs "
                  "WHERE NOT dry_run"),
            "2|0");
  EXPECT_EQ(Value("SELECT concat_ws('|', a.details->>'deleted_count', (a.details->>'run_id' = r.id::text)::text) "
                  "FROM audit_events a, retention_runs r WHERE a.action = 'RETENTION_APPLIED' AND NOT r.dry_run"),
            "2|true");
}

}  // namespace
}  // namespace vantrel::api
