// The alert and channel routes through the real router, identity service, alert store and
// secret store on a database of their own.
#include "alerting/store.h"
#include "httpapi/job_test_fixture.h"

namespace vantrel::httpapi {
namespace {

const std::string kURLLoginRefusal =
    "Zugangsdaten gehören nicht in die Zieladresse \"url\". Geben Sie das Geheimnis im Feld \"secret\" an; dort wird "
    "es verschlüsselt abgelegt und als Bearer-Token gesendet.";

class AlertRoutesTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    alerts_ = std::make_shared<alerting::Store>(pool_);
    RouterDependencies deps = IdentityDependencies();
    deps.AlertStore = alerts_;
    deps.SecretStore = secrets_;
    deps.AlertService = std::make_shared<alerting::Service>(
        alerts_, secrets_, std::make_shared<const netguard::Guard>(deps.Config.Hardening.AllowInternalNotificationTargets),
        recorder_, logger_);
    ASSERT_NO_FATAL_FAILURE(StartAsAdmin(std::move(deps)));
  }

  std::string Raise(const std::string& fingerprint, const std::string& severity) {
    auto a = alerts_->RaiseFinding(ctx_, "backup_failure", severity, fingerprint, "Titel " + fingerprint, "m",
                                   "backup_job", UUID::MustNewRandom(), "auftrag", {});
    EXPECT_TRUE(a.has_value()) << a.error().Message();
    return a ? a->first.ID.String() : "";
  }

  std::shared_ptr<alerting::Store> alerts_;
};

TEST_F(AlertRoutesTest, ListFiltersPagesAndSummarises) {
  for (int i = 0; i < 3; ++i) Raise("r:high-" + std::to_string(i), "high");
  Raise("r:crit", "critical");
  Writer all = Serve("GET", "/api/v1/alerts?page_size=500&page=-3");
  ASSERT_EQ(all.status(), 200) << all.body();
  EXPECT_EQ(At(all.json(), "data"), "[4]");
  EXPECT_EQ(At(all.json(), "data.0.fingerprint"), "r:crit");
  EXPECT_EQ(At(all.json(), "meta.page"), "1");
  EXPECT_EQ(At(all.json(), "meta.page_size"), "50");
  EXPECT_EQ(At(all.json(), "meta.total"), "4");
  Writer paged = Serve("GET", "/api/v1/alerts?page=2&page_size=3&page_size=abc");
  EXPECT_EQ(At(paged.json(), "data"), "[1]");
  EXPECT_EQ(At(paged.json(), "meta.page_size"), "3");
  EXPECT_EQ(At(Serve("GET", "/api/v1/alerts?page=5&page_size=3").json(), "meta.total"), "0");
  EXPECT_EQ(At(Serve("GET", "/api/v1/alerts?severity=critical").json(), "meta.total"), "1");
  EXPECT_EQ(At(Serve("GET", "/api/v1/alerts?status=laut").json(), "meta.total"), "0");
  EXPECT_EQ(At(Serve("GET", "/api/v1/alerts?only_active=TRUE&status=resolved").json(), "meta.total"), "0");

  Writer summary = Serve("GET", "/api/v1/alerts/summary");
  ASSERT_EQ(summary.status(), 200) << summary.body();
  EXPECT_NE(summary.body().find(R"("data":{"available_rule_count":10,"rules":[{"name":"backup_failure")"),
            std::string::npos)
      << summary.body();
  EXPECT_EQ(At(summary.json(), "data.rules"), "[11]");
  EXPECT_EQ(At(summary.json(), "data.rules.10.unavailable_reason").substr(0, 20), "Die Agenten weisen s");
  EXPECT_EQ(At(summary.json(), "data.rules.0.unavailable_reason"), "<absent>");
  EXPECT_NE(summary.body().find(R"("summary":{"open_count":4,"acknowledged_count":0,"critical_count":1,)"
                                R"("high_count":3,"resolved_last_day":0})"),
            std::string::npos)
      << summary.body();
}

TEST_F(AlertRoutesTest, AcknowledgeAndResolveOnceEachWithConflictsAfterwards) {
  std::string id = Raise("r:1", "high");
  EXPECT_EQ(Serve("POST", "/api/v1/alerts/" + id + "/acknowledge").status(), 400);
  Writer ack = Serve("POST", "/api/v1/alerts/" + id + "/acknowledge", "{}");
  ASSERT_EQ(ack.status(), 200) << ack.body();
  EXPECT_EQ(At(ack.json(), "data.alert.status"), "acknowledged");
  EXPECT_EQ(At(ack.json(), "data.alert.acknowledged_by"), accountID_.String());
  EXPECT_EQ(At(ack.json(), "data.alert.acknowledgement_note"), "<absent>");
  EXPECT_EQ(At(ack.json(), "data.message"),
            "Die Meldung ist zur Kenntnis genommen. Sie bleibt offen, bis ihre Ursache verschwindet — Bestätigen heisst "
            "nicht Erledigen.");
  Writer again = Serve("POST", "/api/v1/alerts/" + id + "/acknowledge", "{}");
  EXPECT_EQ(again.status(), 409);
  EXPECT_EQ(At(again.json(), "error.code"), "CONFLICT");
  EXPECT_EQ(At(again.json(), "error.message"), "Diese Meldung ist bereits erledigt.");
  Writer resolve = Serve("POST", "/api/v1/alerts/" + id + "/resolve", R"({"note":"neu gestartet"})");
  ASSERT_EQ(resolve.status(), 200) << resolve.body();
  EXPECT_EQ(At(resolve.json(), "data.alert.resolution_note"), "neu gestartet");
  EXPECT_EQ(At(resolve.json(), "data.message"),
            "Die Meldung wurde geschlossen. Besteht die Ursache weiterhin, erzeugt die nächste Auswertung eine neue "
            "Meldung.");
  EXPECT_EQ(Serve("POST", "/api/v1/alerts/" + id + "/resolve", "{}").status(), 409);
  EXPECT_EQ(Serve("GET", "/api/v1/alerts/" + id).status(), 200);

  std::string unknown = UUID::MustNewRandom().String();
  EXPECT_EQ(Serve("POST", "/api/v1/alerts/" + unknown + "/acknowledge", "{}").status(), 409);
  EXPECT_EQ(Serve("POST", "/api/v1/alerts/" + unknown + "/resolve", "{}").status(), 409);
  Writer missing = Serve("GET", "/api/v1/alerts/" + unknown);
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(At(missing.json(), "error.message"), "Die Meldung wurde nicht gefunden.");
  Writer bad = Serve("GET", "/api/v1/alerts/kein-uuid");
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(At(bad.json(), "error.message"), "Die Meldungskennung ist keine gültige UUID.");
  for (const std::string& enclosed : {"(" + id + ")", "x" + id + "x"}) {
    Writer same = Serve("GET", "/api/v1/alerts/" + enclosed);
    EXPECT_EQ(same.status(), 200) << enclosed;
    EXPECT_EQ(At(same.json(), "data.id"), id) << enclosed;
  }
  EXPECT_EQ(Serve("POST", "/api/v1/alerts/" + id + "/acknowledge", R"({"unbekannt":1})").status(), 400);
}

TEST_F(AlertRoutesTest, ChannelsAreCreatedListedAndDeletedWithoutEverShowingTheirSecret) {
  Writer created = Serve("POST", "/api/v1/notification-channels",
                         R"({"name":"bereitschaft","channel_type":"webhook",)"
                         R"("configuration":{"url":"https://93.184.216.34/v","allow_insecure":false},)"
                         R"("secret":"Sehr-Geheim-42"})");
  ASSERT_EQ(created.status(), 201) << created.body();
  EXPECT_EQ(At(created.json(), "data.minimum_severity"), "high");
  EXPECT_EQ(At(created.json(), "data.enabled"), "true");
  EXPECT_EQ(At(created.json(), "data.configuration.url"), "https://93.184.216.34/v");
  EXPECT_EQ(created.body().find("Geheim"), std::string::npos);
  EXPECT_EQ(created.body().find("credentials"), std::string::npos);
  std::string id = At(created.json(), "data.id");
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM audit_events WHERE action = 'NOTIFICATION_CHANNEL_CREATED' AND "
                            "entity_type = 'notification_channel' AND details->>'minimum_severity' = 'high'"),
            1);
  EXPECT_EQ(alerts_->LoadChannelSecret(ctx_, secrets_.get(), UUID::Parse(id).value()).value_or(""), "Sehr-Geheim-42");

  ASSERT_EQ(Serve("POST", "/api/v1/notification-channels",
                  R"({"name":"a-mail","channel_type":"email","minimum_severity":"warning",)"
                  R"("configuration":{"host":"93.184.216.35","port":587,"from":"v@example.org","to":"o@example.org"}})")
                .status(),
            201);
  Writer list = Serve("GET", "/api/v1/notification-channels");
  ASSERT_EQ(list.status(), 200);
  EXPECT_EQ(At(list.json(), "data"), "[2]");
  EXPECT_EQ(At(list.json(), "data.0.name"), "a-mail");
  EXPECT_EQ(list.body().find("Geheim"), std::string::npos);

  // A change of a channel is a deletion and a new creation under the same name.
  Writer deleted = Serve("DELETE", "/api/v1/notification-channels/" + id);
  ASSERT_EQ(deleted.status(), 200) << deleted.body();
  EXPECT_EQ(At(deleted.json(), "data.message"),
            "Der Benachrichtigungskanal wurde gelöscht. Meldungen entstehen weiterhin, werden aber nicht mehr über "
            "diesen Weg zugestellt.");
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM audit_events WHERE action = 'NOTIFICATION_CHANNEL_DELETED' AND "
                            "details->>'name' = 'bereitschaft'"),
            1);
  Writer gone = Serve("DELETE", "/api/v1/notification-channels/" + id);
  EXPECT_EQ(gone.status(), 404);
  EXPECT_EQ(At(gone.json(), "error.message"), "Der Benachrichtigungskanal wurde nicht gefunden.");
  EXPECT_EQ(At(Serve("DELETE", "/api/v1/notification-channels/xyz").json(), "error.message"),
            "Die Kanalkennung ist keine gültige UUID.");
  Writer recreated = Serve("POST", "/api/v1/notification-channels",
                           R"({"name":"bereitschaft","channel_type":"webhook","minimum_severity":"critical",)"
                           R"("configuration":{"url":"https://93.184.216.34/neu"}})");
  ASSERT_EQ(recreated.status(), 201) << recreated.body();
  EXPECT_EQ(At(recreated.json(), "data.minimum_severity"), "critical");
}

TEST_F(AlertRoutesTest, ChannelRefusalsAreValidationFailuresOrConflictsNeverInternalErrors) {
  ASSERT_EQ(Serve("POST", "/api/v1/notification-channels",
                  R"({"name":"da","channel_type":"webhook","configuration":{"url":"https://93.184.216.34/"}})")
                .status(),
            201);
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"name":"","channel_type":"webhook","configuration":{}})", 422,
            "Der Benachrichtigungskanal braucht einen Namen."},
           {R"({"name":"x","channel_type":"sms","configuration":{}})", 422,
            "Die Kanalart ist unbekannt. Erlaubt sind \"email\" und \"webhook\"."},
           {R"({"name":"x","channel_type":"webhook","minimum_severity":"laut","configuration":{}})", 422,
            "Die Mindestschwere muss \"information\", \"warning\", \"high\" oder \"critical\" sein."},
           {R"({"name":"x","channel_type":"email","configuration":{"port":0}})", 422,
            "Der Port des Mailservers muss zwischen 1 und 65535 liegen."},
           {R"({"name":"x","channel_type":"email","configuration":{"port":65536}})", 422,
            "Der Port des Mailservers muss zwischen 1 und 65535 liegen."},
           {R"({"name":"da","channel_type":"webhook","configuration":{"url":"https://93.184.216.34/"}})", 409,
            "Ein Benachrichtigungskanal mit diesem Namen besteht bereits."},
           {R"({"name":"x","channel_type":"webhook","configuration":{"url":"https://127.0.0.1/x"}})", 422,
            "die zieladresse 127.0.0.1 ist gesperrt: Rückschleife — erreicht Dienste auf dem Server selbst"
            " (interne ziele lässt VANTREL_ALLOW_INTERNAL_NOTIFICATION_TARGETS=true für alle kanäle zu)"},
           {R"({"name":"x","channel_type":"webhook","configuration":{"url":"https://10.1.2.3/x"}})", 422,
            "die zieladresse 10.1.2.3 ist gesperrt: privates Netz"
            " (interne ziele lässt VANTREL_ALLOW_INTERNAL_NOTIFICATION_TARGETS=true für alle kanäle zu)"},
           {R"({"name":"x","channel_type":"webhook","configuration":{"url":"https:///x"}})", 422,
            "die zieladresse https:///x ist gesperrt: die Adresse nennt keinen Rechner"},
           // A login is refused before the guard looks at the target, so its texts never show it.
           {R"({"name":"x","channel_type":"webhook","configuration":{"url":"https://ich:Passwort-9@10.1.2.3/x"}})", 422,
            kURLLoginRefusal},
           {R"({"name":"x","channel_type":"webhook","configuration":{"url":"https://ich:Passwort-9@/x"}})", 422,
            kURLLoginRefusal},
           {R"({"name":"x","channel_type":"email",)"
            R"("configuration":{"host":"LocalHost","from":"v@example.org","to":"o@example.org"}})",
            422, "die zieladresse LocalHost ist gesperrt: Rückschleife — erreicht Dienste auf dem Server selbst"
            " (interne ziele lässt VANTREL_ALLOW_INTERNAL_NOTIFICATION_TARGETS=true für alle kanäle zu)"},
           {R"({"name":"zahl","channel_type":"webhook","configuration":{"url":17}})", 422,
            "Dem Webhook fehlt die Zieladresse \"url\"."},
       }) {
    Writer w = Serve("POST", "/api/v1/notification-channels", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body << " -> " << w.body();
    if (c.status == 201) continue;
    EXPECT_EQ(At(w.json(), "error.code"), c.status == 409 ? "CONFLICT" : "VALIDATION_FAILED") << c.body;
    EXPECT_EQ(At(w.json(), "error.message"), c.message) << c.body;
    // A refused internal target names the setting that allows it; no other refusal does.
    const bool internal = c.message.find("interne ziele") != std::string::npos;
    EXPECT_EQ(At(w.json(), "error.details.setting"),
              internal ? "VANTREL_ALLOW_INTERNAL_NOTIFICATION_TARGETS" : "<absent>")
        << c.body;
  }
  EXPECT_EQ(log_.str().find("Passwort-9"), std::string::npos);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM notification_channels"), 1);
}

// A configuration that every delivery would refuse, or that carries a credential in the clear
// (under a key of its own or as a login in the URL), is refused before it is stored; the details
// name the key. Rows stored before these checks stay readable, and their credential values are
// shown in no answer.
TEST_F(AlertRoutesTest, ChannelConfigurationsThatNoDeliveryCouldUseAreRefusedWithTheKeyNamed) {
  struct Case {
    std::string type, configuration, field, message;
    std::string useField = "<absent>";
  };
  const std::string http = "Die Zieladresse ist nicht https. Setzen Sie \"allow_insecure\" auf true, wenn das "
                           "beabsichtigt ist.";
  const std::string mail = R"("host":"93.184.216.35","from":"v@example.org","to":["o@example.org"])";
  const std::string port = "Der Port des Mailservers muss zwischen 1 und 65535 liegen.";
  int refused = 0;
  for (const Case& c : std::vector<Case>{
           {"webhook", "{}", "configuration.url", "Dem Webhook fehlt die Zieladresse \"url\"."},
           {"webhook", R"({"url":""})", "configuration.url", "Dem Webhook fehlt die Zieladresse \"url\"."},
           {"webhook", R"({"urll":"https://93.184.216.34/v"})", "configuration.urll",
            "Die Konfiguration eines Kanals der Art \"webhook\" kennt den Schlüssel \"urll\" nicht. Erlaubt sind: "
            "url, allow_insecure."},
           {"webhook", R"({"url":"http://93.184.216.34/v"})", "configuration.url", http},
           {"webhook", R"({"url":"http://93.184.216.34/v","allow_insecure":"true"})", "configuration.url", http},
           {"webhook", R"({"url":"HTTPS://93.184.216.34/v"})", "configuration.url", http},
           {"webhook", R"({"url":"https://93.184.216.34/v","secret":"Klartext-1"})", "configuration.secret",
            "Zugangsdaten gehören nicht in die Konfiguration: Der Schlüssel \"secret\" ist nicht erlaubt. Geben Sie "
            "das Geheimnis im Feld \"secret\" an; dort wird es verschlüsselt abgelegt.",
            "secret"},
           {"email", "{" + mail + R"(,"Password":"Klartext-1"})", "configuration.Password",
            "Zugangsdaten gehören nicht in die Konfiguration: Der Schlüssel \"Password\" ist nicht erlaubt. Geben "
            "Sie das Geheimnis im Feld \"secret\" an; dort wird es verschlüsselt abgelegt.",
            "secret"},
           {"email", "{" + mail + R"(,"url":"https://93.184.216.34/v"})", "configuration.url",
            "Die Konfiguration eines Kanals der Art \"email\" kennt den Schlüssel \"url\" nicht. Erlaubt sind: "
            "host, port, from, to, username."},
           {"email", R"({"from":"v@example.org","to":"o@example.org"})", "configuration.host",
            "Dem E-Mail-Kanal fehlt der Mailserver \"host\"."},
           {"email", R"({"host":"93.184.216.35","to":"o@example.org"})", "configuration.from",
            "Dem E-Mail-Kanal fehlt die Absenderadresse \"from\"."},
           {"email", R"({"host":"93.184.216.35","from":"v@example.org","to":["",7]})", "configuration.to",
            "Dem E-Mail-Kanal fehlt mindestens ein Empfänger \"to\"."},
           {"email", "[1]", "configuration", "Die Konfiguration des Kanals muss ein JSON-Objekt sein."},
           {"webhook", R"({"url":"https://hook:Klartext-1@93.184.216.34/v"})", "configuration.url", kURLLoginRefusal,
            "secret"},
           {"webhook", R"({"url":"https://Klartext-1@93.184.216.34/v"})", "configuration.url", kURLLoginRefusal,
            "secret"},
           {"webhook", R"({"allow_insecure":true,"url":"http://hook:Klartext-1@93.184.216.34/v"})", "configuration.url",
            kURLLoginRefusal, "secret"},
           {"webhook", R"({"allow_insecure":true,"url":"http:/hook:Klartext-1@93.184.216.34/v"})", "configuration.url",
            kURLLoginRefusal, "secret"},
           {"webhook", R"({"allow_insecure":true,"url":"http:\\\\hook:Klartext-1@93.184.216.34/v"})",
            "configuration.url", "Die Zieladresse \"url\" ist keine lesbare URL."},
           {"email", "{" + mail + R"(,"port":0})", "configuration.port", port},
           {"email", "{" + mail + R"(,"port":65536})", "configuration.port", port},
           {"email", "{" + mail + R"(,"port":0.5})", "configuration.port", port},
           {"email", "{" + mail + R"(,"port":-25})", "configuration.port", port},
           {"email", R"({"host":"93.184.216.35","from":"v@example.org\r\nBcc: x@example.org","to":"o@example.org"})",
            "configuration.from", "Die Absenderadresse \"from\" enthält ein Steuerzeichen."},
           {"email", R"({"host":"93.184.216.35","from":"v@example.org","to":"o@example.org\n"})", "configuration.to",
            "Eine Empfängeradresse in \"to\" enthält ein Steuerzeichen."},
           {"email", R"({"host":"93.184.216.35","from":"v@example.org","to":[7,"o@example.org","x\u0007@example.org"]})",
            "configuration.to", "Eine Empfängeradresse in \"to\" enthält ein Steuerzeichen."},
           {"email", R"({"host":"93.184.216.35","from":"v\u007f@example.org","to":["o@example.org"]})",
            "configuration.from", "Die Absenderadresse \"from\" enthält ein Steuerzeichen."},
           {"email", "{" + mail + R"(,"username":"alarm"})", "configuration.username",
            "Der E-Mail-Kanal nennt einen Benutzernamen \"username\", aber kein Kennwort. Geben Sie das Kennwort im "
            "Feld \"secret\" an; dort wird es verschlüsselt abgelegt."},
       }) {
    // A name each, so that one case wrongly accepted does not turn the next into a conflict.
    std::string body = fmt::format(R"({{"name":"k{}","channel_type":"{}","configuration":{}}})", refused++, c.type,
                                   c.configuration);
    Writer w = Serve("POST", "/api/v1/notification-channels", body);
    EXPECT_EQ(w.status(), 422) << body << " -> " << w.body();
    EXPECT_EQ(At(w.json(), "error.code"), "VALIDATION_FAILED") << body;
    EXPECT_EQ(At(w.json(), "error.message"), c.message) << body;
    EXPECT_EQ(At(w.json(), "error.details.field"), c.field) << body;
    EXPECT_EQ(At(w.json(), "error.details.use_field"), c.useField) << body;
    EXPECT_EQ(w.body().find("Klartext-1"), std::string::npos) << w.body();
  }
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM notification_channels"), 0);
  EXPECT_EQ(log_.str().find("Klartext-1"), std::string::npos);

  // What deliveries accept is still accepted: https, http with allow_insecure true, a mail route
  // with a login whose password is the channel's secret, a port of another JSON type (the default
  // then) or with a fraction (cut), recipients among entries that are skipped.
  struct Accepted {
    std::string type, configuration, secret;
  };
  int n = 0;
  for (const Accepted& a : std::vector<Accepted>{
           {"webhook", R"({"url":"https://93.184.216.34/v","allow_insecure":false})", "s"},
           {"webhook", R"({"url":"http://93.184.216.34/v","allow_insecure":true})", ""},
           {"webhook", R"({"url":"https://93.184.216.34/v?an=a@b#x@y"})", ""},
           {"email", "{" + mail + R"(,"port":587,"username":"alarm"})", "s"},
           {"email", "{" + mail + R"(,"port":"0","username":""})", ""},
           {"email", "{" + mail + R"(,"port":65535.9,"username":7})", ""},
           {"email", R"({"host":"93.184.216.35","from":"v@example.org","to":[7,"",null,"o@example.org"]})", ""},
       }) {
    std::string body = fmt::format(R"({{"name":"n{}","channel_type":"{}","configuration":{}{}}})", n++, a.type,
                                   a.configuration, a.secret.empty() ? "" : R"(,"secret":")" + a.secret + "\"");
    Writer w = Serve("POST", "/api/v1/notification-channels", body);
    EXPECT_EQ(w.status(), 201) << body << " -> " << w.body();
  }

  // A row stored before: readable, listed, its credential value not shown.
  Exec("INSERT INTO notification_channels (name, channel_type, configuration) VALUES ('alt', 'webhook', "
       "'{\"url\": \"https://alt:Klartext-2@93.184.216.34/alt\", \"secret\": \"Klartext-2\", \"urll\": 1}')");
  Writer list = Serve("GET", "/api/v1/notification-channels");
  ASSERT_EQ(list.status(), 200) << list.body();
  EXPECT_EQ(At(list.json(), "data"), "[" + std::to_string(n + 1) + "]");
  EXPECT_EQ(At(list.json(), "data.0.name"), "alt");
  EXPECT_EQ(At(list.json(), "data.0.configuration.url"), "https://93.184.216.34/alt");
  EXPECT_EQ(At(list.json(), "data.0.configuration.secret"), "[REDACTED]");
  EXPECT_EQ(At(list.json(), "data.0.configuration.urll"), "1");
  EXPECT_EQ(list.body().find("Klartext-2"), std::string::npos) << list.body();
}

}  // namespace
}  // namespace vantrel::httpapi
