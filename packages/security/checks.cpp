// The ten area checks. Each examinable area runs one aggregate query on the shared pool with the
// caller's context and never returns a partial result.
#include <cmath>

#include <fmt/format.h>

#include "security/inspector.h"

namespace vantrel::security {

namespace {

// Scores security areas of the installation from the database. Each check starts an AreaResult
// with startArea (key, German title, weight), reads one row of counts through queryCounts or
// queryCountsWith, adds findings with addFinding and sets earned_points, mostly through
// proportional. The ten weights add up to 100: 20, 15, 15, 12, 10, 10, 8, 5, 3 and 2. The
// ransomware and encryption checks share countRestorePoints, so the scoring in ransomwareArea and
// encryptionArea works on counts alone. The offsite and certificate checks run no query and mark
// themselves unavailable.
AreaResult startArea(std::string_view key, std::string_view title, int64_t weight) {
  AreaResult r;
  r.area = std::string(key);
  r.title = std::string(title);
  r.weight = weight;
  return r;
}

// Each finding takes its area key from r.area, so r must come from startArea before any finding is
// added.
void addFinding(AreaResult& r, std::string_view severity, std::string title, std::string explanation,
                std::string affected, std::string recommendation) {
  r.findings.push_back(Finding{.area = r.area,
                               .severity = std::string(severity),
                               .title = std::move(title),
                               .explanation = std::move(explanation),
                               .affected_object = std::move(affected),
                               .recommendation = std::move(recommendation)});
}

// weight × (good × 100 / total) / 100 in floating point, truncated toward zero.
int64_t proportional(int64_t weight, int64_t good, int64_t total) {
  // An empty or negative total yields 0 rather than dividing by zero. Example: weight 20, good 3,
  // total 7 gives a share of 42.857…, then 20 × 42.857 / 100 = 8.57, truncated to 8.
  if (total <= 0) return 0;
  double share = static_cast<double>(good) * 100 / static_cast<double>(total);
  return static_cast<int64_t>(std::trunc(static_cast<double>(weight) * share / 100));
}

// One row of counts (and whatever else the query selects) into the given destinations.
template <class... T>
Status queryCounts(database::Querier& pool, const Context& ctx, std::string_view sql, std::string_view failure,
                   T&... out) {
  // Scan fills the outputs in the order of the SELECT columns, so the argument order must match
  // the query. A failed QueryRow and a failed Scan both reach the same wrapping. The failure text
  // is formatted at run time with the error as its one argument, so it needs exactly one {}.
  auto row = pool.QueryRow(ctx, sql);
  Status st = row ? row->Scan(out...) : Status(Fail(row.error()));
  if (!st) return Fail(Errorf(fmt::runtime(failure), st.error()));
  return Ok();
}

// Identical to queryCounts except that the single parameter is bound to $1 in the query.
template <class... T>
Status queryCountsWith(database::Querier& pool, const Context& ctx, std::string_view sql, std::string_view failure,
                       const std::string& parameter, T&... out) {
  auto row = pool.QueryRow(ctx, sql, parameter);
  Status st = row ? row->Scan(out...) : Status(Fail(row.error()));
  if (!st) return Fail(Errorf(fmt::runtime(failure), st.error()));
  return Ok();
}

// Only completed backups that are not soft-deleted count as restore points. The condition is
// spliced into the WHERE clause of countRestorePoints with fmt::format.
constexpr std::string_view kRestorePoints = "status = 'complete' AND deleted_at IS NULL";

// Passed to addFinding as a plain string and never as a format string, so the {id} placeholder is
// kept literally in the output.
constexpr std::string_view kMeasureRecommendation =
    "Messen Sie die Durchsetzungsstufe je Repository ueber POST /api/v1/repositories/{id}/enforcement/measure.";

}  // namespace

// Repositories with status 'unavailable' are left out of all three counts. proven counts only the
// 'filesystem' enforcement level. unmeasured counts a NULL level and an empty level alike.
Result<AreaResult> Inspector::checkImmutability(const Context& ctx, database::Querier& db) const {
  AreaResult r = startArea("immutability", "Loeschschutz", 20);
  int64_t proven = 0, unmeasured = 0, total = 0;
  VANTREL_TRY(queryCounts(db, ctx,
                          "SELECT COUNT(*) FILTER (WHERE enforcement_level = 'filesystem'), "
                          "COUNT(*) FILTER (WHERE enforcement_level IS NULL OR enforcement_level = ''), COUNT(*) "
                          "FROM repositories WHERE status <> 'unavailable'",
                          "der loeschschutz liess sich nicht pruefen: {}", proven, unmeasured, total));
  // With no reachable repository the check returns before any points or findings are set.
  if (total == 0) {
    r.summary = "Es ist kein erreichbares Repository eingerichtet.";
    return r;
  }
  // The critical finding and the warning are independent: a result can carry both, one or neither.
  if (proven == 0) {
    addFinding(r, SeverityCritical, "Kein Repository mit nachgewiesenem Loeschschutz",
               "Bei keinem Repository verhindert das Dateisystem die Loeschung. Ein kompromittiertes Konto oder "
               "Schadsoftware mit Dateizugriff kann alle Sicherungen entfernen — Verschluesselung und zweiter Faktor "
               "halten dann niemanden auf.",
               fmt::format("alle {} erreichbaren Repositories", total),
               "Legen Sie ein gehaertetes Repository an (vantrel-repo create --hardened) und messen Sie die "
               "Durchsetzungsstufe ueber POST /api/v1/repositories/{id}/enforcement/measure.");
  }
  if (unmeasured > 0) {
    addFinding(r, SeverityWarning, "Loeschschutz nicht gemessen",
               fmt::format("Bei {} von {} Repositories wurde nie geprueft, was der Speicher tatsaechlich verhindert. "
                           "Ein als gehaertet gefuehrtes Repository ohne Messung ist eine Behauptung.",
                           unmeasured, total),
               fmt::format("{} Repositories", unmeasured), std::string(kMeasureRecommendation));
  }
  // Example: 1 of 4 repositories proven gives trunc(20 × 25 / 100) = 5 points. Unmeasured
  // repositories simply count as not proven.
  r.earned_points = proportional(r.weight, proven, total);
  r.summary = fmt::format("{} von {} Repositories haben einen nachgewiesenen Loeschschutz.", proven, total);
  return r;
}

// One query returns four values in column order: protected points, encrypted points, total and
// open change-rate alerts. A point counts as protected under legal hold or while immutable_until
// lies in the future. The alert subquery is not limited by kRestorePoints. The caller supplies the
// failure text, so each area reports its own error.
Result<Inspector::RestorePointCounts> Inspector::countRestorePoints(const Context& ctx, database::Querier& db,
                                                                   std::string_view failure) const {
  RestorePointCounts c;
  // The open alerts are read straight from the alerts table: the alert store is not this
  // package's dependency.
  VANTREL_TRY(queryCounts(
      db, ctx,
      fmt::format("SELECT COUNT(*) FILTER (WHERE legal_hold OR (immutable_until IS NOT NULL AND immutable_until > "
                  "now())), COUNT(*) FILTER (WHERE encrypted), COUNT(*), (SELECT COUNT(*) FROM alerts "
                  "WHERE rule_name = 'unusual_change_rate' AND status IN ('open', 'acknowledged')) FROM backups "
                  "WHERE {}",
                  kRestorePoints),
      failure, c.protectedPoints, c.encrypted, c.total, c.openChangeRateAlerts));
  return c;
}

Result<AreaResult> Inspector::checkRansomwareRisk(const Context& ctx, database::Querier& db) const {
  // Only the counts query can fail. The scoring step itself cannot fail.
  VANTREL_ASSIGN_OR_RETURN(RestorePointCounts c,
                           countRestorePoints(ctx, db, "die risikolage liess sich nicht pruefen: {}"));
  return ransomwareArea(c);
}

AreaResult Inspector::ransomwareArea(const RestorePointCounts& c) const {
  AreaResult r = startArea("ransomware_risk", "Widerstandsfaehigkeit gegen Verschluesselungsangriffe", 15);
  const int64_t protectedPoints = c.protectedPoints, total = c.total, openAlerts = c.openChangeRateAlerts;
  // Unlike encryptionArea, having no restore point at all earns no points here.
  if (total == 0) {
    r.summary = "Es gibt keinen Wiederherstellungspunkt.";
    return r;
  }
  if (protectedPoints == 0) {
    addFinding(r, SeverityCritical, "Kein Wiederherstellungspunkt gegen Loeschung geschuetzt",
               fmt::format("Keiner der {} Wiederherstellungspunkte steht unter Aufbewahrungsschutz. Schadsoftware, die "
                           "Zugriff auf die Ablage erlangt, kann zuerst die Sicherungen entfernen und danach die "
                           "Nutzdaten verschluesseln — genau in dieser Reihenfolge gehen Angreifer vor.",
                           total),
               fmt::format("alle {} Wiederherstellungspunkte", total),
               "Legen Sie die Sicherungen in einem gehaerteten Repository ab und pruefen Sie den Loeschschutz ueber "
               "die Durchsetzungsmessung.");
  }
  // Open and acknowledged alerts both count. Their rule name is the one selected in
  // countRestorePoints.
  if (openAlerts > 0) {
    addFinding(r, SeverityHigh, "Offene Verdachtsfaelle auf ungewoehnliche Aenderungsraten",
               fmt::format("{} Meldungen ueber auffaellig viele neue Daten sind unerledigt. Massenhafte "
                           "Verschluesselung sieht so aus — ein grosses Update aber auch. Ungeklaert bleibt beides "
                           "gleich unangenehm.",
                           openAlerts),
               fmt::format("{} Meldungen", openAlerts),
               "Klaeren Sie die Meldungen unter GET /api/v1/alerts, bevor Sie aeltere Wiederherstellungspunkte "
               "loeschen.");
  }
  r.earned_points = proportional(r.weight, protectedPoints, total);
  // Open alerts halve the score with integer division. Example: 6 of 8 points protected gives
  // trunc(15 × 75 / 100) = 11, and 11 / 2 = 5.
  if (openAlerts > 0) r.earned_points /= 2;
  r.summary = fmt::format("{} von {} Wiederherstellungspunkten sind gegen Loeschung geschuetzt.", protectedPoints,
                          total);
  return r;
}

// privileged counts active accounts without MFA that hold backups.delete, immutability.manage or
// users.write through any role. The EXISTS keeps an account with several matching roles from being
// counted twice.
Result<AreaResult> Inspector::checkMultiFactor(const Context& ctx, database::Querier& db) const {
  AreaResult r = startArea("mfa", "Zweiter Faktor", 15);
  int64_t with = 0, total = 0, privileged = 0;
  VANTREL_TRY(queryCounts(
      db, ctx,
      "SELECT COUNT(*) FILTER (WHERE u.mfa_enabled), COUNT(*), COUNT(*) FILTER (WHERE NOT u.mfa_enabled AND EXISTS ("
      "SELECT 1 FROM user_roles ur JOIN role_permissions rp ON rp.role_id = ur.role_id "
      "JOIN permissions p ON p.id = rp.permission_id WHERE ur.user_id = u.id "
      "AND p.name IN ('backups.delete', 'immutability.manage', 'users.write'))) "
      "FROM users u WHERE u.status = 'active'",
      "der zweite faktor liess sich nicht pruefen: {}", with, total, privileged));
  // With no active account nothing is at risk, so the full weight is awarded.
  if (total == 0) {
    r.summary = "Es gibt kein aktives Konto.";
    r.earned_points = r.weight;
    return r;
  }
  // The else keeps the high-severity finding out whenever the critical one is raised. A privileged
  // account lacks MFA, so it is also among the total − with accounts covered by the high finding.
  if (privileged > 0) {
    addFinding(r, SeverityCritical, "Konten mit Loeschrecht ohne zweiten Faktor",
               fmt::format("{} Konten duerfen Backups loeschen oder den Aufbewahrungsschutz aufheben, sind aber nur "
                           "durch ein Passwort geschuetzt. Ein gestohlenes Passwort genuegt damit, um die Sicherungen "
                           "zu vernichten.",
                           privileged),
               fmt::format("{} von {} aktiven Konten", privileged, total),
               "Richten Sie fuer diese Konten einen zweiten Faktor ein (POST /api/v1/me/mfa/enroll) oder entziehen "
               "Sie ihnen die destruktiven Rechte.");
  } else if (total - with > 0) {
    addFinding(r, SeverityHigh, "Konten ohne zweiten Faktor",
               fmt::format("{} von {} aktiven Konten sind nur durch ein Passwort geschuetzt. Ein Passwort allein "
                           "haelt niemanden auf, der es kennt.",
                           total - with, total),
               fmt::format("{} von {} aktiven Konten", total - with, total),
               "Richten Sie den zweiten Faktor je Konto ueber POST /api/v1/me/mfa/enroll ein.");
  }
  // A single privileged account without MFA zeroes the area, whatever the share of accounts with
  // MFA.
  r.earned_points = privileged > 0 ? 0 : proportional(r.weight, with, total);
  r.summary = fmt::format("{} von {} aktiven Konten haben einen zweiten Faktor.", with, total);
  return r;
}

Result<AreaResult> Inspector::checkEncryption(const Context& ctx, database::Querier& db) const {
  VANTREL_ASSIGN_OR_RETURN(RestorePointCounts c,
                           countRestorePoints(ctx, db, "die verschluesselung liess sich nicht pruefen: {}"));
  return encryptionArea(c);
}

// No restore points means nothing lies unencrypted, so the full weight is awarded. This is the
// opposite of ransomwareArea.
AreaResult Inspector::encryptionArea(const RestorePointCounts& c) const {
  AreaResult r = startArea("encryption", "Verschluesselung", 12);
  const int64_t encrypted = c.encrypted, total = c.total;
  if (total == 0) {
    r.summary = "Es gibt keinen Wiederherstellungspunkt.";
    r.earned_points = r.weight;
    return r;
  }
  if (total - encrypted > 0) {
    addFinding(r, SeverityHigh, "Unverschluesselte Wiederherstellungspunkte",
               fmt::format("{} von {} Wiederherstellungspunkten sind unverschluesselt abgelegt. Wer an die Dateien "
                           "kommt, liest die gesicherten Daten im Klartext — auch ohne Zugang zu dieser Anlage.",
                           total - encrypted, total),
               fmt::format("{} Wiederherstellungspunkte", total - encrypted),
               "Neue Sicherungen werden verschluesselt abgelegt, sobald ein Datenschluessel vorliegt. Bestehende "
               "unverschluesselte Punkte lassen sich nicht nachtraeglich verschluesseln — legen Sie sie in einem "
               "verschluesselten Repository neu an.");
  }
  r.earned_points = proportional(r.weight, encrypted, total);
  r.summary = fmt::format("{} von {} Wiederherstellungspunkten sind verschluesselt.", encrypted, total);
  return r;
}

// Runs no query and sets no points. available = false carries the outcome together with the
// reason.
Result<AreaResult> Inspector::checkOffsite(const Context&) const {
  AreaResult r = startArea("offsite", "Kopie an einem zweiten Ort", 10);
  r.available = false;
  r.unavailable_reason =
      "Sekundaere Kopien sind nicht umgesetzt (Backup Copy). Die Anlage kann deshalb nicht sagen, ob es eine Kopie "
      "an einem zweiten Ort gibt. Ohne sie vernichtet ein Brand oder ein Verschluesselungsangriff auf den Standort "
      "beide Seiten der 3-2-1-Regel gleichzeitig.";
  r.summary = "Nicht pruefbar.";
  return r;
}

Result<AreaResult> Inspector::checkAccessControl(const Context& ctx, database::Querier& db) const {
  AreaResult r = startArea("access_control", "Verteilung destruktiver Rechte", 10);
  int64_t deleters = 0, managers = 0, active = 0;
  // The {} is filled with a permission name through fmt::runtime. The subquery counts distinct
  // active users holding that permission through any role.
  constexpr std::string_view kHolders =
      "(SELECT COUNT(DISTINCT u.id) FROM users u JOIN user_roles ur ON ur.user_id = u.id "
      "JOIN role_permissions rp ON rp.role_id = ur.role_id JOIN permissions p ON p.id = rp.permission_id "
      "WHERE u.status = 'active' AND p.name = '{}')";
  VANTREL_TRY(queryCounts(db, ctx,
                          fmt::format("SELECT {}, {}, (SELECT COUNT(*) FROM users WHERE status = 'active')",
                                      fmt::format(fmt::runtime(kHolders), "backups.delete"),
                                      fmt::format(fmt::runtime(kHolders), "immutability.manage")),
                          "die rechteverteilung liess sich nicht pruefen: {}", deleters, managers, active));
  if (active == 0) {
    r.summary = "Es gibt kein aktives Konto.";
    r.earned_points = r.weight;
    return r;
  }
  // The score is fixed rather than proportional. More than half of the active accounts holding
  // backups.delete costs 5 points. Example: 2 of 3 accounts is a share of 66.7 and leads to the
  // warning and 5 points. With a single active account the warning is never raised. managers
  // appears only in the summary.
  double share = static_cast<double>(deleters) * 100 / static_cast<double>(active);
  if (share > 50 && active > 1) {
    addFinding(r, SeverityWarning, "Loeschrecht weit verteilt",
               fmt::format("{} von {} aktiven Konten duerfen Backups loeschen. Je mehr Konten das koennen, desto mehr "
                           "Wege gibt es, die Sicherungen zu verlieren — durch Fehler wie durch Angriff.",
                           deleters, active),
               fmt::format("{} von {} aktiven Konten", deleters, active),
               "Entziehen Sie backups.delete den Konten, die es fuer die taegliche Arbeit nicht brauchen.");
    r.earned_points = 5;
  } else {
    r.earned_points = 10;
  }
  r.summary = fmt::format("{} Konten duerfen loeschen, {} den Aufbewahrungsschutz aendern.", deleters, managers);
  return r;
}

Result<AreaResult> Inspector::checkAgentSecurity(const Context& ctx, database::Querier& db) const {
  AreaResult r = startArea("agent_security", "Absicherung der Agenten", 8);
  // All four counts come from independent subqueries in a single SELECT, so the row always has
  // four columns even when a table is empty.
  int64_t active = 0, revoked = 0, oldTokens = 0, openEnrollments = 0;
  VANTREL_TRY(queryCounts(
      db, ctx,
      "SELECT (SELECT COUNT(*) FROM agents WHERE status = 'active'), "
      "(SELECT COUNT(*) FROM agents WHERE status = 'revoked'), "
      "(SELECT COUNT(*) FROM agent_tokens WHERE revoked_at IS NULL AND issued_at < now() - interval '365 days'), "
      "(SELECT COUNT(*) FROM agent_enrollment_tokens WHERE used_at IS NULL AND expires_at > now())",
      "die agenten liessen sich nicht pruefen: {}", active, revoked, oldTokens, openEnrollments));
  r.summary = fmt::format("{} aktive Agenten, {} widerrufen.", active, revoked);
  // Tokens older than a year halve the score to 4. Open enrollment tokens add only an
  // informational finding and never lower the points.
  r.earned_points = 8;
  if (oldTokens > 0) {
    addFinding(r, SeverityWarning, "Betriebstokens aelter als ein Jahr",
               fmt::format("{} Betriebstokens sind seit ueber einem Jahr in Gebrauch. Je laenger ein Token gilt, desto "
                           "laenger nutzt es einem Angreifer, der es einmal erbeutet hat.",
                           oldTokens),
               fmt::format("{} Betriebstokens", oldTokens),
               "Erneuern Sie die Zugangsdaten ueber POST /api/v1/agents/{id}/rotate-credentials.");
    r.earned_points = 4;
  }
  if (openEnrollments > 0) {
    addFinding(r, SeverityInformation, "Offene Aufnahme-Tokens",
               fmt::format("{} Aufnahme-Tokens sind ausgestellt und noch nicht eingeloest. Wer eines davon hat, kann ein "
                           "System als Agent anmelden.",
                           openEnrollments),
               fmt::format("{} Aufnahme-Tokens", openEnrollments),
               "Loesen Sie die Tokens zeitnah ein; nicht genutzte laufen nach einer Stunde von selbst ab.");
  }
  return r;
}

Result<AreaResult> Inspector::checkAudit(const Context& ctx, database::Querier& db) const {
  AreaResult r = startArea("audit", "Auditprotokoll", 5);
  int64_t events = 0, denied = 0;
  // optional because MAX over an empty table returns NULL.
  std::optional<Time> newest;
  // Three probes instead of one pass over the rows: the count reads only the creation-time index,
  // the newest event is its first entry, and the refusals have a partial index of their own.
  VANTREL_TRY(queryCounts(db, ctx,
                          "SELECT (SELECT COUNT(*) FROM audit_events), (SELECT MAX(created_at) FROM audit_events), "
                          "(SELECT COUNT(*) FROM audit_events WHERE result = 'denied' AND created_at > "
                          "now() - interval '24 hours')",
                          "das auditprotokoll liess sich nicht pruefen: {}", events, newest, denied));
  // An empty log scores 0 and returns before the refusals are examined.
  if (events == 0) {
    addFinding(r, SeverityHigh, "Kein Auditereignis vorhanden",
               "Das Auditprotokoll ist leer. Eine Anlage ohne Protokoll kann im Nachhinein nicht sagen, wer was getan "
               "hat — auch nicht nach einem Vorfall.",
               "Auditprotokoll",
               "Pruefen Sie, ob der Dienst mit einer erreichbaren Datenbank laeuft. Das Protokoll wird bei jeder "
               "sicherheitsrelevanten Handlung geschrieben.");
    r.summary = "Das Auditprotokoll ist leer.";
    return r;
  }
  // Refused accesses are informational only, so a non-empty log always keeps the full 5 points.
  r.earned_points = 5;
  if (denied > 0) {
    addFinding(r, SeverityInformation, "Abgewehrte Zugriffe in den letzten 24 Stunden",
               fmt::format("{} Zugriffe wurden mangels Berechtigung abgewiesen. Das ist kein Fehler der Anlage — sehen "
                           "Sie dennoch nach, ob dahinter ein falsch eingerichtetes Konto oder ein Versuch steckt.",
                           denied),
               "Auditprotokoll", "Sehen Sie die Ereignisse unter GET /api/v1/audit-events durch.");
  }
  // The newest event is printed in UTC; "unbekannt" covers a NULL maximum.
  r.summary = fmt::format("{} Ereignisse protokolliert, zuletzt {}.", events,
                          newest ? FormatRFC3339(newest->UTC()) : std::string("unbekannt"));
  return r;
}

Result<AreaResult> Inspector::checkUpdates(const Context& ctx, database::Querier& db) const {
  AreaResult r = startArea("updates", "Versionsstand", 3);
  int64_t differing = 0, total = 0;
  // An agent that never reported a version does not count as differing (NULL <> $1 is not true).
  VANTREL_TRY(queryCountsWith(db, ctx,
                              "SELECT COUNT(*) FILTER (WHERE version <> $1), COUNT(*) FROM agents "
                              "WHERE status = 'active'",
                              "der versionsstand liess sich nicht pruefen: {}", buildVersion_, differing, total));
  // Scoring is all or nothing: one differing agent drops the area to 0.
  r.earned_points = 3;
  if (differing > 0) {
    addFinding(r, SeverityWarning, "Agenten mit abweichender Version",
               fmt::format("{} von {} aktiven Agenten laufen nicht auf der Version des Dienstes ({}). Abweichende "
                           "Versionen koennen Fehler enthalten, die hier bereits behoben sind.",
                           differing, total, buildVersion_),
               fmt::format("{} Agenten", differing), "Aktualisieren Sie die Agenten auf die Version des Dienstes.");
    r.earned_points = 0;
  }
  // Agents that never reported a version are not counted as differing, so they are included in the
  // "running version" figure.
  r.summary = fmt::format("{} von {} aktiven Agenten laufen auf Version {}.", total - differing, total, buildVersion_);
  return r;
}

// Like checkOffsite, runs no query and leaves the points unset, marking the area unavailable with
// a reason.
Result<AreaResult> Inspector::checkCertificates(const Context&) const {
  AreaResult r = startArea("certificates", "Zertifikate der Agenten", 2);
  r.available = false;
  r.unavailable_reason =
      "Die Agenten weisen sich ueber Betriebstokens aus, nicht ueber Zertifikate. Die Tabelle agent_certificates wird "
      "von keiner Stelle beschrieben; eine Pruefung koennte nur bestaetigen, dass nichts da ist.";
  r.summary = "Nicht pruefbar.";
  return r;
}

}  // namespace vantrel::security
