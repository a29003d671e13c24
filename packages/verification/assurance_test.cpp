// The assurance score's table cases and the texts of reports, both pure.
#include <gtest/gtest.h>

#include "verification/assurance.h"
#include "verification/assurance_json.h"
#include "verification/report.h"
#include "verification/report_json.h"

namespace vantrel::verification {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
constexpr Duration kDay = hours(24);
// A fixed instant, so that every age built from it in the cases is exact.
const Time kNow = Time::FromCivil(2026, 12, 15, 12, 0, 0);

// Collects the earned points in input order, so a case can compare all ten inputs at once.
std::vector<int> Points(const AssuranceScore& s) {
  std::vector<int> out;
  for (const auto& in : s.Inputs) out.push_back(in.EarnedPoints);
  return out;
}

// Completed two hours ago, encrypted, healthy repository; no verification, restore test,
// objectives or immutability. This yields 15 + 5 + 3 + 2 = 25 points.
AssuranceFacts Fresh() {
  AssuranceFacts f;
  f.BackupSucceeded = true;
  f.CompletedAt = kNow.Add(-hours(2));
  f.Encrypted = true;
  f.RepositoryHealthy = true;
  return f;
}

// Four inputs are unknown: verification, restore test, recovery point and recovery time.
// Immutability is known and merely false.
TEST(AssuranceTest, UnmeasuredInputsLowerTheScoreAndAreNamed) {
  AssuranceScore s = CalculateScore(kNow, Fresh());
  EXPECT_EQ(Points(s), (std::vector<int>{15, 0, 0, 0, 0, 0, 0, 5, 3, 2}));
  EXPECT_EQ(s.TotalPoints, 25);
  EXPECT_EQ(s.MaximumPoints, 100);
  EXPECT_EQ(s.Percentage, 25);
  EXPECT_EQ(s.UnknownInputCount, 4);
  EXPECT_EQ(s.Classification, "successful");
  EXPECT_FALSE(s.IsTrustworthy());
  EXPECT_EQ(s.Summary(), "25 % — aber 4 von 10 Groessen wurden nie gemessen. Die Zahl ist eine Vermutung, keine Aussage.");
  // Sorted alphabetically, which differs from the order the inputs are built in.
  EXPECT_EQ(s.MissingMeasurements(), (std::vector<std::string>{"Integritaetspruefung", "Wiederherstellungsdauer",
                                                                "Wiederherstellungspunkt", "Wiederherstellungstest"}));
  EXPECT_EQ(s.Inputs[0].Explanation, "Das Backup ist 2 Stunden alt.");
  EXPECT_EQ(s.CalculatedAt, kNow);
}

// A restore test 100 days old earns 8, so the total is 15+20+8+10+10+0+0+5+3+2 = 73. The test's
// date alone makes the class "recoverable".
TEST(AssuranceTest, MeasuredBackupWithObjectives) {
  AssuranceFacts f = Fresh();
  f.LastVerifiedAt = kNow.Add(-10 * kDay);
  f.LastRestoreTestAt = kNow.Add(-100 * kDay);
  f.RecoveryPointObjective = kDay;
  f.RecoveryTimeObjective = hours(1);
  f.MeasuredRestoreDuration = minutes(20);
  AssuranceScore s = CalculateScore(kNow, f);
  EXPECT_EQ(s.Classification, "recoverable");
  EXPECT_EQ(Points(s), (std::vector<int>{15, 20, 8, 10, 10, 0, 0, 5, 3, 2}));
  EXPECT_EQ(s.Inputs[2].Explanation, "Der letzte Test liegt 100 Tage zurueck.");
  // The unit stays plural even for one day or one hour.
  EXPECT_EQ(s.Inputs[3].Explanation, "Eingehalten: 2 Stunden alt bei einer Vorgabe von 1 Tage.");
  EXPECT_EQ(s.Inputs[4].Explanation, "Gemessen 20 Minuten bei einer Vorgabe von 1 Stunden.");
  EXPECT_EQ(s.UnknownInputCount, 0);
  EXPECT_TRUE(s.IsTrustworthy());
  EXPECT_EQ(s.Summary(), "73 % (recoverable)");
  EXPECT_TRUE(s.MissingMeasurements().empty());
}

TEST(AssuranceTest, AgeLimitsCountAsInside) {
  struct Case {
    Duration age;
    int points;
    std::string text;
  };
  // One tick past one day drops from 15 to 9, yet the text still rounds to "1 Tage". At seven
  // days, 4.5 is truncated to 4.
  for (const Case& c : {Case{kDay, 15, "Das Backup ist 1 Tage alt."},
                        Case{kDay + Duration(1), 9, "Das Backup ist 1 Tage alt."},
                        Case{7 * kDay, 4, "Das Backup ist 7 Tage alt."},
                        Case{7 * kDay + Duration(1), 0, "Das Backup ist 7 Tage alt und damit veraltet."}}) {
    AssuranceFacts f = Fresh();
    f.CompletedAt = kNow.Add(-c.age);
    ScoreInput in = scoreFreshness(kNow, f);
    EXPECT_EQ(in.EarnedPoints, c.points) << c.age.count();
    EXPECT_TRUE(in.IsKnown);
    EXPECT_EQ(in.Explanation, c.text);
  }
  AssuranceFacts f = Fresh();
  f.LastVerifiedAt = kNow.Add(-30 * kDay);
  f.LastRestoreTestAt = kNow.Add(-90 * kDay);
  f.RecoveryPointObjective = hours(2);  // the age equals the objective
  f.RecoveryTimeObjective = minutes(20);
  f.MeasuredRestoreDuration = minutes(20);
  EXPECT_EQ(scoreVerification(kNow, f).EarnedPoints, 20);
  EXPECT_EQ(scoreRestoreTest(kNow, f).EarnedPoints, 25);
  EXPECT_EQ(scoreRecoveryPoint(kNow, f).EarnedPoints, 10);
  EXPECT_EQ(scoreRecoveryTime(f).EarnedPoints, 10);
  // An age of two hours against an objective of one hour is a violation, and 21 measured minutes
  // exceed the objective of 20.
  f.RecoveryPointObjective = hours(1);
  f.MeasuredRestoreDuration = minutes(21);
  EXPECT_EQ(scoreRecoveryPoint(kNow, f).Explanation, "VERLETZT: 2 Stunden alt bei einer Vorgabe von 1 Stunden.");
  EXPECT_EQ(scoreRecoveryTime(f).EarnedPoints, 0);
  // Only LastVerifiedAt is set and Corrupted defaults to false, so the 31-day age reaches the
  // 6-point branch.
  EXPECT_EQ(scoreVerification(kNow, {.LastVerifiedAt = kNow.Add(-31 * kDay)}).EarnedPoints, 6);
}

TEST(AssuranceTest, CorruptedAndFailedScoreZero) {
  AssuranceFacts corrupted = Fresh();
  corrupted.Corrupted = true;
  corrupted.BackupSucceeded = false;  // corrupted wins
  AssuranceScore s = CalculateScore(kNow, corrupted);
  EXPECT_EQ(s.Classification, "corrupted");
  EXPECT_EQ(s.Percentage, 0);
  EXPECT_EQ(s.TotalPoints, 0);
  EXPECT_EQ(s.MaximumPoints, 100);
  EXPECT_EQ(s.Inputs[0].EarnedPoints, 15);  // inputs keep their own points
  EXPECT_TRUE(s.Inputs[2].IsKnown);
  EXPECT_EQ(s.Inputs[2].Explanation,
            "Ein frueherer Test zaehlt nicht mehr: Seither wurden Beschaedigungen gefunden. Der Test muss wiederholt "
            "werden.");
  EXPECT_FALSE(s.IsTrustworthy());
  EXPECT_EQ(s.Summary(),
            "0 % — eine Pruefung hat Beschaedigungen gefunden. Dieses Backup ist unbrauchbar, bis der Befund "
            "ausgeraeumt ist.");

  // Default facts leave BackupSucceeded false, which classifies as "failed". With an objective
  // set, the recovery-point input reaches its no-completion text instead of the no-objective one.
  AssuranceFacts inProgress;  // no completion, an objective set
  inProgress.RecoveryPointObjective = kDay;
  AssuranceScore p = CalculateScore(kNow, inProgress);
  EXPECT_EQ(p.Classification, "failed");
  EXPECT_EQ(p.Percentage, 0);
  EXPECT_FALSE(p.Inputs[0].IsKnown);
  EXPECT_EQ(p.Inputs[3].Explanation, "Ohne abgeschlossenes Backup laesst sich der Wiederherstellungspunkt nicht beurteilen.");
  EXPECT_EQ(p.Summary(), "0 % — der Sicherungslauf ist gescheitert. Es gibt nichts, worauf man sich verlassen koennte.");
}

// Verified just now, so the verification earns 20. Three inputs are unknown, which is still
// trustworthy. The total is 15+20+5+5+3+2 = 50.
TEST(AssuranceTest, TrustAndOtherInputs) {
  AssuranceFacts f = Fresh();
  f.LastVerifiedAt = kNow;
  f.Immutable = true;  // any date counts
  AssuranceScore three = CalculateScore(kNow, f);
  EXPECT_EQ(three.UnknownInputCount, 3);
  EXPECT_TRUE(three.IsTrustworthy());
  EXPECT_EQ(three.Summary(), "50 % (verified)");
  f.RecoveryTimeObjective = hours(1);  // measured nothing: still unknown
  EXPECT_FALSE(scoreRecoveryTime(f).IsKnown);
  f.RepositoryHealthy = false;
  f.Encrypted = false;
  AssuranceScore s = CalculateScore(kNow, f);
  // Index 7 is encryption and index 8 is the repository state, as in CalculateScore's fixed order.
  EXPECT_EQ(s.Inputs[7].Explanation, "Dieses Backup ist unverschluesselt abgelegt.");
  EXPECT_EQ(s.Inputs[8].Explanation, "Das Repository meldet einen auffaelligen Zustand.");
  EXPECT_EQ(DescribeClassification("irgendwas"), "Der Zustand dieses Backups ist unbekannt.");
}

TEST(AssuranceTest, FormatAge) {
  EXPECT_EQ(formatAge(seconds(59)), "59 Sekunden");
  EXPECT_EQ(formatAge(seconds(90)), "2 Minuten");
  EXPECT_EQ(formatAge(seconds(150)), "2 Minuten");
  EXPECT_EQ(formatAge(hours(2)), "2 Stunden");
  EXPECT_EQ(formatAge(hours(30)), "1 Tage");
  EXPECT_EQ(formatAge(hours(36)), "2 Tage");
  EXPECT_EQ(formatAge(-seconds(5)), "-5 Sekunden");
}

TEST(ReportTest, SummariesAndAffectedPaths) {
  Report r = startReport("b", "chunk_integrity");
  r.ChunksChecked = 7;
  EXPECT_EQ(r.Summary(), "Alle 7 Bloecke sind vorhanden und unbeschaedigt.");
  // A finding of warning severity leaves the report clean; only the missing-chunk finding below
  // changes the summary.
  r.Add("MANIFEST_EMPTY", kSeverityWarning, "x");
  EXPECT_TRUE(r.IsClean());
  r.ChunksMissing = 7;
  r.Add("CHUNKS_MISSING", kSeverityMissing, "y");
  EXPECT_EQ(r.Summary(), "UNVOLLSTAENDIG: 7 von 7 Bloecken fehlen.");
  Report chain = startReport("b", "chain");
  chain.Add("CHAIN_CYCLE", kSeverityCorruption, "z");
  EXPECT_EQ(chain.Summary(), "BESCHAEDIGT: 0 von 0 Bloecken sind beschaedigt.");
  Report test = startReport("b", "restore_test");
  test.Add("RESTORE_FAILED", kSeverityCorruption, "z");
  EXPECT_EQ(test.Summary(),
            "FEHLGESCHLAGEN: Das Backup liess sich nicht vollstaendig zurueckschreiben. Die Befunde nennen die "
            "betroffenen Objekte.");
  EXPECT_EQ(startReport("b", "anders").Summary(), "Die Pruefung verlief ohne Beanstandung.");

  EXPECT_EQ(formatAffectedPaths({}, 3), "");
  // At most five paths are listed, and the rest of the given total is counted: 7 − 5 = 2. A count
  // of 3 with no paths still gives an empty text, and duplicate paths are kept.
  EXPECT_EQ(formatAffectedPaths({"a", "b", "c", "d", "e"}, 7), "a, b, c, d, e und 2 weitere");
  EXPECT_EQ(formatAffectedPaths({"a", "a"}, 2), "a, a");

  RestoreTestReport full;
  full.BackupID = "b";
  full.VerificationType = "restore_test";
  full.FilesRestored = 2;
  auto text = json::Encode(full);
  ASSERT_TRUE(text);
  // Keys appear in a fixed order, the empty findings list is written as [], and unset times encode
  // as the zero instant.
  EXPECT_EQ(*text,
            R"({"backup_id":"b","verification_type":"restore_test","findings":[],"chunks_checked":0,"chunks_missing":0,)"
            R"("chunks_corrupted":0,"bytes_read":0,"started_at":"0001-01-01T00:00:00Z","completed_at":)"
            R"("0001-01-01T00:00:00Z","duration_seconds":0,"files_restored":2,"files_compared":0,)"
            R"("files_mismatched":0,"bytes_restored":0,"was_partial_test":false})");
}

}  // namespace
}  // namespace vantrel::verification
