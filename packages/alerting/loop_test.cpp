/*
 * Drives the alerting loop against the fixture database, with either real test peers (an SMTP
 * server, a webhook receiver and a test certificate authority) or small Deliverer classes that
 * count or observe calls. Most tests call evaluateOnce directly for single passes and then read
 * the stored alerts, delivery records and log. The remaining tests run Run on a thread with a
 * cancelable context to check the schedule, that failing passes are outlived, and that a shutdown
 * cuts a hanging delivery short and records it.
 */
#include <atomic>
#include <future>
#include <thread>

#include "alerting/loop.h"
#include "alerting/test_fixture.h"
#include "testing/loopback_port.h"
#include "testing/notify_peers.h"
#include "testing/wait.h"

namespace vantrel::alerting {
namespace {

using vantrel::testing::ScriptedSmtpPeer;
using vantrel::testing::SmtpServer;
using vantrel::testing::TestAuthority;
using vantrel::testing::WebhookReceiver;

// Counts the calls that reach it and answers with the given outcome.
class CountingDeliverer final : public Deliverer {
 public:
  // With no failure text every delivery succeeds; with one, every delivery fails with exactly that
  // text.
  explicit CountingDeliverer(std::optional<std::string> failure = std::nullopt) : failure_(std::move(failure)) {}
  Status Deliver(const Context&, const Channel& channel, std::string_view secret, const Alert&) override {
    // Run may call this from its own thread while the test reads Calls, hence the lock.
    std::lock_guard lock(mu_);
    // Records "channel|secret" so tests can check which secret reached which channel.
    calls.push_back(channel.Name + "|" + std::string(secret));
    if (failure_) return Fail(Error(*failure_));
    return Ok();
  }
  // Returns a copy taken under the lock, not a reference to the live list.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls;
  std::optional<std::string> failure_;
};

class LoopTest : public AlertingTest {
 protected:
  // The interval is left unset, so the loop uses its 60 second default; a failed construction is
  // reported and yields null.
  std::shared_ptr<Loop> NewTestLoop(std::shared_ptr<Deliverer> dispatcher, bool notify = true) {
    auto loop = NewLoop(store_, evaluator_, std::move(dispatcher), secrets_, LoopOptions{.NotificationsEnabled = notify},
                        logger_);
    EXPECT_TRUE(loop.has_value()) << loop.error().Message();
    return loop.value_or(nullptr);
  }
  Channel NewChannel(const std::string& name, const std::string& type, const std::string& minimum,
                     const std::string& config, const std::string& secret = "") {
    // The secret is stored through the test secret store; an empty secret means the channel has
    // none.
    auto c = store_->CreateChannel(ctx_, secrets_.get(), name, type, minimum, json::Parse(config).value(), secret, {});
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c.value_or(Channel{});
  }
};

TEST_F(LoopTest, NewAlertReachesTheRealMailServerAndWebhookOnceAndTheNextPassSendsNothing) {
  // An empty error string means the test authority, mail server and webhook receiver all started.
  ASSERT_EQ(TestAuthority::Get().error(), "");
  SmtpServer smtp;
  WebhookReceiver hook;
  ASSERT_EQ(smtp.error(), "");
  ASSERT_EQ(hook.error(), "");
  auto dispatcher = std::make_shared<DeliveryDispatcher>(
      std::make_shared<EmailDeliverer>(TestAddressCheck(),
                                       EmailDeliverer::Options{.CAFile = TestAuthority::Get().CAFile()}),
      std::make_shared<WebhookDeliverer>(TestClient(TestAuthority::Get().CAFile()), TestAddressCheck()));
  // The mail channel takes high and above, the webhook only critical; the unavailable repository
  // is critical, so both receive it.
  Channel mail = NewChannel("a-mail", "email", "high",
                            fmt::format(R"({{"host":"mail.vantrel.test","port":{},"from":"vantrel@firma.de",)"
                                        R"("to":["ops@firma.de","leitung@firma.de"],"username":"alarm"}})",
                                        smtp.Port()),
                            "Geheim-Wort-7");
  Channel webhook = NewChannel("b-hook", "webhook", "critical",
                               fmt::format(R"({{"url":"https://hook.vantrel.test:{}/status/204"}})", hook.Port()),
                               "Traeger-Geheimnis");
  std::string repo = Repository("haupt", "unavailable");  // critical: both channels
  std::string job = Job("nacht");
  Run(job, "partial_failure", 60, 2);  // warning: no channel wants it

  auto loop = NewTestLoop(dispatcher);
  loop->evaluateOnce(ctx_);
  auto mails = smtp.Mails();
  ASSERT_EQ(mails.size(), 1u) << log_->Text();
  EXPECT_NE(mails[0].Find("data")->AsString().find("Subject: [Vantrel CRITICAL] Repository nicht erreichbar: haupt\r\n"),
            std::string::npos);
  // One mail goes to both recipients rather than one mail each.
  EXPECT_EQ(mails[0].Find("rcpt_tos")->AsArray().size(), 2u);
  auto requests = hook.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].Find("body")->AsString().find("\"rule\":\"repository_unavailable\""), std::string::npos);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM notification_deliveries WHERE status = 'sent'"), 2);
  EXPECT_EQ(log_->CountMessage("neue meldung"), 2u);  // the unavailable repository and the partial failure
  // The second pass raises the same alert again: no new mail or request, no new record, and its
  // occurrence count becomes 2.
  loop->evaluateOnce(ctx_);
  EXPECT_EQ(smtp.Mails().size(), 1u);
  EXPECT_EQ(hook.Requests().size(), 1u);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM notification_deliveries"), 2);
  EXPECT_EQ(Scalar<int64_t>("SELECT occurrence_count FROM alerts WHERE rule_name = 'repository_unavailable'"), 2);
}

TEST_F(LoopTest, PassesCountEscalateAndResolve) {
  auto counting = std::make_shared<CountingDeliverer>();
  // A minimum of "information" makes this channel receive every severity.
  NewChannel("alle", "webhook", "information", R"({"url":"https://hook.vantrel.test/"})");
  auto loop = NewTestLoop(counting);
  std::string job = Job("nacht");
  Run(job, "partial_failure", 300, 1);
  loop->evaluateOnce(ctx_);
  std::string fp = "backup_failure:" + job;
  EXPECT_EQ(Scalar<std::string>("SELECT severity FROM alerts WHERE fingerprint = $1", fp), "warning");
  // A failure after the partial failure raises the same fingerprint: the open alert rises to high
  // and takes the new message instead of opening a second alert.
  Run(job, "failed", 60, 0, "X", "kaputt");
  loop->evaluateOnce(ctx_);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM alerts WHERE fingerprint = $1", fp), 1);
  EXPECT_EQ(Scalar<std::string>("SELECT severity FROM alerts WHERE fingerprint = $1", fp), "high");
  EXPECT_EQ(Scalar<int64_t>("SELECT occurrence_count FROM alerts WHERE fingerprint = $1", fp), 2);
  EXPECT_EQ(Scalar<std::string>("SELECT message FROM alerts WHERE fingerprint = $1", fp),
            "Der letzte Lauf des Auftrags \"nacht\" ist gescheitert (kaputt). Prüfen Sie die Ursache und stossen Sie "
            "den Auftrag danach erneut an.");
  EXPECT_EQ(counting->Calls().size(), 1u);  // notified when opened, not when it rose
  // The success ends the cause, so the next pass resolves the open alert with a fixed note.
  Run(job, "succeeded", 10);
  loop->evaluateOnce(ctx_);
  EXPECT_EQ(Scalar<std::string>("SELECT status FROM alerts WHERE fingerprint = $1", fp), "resolved");
  EXPECT_EQ(Scalar<std::string>("SELECT resolution_note FROM alerts WHERE fingerprint = $1", fp),
            "Die Ursache besteht nicht mehr.");
  EXPECT_EQ(log_->CountMessage("meldungen haben sich von selbst erledigt"), 1u);
  // The cause comes back: a new alert, notified again.
  Run(job, "failed", 1, 0, "X", "wieder");
  // The resolved alert is kept and a second row opens for the same fingerprint.
  loop->evaluateOnce(ctx_);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM alerts WHERE fingerprint = $1", fp), 2);
  EXPECT_EQ(counting->Calls().size(), 2u);
}

// Two channels for the same alert: one whose secret cannot be read, one whose delivery fails.
TEST_F(LoopTest, FailedDeliveriesAreRecordedOnceAndAnUnreadableSecretSkipsOnlyItsChannel) {
  auto failing = std::make_shared<CountingDeliverer>("der empfaenger antwortete mit 500");
  Channel broken = NewChannel("a-kaputt", "webhook", "high", R"({"url":"https://hook.vantrel.test/"})", "geheim");
  Channel next = NewChannel("b-weiter", "webhook", "high", R"({"url":"https://hook.vantrel.test/"})", "zweites");
  // Pointing the secret at key version 'v9' makes it unreadable, as the logged message below
  // confirms.
  Exec("UPDATE notification_channels SET credentials_key_version = 'v9' WHERE id = $1", broken.ID);
  Repository("haupt", "unavailable");
  auto loop = NewTestLoop(failing);
  loop->evaluateOnce(ctx_);
  // Only the second channel is reached, with its own secret; the first one gets no delivery record
  // at all.
  EXPECT_EQ(failing->Calls(), (std::vector<std::string>{"b-weiter|zweites"}));
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM notification_deliveries WHERE channel_id = $1", broken.ID), 0);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM notification_deliveries WHERE channel_id = $1 AND status = 'failed' "
                            "AND error_message = 'der empfaenger antwortete mit 500'",
                            next.ID),
            1);
  // The failed record raises the channel's consecutive failure count from 0 to 1.
  EXPECT_EQ(store_->GetChannel(ctx_, next.ID)->ConsecutiveFailures, 1);
  EXPECT_EQ(log_->CountMessage("das zugangsgeheimnis des kanals liess sich nicht lesen"), 1u);
  loop->evaluateOnce(ctx_);
  // The second pass finds the alert already open, so nothing is delivered or retried.
  EXPECT_EQ(failing->Calls().size(), 1u);
}

TEST_F(LoopTest, WithoutNotificationsNoChannelIsReadAndAFailedPassChangesNothing) {
  auto counting = std::make_shared<CountingDeliverer>();
  NewChannel("alle", "webhook", "information", R"({"url":"https://hook.vantrel.test/"})");
  Repository("haupt", "unavailable");
  auto quiet = NewTestLoop(counting, false);
  // With notifications off the alert is still raised and logged, but no delivery is made.
  quiet->evaluateOnce(ctx_);
  EXPECT_EQ(log_->CountMessage("neue meldung"), 1u);
  EXPECT_TRUE(counting->Calls().empty());
  // An alert opened while notifications were off is never delivered afterwards.
  NewTestLoop(counting)->evaluateOnce(ctx_);
  EXPECT_TRUE(counting->Calls().empty());

  // The cause is gone, but the pass now fails, so the open alert must stay open.
  Exec("UPDATE repositories SET status = 'active'");
  Exec("ALTER TABLE agents RENAME COLUMN last_heartbeat_at TO heartbeat_gone");
  quiet->evaluateOnce(ctx_);
  EXPECT_EQ(log_->CountMessage("die regeln liessen sich nicht auswerten"), 1u);
  EXPECT_EQ(Scalar<std::string>("SELECT status FROM alerts"), "open");
}

TEST_F(LoopTest, RunEndsPromptlyWhenCancelled) {
  // A null dispatcher is accepted; nothing is delivered.
  auto loop = NewTestLoop(nullptr);
  auto [ctx, cancel] = WithCancel(ctx_);
  std::atomic<bool> done{false};
  std::thread t([&, ctx = ctx] {
    EXPECT_TRUE(loop->Run(ctx).has_value());
    done = true;
  });
  EXPECT_TRUE(vantrel::testing::WaitUntil([&] { return log_->CountMessage("die meldungsauswertung beginnt") > 0; }));
  cancel();
  t.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(log_->CountMessage("die meldungsauswertung wird beendet"), 1u);
  // 60000000000 nanoseconds is the default interval of 60 seconds, and ten rules are available.
  EXPECT_NE(log_->Text().find(R"("abstand":60000000000,"regeln":10,"zustellung":true)"), std::string::npos) << log_->Text();
}

TEST_F(LoopTest, NewLoopNeedsAStoreAndAnEvaluator) {
  // A missing store is refused with an error, as is a missing evaluator.
  EXPECT_FALSE(NewLoop(nullptr, evaluator_, nullptr, nullptr, {}, logger_).has_value());
  EXPECT_EQ(NewLoop(store_, nullptr, nullptr, nullptr, {}, logger_).error().Message(),
            "die auswertung braucht eine regelpruefung");
}

// A pass whose rules fail is only logged: the loop keeps its schedule and raises the alert once
// the cause can be read again.
TEST_F(LoopTest, RunOutlivesFailingPasses) {
  Repository("haupt", "unavailable");
  Exec("ALTER TABLE agents RENAME COLUMN last_heartbeat_at TO heartbeat_gone");
  // A 20 millisecond interval lets several passes run while the test waits.
  auto loop = NewLoop(store_, evaluator_, nullptr, secrets_, LoopOptions{.Interval = std::chrono::milliseconds(20)},
                      logger_);
  ASSERT_TRUE(loop) << loop.error().Message();
  auto [ctx, cancel] = WithCancel(ctx_);
  std::thread t([&, ctx = ctx] { EXPECT_TRUE((*loop)->Run(ctx).has_value()); });
  // At least two logged failures show the loop kept its schedule past a failing pass.
  vantrel::testing::WaitUntil([&] { return log_->Count("die regeln liessen sich nicht auswerten") >= 2; });
  EXPECT_GE(log_->Count("die regeln liessen sich nicht auswerten"), 2);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM alerts"), 0);
  // Restoring the column lets the next pass succeed and raise the unavailable repository.
  Exec("ALTER TABLE agents RENAME COLUMN heartbeat_gone TO last_heartbeat_at");
  vantrel::testing::WaitUntil([&] { return Scalar<int64_t>("SELECT count(*) FROM alerts") > 0; });
  cancel();
  t.join();
  // Several successful passes still leave one alert for the repository.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM alerts WHERE rule_name = 'repository_unavailable'"), 1);
  EXPECT_EQ(log_->Count("die meldungsauswertung wird beendet"), 1);
}

// A shutdown during a delivery to a server that never answers ends the delivery and the loop at
// once, not after the delivery's own bound.
TEST_F(LoopTest, CancellationEndsADeliveryToASilentServerAndTheLoop) {
  // The peer accepts the connection but never answers.
  ScriptedSmtpPeer silent(ScriptedSmtpPeer::kSilent);
  ASSERT_GT(silent.Port(), 0);
  NewChannel("stumm", "email", "critical",
             fmt::format(R"({{"host":"mail.vantrel.test","port":{},"from":"v@firma.de","to":"ops@firma.de"}})",
                         silent.Port()));
  Repository("haupt", "unavailable");
  // The email deliverer waits up to two minutes; finishing within the 60 seconds allowed below
  // shows the cancellation, not that bound, ended the delivery. No webhook deliverer is given,
  // since only a mail channel exists.
  auto dispatcher = std::make_shared<DeliveryDispatcher>(
      std::make_shared<EmailDeliverer>(TestAddressCheck(), EmailDeliverer::Options{.Wait = std::chrono::minutes(2)}),
      nullptr);
  auto loop = NewTestLoop(dispatcher);
  auto [ctx, cancel] = WithCancel(ctx_);
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return loop->Run(ctx); });
  // Cancelled once the delivery is under way: the alert is raised and the server has the connection.
  vantrel::testing::WaitUntil([&] { return silent.ClientConnected(); });
  // Read before cancelling, so the check shows the connection existed while the delivery was under
  // way.
  bool connected = silent.ClientConnected();
  cancel();
  EXPECT_EQ(log_->Count("neue meldung"), 1);
  EXPECT_TRUE(connected);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the delivery outlived the shutdown";
  EXPECT_TRUE(run.get());
  EXPECT_EQ(log_->Count("die meldungsauswertung wird beendet"), 1);
  // The cancelled delivery also closes its connection to the peer.
  EXPECT_TRUE(vantrel::testing::WaitUntil([&] { return silent.ClientClosed(); }));
}

// Lets its test know when a delivery has begun, then hands the call on.
class ObservedDeliverer final : public Deliverer {
 public:
  explicit ObservedDeliverer(std::shared_ptr<Deliverer> inner) : inner_(std::move(inner)) {}
  Status Deliver(const Context& ctx, const Channel& channel, std::string_view secret, const Alert& alert) override {
    // Counted before handing on, so the test sees that a delivery has begun while the inner call
    // still hangs.
    started.fetch_add(1);
    return inner_->Deliver(ctx, channel, secret, alert);
  }
  std::atomic<int> started{0};

 private:
  std::shared_ptr<Deliverer> inner_;
};

// A shutdown while a webhook hangs: the pass stops at its next step without logging the
// cancellation of every later statement, and the attempt in flight is recorded as failed with
// a text of its own.
TEST_F(LoopTest, ShutdownDuringAHangingWebhookStopsThePassQuietlyAndRecordsTheAttempt) {
  // The port accepts connections but never answers, so the webhook delivery hangs until cancelled.
  vantrel::testing::LoopbackPort hanging(vantrel::testing::LoopbackPort::kSilent);
  ASSERT_TRUE(hanging.ok());
  Channel stuck = NewChannel("a-haengt", "webhook", "high",
                             fmt::format(R"({{"url":"https://hook.vantrel.test:{}/"}})", hanging.port()));
  Channel after = NewChannel("b-danach", "webhook", "high", R"({"url":"https://hook.vantrel.test/"})");
  // Three causes are seeded, yet only one alert is raised before the shutdown stops the pass.
  Repository("eins", "unavailable");
  Repository("zwei", "unavailable");
  Agent("kasse", "active", std::nullopt);
  auto observed = std::make_shared<ObservedDeliverer>(
      std::make_shared<WebhookDeliverer>(TestClient(TestAuthority::Get().CAFile()), TestAddressCheck()));
  auto loop = NewTestLoop(observed);
  auto [ctx, cancel] = WithCancel(ctx_);
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return loop->Run(ctx); });
  ASSERT_TRUE(vantrel::testing::WaitUntil([&] { return observed->started.load() > 0; })) << log_->Text();
  cancel();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(run.get());

  // Exactly one delivery began: the channel after the interrupted one was never tried.
  EXPECT_EQ(observed->started.load(), 1);
  // The interrupted attempt is recorded with the loop's own text for a cancellation.
  EXPECT_EQ(Scalar<std::string>("SELECT string_agg(c.name || ':' || d.status || ':' || d.error_message, ' ') FROM "
                                "notification_deliveries d JOIN notification_channels c ON c.id = d.channel_id"),
            "a-haengt:failed:die zustellung wurde abgebrochen, weil der dienst beendet wird");
  EXPECT_EQ(store_->GetChannel(ctx_, stuck.ID)->ConsecutiveFailures, 1);
  EXPECT_EQ(store_->GetChannel(ctx_, after.ID)->ConsecutiveFailures, 0);
  // One alert raised before the shutdown; nothing raised or resolved after it.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM alerts"), 1);
  EXPECT_FALSE(log_->Contains("context canceled")) << log_->Text();
  // The failed delivery is the only error logged; the cancelled statements after it log nothing.
  EXPECT_EQ(log_->Count(R"("level":"ERROR")"), 1) << log_->Text();
  EXPECT_EQ(log_->CountMessage("eine meldung konnte nicht zugestellt werden"), 1u) << log_->Text();
  EXPECT_EQ(log_->CountMessage("die meldungsauswertung wird beendet"), 1u);
}

}  // namespace
}  // namespace vantrel::alerting
