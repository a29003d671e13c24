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

class AlertsProcessTest : public auth::AuthTest {
 protected:
  void TearDown() override {
    api_.reset();
    AuthTest::TearDown();
  }
  void StartApi() {
    // The peers listen on loopback, which only an installation that allows internal targets reaches.
    auto api = ApiProcess::Start(conninfo(), {{"VANTREL_ALLOW_INTERNAL_NOTIFICATION_TARGETS", "true"}});
    ASSERT_TRUE(api) << api.error().Message();
    api_ = std::move(*api);
  }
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
  std::string Login() {
    auto [status, body] = Call("POST", "/api/v1/auth/login", "",
                               fmt::format(R"({{"username":"admin","password":"{}"}})", auth::kTestPassword));
    EXPECT_EQ(status, 200);
    return At(body, "data.tokens.access_token");
  }
  std::unique_ptr<ApiProcess> api_;
};

TEST_F(AlertsProcessTest, FirstPassRaisesTheAlertAndDeliversItOncePerChannel) {
  vantrel::testing::SmtpServer smtp(vantrel::testing::SmtpServer::Options{.StartTLS = false});
  vantrel::testing::WebhookReceiver hook(/*plain=*/true);
  ASSERT_EQ(smtp.error(), "");
  ASSERT_EQ(hook.error(), "");
  CreateAccount("admin", {"super_administrator"});

  StartApi();
  std::string token = Login();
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
  ASSERT_EQ(api_->Stop(), 0) << api_->Stderr();

  Exec("INSERT INTO repositories (name, location, status) VALUES ('haupt', '/srv/haupt', 'unavailable')");
  StartApi();
  ASSERT_TRUE(api_->AwaitLog("die meldungsauswertung beginnt")) << api_->Log();
  vantrel::testing::WaitUntil([&] { return Scalar<int64_t>("SELECT count(*) FROM notification_deliveries") >= 2; });
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM notification_deliveries WHERE status = 'sent'"), 2) << api_->Log();
  auto mails = smtp.Mails();
  ASSERT_EQ(mails.size(), 1u) << api_->Log();
  EXPECT_TRUE(mails[0].Find("authenticated")->AsBool());
  EXPECT_EQ(mails[0].Find("rcpt_tos")->AsArray().size(), 2u);
  EXPECT_NE(mails[0].Find("data")->AsString().find("Subject: [Vantrel CRITICAL] Repository nicht erreichbar: haupt\r\n"),
            std::string::npos);
  auto requests = hook.Requests();
  ASSERT_EQ(requests.size(), 1u);
  bool bearer = false;
  for (const auto& h : requests[0].Find("headers")->AsArray()) {
    bearer = bearer || h.AsArray()[1].AsString() == "Bearer Traeger-9";
  }
  EXPECT_TRUE(bearer);

  token = Login();
  auto [listStatus, list] = Call("GET", "/api/v1/alerts?only_active=true", token);
  ASSERT_EQ(listStatus, 200);
  EXPECT_EQ(At(list, "meta.total"), "1");
  EXPECT_EQ(At(list, "data.0.title"), "Repository nicht erreichbar: haupt");
  std::string id = At(list, "data.0.id");
  EXPECT_EQ(Call("POST", "/api/v1/alerts/" + id + "/acknowledge", token, "{}").first, 200);
  EXPECT_EQ(Call("POST", "/api/v1/alerts/" + id + "/acknowledge", token, "{}").first, 409);
  EXPECT_EQ(api_->Log().find("Geheim-Wort-7"), std::string::npos);
  EXPECT_EQ(api_->Stop(), 0);
  EXPECT_NE(api_->Log().find("die meldungsauswertung wird beendet"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::api
