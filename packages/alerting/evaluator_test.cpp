/*
 * Exercises the rule evaluator against rows that the AlertingTest fixture seeds in a database, one
 * test per group of rules. Each test seeds jobs, runs, repositories, samples, agents or backups
 * through fixture helpers and runs one evaluation pass. It then looks findings up by fingerprint,
 * which has the form "rule_name:" followed by the id of the entity concerned. The expected titles,
 * messages and JSON detail values pin the exact texts and thresholds of each rule. The last test
 * shows that one failing rule query fails the whole pass instead of yielding the other rules'
 * results.
 */
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>

#include "alerting/test_fixture.h"
#include "core/text.h"

namespace vantrel::alerting {
namespace {

// Adds two helpers to the shared fixture: one flattens a pass into a map, the other renders a
// single detail value as JSON text.
class EvaluatorTest : public AlertingTest {
 protected:
  // The findings of one pass by fingerprint.
  std::map<std::string, Finding> Pass() {
    // Runs every available rule once against the fixture's context; a failed pass is reported as a
    // test failure and leaves the map empty.
    auto results = evaluator_->EvaluateAll(ctx_);
    EXPECT_TRUE(results.has_value()) << results.error().Message();
    std::map<std::string, Finding> out;
    if (!results) return out;
    for (const auto& r : *results) {
      for (const auto& f : r.Findings) {
        // Each finding must carry the name of the rule result it came in; two findings with the
        // same fingerprint would leave only the later one in the map.
        EXPECT_EQ(f.RuleName, r.RuleName);
        out[f.Fingerprint] = f;
      }
    }
    return out;
  }
  // Strings come back with their quotes ("\"failed\"") and numbers without ("2"), so tests can
  // tell the JSON type apart; a missing key yields "<absent>", which is not valid JSON and cannot
  // collide with a real value.
  static std::string Detail(const Finding& f, const std::string& key) {
    auto it = f.DetailValues.find(key);
    if (it == f.DetailValues.end()) return "<absent>";
    json::Writer w;
    w.WriteValue(it->second);
    return std::move(w).Finish().value();
  }
};

// Rules() returns the catalogue by value: eleven entries, the one at index 10 not available, so a
// pass yields ten results; an empty database raises no finding at all.
TEST_F(EvaluatorTest, CatalogueHasElevenRulesTenEvaluatedAndCopiesAreIndependent) {
  auto rules = Rules();
  ASSERT_EQ(rules.size(), 11u);
  EXPECT_EQ(rules[8].Name, "unusual_change_rate");
  EXPECT_FALSE(rules[10].Available);
  EXPECT_EQ(AvailableRuleCount(), 10);
  // Editing the returned copy must not change what the next call to Rules() returns.
  rules[0].Title = "geaendert";
  EXPECT_EQ(Rules()[0].Title, "Sicherung gescheitert");
  auto results = evaluator_->EvaluateAll(ctx_);
  ASSERT_TRUE(results.has_value()) << results.error().Message();
  ASSERT_EQ(results->size(), 10u);
  // Results line up index by index with the catalogue, which works here because the unavailable
  // rule is the last entry.
  for (size_t i = 0; i < results->size(); ++i) {
    EXPECT_EQ((*results)[i].RuleName, rules[i].Name);
    EXPECT_TRUE((*results)[i].Findings.empty());
  }
}

// Judging by the expectations, the third argument of Run is how long ago the run ended, so the
// smaller number is the later run; e.g. the healed job's failure 3600 back is followed by a
// success 60 back and raises nothing.
TEST_F(EvaluatorTest, RunRulesFromSeededRuns) {
  // The name holds quotes so the texts below show how a name is escaped inside quoted message
  // text.
  std::string failed = Job("nacht \"db\"");
  Run(failed, "succeeded", 7200);
  // Two failures with an error code and text follow a success, so the consecutive count is 2, not
  // 3.
  Run(failed, "failed", 3600, 0, "SOURCE_GONE", "quelle fehlt");
  Run(failed, "failed", 60, 0, "SOURCE_GONE", "quelle fehlt");
  std::string partial = Job("teil");
  Run(partial, "failed", 3600);
  // The last run is a partial failure with 7 skipped objects: it raises a warning, and the failure
  // before it does not make this a repeated failure.
  Run(partial, "partial_failure", 60, 7);
  std::string healed = Job("geheilt");
  Run(healed, "failed", 3600);
  Run(healed, "succeeded", 60);
  std::string once = Job("einmal");
  // Without error code or text a single failure still raises backup_failure, but one failure is
  // below the repeated rule's count.
  Run(once, "failed", 60, 0, std::nullopt, std::nullopt);
  std::string deleted = Job("weg");
  Run(deleted, "failed", 100);
  Run(deleted, "failed", 60);
  // Soft-deleting the job removes it from both run rules even though its last two runs failed.
  Exec("UPDATE backup_jobs SET deleted_at = now() WHERE name = 'weg'");

  auto f = Pass();
  const Finding& a = f.at("backup_failure:" + failed);
  EXPECT_EQ(a.Severity, "high");
  EXPECT_EQ(a.Title, "Sicherung gescheitert: nacht \"db\"");
  // Inside the message's quoted name the quotes are backslash-escaped, while the title and
  // EntityName keep them unchanged.
  EXPECT_EQ(a.Message,
            "Der letzte Lauf des Auftrags \"nacht \\\"db\\\"\" ist gescheitert (quelle fehlt). Prüfen Sie die Ursache "
            "und stossen Sie den Auftrag danach erneut an.");
  EXPECT_EQ(a.EntityType, "backup_job");
  EXPECT_EQ(a.EntityName, "nacht \"db\"");
  EXPECT_EQ(Detail(a, "error_code"), "\"SOURCE_GONE\"");
  EXPECT_EQ(Detail(a, "status"), "\"failed\"");
  const Finding& r = f.at("repeated_backup_failure:" + failed);
  EXPECT_EQ(r.Severity, "critical");
  EXPECT_EQ(r.Title, "Sicherung mehrfach gescheitert: nacht \"db\"");
  EXPECT_EQ(r.Message,
            "Der Auftrag \"nacht \\\"db\\\"\" ist 2 Mal in Folge gescheitert. Für diese Quelle entsteht derzeit kein "
            "Wiederherstellungspunkt.");
  EXPECT_EQ(Detail(r, "consecutive_failures"), "2");

  const Finding& p = f.at("backup_failure:" + partial);
  EXPECT_EQ(p.Severity, "warning");
  EXPECT_EQ(p.Title, "Sicherung mit Teilfehler: teil");
  EXPECT_EQ(p.Message,
            "Der letzte Lauf des Auftrags \"teil\" hat 7 Objekte übergangen. Ein Teilfehler wird nicht automatisch "
            "wiederholt; die übergangenen Objekte fehlen im Wiederherstellungspunkt.");
  EXPECT_EQ(Detail(p, "files_skipped"), "7");
  // A partial failure carries no error code, so the key is missing from the details, not stored as
  // null.
  EXPECT_EQ(Detail(p, "error_code"), "<absent>");
  EXPECT_FALSE(f.contains("repeated_backup_failure:" + partial));

  EXPECT_FALSE(f.contains("backup_failure:" + healed));
  EXPECT_TRUE(f.contains("backup_failure:" + once));
  EXPECT_FALSE(f.contains("repeated_backup_failure:" + once));
  EXPECT_FALSE(f.contains("backup_failure:" + deleted));
  EXPECT_FALSE(f.contains("repeated_backup_failure:" + deleted));
}

// The newest status sample decides the fill level: from 80 below 90 percent repository_filling,
// from 90 on repository_full instead; the location is /srv/ plus the repository name.
TEST_F(EvaluatorTest, RepositoryRulesFromStatusSamplesAndBackups) {
  std::string down = Repository("tot", "unavailable");
  std::string r80 = Repository("r80"), r899 = Repository("r899"), r90 = Repository("r90"),
              r100 = Repository("r100"), stale = Repository("alt");
  Sample(r80, 80.0);
  Sample(r899, 99.0, 1800);  // older sample of the same repository: the newest counts
  // 89.9 stays below the full threshold, so only filling is raised; its title rounds to 90 while
  // used_percent keeps 89.9.
  Sample(r899, 89.9);
  Sample(r90, 90.0);
  Sample(r100, 100);
  // 95 percent taken 4000 seconds back raises no full finding for this repository.
  Sample(stale, 95, 4000);
  Backup(r80, "b-frei");
  std::string held = Backup(r90, "b-halt");
  // A legal hold protects a backup just as a future immutable_until does; with both of r90's
  // backups protected, r90 gets no immutable_copy_missing.
  Exec("UPDATE backups SET legal_hold = true, legal_hold_reason = 'pruefung' WHERE id = $1", UUID::Parse(held).value());
  std::string locked = Backup(r90, "b-sperre");
  Exec("UPDATE backups SET immutable_until = now() + interval '1 day' WHERE id = $1", UUID::Parse(locked).value());
  // A backup in an unavailable repository is not counted as unprotected.
  Backup(down, "b-tot");
  std::string corrupt = Backup(r100, "run-1-quelle");
  // A corrupted classification raises verification_failure keyed by the backup's id rather than
  // the repository's.
  Exec("UPDATE backups SET classification = 'corrupted' WHERE id = $1", UUID::Parse(corrupt).value());

  auto f = Pass();
  const Finding& u = f.at("repository_unavailable:" + down);
  EXPECT_EQ(u.Title, "Repository nicht erreichbar: tot");
  EXPECT_EQ(u.Message,
            "Das Repository \"tot\" unter /srv/tot ist nicht erreichbar. Solange das gilt, kann weder gesichert noch "
            "wiederhergestellt werden.");
  EXPECT_EQ(Detail(u, "location"), "\"/srv/tot\"");

  // The title rounds the percentage to a whole number while the message keeps one decimal: 80 is
  // written "80" and "80.0".
  EXPECT_EQ(f.at("repository_filling:" + r80).Title, "Repository r80 zu 80 Prozent belegt");
  EXPECT_EQ(f.at("repository_filling:" + r80).Message,
            "Das Repository \"r80\" ist zu 80.0 Prozent belegt. Räumen Sie über eine Aufbewahrungsregel auf oder "
            "erweitern Sie den Speicher.");
  EXPECT_EQ(f.at("repository_filling:" + r899).Title, "Repository r899 zu 90 Prozent belegt");
  EXPECT_EQ(Detail(f.at("repository_filling:" + r899), "used_percent"), "89.9");
  EXPECT_FALSE(f.contains("repository_full:" + r899));
  // Exactly 90 counts as full and not as filling, so the two rules never fire for the same sample.
  EXPECT_FALSE(f.contains("repository_filling:" + r90));
  const Finding& full = f.at("repository_full:" + r90);
  EXPECT_EQ(full.Severity, "critical");
  EXPECT_EQ(full.Message,
            "Das Repository \"r90\" ist zu 90.0 Prozent belegt. Eine Sicherung, die keinen Platz mehr findet, "
            "scheitert — und zwar genau dann, wenn niemand hinsieht.");
  EXPECT_TRUE(f.contains("repository_full:" + r100));
  EXPECT_FALSE(f.contains("repository_full:" + stale));

  const Finding& open = f.at("immutable_copy_missing:" + r80);
  EXPECT_EQ(open.Title, "Backups ohne Löschschutz: r80");
  EXPECT_EQ(open.Message,
            "Im Repository \"r80\" liegen 1 Wiederherstellungspunkte ohne Aufbewahrungsschutz. Wer Zugriff auf die "
            "Dateien hat, kann sie entfernen — auch Schadsoftware.");
  EXPECT_FALSE(f.contains("immutable_copy_missing:" + r90));
  EXPECT_FALSE(f.contains("immutable_copy_missing:" + down));

  const Finding& v = f.at("verification_failure:" + corrupt);
  EXPECT_EQ(v.EntityType, "backup");
  EXPECT_EQ(v.EntityName, "run-1-quelle");
  EXPECT_EQ(v.Title, "Backup beschädigt: run-1-quelle");
  EXPECT_EQ(v.Message,
            "Eine Prüfung fand beschädigte oder fehlende Blöcke im Backup \"run-1-quelle\" (Repository \"r100\"). "
            "Dieses Backup ist nicht wiederherstellbar. Der Prüfbericht nennt die betroffenen Objekte.");
}

// Agent rules skip disabled and revoked agents; an active agent raises agent_offline when it never
// reported (nullopt) or reported 3600 seconds back, but not 60 seconds back.
TEST_F(EvaluatorTest, AgentAndRecoveryPointRules) {
  std::string never = Agent("neu", "active", std::nullopt);
  std::string silent = Agent("stumm", "active", 3600);
  std::string fresh = Agent("frisch", "active", 60);
  std::string off = Agent("aus", "disabled", std::nullopt);
  std::string revoked = Agent("widerrufen", "revoked", 7200);

  // The second argument of Job is the recovery point objective in seconds, as rpo_seconds shows; 0
  // disables the rule for that job, and a paused job is skipped.
  std::string noRun = Job("ohne-lauf", 5400);
  std::string late = Job("spaet", 1800);
  // A partial failure still counts as the last successful backup: its age of at least 7200 seconds
  // exceeds the 1800 second objective.
  Run(late, "partial_failure", 7200, 3);
  std::string timely = Job("puenktlich", 86400);
  Run(timely, "succeeded", 60);
  std::string noRpo = Job("ohne-rpo", 0);
  std::string paused = Job("pausiert", 60, "paused");

  auto f = Pass();
  const Finding& n = f.at("agent_offline:" + never);
  EXPECT_EQ(n.Title, "Agent meldet sich nicht: neu");
  EXPECT_EQ(n.Message,
            "Der Agent \"neu\" hat sich seit über einer Viertelstunde nicht gemeldet (noch nie). Seine Quellen werden "
            "derzeit nicht gesichert.");
  // An agent that never reported gets no details at all, not a null heartbeat.
  EXPECT_TRUE(n.DetailValues.empty());
  const Finding& s = f.at("agent_offline:" + silent);
  // Only the opening of the written time is checked, since the heartbeat time depends on when the
  // test runs.
  EXPECT_NE(s.Message.find("(zuletzt am 20"), std::string::npos) << s.Message;
  EXPECT_TRUE(s.DetailValues.contains("last_heartbeat_at"));
  EXPECT_FALSE(f.contains("agent_offline:" + fresh));
  EXPECT_FALSE(f.contains("agent_offline:" + off));
  EXPECT_FALSE(f.contains("agent_offline:" + revoked));

  const Finding& none = f.at("rpo_violation:" + noRun);
  EXPECT_EQ(none.Title, "Wiederherstellungspunkt überfällig: ohne-lauf");
  // 5400 seconds read "1 Stunden": formatDuration writes whole hours, rounded down, from an hour
  // up, and whole minutes below, so 1800 gives "30 Minuten" and 59 gives "0 Minuten".
  EXPECT_EQ(none.Message,
            "Der Auftrag \"ohne-lauf\" sagt einen Wiederherstellungspunkt alle 1 Stunden zu. Es gibt keine "
            "erfolgreiche Sicherung. Im Ernstfall gingen mehr Daten verloren als zugesagt.");
  EXPECT_EQ(Detail(none, "rpo_seconds"), "5400");
  EXPECT_EQ(Detail(none, "age_seconds"), "<absent>");
  const Finding& l = f.at("rpo_violation:" + late);
  EXPECT_NE(l.Message.find("alle 30 Minuten zu. Die letzte erfolgreiche Sicherung war am "), std::string::npos)
      << l.Message;
  EXPECT_GE(std::stoll(Detail(l, "age_seconds")), 7200);
  EXPECT_FALSE(f.contains("rpo_violation:" + timely));
  EXPECT_FALSE(f.contains("rpo_violation:" + noRpo));
  EXPECT_FALSE(f.contains("rpo_violation:" + paused));
  EXPECT_EQ(formatDuration(std::chrono::seconds(86400)), "24 Stunden");
  EXPECT_EQ(formatDuration(std::chrono::seconds(59)), "0 Minuten");
}

// Times in alert texts and details are written in the process's local zone with its offset,
// which differs between winter and summer (POSIX zone text: no tz database needed).
TEST_F(EvaluatorTest, TimesInTextsAreWrittenInTheLocalZone) {
  // Sets TZ for the test's scope and restores the previous value, or unsets it, on destruction;
  // tzset makes the C library reread the variable each time.
  struct Zone {
    std::optional<std::string> saved;
    explicit Zone(const char* tz) {
      if (const char* old = std::getenv("TZ")) saved = old;
      setenv("TZ", tz, 1);
      tzset();
    }
    ~Zone() {
      if (saved) setenv("TZ", saved->c_str(), 1); else unsetenv("TZ");
      tzset();
    }
  } berlin("CET-1CEST,M3.5.0,M10.5.0/3");
  // The heartbeat is stored in UTC in winter and shows one hour later with +01:00; the summer
  // completion below shows two hours later with +02:00, and its .75 seconds are dropped, not
  // rounded up.
  std::string agent = Insert("INSERT INTO agents (name, platform, status, last_heartbeat_at) VALUES ('kasse', 'linux', "
                             "'active', '2026-01-15T08:00:00Z') RETURNING id");
  // With an objective of 3600 seconds and its only success long past, this job raises
  // rpo_violation.
  std::string job = Job("sommer", 3600);
  Exec("INSERT INTO backup_job_runs (job_id, status, correlation_id, started_at, completed_at) VALUES ($1, "
       "'succeeded', gen_random_uuid(), '2026-07-01T09:00:00Z', '2026-07-01T10:00:00.75Z')",
       UUID::Parse(job).value());
  auto f = Pass();
  const Finding& a = f.at("agent_offline:" + agent);
  EXPECT_EQ(a.Message,
            "Der Agent \"kasse\" hat sich seit über einer Viertelstunde nicht gemeldet (zuletzt am "
            "2026-01-15T09:00:00+01:00). Seine Quellen werden derzeit nicht gesichert.");
  EXPECT_EQ(Detail(a, "last_heartbeat_at"), "\"2026-01-15T09:00:00+01:00\"");
  const Finding& r = f.at("rpo_violation:" + job);
  EXPECT_NE(r.Message.find("Die letzte erfolgreiche Sicherung war am 2026-07-01T12:00:00+02:00."), std::string::npos)
      << r.Message;
  EXPECT_EQ(Detail(r, "last_success_at"), "\"2026-07-01T12:00:00+02:00\"");
}

// Each chain gets six earlier backups with 10 changed and 0 deleted objects as its baseline; the
// newest backup is then judged against them, giving high for two unusual signals, elevated for
// one, and nothing for 11 changed objects.
TEST_F(EvaluatorTest, UnusualChangeRatesFromTheRansomwareAssessmentOfRecentBackups) {
  std::string repo = Repository("kette");
  auto chain = [&](const std::string& source) {
    return Scalar<UUID>("INSERT INTO backup_chains (source_reference, repository_id) VALUES ($1, $2) RETURNING id",
                        source, UUID::Parse(repo).value());
  };
  auto backup = [&](const UUID& chainID, const std::string& name, int hoursAgo, int64_t changed, int64_t deleted,
                    std::optional<int64_t> newChunks = 100) {
    return Insert(
        "INSERT INTO backups (repository_id, chain_id, backup_id_in_repository, backup_type, status, manifest_ref, "
        "completed_at, unique_bytes, logical_bytes, changed_file_count, deleted_file_count, incompressible_chunks, "
        "new_chunk_count, extension_distribution) VALUES ($1, $2, $3, 'full', 'complete', $3, "
        "now() - $4 * interval '1 hour', 1048576, 10485760, $5, $6, 1, $7, '{\"txt\": 100}') RETURNING id",
        UUID::Parse(repo).value(), chainID, name, hoursAgo, changed, deleted, newChunks);
  };
  UUID loud = chain("/srv/laut"), odd = chain("/srv/eigen"), calm = chain("/srv/ruhig");
  for (int i = 0; i < 6; ++i) {
    // 60 - i hours back places the six baseline backups between 60 and 55 hours ago, all older
    // than the new one.
    backup(loud, "laut-" + std::to_string(i), 60 - i, 10, 0);
    backup(odd, "eigen-" + std::to_string(i), 60 - i, 10, 0);
    backup(calm, "ruhig-" + std::to_string(i), 60 - i, 10, 0);
  }
  std::string high = backup(loud, "laut-neu", 1, 500, 300);
  std::string elevated = backup(odd, "eigen-neu", 1, 500, 0);
  std::string normal = backup(calm, "ruhig-neu", 1, 11, 0);
  // The same extreme numbers as the loud run but no new-chunk count: a backup without that
  // recorded signal raises no finding.
  std::string unrecorded = backup(calm, "ohne-signale", 1, 500, 300, std::nullopt);

  auto f = Pass();
  const Finding& h = f.at("unusual_change_rate:" + high);
  EXPECT_EQ(h.Severity, "high");
  EXPECT_EQ(h.EntityType, "backup");
  EXPECT_EQ(h.EntityName, "laut-neu");
  EXPECT_EQ(h.Title, "Auffälliger Sicherungslauf: laut-neu");
  EXPECT_TRUE(h.Message.starts_with("2 von 6 Signalen sind auffaellig. ")) << h.Message;
  // 4900 percent: (500 - 10) / 10 = 49, i.e. 49 times the former value more.
  EXPECT_NE(h.Message.find(" Auffällig: Geaenderte Objekte (Bisher lag der Wert stets bei 10.0, jetzt bei 500.0 "
                           "(4900 Prozent mehr).); Verschwundene Objekte ("),
            std::string::npos)
      << h.Message;
  EXPECT_EQ(Detail(h, "level"), "\"high\"");
  EXPECT_EQ(Detail(h, "unusual_signal_count"), "2");
  EXPECT_EQ(Detail(h, "comparable_runs"), "6");
  const Finding& e = f.at("unusual_change_rate:" + elevated);
  EXPECT_EQ(e.Severity, "warning");
  EXPECT_EQ(Detail(e, "level"), "\"elevated\"");
  EXPECT_FALSE(f.contains("unusual_change_rate:" + normal));
  EXPECT_FALSE(f.contains("unusual_change_rate:" + unrecorded));
}

// Renaming a column the agent_offline query reads makes that rule fail; EvaluateAll then returns
// one error naming the rule instead of results for the other rules.
TEST_F(EvaluatorTest, AFailingCheckFailsTheWholePassWithTheRuleNamed) {
  Exec("ALTER TABLE agents RENAME COLUMN last_heartbeat_at TO heartbeat_gone");
  auto results = evaluator_->EvaluateAll(ctx_);
  ASSERT_FALSE(results.has_value());
  EXPECT_TRUE(results.error().Message().starts_with("die regel agent_offline liess sich nicht auswerten: "))
      << results.error().Message();
}

}  // namespace
}  // namespace vantrel::alerting
