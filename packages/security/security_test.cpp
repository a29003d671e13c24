/*
 * Tests the inspection at two levels. FinalizeTest and FindingTest build assessments in memory:
 * WithPoints fills the ten areas with fixed weights, routes findings to them by area key and then
 * finalizes them. Score, grade, summary, ordering and validation messages can therefore be checked
 * without a database. InspectorTest seeds tables through its insert helpers, runs the real Inspect
 * against them and reads single areas through Area and Titles. The expected numbers follow from
 * the area weights and the truncating integer arithmetic of the scoring.
 */
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "database/pool.h"
#include "security/inspector.h"
#include "testing/pool_test.h"

namespace vantrel::security {
namespace {

// The ten areas with the given earned points; the two unavailable ones stay unavailable.
Assessment WithPoints(std::map<std::string, int64_t> points, std::vector<Finding> findings = {}) {
  // The weights add up to 100. Offsite (10) and certificates (2) are unavailable, so the maximum
  // score is always 88.
  const std::tuple<const char*, const char*, int64_t> table[] = {
      {"immutability", "Loeschschutz", 20}, {"ransomware_risk", "R", 15}, {"mfa", "Zweiter Faktor", 15},
      {"encryption", "V", 12}, {"offsite", "Kopie an einem zweiten Ort", 10}, {"access_control", "A", 10},
      {"agent_security", "G", 8}, {"audit", "P", 5}, {"updates", "U", 3}, {"certificates", "Zertifikate der Agenten", 2}};
  Assessment a;
  for (auto [key, title, weight] : table) {
    AreaResult r;
    r.area = key;
    r.title = title;
    r.weight = weight;
    r.available = std::string_view(key) != "offsite" && std::string_view(key) != "certificates";
    // An area missing from points earns its full weight if available and 0 if not. A listed key
    // overrides even for an unavailable area, though finalizeAssessment then ignores it.
    r.earned_points = points.contains(key) ? points[key] : (r.available ? weight : 0);
    for (const Finding& f : findings) {
      // Each finding goes to the area whose key matches f.area. One naming no known key is
      // dropped.
      if (f.area == key) r.findings.push_back(f);
    }
    a.areas.push_back(r);
  }
  finalizeAssessment(a);
  return a;
}

// Every text is non-empty, so the finding passes Validate until a test clears a field.
Finding F(std::string area, std::string_view severity, std::string title = "t") {
  return Finding{.area = std::move(area), .severity = std::string(severity), .title = std::move(title),
                 .explanation = "e", .affected_object = "o", .recommendation = "r"};
}

TEST(FinalizeTest, ScoreGradeAndSummary) {
  Assessment full = WithPoints({});
  EXPECT_EQ(full.score, 100);
  // All 88 available points earned gives 8800 / 88 = 100.
  EXPECT_EQ(full.maximum_score, 88);
  EXPECT_EQ(full.grade, "gut");
  EXPECT_EQ(full.summary, "100 Prozent (gut).");
  EXPECT_EQ(full.unchecked_area_count, 2);
  EXPECT_EQ(full.unchecked_areas, (std::vector<std::string>{"Kopie an einem zweiten Ort", "Zertifikate der Agenten"}));
  EXPECT_TRUE(full.IsTrustworthy());

  // 79 of 88 is 89.77, truncated.
  Assessment a = WithPoints({{"immutability", 11}});
  EXPECT_EQ(a.score, 89);
  EXPECT_EQ(a.grade, "brauchbar");

  for (auto [score, grade] : {std::pair<int64_t, const char*>{90, "gut"}, {70, "brauchbar"},
                              {50, "verbesserungsbeduerftig"}, {49, "unzureichend"}}) {
    EXPECT_EQ(gradeOf(score, 0), grade) << score;
  }

  // A critical finding caps the grade whatever the score.
  Assessment critical = WithPoints({{"mfa", 0}}, {F("mfa", SeverityCritical)});
  // mfa earning 0 leaves 73 of 88, and 7300 / 88 truncates to 82.
  EXPECT_EQ(critical.score, 82);
  EXPECT_EQ(critical.grade, "unzureichend");
  EXPECT_FALSE(critical.IsTrustworthy());
  EXPECT_EQ(critical.summary,
            "1 kritische Befunde. Solange sie bestehen, ist die Anlage nicht sicher zu betreiben — die Prozentzahl "
            "daneben aendert daran nichts.");

  // Warnings and information count in neither number.
  Assessment high = WithPoints({}, {F("audit", SeverityHigh), F("mfa", SeverityHigh), F("audit", SeverityWarning),
                                    F("updates", SeverityInformation)});
  // Only the two high findings count, one from audit and one from mfa, so the summary adds their
  // number.
  EXPECT_EQ(high.high_finding_count, 2);
  EXPECT_EQ(high.critical_finding_count, 0);
  EXPECT_EQ(high.summary, "100 Prozent (gut). 2 Befunde verlangen eine Aenderung.");
}

TEST(FinalizeTest, FindingsBySeverityThenAreaOrder) {
  Assessment a = WithPoints({}, {F("immutability", SeverityWarning, "w-imm"), F("mfa", SeverityCritical, "c-mfa"),
                                 F("immutability", SeverityCritical, "c-imm"), F("audit", SeverityInformation, "i"),
                                 F("mfa", SeverityHigh, "h")});
  std::vector<std::string> titles;
  for (const Finding& f : a.AllFindings()) titles.push_back(f.title);
  // The critical pass visits immutability before mfa, giving c-imm then c-mfa. The high h, the
  // warning w-imm and the information i follow, regardless of insertion order.
  EXPECT_EQ(titles, (std::vector<std::string>{"c-imm", "c-mfa", "h", "w-imm", "i"}));
}

TEST(FindingTest, ValidateNamesTheMissingText) {
  // The quotes inside the title show how Quote escapes them in the messages below.
  Finding f = F("mfa", SeverityHigh, "Ein \"Titel\"");
  EXPECT_TRUE(f.Validate());
  // Fields are cleared from the last checked back to the first. Since Validate reports only the
  // first empty one, each new message names the field just cleared.
  f.recommendation = "";
  EXPECT_EQ(f.Validate().error().Message(), "dem befund \"Ein \\\"Titel\\\"\" fehlt die empfehlung");
  f.affected_object = "";
  EXPECT_EQ(f.Validate().error().Message(), "dem befund \"Ein \\\"Titel\\\"\" fehlt das betroffene objekt");
  f.explanation = "";
  EXPECT_EQ(f.Validate().error().Message(), "dem befund \"Ein \\\"Titel\\\"\" fehlt die erklaerung");
  f.title = "";
  // With the title gone the message falls back to the area key.
  EXPECT_EQ(f.Validate().error().Message(), "dem befund im bereich mfa fehlt die ueberschrift");
}

class InspectorTest : public vantrel::testing::PoolTest {
 protected:
  int32_t PoolSize() const override { return 2; }
  void SetUp() override {
    PoolTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // v1.2.3 is the build version that the updates area compares agent versions with, as the
    // expected summaries show.
    inspector_ = NewInspector(pool_, "v1.2.3");
  }

  UUID User(std::string name, std::string role, bool mfa, std::string status = "active") {
    UUID id = Insert("INSERT INTO users (username, status, mfa_enabled) VALUES ($1, $2, $3) RETURNING id", name,
                     status, mfa);
    // INSERT ... SELECT adds no role row when no role has that name, which would leave the user
    // without a role.
    Exec("INSERT INTO user_roles (user_id, role_id) SELECT $1, id FROM roles WHERE name = $2", id, role);
    return id;
  }
  // A null level stores NULL as enforcement_level, which the immutability area reports as not
  // measured.
  UUID Repository(std::string name, std::optional<std::string> level, std::string status = "active") {
    return Insert(
        "INSERT INTO repositories (name, location, status, enforcement_level) VALUES ($1, $2, $3, $4) RETURNING id",
        name, "/srv/" + name, status, level);
  }
  // A restore point in the repository; `protection` is "hold", "future", "past" or "". `stored` is
  // the amount it wrote (encrypted_bytes), which tells nothing about whether it is encrypted.
  void RestorePoint(const UUID& repository, std::string_view protection, bool encrypted, int64_t stored = 0,
                    std::string status = "complete") {
    // immutable_until lies 30 days ahead only for "future" and 30 days back otherwise, so "past"
    // and "" seed the same row. Only "hold" sets legal_hold and a reason. counter_ gives each
    // backup a distinct id.
    Exec("INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, status, manifest_ref, "
         "encrypted_bytes, encrypted, legal_hold, legal_hold_reason, immutable_until) VALUES ($1, $2, 'full', $3, "
         "'m', $4, $5, $6, $7, now() + make_interval(days => $8))",
         repository, fmt::format("b-{}", ++counter_), status, stored, encrypted, protection == "hold",
         protection == "hold" ? std::optional<std::string>("Beweis") : std::nullopt,
         protection == "future" ? 30 : -30);
  }
  void Alert(std::string rule, std::string status) {
    // The CASE has no ELSE, so resolved_at stays NULL unless the status is resolved.
    Exec("INSERT INTO alerts (rule_name, severity, status, fingerprint, title, message, resolved_at) "
         "VALUES ($1, 'high', $2, $3, 't', 'm', CASE WHEN $2 = 'resolved' THEN now() END)",
         rule, status, fmt::format("f-{}", ++counter_));
  }
  UUID Agent(std::optional<std::string> version, std::string status = "active") {
    return Insert("INSERT INTO agents (name, platform, version, status) VALUES ('a', 'linux', $1, $2) RETURNING id",
                  version, status);
  }
  void AuditEvent(std::string result, int hoursAgo) {
    Exec("INSERT INTO audit_events (action, result, created_at) VALUES ('X', $1, now() - make_interval(hours => $2))",
         result, hoursAgo);
  }

  // On failure the test is marked failed and a default assessment comes back, so later lookups
  // report failures instead of crashing.
  Assessment InspectOK() {
    auto a = inspector_->Inspect(ctx_);
    EXPECT_TRUE(a) << a.error().Message();
    return a.value_or(Assessment());
  }
  // A missing key records a failure and returns a static empty area, so callers still get a valid
  // reference.
  static const AreaResult& Area(const Assessment& a, std::string_view key) {
    for (const AreaResult& r : a.areas) {
      if (r.area == key) return r;
    }
    static AreaResult none;
    ADD_FAILURE() << "no area " << key;
    return none;
  }
  static std::vector<std::string> Titles(const AreaResult& r) {
    std::vector<std::string> out;
    // Joins severity and title as "severity: title", so one comparison checks both and their
    // order.
    for (const Finding& f : r.findings) out.push_back(f.severity + ": " + f.title);
    return out;
  }

  std::shared_ptr<Inspector> inspector_;
  int counter_ = 0;
};

TEST_F(InspectorTest, NothingExaminedYet) {
  // One recent success event keeps the audit area at full points.
  AuditEvent("success", 1);
  Assessment a = InspectOK();
  std::map<std::string, int64_t> points;
  for (const AreaResult& r : a.areas) points[r.area] = r.earned_points;
  // With no repositories and no restore points both protection areas earn 0. With no users and no
  // agents the other examinable areas earn their full weight.
  EXPECT_EQ(points, (std::map<std::string, int64_t>{{"immutability", 0}, {"ransomware_risk", 0}, {"mfa", 15},
                                                      {"encryption", 12}, {"offsite", 0}, {"access_control", 10},
                                                      {"agent_security", 8}, {"audit", 5}, {"updates", 3},
                                                      {"certificates", 0}}));
  // 53 of 88 gives 5300 / 88 = 60.
  EXPECT_EQ(a.score, 60);
  EXPECT_EQ(a.grade, "verbesserungsbeduerftig");
  EXPECT_EQ(Area(a, "immutability").summary, "Es ist kein erreichbares Repository eingerichtet.");
  EXPECT_EQ(Area(a, "offsite").summary, "Nicht pruefbar.");
  // The reason names the missing capability, not a document the operator does not have.
  EXPECT_EQ(Area(a, "offsite").unavailable_reason,
            "Sekundaere Kopien sind nicht umgesetzt (Backup Copy). Die Anlage kann deshalb nicht sagen, ob es eine "
            "Kopie an einem zweiten Ort gibt. Ohne sie vernichtet ein Brand oder ein Verschluesselungsangriff auf den "
            "Standort beide Seiten der 3-2-1-Regel gleichzeitig.");
  EXPECT_EQ(a.summary, "60 Prozent (verbesserungsbeduerftig).");
}

TEST_F(InspectorTest, SeededInstallation) {
  UUID proven = Repository("fest", "filesystem");
  Repository("ungemessen", std::nullopt);
  Repository("weg", std::nullopt, "unavailable");  // counts nowhere
  // Ten restore points, all protected (hold or future end), 8 encrypted (half of them wrote
  // nothing new); expired, deleted and incomplete rows are not restore points or not protected.
  for (int i = 0; i < 5; ++i) RestorePoint(proven, "hold", i < 4, i < 2 ? 0 : 100);
  for (int i = 0; i < 5; ++i) RestorePoint(proven, "future", i < 4, i < 2 ? 0 : 100);
  // An incomplete row with a past protection end, so it is missing from the "10 von 10" count
  // below.
  RestorePoint(proven, "past", true, 100, "incomplete");
  // Only the open unusual_change_rate alert counts as a suspicion. The resolved one and the open
  // alert of another rule do not.
  Alert("unusual_change_rate", "open");
  Alert("unusual_change_rate", "resolved");
  Alert("backup_failed", "open");
  // Two of three active users with a second factor, none privileged without it.
  User("admin", "super_administrator", true);
  User("zweit", "super_administrator", true);
  User("leser", "viewer", false);
  // Disabled, so it is not among the three active accounts and is not a privileged account without
  // a factor.
  User("gesperrt", "super_administrator", false, "disabled");
  UUID agent = Agent("v1.2.3");
  Agent(std::nullopt);
  // Revoked, so it counts only in the "1 widerrufen" part of the agent summary.
  Agent("v1.0.0", "revoked");
  // 366 days is past one year and 364 is not, so one operating token is reported.
  Exec("INSERT INTO agent_tokens (agent_id, token_hash, issued_at) VALUES ($1, 'h1', now() - interval '366 days')",
       agent);
  Exec("INSERT INTO agent_tokens (agent_id, token_hash, issued_at) VALUES ($1, 'h2', now() - interval '364 days')",
       agent);
  Exec("INSERT INTO agent_enrollment_tokens (token_hash, agent_name, expires_at) VALUES ('e', 'n', now() + "
       "interval '1 hour')");
  // Two hours ago falls within the last 24 hours and 30 hours ago does not, so one denied access
  // is reported while all three events are counted.
  AuditEvent("denied", 2);
  AuditEvent("denied", 30);
  AuditEvent("success", 1);

  Assessment a = InspectOK();
  const AreaResult& imm = Area(a, "immutability");
  EXPECT_EQ(imm.earned_points, 10);
  EXPECT_EQ(Titles(imm), (std::vector<std::string>{"warning: Loeschschutz nicht gemessen"}));
  EXPECT_EQ(imm.summary, "1 von 2 Repositories haben einen nachgewiesenen Loeschschutz.");
  EXPECT_EQ(imm.findings[0].affected_object, "1 Repositories");

  const AreaResult& risk = Area(a, "ransomware_risk");
  EXPECT_EQ(risk.earned_points, 7);  // 15 halved for the one open suspicion
  EXPECT_EQ(Titles(risk),
            (std::vector<std::string>{"high: Offene Verdachtsfaelle auf ungewoehnliche Aenderungsraten"}));
  EXPECT_EQ(risk.findings[0].affected_object, "1 Meldungen");
  EXPECT_EQ(risk.summary, "10 von 10 Wiederherstellungspunkten sind gegen Loeschung geschuetzt.");

  const AreaResult& mfa = Area(a, "mfa");
  EXPECT_EQ(mfa.earned_points, 10);
  EXPECT_EQ(Titles(mfa), (std::vector<std::string>{"high: Konten ohne zweiten Faktor"}));
  EXPECT_EQ(mfa.findings[0].affected_object, "1 von 3 aktiven Konten");

  const AreaResult& enc = Area(a, "encryption");
  EXPECT_EQ(enc.earned_points, 9);  // 12 × 8 / 10
  EXPECT_EQ(enc.summary, "8 von 10 Wiederherstellungspunkten sind verschluesselt.");

  const AreaResult& access = Area(a, "access_control");
  EXPECT_EQ(access.earned_points, 5);  // 2 of 3 may delete
  EXPECT_EQ(Titles(access), (std::vector<std::string>{"warning: Loeschrecht weit verteilt"}));
  EXPECT_EQ(access.summary, "2 Konten duerfen loeschen, 2 den Aufbewahrungsschutz aendern.");

  const AreaResult& agents = Area(a, "agent_security");
  EXPECT_EQ(agents.earned_points, 4);
  EXPECT_EQ(Titles(agents), (std::vector<std::string>{"warning: Betriebstokens aelter als ein Jahr",
                                                      "information: Offene Aufnahme-Tokens"}));
  EXPECT_EQ(agents.findings[0].affected_object, "1 Betriebstokens");
  EXPECT_EQ(agents.summary, "2 aktive Agenten, 1 widerrufen.");

  const AreaResult& audit = Area(a, "audit");
  EXPECT_EQ(audit.earned_points, 5);
  EXPECT_EQ(Titles(audit), (std::vector<std::string>{"information: Abgewehrte Zugriffe in den letzten 24 Stunden"}));
  EXPECT_TRUE(audit.findings[0].explanation.starts_with("1 Zugriffe wurden mangels Berechtigung abgewiesen."));
  EXPECT_TRUE(audit.summary.starts_with("3 Ereignisse protokolliert, zuletzt 20")) << audit.summary;

  // The agent without a version runs "the service's version".
  const AreaResult& updates = Area(a, "updates");
  EXPECT_EQ(updates.earned_points, 3);
  EXPECT_TRUE(updates.findings.empty());
  EXPECT_EQ(updates.summary, "2 von 2 aktiven Agenten laufen auf Version v1.2.3.");

  // 10+7+10+9+5+4+5+3 = 53 of 88.
  EXPECT_EQ(a.score, 60);
  EXPECT_EQ(a.high_finding_count, 3);  // suspicion, second factor, encryption
  EXPECT_EQ(a.summary, "60 Prozent (verbesserungsbeduerftig). 3 Befunde verlangen eine Aenderung.");
}

TEST_F(InspectorTest, CriticalFindings) {
  UUID repo = Repository("ungemessen", std::nullopt);
  // Its protection ended 30 days ago, so no restore point is protected.
  RestorePoint(repo, "past", false, 100);
  // A super administrator without a second factor makes the mfa finding critical and sets the
  // area's points to 0.
  User("admin", "super_administrator", false);
  User("leser", "viewer", true);
  User("leser2", "viewer", true);
  Agent("v0.9");
  Assessment a = InspectOK();
  EXPECT_EQ(Titles(Area(a, "immutability")),
            (std::vector<std::string>{"critical: Kein Repository mit nachgewiesenem Loeschschutz",
                                      "warning: Loeschschutz nicht gemessen"}));
  EXPECT_EQ(Area(a, "immutability").findings[0].affected_object, "alle 1 erreichbaren Repositories");
  EXPECT_EQ(Titles(Area(a, "ransomware_risk")),
            (std::vector<std::string>{"critical: Kein Wiederherstellungspunkt gegen Loeschung geschuetzt"}));
  // The privileged account without a factor: only the critical finding, no points.
  EXPECT_EQ(Titles(Area(a, "mfa")), (std::vector<std::string>{"critical: Konten mit Loeschrecht ohne zweiten Faktor"}));
  EXPECT_EQ(Area(a, "mfa").earned_points, 0);
  EXPECT_EQ(Area(a, "mfa").findings[0].affected_object, "1 von 3 aktiven Konten");
  EXPECT_EQ(Area(a, "access_control").earned_points, 10);  // 1 of 3
  EXPECT_EQ(Titles(Area(a, "audit")), (std::vector<std::string>{"high: Kein Auditereignis vorhanden"}));
  // v0.9 differs from the build version v1.2.3, so the only active agent is outdated.
  EXPECT_EQ(Area(a, "updates").earned_points, 0);
  EXPECT_EQ(Area(a, "updates").findings[0].explanation,
            "1 von 1 aktiven Agenten laufen nicht auf der Version des Dienstes (v1.2.3). Abweichende Versionen "
            "koennen Fehler enthalten, die hier bereits behoben sind.");
  // Immutability, ransomware risk and mfa each give one critical finding.
  EXPECT_EQ(a.critical_finding_count, 3);
  EXPECT_EQ(a.grade, "unzureichend");
  EXPECT_FALSE(a.IsTrustworthy());
  // The critical pass of AllFindings visits immutability first, so its critical finding leads.
  EXPECT_EQ(a.AllFindings().front().area, "immutability");
}

TEST_F(InspectorTest, AFailingAreaFailsTheInspection) {
  Exec("DROP TABLE notification_deliveries");
  Exec("DROP TABLE alerts");
  // Immutability still succeeds, but the restore point read fails. The error therefore carries the
  // prefix passed to countRestorePoints, and no partial assessment is returned.
  auto a = inspector_->Inspect(ctx_);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Message().starts_with("die risikolage liess sich nicht pruefen: ")) << a.error().Message();
  // A second call fails the same way, and CurrentSecurityScore passes the error message on
  // unchanged.
  auto score = inspector_->CurrentSecurityScore(ctx_);
  ASSERT_FALSE(score);
  EXPECT_EQ(score.error().Message(), a.error().Message());
}

}  // namespace
}  // namespace vantrel::security
