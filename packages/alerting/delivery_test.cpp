#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/ranges.h>

#include "alerting/delivery.h"
#include "alerting/test_fixture.h"
#include "core/text.h"
#include "testing/loopback_port.h"
#include "testing/notify_peers.h"
#include "testing/wait.h"

namespace vantrel::alerting {
namespace {

using vantrel::testing::ScriptedSmtpPeer;
using vantrel::testing::SmtpServer;
using vantrel::testing::TestAuthority;
using vantrel::testing::WebhookReceiver;

Alert SampleAlert() {
  Alert a;
  a.ID = UUID::Parse("0f0e0d0c-0b0a-4908-8706-050403020100").value();
  a.RuleName = "backup_failure";
  a.Severity = "critical";
  a.Status = "open";
  a.Fingerprint = "backup_failure:11111111-2222-4333-8444-555555555555";
  a.Title = "Sicherung gescheitert: nacht";
  a.Message = "Der letzte Lauf des Auftrags \"nacht\" ist gescheitert (quelle fehlt).";
  a.EntityType = "backup_job";
  a.EntityID = UUID::Parse("11111111-2222-4333-8444-555555555555").value();
  a.EntityName = "nacht";
  a.DetailValues = {{"status", json::Value("failed")}, {"files_skipped", json::Value(int64_t{0})}};
  a.OccurrenceCount = 1;
  a.FirstSeenAt = ParseRFC3339("2026-03-01T02:30:00.25Z").value();
  a.LastSeenAt = a.FirstSeenAt;
  a.CreatedAt = a.FirstSeenAt;
  return a;
}

Channel ChannelOf(const std::string& type, const std::string& configJSON) {
  Channel c;
  c.ID = UUID::MustNewRandom();
  c.Name = type;
  c.ChannelType = type;
  c.MinimumSeverity = "high";
  c.Configuration = json::Parse(configJSON).value();
  return c;
}

std::string Text(const json::Value& v, std::string_view key) {
  const json::Value* x = v.Find(key);
  return x != nullptr && x->kind() == json::Value::Kind::kString ? x->AsString() : "<absent>";
}

// The header of a recorded webhook request, "<absent>" when it was not sent.
std::string Header(const json::Value& request, std::string_view name) {
  for (const auto& pair : request.Find("headers")->AsArray()) {
    if (EqualFold(pair.AsArray()[0].AsString(), name)) return pair.AsArray()[1].AsString();
  }
  return "<absent>";
}

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(TestAuthority::Get().error(), "") << TestAuthority::Get().error(); }
  EmailDeliverer Email(Duration wait = kDeliveryWait) {
    return EmailDeliverer(TestAddressCheck(), {.Wait = wait, .CAFile = TestAuthority::Get().CAFile()});
  }
  WebhookDeliverer Webhook() {
    return WebhookDeliverer(TestClient(TestAuthority::Get().CAFile()), TestAddressCheck());
  }
  Context ctx_ = Context::Background();
};

TEST_F(DeliveryTest, MailReachesARealServerOverStartTLSWithPlainToTwoRecipients) {
  SmtpServer server;
  ASSERT_EQ(server.error(), "");
  auto channel = ChannelOf("email", fmt::format(R"({{"host":"mail.vantrel.test","port":{}.0,"from":"vantrel@firma.de",)"
                                                R"("to":["ops@firma.de","","leitung@firma.de",7],"username":"alarm"}})",
                                                server.Port()));
  auto sent = Email().Deliver(ctx_, channel, "Geheim-Wort-7", SampleAlert());
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  auto mails = server.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(Text(mails[0], "mail_from"), "vantrel@firma.de");
  const auto& rcpts = mails[0].Find("rcpt_tos")->AsArray();
  ASSERT_EQ(rcpts.size(), 2u);
  EXPECT_EQ(rcpts[0].AsString(), "ops@firma.de");
  EXPECT_EQ(rcpts[1].AsString(), "leitung@firma.de");
  EXPECT_TRUE(mails[0].Find("tls")->AsBool());
  EXPECT_TRUE(mails[0].Find("authenticated")->AsBool());
  EXPECT_EQ(Text(mails[0], "host_name"), "localhost");
  auto logins = server.Logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(Text(logins[0], "mechanism"), "PLAIN");
  EXPECT_EQ(Text(mails[0], "data"),
            "From: vantrel@firma.de\r\n"
            "To: ops@firma.de, leitung@firma.de\r\n"
            "Subject: [Vantrel CRITICAL] Sicherung gescheitert: nacht\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "\r\n"
            "Der letzte Lauf des Auftrags \"nacht\" ist gescheitert (quelle fehlt).\r\n"
            "\r\n"
            "Regel:        backup_failure\r\n"
            "Schweregrad:  critical\r\n"
            "Betroffen:    nacht (backup_job)\r\n"
            "Erstmals:     2026-03-01T02:30:00Z\r\n"
            "Meldung:      0f0e0d0c-0b0a-4908-8706-050403020100\r\n");
}

// Names are stored as sent: a title carrying line breaks must not add header lines, and a body
// line holding a lone dot must not end the mail early.
TEST_F(DeliveryTest, StoredNamesCannotInjectHeadersAndBodiesAreSentWithCRLFAndDotStuffing) {
  SmtpServer server;
  ASSERT_EQ(server.error(), "");
  Alert a = SampleAlert();
  a.Title = "Sicherung gescheitert: x\r\nBcc: fremd@example.org\nX-Evil: 1\x0b\x7f";
  a.EntityName = "x\r\nBcc: fremd@example.org";
  a.Message = "erste zeile\n.\nzweite\r.punkt\rdritte";
  auto channel = ChannelOf("email", fmt::format(R"({{"host":"mail.vantrel.test","port":{},"from":"v@firma.de",)"
                                                R"("to":"ops@firma.de","username":"alarm"}})",
                                                server.Port()));
  ASSERT_TRUE(Email().Deliver(ctx_, channel, "Geheim-Wort-7", a).has_value());
  auto mails = server.Mails();
  ASSERT_EQ(mails.size(), 1u);
  const json::Value& rcpts = *mails[0].Find("rcpt_tos");
  ASSERT_EQ(rcpts.AsArray().size(), 1u);
  std::string data = Text(mails[0], "data");
  std::string headers = data.substr(0, data.find("\r\n\r\n"));
  EXPECT_EQ(headers.find("\r\nBcc:"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("\r\nX-Evil:"), std::string::npos) << headers;
  EXPECT_EQ(Text(mails[0], "subject"), "[Vantrel CRITICAL] Sicherung gescheitert: x  Bcc: fremd@example.org X-Evil: 1  ");
  EXPECT_NE(data.find("\r\n\r\nerste zeile\r\n.\r\nzweite\r\n.punkt\r\ndritte\r\n\r\nRegel:"), std::string::npos)
      << data;
  EXPECT_NE(data.find("Meldung:      0f0e0d0c-0b0a-4908-8706-050403020100\r\n"), std::string::npos) << data;
}

// The lines of a mail text, without their CR LF.
std::vector<std::string> MailLines(const std::string& data) {
  std::vector<std::string> out;
  for (size_t start = 0; start < data.size();) {
    size_t end = data.find("\r\n", start);
    if (end == std::string::npos) end = data.size();
    out.push_back(data.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// MAIL FROM names the extensions the server offered; header lines carry UTF-8 only when the server
// takes it (else RFC 2047 encoded-words), are folded within 78 characters where a blank allows it
// and never exceed 998, so that a mail about an entity with a very long name still arrives.
TEST_F(DeliveryTest, EnvelopeAndHeaderFormFollowWhatTheServerOffers) {
  std::string longName(9997, 'n');
  longName += "ß";
  for (const std::string& name : {std::string("Lohn-Büro"), longName}) {
    Alert a = SampleAlert();
    a.Severity = "high";
    a.Title = "Wiederherstellungspunkt überfällig: " + name;
    a.EntityName = name;
    a.Message = "Der Auftrag \"" + name + "\" sagt einen Wiederherstellungspunkt alle 1 Stunden zu.";
    const bool isLong = name.size() > 100;
    for (bool utf8 : {true, false}) {
      SCOPED_TRACE(fmt::format("smtputf8 {} long {}", utf8, isLong));
      SmtpServer server(SmtpServer::Options{.SMTPUTF8 = utf8});
      ASSERT_EQ(server.error(), "");
      auto channel = ChannelOf("email", fmt::format(R"({{"host":"mail.vantrel.test","port":{},"from":"v@firma.de",)"
                                                    R"("to":"ops@firma.de","username":"alarm"}})",
                                                    server.Port()));
      auto sent = Email().Deliver(ctx_, channel, "Geheim-Wort-7", a);
      ASSERT_TRUE(sent.has_value()) << sent.error().Message();
      auto mails = server.Mails();
      ASSERT_EQ(mails.size(), 1u);
      std::vector<std::string> options;
      for (const auto& o : mails[0].Find("mail_options")->AsArray()) options.push_back(o.AsString());
      const std::vector<std::string> wantOptions =
          utf8 ? std::vector<std::string>{"BODY=8BITMIME", "SMTPUTF8"} : std::vector<std::string>{"BODY=8BITMIME"};
      EXPECT_EQ(options, wantOptions);
      EXPECT_EQ(Text(mails[0], "subject"), "[Vantrel HIGH] " + a.Title);
      EXPECT_NE(Text(mails[0], "body").find("Betroffen:    " + name + " (backup_job)"), std::string::npos);
      std::string data = Text(mails[0], "data");
      std::string headers = data.substr(0, data.find("\r\n\r\n"));
      EXPECT_EQ(IsASCII(headers), !utf8) << headers;
      if (!isLong) {
        // The ordinary mail keeps its form: UTF-8 as it is where the server takes it.
        EXPECT_EQ(headers.find("Subject: [Vantrel HIGH] Wiederherstellungspunkt überfällig: Lohn-Büro") != std::string::npos,
                  utf8)
            << headers;
        EXPECT_NE(data.find("\r\n\r\nDer Auftrag \"Lohn-Büro\" sagt"), std::string::npos) << data;
      }
      for (const auto& line : MailLines(headers)) EXPECT_LE(line.size(), 78u) << line;
      for (const auto& line : MailLines(data)) EXPECT_LE(line.size(), 998u);
    }
  }

  // The exact MAIL FROM lines: parameters only for what the server offered.
  for (auto [script, want] : std::vector<std::pair<ScriptedSmtpPeer::Script, std::string>>{
           {ScriptedSmtpPeer::kExtensions, "MAIL FROM:<v@firma.de> BODY=8BITMIME SMTPUTF8"},
           {ScriptedSmtpPeer::kBare, "MAIL FROM:<v@firma.de>"},
       }) {
    ScriptedSmtpPeer peer(script);
    ASSERT_GT(peer.Port(), 0);
    auto channel = ChannelOf("email", fmt::format(R"({{"host":"mail.vantrel.test","port":{},"from":"v@firma.de",)"
                                                  R"("to":"ops@firma.de"}})",
                                                  peer.Port()));
    Alert a = SampleAlert();
    a.Title = "Prüfung mit Befund: Lohn-Büro";
    a.Message = "Eine Prüfung fand beschädigte Blöcke.";
    auto sent = Email().Deliver(ctx_, channel, "", a);
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    auto lines = peer.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << fmt::format("{}", fmt::join(lines, " | "));
    ASSERT_EQ(peer.Mails().size(), 1u);
    std::string mail = peer.Mails()[0];
    if (script == ScriptedSmtpPeer::kBare) {
      // Neither 8-bit text nor UTF-8 headers: the whole mail is ASCII, the body quoted-printable.
      EXPECT_TRUE(IsASCII(mail)) << mail;
      EXPECT_NE(mail.find("Subject: [Vantrel CRITICAL] =?UTF-8?B?"), std::string::npos) << mail;
      EXPECT_NE(mail.find("Content-Transfer-Encoding: quoted-printable\r\n\r\nEine Pr=C3=BCfung fand besch=C3=A4digte "
                          "Bl=C3=B6cke.\r\n"),
                std::string::npos)
          << mail;
    } else {
      EXPECT_NE(mail.find("Subject: [Vantrel CRITICAL] Prüfung mit Befund: Lohn-Büro\r\n"), std::string::npos) << mail;
      EXPECT_EQ(mail.find("Content-Transfer-Encoding"), std::string::npos) << mail;
    }
  }
}

// A server that accepts and never answers costs one bounded attempt; the connection is closed
// when the delivery returns, with no task left behind.
TEST_F(DeliveryTest, ASilentServerCostsOneBoundedAttemptAndItsConnectionIsClosed) {
  ScriptedSmtpPeer peer(ScriptedSmtpPeer::kSilent);
  ASSERT_GT(peer.Port(), 0);
  auto channel = ChannelOf("email", fmt::format(R"({{"host":"mail.vantrel.test","port":{},"from":"v@firma.de",)"
                                                R"("to":"ops@firma.de"}})",
                                                peer.Port()));
  auto sent = Email(std::chrono::milliseconds(800)).Deliver(ctx_, channel, "", SampleAlert());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(),
            fmt::format("der smtp-server mail.vantrel.test:{} antwortete nicht innerhalb von 800ms", peer.Port()));
  EXPECT_TRUE(vantrel::testing::WaitUntil([&] { return peer.ClientClosed(); }));
}

TEST_F(DeliveryTest, MisbehavingServers) {
  {
    // EHLO refused: HELO, no authentication attempted, the mail goes out.
    ScriptedSmtpPeer peer(ScriptedSmtpPeer::kEhloRefused);
    auto channel = ChannelOf("email", fmt::format(R"({{"host":"mail.vantrel.test","port":{},"from":"v@firma.de",)"
                                                  R"("to":"ops@firma.de"}})",
                                                  peer.Port()));
    auto sent = Email().Deliver(ctx_, channel, "", SampleAlert());
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    auto lines = peer.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "EHLO localhost");
    EXPECT_EQ(lines[1], "HELO localhost");
    EXPECT_EQ(peer.Mails().size(), 1u);
  }
  {
    // EHLO answered without AUTH while a user name is set: the send fails and no mail is accepted.
    ScriptedSmtpPeer peer(ScriptedSmtpPeer::kNoAuth);
    auto channel = ChannelOf("email", fmt::format(R"({{"host":"localhost","port":{},"from":"v@firma.de",)"
                                                  R"("to":"ops@firma.de","username":"alarm"}})",
                                                  peer.Port()));
    EmailDeliverer local(GuardCheck(std::make_shared<netguard::Guard>(true)));
    auto sent = local.Deliver(ctx_, channel, "Geheim-Wort-7", SampleAlert());
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(sent.error().Message().starts_with("die e-mail wurde nicht angenommen: ")) << sent.error().Message();
    EXPECT_TRUE(peer.Mails().empty());
  }
  {
    // A user name towards a remote server without STARTTLS: the password never leaves.
    SmtpServer plain(SmtpServer::Options{.StartTLS = false});
    ASSERT_EQ(plain.error(), "");
    auto channel = ChannelOf("email", fmt::format(R"({{"host":"mail.vantrel.test","port":{},"from":"v@firma.de",)"
                                                  R"("to":"ops@firma.de","username":"alarm"}})",
                                                  plain.Port()));
    auto sent = Email().Deliver(ctx_, channel, "Geheim-Wort-7", SampleAlert());
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(plain.Logins().empty());
    EXPECT_TRUE(plain.Mails().empty());
    // The same server named localhost may take the password in the clear.
    auto local = ChannelOf("email", fmt::format(R"({{"host":"localhost","port":{},"from":"v@firma.de",)"
                                                R"("to":"ops@firma.de","username":"alarm"}})",
                                                plain.Port()));
    EmailDeliverer deliverer(GuardCheck(std::make_shared<netguard::Guard>(true)));
    auto ok = deliverer.Deliver(ctx_, local, "Geheim-Wort-7", SampleAlert());
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
    EXPECT_EQ(plain.Logins().size(), 1u);
  }
}

TEST_F(DeliveryTest, MailChannelConfigurationFaults) {
  struct Case {
    std::string config, want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"from":"a@b.de","to":"c@d.de"})", "dem kanal fehlt die angabe host"},
           {R"({"host":7,"from":"a@b.de","to":"c@d.de"})", "dem kanal fehlt die angabe host"},
           {R"({"host":"mail.vantrel.test","to":"c@d.de"})", "dem kanal fehlt die absenderadresse"},
           {R"({"host":"mail.vantrel.test","from":"a@b.de","to":["",""]})", "dem kanal fehlt mindestens ein empfaenger"},
           {R"({"host":"intern.vantrel.test","from":"a@b.de","to":"c@d.de"})",
            "die zieladresse 10.0.0.7 ist gesperrt: privates Netz"
            " (interne ziele lässt VANTREL_ALLOW_INTERNAL_NOTIFICATION_TARGETS=true für alle kanäle zu)"},
           {R"({"host":"::1","from":"a@b.de","to":"c@d.de"})", "die zieladresse ::1 ist gesperrt: Rückschleife"
            " (interne ziele lässt VANTREL_ALLOW_INTERNAL_NOTIFICATION_TARGETS=true für alle kanäle zu)"},
       }) {
    auto sent = Email().Deliver(ctx_, ChannelOf("email", c.config), "", SampleAlert());
    ASSERT_FALSE(sent.has_value()) << c.config;
    EXPECT_EQ(sent.error().Message(), c.want) << c.config;
  }
  auto other = ChannelOf("pager", "{}");
  DeliveryDispatcher dispatcher(nullptr, nullptr);
  EXPECT_EQ(dispatcher.Deliver(ctx_, other, "", SampleAlert()).error().Message(), "die kanalart \"pager\" ist unbekannt");
}

TEST_F(DeliveryTest, WebhookPostsThePayloadWithTheBearerSecretToTheCheckedAddress) {
  WebhookReceiver receiver;
  ASSERT_EQ(receiver.error(), "");
  auto channel = ChannelOf("webhook", fmt::format(R"({{"url":"https://hook.vantrel.test:{}/status/204"}})", receiver.Port()));
  auto sent = Webhook().Deliver(ctx_, channel, "Traeger-Geheimnis", SampleAlert());
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  auto requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Text(requests[0], "method"), "POST");
  EXPECT_EQ(Header(requests[0], "Authorization"), "Bearer Traeger-Geheimnis");
  EXPECT_EQ(Header(requests[0], "Content-Type"), "application/json");
  EXPECT_EQ(Header(requests[0], "User-Agent"), "Vantrel");
  EXPECT_EQ(Text(requests[0], "body"),
            R"({"alert_id":"0f0e0d0c-0b0a-4908-8706-050403020100","rule":"backup_failure","severity":"critical",)"
            R"("status":"open","title":"Sicherung gescheitert: nacht","message":"Der letzte Lauf des Auftrags )"
            R"(\"nacht\" ist gescheitert (quelle fehlt).","entity_type":"backup_job","entity_name":"nacht",)"
            R"("occurrence_count":1,"first_seen_at":"2026-03-01T02:30:00.25Z",)"
            R"("details":{"files_skipped":0,"status":"failed"}})");

  // Without a secret no Authorization header; a 500 is a failure with its status.
  auto failing = ChannelOf("webhook", fmt::format(R"({{"url":"https://hook.vantrel.test:{}/status/500"}})", receiver.Port()));
  auto refused = Webhook().Deliver(ctx_, failing, "", SampleAlert());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "der empfaenger antwortete mit 500");
  EXPECT_EQ(Header(receiver.Requests().back(), "Authorization"), "<absent>");
}

TEST_F(DeliveryTest, WebhookRedirectsOnlyToCheckedHttpsTargetsAndTheSecretStaysWithItsHost) {
  WebhookReceiver first, second;
  ASSERT_EQ(first.error(), "");
  ASSERT_EQ(second.error(), "");
  auto redirect = [&](int code, const std::string& to) {
    return ChannelOf("webhook", fmt::format(R"({{"url":"https://hook.vantrel.test:{}/redirect/{}?to={}"}})",
                                            first.Port(), code, to));
  };
  // Same host: followed with the secret; 307 keeps the POST and its body.
  auto same = Webhook().Deliver(
      ctx_, redirect(307, fmt::format("https://hook.vantrel.test:{}/status/204", second.Port())), "geheim", SampleAlert());
  ASSERT_TRUE(same.has_value()) << same.error().Message();
  ASSERT_EQ(second.Requests().size(), 1u);
  EXPECT_EQ(Text(second.Requests()[0], "method"), "POST");
  EXPECT_EQ(Header(second.Requests()[0], "Authorization"), "Bearer geheim");

  // Another host: followed, without the secret; 301 turns the POST into a GET.
  auto other = Webhook().Deliver(
      ctx_, redirect(301, fmt::format("https://other.vantrel.test:{}/status/204", second.Port())), "geheim", SampleAlert());
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  ASSERT_EQ(second.Requests().size(), 2u);
  EXPECT_EQ(Text(second.Requests()[1], "host"), fmt::format("other.vantrel.test:{}", second.Port()));
  EXPECT_EQ(Text(second.Requests()[1], "method"), "GET");
  EXPECT_EQ(Header(second.Requests()[1], "Authorization"), "<absent>");

  // Plain http or a refused address: not followed, the delivery counts as unreachable.
  auto plain = Webhook().Deliver(
      ctx_, redirect(302, fmt::format("http://hook.vantrel.test:{}/status/204", second.Port())), "geheim", SampleAlert());
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(plain.error().Message().starts_with("der empfaenger war nicht erreichbar: ")) << plain.error().Message();
  auto internal = Webhook().Deliver(ctx_, redirect(308, "https://intern.vantrel.test/x"), "geheim", SampleAlert());
  ASSERT_FALSE(internal.has_value());
  EXPECT_EQ(internal.error().Message(),
            "der empfaenger war nicht erreichbar: die zieladresse 10.0.0.7 ist gesperrt: privates Netz"
            " (interne ziele lässt VANTREL_ALLOW_INTERNAL_NOTIFICATION_TARGETS=true für alle kanäle zu)");
  EXPECT_EQ(second.Requests().size(), 2u);
}

// Transport failures are recorded on the channel, so their texts are German too.
TEST_F(DeliveryTest, TransportFailuresAreToldInGerman) {
  vantrel::testing::LoopbackPort refusing(vantrel::testing::LoopbackPort::kRefusing);
  vantrel::testing::LoopbackPort silent(vantrel::testing::LoopbackPort::kSilent);
  WebhookReceiver receiver;
  ASSERT_TRUE(refusing.ok());
  ASSERT_TRUE(silent.ok());
  ASSERT_EQ(receiver.error(), "");
  httpclient::Options quick;
  quick.RequestTimeout = std::chrono::milliseconds(500);
  quick.CAFile = TestAuthority::Get().CAFile();
  WebhookDeliverer impatient(httpclient::NewClient(quick).value(), TestAddressCheck());
  httpclient::Options systemRoots;
  WebhookDeliverer untrusting(httpclient::NewClient(systemRoots).value(), TestAddressCheck());
  auto hook = [](int port) {
    return ChannelOf("webhook", fmt::format(R"({{"url":"https://hook.vantrel.test:{}/status/204"}})", port));
  };
  struct Case {
    Deliverer& deliverer;
    Channel channel;
    std::string want;
  };
  EmailDeliverer email = Email();
  WebhookDeliverer webhook = Webhook();
  for (Case& c : std::vector<Case>{
           {webhook, hook(refusing.port()), "der empfaenger war nicht erreichbar: die verbindung wurde abgewiesen"},
           {impatient, hook(silent.port()),
            "der empfaenger war nicht erreichbar: die gegenstelle antwortete nicht rechtzeitig"},
           {untrusting, hook(receiver.Port()),
            "der empfaenger war nicht erreichbar: das zertifikat der gegenstelle wurde nicht anerkannt"},
           {email,
            ChannelOf("email", fmt::format(R"({{"host":"mail.vantrel.test","port":{},"from":"v@firma.de",)"
                                           R"("to":"ops@firma.de"}})",
                                           refusing.port())),
            "die e-mail wurde nicht angenommen: die verbindung wurde abgewiesen"},
       }) {
    auto sent = c.deliverer.Deliver(ctx_, c.channel, "", SampleAlert());
    ASSERT_FALSE(sent.has_value()) << c.want;
    EXPECT_EQ(sent.error().Message(), c.want);
  }
}

TEST_F(DeliveryTest, WebhookConfigurationFaultsAndNoUserInformationInAnyText) {
  struct Case {
    std::string config, want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({})", "dem kanal fehlt die zieladresse"},
           {R"({"url":"http://hook.vantrel.test/x"})",
            "die zieladresse ist nicht https; setzen Sie allow_insecure, wenn das beabsichtigt ist"},
           {R"({"url":"http://hook.vantrel.test/x","allow_insecure":"true"})",
            "die zieladresse ist nicht https; setzen Sie allow_insecure, wenn das beabsichtigt ist"},
           {R"({"url":"https://ich:Passwort-9@intern.vantrel.test/x"})",
            "die zieladresse 10.0.0.7 ist gesperrt: privates Netz"
            " (interne ziele lässt VANTREL_ALLOW_INTERNAL_NOTIFICATION_TARGETS=true für alle kanäle zu)"},
       }) {
    auto sent = Webhook().Deliver(ctx_, ChannelOf("webhook", c.config), "", SampleAlert());
    ASSERT_FALSE(sent.has_value()) << c.config;
    EXPECT_EQ(sent.error().Message(), c.want) << c.config;
  }
  // A refused or unreachable target named with user information: the password appears nowhere.
  vantrel::testing::LoopbackPort refusing(vantrel::testing::LoopbackPort::kRefusing);
  for (std::string url : {std::string("https://ich:Passwort-9@/pfad"),
                          fmt::format("https://ich:Passwort-9@hook.vantrel.test:{}/x", refusing.port())}) {
    auto sent = Webhook().Deliver(ctx_, ChannelOf("webhook", fmt::format(R"({{"url":"{}"}})", url)), "", SampleAlert());
    ASSERT_FALSE(sent.has_value()) << url;
    EXPECT_EQ(sent.error().Message().find("Passwort-9"), std::string::npos) << sent.error().Message();
  }
  netguard::Guard guard(false);
  auto blocked = guard.CheckURL(ctx_, "https://ich:Passwort-9@/pfad");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().Message().find("Passwort-9"), std::string::npos) << blocked.error().Message();
}

}  // namespace
}  // namespace vantrel::alerting
