// The alerting loop of the real program: channels made over HTTP, a cause seeded in the
// database, and the first pass of the next start raising the alert and delivering it to a real
// SMTP server and a webhook receiver on loopback, each exactly once.
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/test_fixture.h"
#include "httpapi/job_test_fixture.h"
#include "testing/api_process.h"
#include "testing/notify_peers.h"
#include "testing/wait.h"

namespace vantrel::api {
namespace {

using httpapi::At;
using vantrel::testing::ApiProcess;
using vantrel::testing::HttpRequest;

// Runs the real program as a child process against the fixture's database; api_ holds the running
// instance between StartApi and Stop.
class AlertsProcessTest : public auth::AuthTest {
 protected:
  void TearDown() override {
    // The child process ends before the base fixture's own teardown runs.
    api_.reset();
    AuthTest::TearDown();
  }
  void StartApi() {
    // The peers listen on loopback, which only an installation that allows internal targets reaches.
    auto api = ApiProcess::Start(conninfo(), {{"VANTREL_ALLOW_INTERNAL_NOTIFICATION_TARGETS", "true"}});
    ASSERT_TRUE(api) << api.error().Message();
    api_ = std::move(*api);
  }
  // A transport failure is recorded as a test failure and returns status 0 with a null body, so
  // the status assertion that follows fails as well.
  std::pair<int, json::Value> Call(const std::string& method, const std::string& target, const std::string& token,
                                   const std::string& body = "") {
    HttpRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
    auto res = api_->Call(req);
    EXPECT_TRUE(res) << res.error().Message();
    if (!res) return {0, json::Value()};
    return {res->status, res->Json()};
  }
  // Logs in as the account that each test creates and returns its access token, or an empty text
  // if the body has no such path.
  std::string Login() {
    auto [status, body] = Call("POST", "/api/v1/auth/login", "",
                               fmt::format(R"({{"username":"admin","password":"{}"}})", auth::kTestPassword));
    EXPECT_EQ(status, 200);
    return At(body, "data.tokens.access_token");
  }
  std::unique_ptr<ApiProcess> api_;
};

TEST_F(AlertsProcessTest, FirstPassRaisesTheAlertAndDeliversItOncePerChannel) {
  // Plain SMTP without STARTTLS on loopback; the peers report a start-up problem as a non-empty
  // error text.
  vantrel::testing::SmtpServer smtp(vantrel::testing::SmtpServer::Options{.StartTLS = false});
  vantrel::testing::WebhookReceiver hook(/*plain=*/true);
  ASSERT_EQ(smtp.error(), "");
  ASSERT_EQ(hook.error(), "");
  CreateAccount("admin", {"super_administrator"});

  StartApi();
  std::string token = Login();
  // Only critical alerts go to this channel; with a username and a secret it must authenticate,
  // and two recipients are given.
  auto [mailStatus, mail] = Call("POST", "/api/v1/notification-channels", token,
                                 fmt::format(R"({{"name":"mail","channel_type":"email","minimum_severity":"critical",)"
                                             R"("configuration":{{"host":"localhost","port":{},"from":"vantrel@firma.de",)"
                                             R"("to":["ops@firma.de","leitung@firma.de"],"username":"alarm"}},)"
                                             R"("secret":"Geheim-Wort-7"}})",
                                             smtp.Port()));
  ASSERT_EQ(mailStatus, 201) << At(mail, "error.message");
  auto [hookStatus, hookChannel] =
      Call("POST", "/api/v1/notification-channels", token,
           fmt::format(R"({{"name":"hook","channel_type":"webhook","configuration":)"
                       R"({{"url":"http://127.0.0.1:{}/status/200","allow_insecure":true}},"secret":"Traeger-9"}})",
                       hook.Port()));
  ASSERT_EQ(hookStatus, 201) << At(hookChannel, "error.message");
  // This first start only creates the channels. The cause is seeded after it stops, so the next
  // start's first pass is the one that sees it.
  ASSERT_EQ(api_->Stop(), 0) << api_->Stderr();

  // A repository marked unavailable is the cause that raises the critical alert.
  Exec("INSERT INTO repositories (name, location, status) VALUES ('haupt', '/srv/haupt', 'unavailable')");
  StartApi();
  ASSERT_TRUE(api_->AwaitLog("die meldungsauswertung beginnt")) << api_->Log();
  // One delivery per channel; waiting for the count first keeps the status check below from racing
  // the deliveries.
  vantrel::testing::WaitUntil([&] { return Scalar<int64_t>("SELECT count(*) FROM notification_deliveries") >= 2; });
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM notification_deliveries WHERE status = 'sent'"), 2) << api_->Log();
  auto mails = smtp.Mails();
  ASSERT_EQ(mails.size(), 1u) << api_->Log();
  // The username and secret given on the channel lead to an authenticated session.
  EXPECT_TRUE(mails[0].Find("authenticated")->AsBool());
  EXPECT_EQ(mails[0].Find("rcpt_tos")->AsArray().size(), 2u);
  EXPECT_NE(mails[0].Find("data")->AsString().find("Subject: [Vantrel CRITICAL] Repository nicht erreichbar: haupt\r\n"),
            std::string::npos);
  auto requests = hook.Requests();
  ASSERT_EQ(requests.size(), 1u);
  bool bearer = false;
  // Each header is a name/value pair; the webhook's secret has to arrive as a bearer token.
  for (const auto& h : requests[0].Find("headers")->AsArray()) {
    bearer = bearer || h.AsArray()[1].AsString() == "Bearer Traeger-9";
  }
  EXPECT_TRUE(bearer);

  // A fresh token from the process that is now running.
  token = Login();
  auto [listStatus, list] = Call("GET", "/api/v1/alerts?only_active=true", token);
  ASSERT_EQ(listStatus, 200);
  EXPECT_EQ(At(list, "meta.total"), "1");
  EXPECT_EQ(At(list, "data.0.title"), "Repository nicht erreichbar: haupt");
  std::string id = At(list, "data.0.id");
  EXPECT_EQ(Call("POST", "/api/v1/alerts/" + id + "/acknowledge", token, "{}").first, 200);
  // A second acknowledgement of the same alert is refused with 409.
  EXPECT_EQ(Call("POST", "/api/v1/alerts/" + id + "/acknowledge", token, "{}").first, 409);
  // The mail channel's secret must never reach the log.
  EXPECT_EQ(api_->Log().find("Geheim-Wort-7"), std::string::npos);
  EXPECT_EQ(api_->Stop(), 0);
  EXPECT_NE(api_->Log().find("die meldungsauswertung wird beendet"), std::string::npos);
}

// Two programs on one database: every cause is one alert counted by both, every new alert goes
// once to each channel that wants it, and a receiver answering 500 and a mail server that never
// answers end as failed deliveries counted on their channels while both loops carry on.
TEST_F(AlertsProcessTest, TwoInstancesRaiseEachCauseOnceAndDeliverOncePerChannelThroughFailures) {
  vantrel::testing::SmtpServer smtp(vantrel::testing::SmtpServer::Options{.StartTLS = false});
  vantrel::testing::WebhookReceiver hook(/*plain=*/true);
  // A peer that accepts the connection but never answers, to make the first channel's delivery
  // fail on a timeout.
  vantrel::testing::ScriptedSmtpPeer silent(vantrel::testing::ScriptedSmtpPeer::kSilent);
  ASSERT_EQ(smtp.error(), "");
  ASSERT_EQ(hook.error(), "");
  ASSERT_GT(silent.Port(), 0);
  CreateAccount("admin", {"super_administrator"});

  StartApi();
  std::string token = Login();
  // By name, which is the order of delivery: the silent server first, so that its failure comes
  // before every other delivery of its alert.
  const std::vector<std::pair<std::string, std::string>> channels = {
      {"a-stumm", fmt::format(R"({{"name":"a-stumm","channel_type":"email","minimum_severity":"critical",)"
                              R"("configuration":{{"host":"localhost","port":{},"from":"vantrel@firma.de",)"
                              R"("to":["ops@firma.de"]}}}})",
                              silent.Port())},
      {"b-fehler", fmt::format(R"({{"name":"b-fehler","channel_type":"webhook","minimum_severity":"warning",)"
                               R"("configuration":{{"url":"http://127.0.0.1:{}/status/500","allow_insecure":true}}}})",
                               hook.Port())},
      {"c-hook", fmt::format(R"({{"name":"c-hook","channel_type":"webhook","minimum_severity":"warning",)"
                             R"("configuration":{{"url":"http://127.0.0.1:{}/status/204","allow_insecure":true}}}})",
                             hook.Port())},
      {"d-mail", fmt::format(R"({{"name":"d-mail","channel_type":"email","minimum_severity":"warning",)"
                             R"("configuration":{{"host":"localhost","port":{},"from":"vantrel@firma.de",)"
                             R"("to":["ops@firma.de"],"username":"alarm"}},"secret":"Geheim-Wort-7"}})",
                             smtp.Port())},
  };
  for (const auto& [name, body] : channels) {
    auto [status, created] = Call("POST", "/api/v1/notification-channels", token, body);
    ASSERT_EQ(status, 201) << name << ": " << At(created, "error.message");
  }
  ASSERT_EQ(api_->Stop(), 0) << api_->Stderr();

  // A critical cause for all four channels and a high one for the three that take warnings.
  Exec("INSERT INTO repositories (name, location, status) VALUES ('haupt', '/srv/haupt', 'unavailable')");
  // An active agent adds a second cause, which every channel but the critical-only one takes.
  Exec("INSERT INTO agents (name, platform, status) VALUES ('kasse', 'linux', 'active')");
  StartApi();
  // Both instances start on the same database, so each cause is counted twice but must be raised
  // only once.
  auto second = ApiProcess::Start(conninfo(), {{"VANTREL_ALLOW_INTERNAL_NOTIFICATION_TARGETS", "true"}});
  ASSERT_TRUE(second) << second.error().Message();
  auto& other = **second;
  ASSERT_TRUE(api_->AwaitLog("die meldungsauswertung beginnt")) << api_->Log();
  ASSERT_TRUE(other.AwaitLog("die meldungsauswertung beginnt")) << other.Log();

  // Done when both first passes have counted both causes and every delivery is recorded; the
  // silent server costs one bounded attempt of 15 s.
  const std::string settled =
      "SELECT (SELECT count(*) FROM notification_deliveries) = 7 "
      "AND (SELECT count(*) FROM alerts WHERE occurrence_count = 2) = 2";
  // Expected sum: the critical cause goes to 4 channels and the high one to 3, giving 7
  // deliveries, and each alert is counted by both instances, so occurrence_count is 2 for both.
  // This waits up to 90 s, polling every 100 ms.
  vantrel::testing::WaitUntil([&] { return Scalar<bool>(settled); }, std::chrono::seconds(90), std::chrono::milliseconds(100));
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM alerts"), 2) << api_->Log() << other.Log();
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM alerts WHERE occurrence_count = 2 AND status = 'open'"), 2);
  // Per channel: a-stumm only takes the critical alert (1 failed), b-fehler gets both and fails on
  // 500 (2), and c-hook and d-mail deliver both (2 each).
  EXPECT_EQ(Scalar<std::string>(
                "SELECT string_agg(c.name || ':' || d.status || ':' || d.n, ' ' ORDER BY c.name, d.status) FROM "
                "(SELECT channel_id, status, count(*) AS n FROM notification_deliveries GROUP BY channel_id, status) d "
                "JOIN notification_channels c ON c.id = d.channel_id"),
            "a-stumm:failed:1 b-fehler:failed:2 c-hook:sent:2 d-mail:sent:2")
      << api_->Log() << other.Log();
  // Seven distinct alert/channel pairs for seven deliveries: no channel received an alert twice.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM (SELECT DISTINCT alert_id, channel_id FROM notification_deliveries) x"),
            7);
  // Each failure adds to the channel's consecutive_failures and leaves an error text; the
  // successful channels stay at 0 with none.
  EXPECT_EQ(Scalar<std::string>("SELECT string_agg(name || ':' || consecutive_failures || ':' || "
                                "(last_delivery_error IS NOT NULL), ' ' ORDER BY name) FROM notification_channels"),
            "a-stumm:1:true b-fehler:2:true c-hook:0:false d-mail:0:false");
  EXPECT_EQ(Scalar<std::string>("SELECT error_message FROM notification_deliveries d JOIN notification_channels c "
                                "ON c.id = d.channel_id WHERE c.name = 'a-stumm'"),
            fmt::format("der smtp-server localhost:{} antwortete nicht innerhalb von 15s", silent.Port()));
  // Both mails come from d-mail; a-stumm's attempt never reached this server.
  EXPECT_EQ(smtp.Mails().size(), 2u);
  int ok = 0, refused = 0;
  // The 204 and 500 paths each see two requests, one per alert, so a refused delivery is not
  // repeated.
  for (const auto& r : hook.Requests()) {
    ok += r.Find("path")->AsString() == "/status/204";
    refused += r.Find("path")->AsString() == "/status/500";
  }
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(refused, 2);

  // Across both processes the new-alert message appears twice, once per alert, whichever instance
  // raised it.
  size_t raised = 0;
  for (auto* p : {api_.get(), &other}) {
    for (const auto& m : p->Messages()) raised += m == "neue meldung";
  }
  EXPECT_EQ(raised, 2u);
  // Both loops outlived the failures and end on the signal.
  EXPECT_EQ(other.Stop(), 0) << other.Stderr();
  EXPECT_EQ(api_->Stop(), 0) << api_->Stderr();
  EXPECT_NE(other.Log().find("die meldungsauswertung wird beendet"), std::string::npos);
  EXPECT_NE(api_->Log().find("die meldungsauswertung wird beendet"), std::string::npos);
}

// SIGTERM while the first pass waits on a webhook that never answers: the program ends at once,
// the attempt in flight is recorded as failed in words of its own, and the pass stops without
// logging the cancellation of every later step.
TEST_F(AlertsProcessTest, ShutdownDuringAHangingWebhookRecordsTheAttemptAndLogsNoCancellations) {
  // Used as a webhook target: the HTTP request is read but no response ever comes, so the delivery
  // hangs until shutdown.
  vantrel::testing::ScriptedSmtpPeer hanging(vantrel::testing::ScriptedSmtpPeer::kSilent);  // reads, never answers
  ASSERT_GT(hanging.Port(), 0);
  CreateAccount("admin", {"super_administrator"});
  StartApi();
  std::string token = Login();
  // Both channels point at the hanging peer; by name, a-haengt is tried first and b-danach only
  // after it.
  for (std::string name : {"a-haengt", "b-danach"}) {
    auto [status, created] =
        Call("POST", "/api/v1/notification-channels", token,
             fmt::format(R"({{"name":"{}","channel_type":"webhook","configuration":)"
                         R"({{"url":"http://127.0.0.1:{}/","allow_insecure":true}}}})",
                         name, hanging.Port()));
    ASSERT_EQ(status, 201) << At(created, "error.message");
  }
  ASSERT_EQ(api_->Stop(), 0) << api_->Stderr();

  // Three causes, yet the assertions below expect a single alert, because the pass is stopped
  // while the first delivery hangs.
  Exec("INSERT INTO repositories (name, location, status) VALUES ('eins', '/srv/eins', 'unavailable'), "
       "('zwei', '/srv/zwei', 'unavailable')");
  Exec("INSERT INTO agents (name, platform, status) VALUES ('kasse', 'linux', 'active')");
  StartApi();
  // The first delivery is in flight once the peer sees a client; only then is the program stopped.
  ASSERT_TRUE(vantrel::testing::WaitUntil([&] { return hanging.ClientConnected(); })) << api_->Log();
  EXPECT_EQ(api_->Stop(), 0) << api_->Stderr();

  // Only the attempt in flight is recorded, as failed with the shutdown text; b-danach was never
  // tried.
  EXPECT_EQ(Scalar<std::string>("SELECT string_agg(c.name || ':' || d.status || ':' || d.error_message, ' ') FROM "
                                "notification_deliveries d JOIN notification_channels c ON c.id = d.channel_id"),
            "a-haengt:failed:die zustellung wurde abgebrochen, weil der dienst beendet wird")
      << api_->Log();
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM alerts"), 1);
  const std::string log = api_->Log();
  size_t errors = 0;
  // Goes through the log line by line; the last line may lack a newline.
  for (size_t start = 0; start < log.size();) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string_view line(log.data() + start, end - start);
    start = end + 1;
    // Only the alerting component's lines are checked: none may mention the cancelled context.
    if (line.find(R"("component":"alerting")") == std::string_view::npos) continue;
    EXPECT_EQ(line.find("context canceled"), std::string_view::npos) << line;
    errors += line.find(R"("level":"ERROR")") != std::string_view::npos;
  }
  // Exactly one error line: the failed delivery itself, not one per step that was cut short.
  EXPECT_EQ(errors, 1u) << log;
  EXPECT_NE(log.find("eine meldung konnte nicht zugestellt werden"), std::string::npos) << log;
  EXPECT_NE(log.find("die meldungsauswertung wird beendet"), std::string::npos) << log;
}

}  // namespace
}  // namespace vantrel::api
