/*
 * Tests the retention policy: the refusals of Validate and the error kinds they carry, which
 * time-zone names pass, the German text of spans and descriptions, and the per-backup decisions of
 * Apply with their counts, reclaimable bytes, summaries and JSON. The plan cases build
 * BackupCandidate values from compact B rows and compare each Decision with a D row, in
 * newest-first order. They then check the plan's totals against those decisions and check that the
 * caller's list keeps its order. Times come from At, which means noon UTC unless an hour and
 * minute are given.
 */
#include "retention/policy.h"
#include "retention/policy_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::retention {
namespace {

// Hour and minute default to noon, so a date alone is 12:00 UTC; the JSON in
// CountsBytesAndSummaries shows At(2024, 3, 10) as 2024-03-10T12:00:00Z.
Time At(int y, int mo, int d, int h = 12, int mi = 0) { return Time::FromCivil(y, mo, d, h, mi); }

TEST(PolicyValidateTest, RefusalsInOrderAndUsablePolicies) {
  // Supplies the name "p" when a case leaves it empty, so that only the field under test can fail;
  // the "no name" case therefore builds its Policy directly.
  auto keeps = [](Policy p) {
    if (p.Name.empty()) p.Name = "p";
    return p;
  };
  struct Case {
    const char* name;
    Policy policy{};
    std::string error{};  // empty: valid
  };
  const std::vector<Case> cases = {
      {"no name", Policy{.Name = "", .KeepLast = 1}, "die aufbewahrungsregel ist unbrauchbar: sie hat keinen namen"},
      {"negative count", keeps({.KeepDaily = -1}),
       "die aufbewahrungsregel ist unbrauchbar: keep_daily darf nicht negativ sein"},
      {"negative span", keeps({.KeepWithin = Duration(-1), .KeepLast = 1}),
       "die aufbewahrungsregel ist unbrauchbar: keep_within darf nicht negativ sein"},
      {"unknown zone", keeps({.KeepLast = 1, .TimeZone = "Mars/Olympus"}),
       "die aufbewahrungsregel ist unbrauchbar: die zeitzone \"Mars/Olympus\" ist unbekannt"},
      {"keeps nothing", keeps({}), "eine aufbewahrungsregel ohne jede haltevorgabe wuerde alle backups loeschen"},
      {"zone and last", keeps({.KeepLast = 1, .TimeZone = "Europe/Berlin"}), ""},
      {"UTC by name", keeps({.KeepDaily = 3, .TimeZone = "UTC"}), ""},
      {"within only", keeps({.KeepWithin = std::chrono::hours(1)}), ""},
  };
  // Each invalid case breaks exactly one rule, so the message shows which check refused it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.policy.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    // Only refusals carrying this prefix are expected as ErrInvalidPolicy; the keeps-nothing
    // refusal has its own wording and its own kind, checked below.
    if (c.error.starts_with("die aufbewahrungsregel ist unbrauchbar")) {
      EXPECT_TRUE(st.error().Is(ErrInvalidPolicy));
    }
  }
  // A policy with a name but no keep rule fails as ErrPolicyKeepsNothing rather than
  // ErrInvalidPolicy.
  EXPECT_TRUE(keeps({}).Validate().error().Is(ErrPolicyKeepsNothing));
}

// Zone names come from requests: only names of the zone database pass, never a path, the host's
// own zone by its alias, or blanks that the scheduler would read as UTC.
TEST(PolicyValidateTest, ZoneNamesThatAreNoDatabaseNamesAreRefused) {
  // Covers path traversal, absolute and backslash paths, a ".." inside a name, a doubled slash,
  // the alias "Local", blank and space-padded names, a leading dot and a trailing newline.
  for (const char* zone : {"../../../../etc/passwd", "/etc/localtime", "/UTC", "\\UTC", "Europe/../UTC", "Europe//Berlin",
                           "Local", "   ", " UTC", ".hidden", "Europe/Berlin\n"}) {
    SCOPED_TRACE(zone);
    Policy p{.Name = "p", .KeepDaily = 1, .TimeZone = zone};
    Status st = p.Validate();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrInvalidPolicy));
    // Every one of these gets the unknown-zone message, the same message as for a well-formed but
    // missing zone.
    EXPECT_NE(st.error().Message().find("ist unbekannt"), std::string::npos) << st.error().Message();
    // Such a zone is never used: days are cut in UTC.
    EXPECT_EQ(p.location().tz, nullptr);
  }
}

TEST(PolicyTextTest, SpansAndDescriptions) {
  // Under a day the text is hours, minutes and seconds with fractions ("1.5s"). From 24h it is
  // whole days, truncated: 36h gives "1 Tage". From 365 days it is whole 365-day years, also
  // truncated: 400 days gives "1 Jahre" and 731 gives "2 Jahre".
  const std::vector<std::pair<Duration, std::string>> spans = {
      {std::chrono::seconds(45), "45s"},
      {std::chrono::seconds(90), "1m30s"},
      {std::chrono::hours(1), "1h0m0s"},
      {std::chrono::milliseconds(1500), "1.5s"},
      {std::chrono::hours(24), "1 Tage"},
      {std::chrono::hours(36), "1 Tage"},
      {std::chrono::hours(24 * 7), "7 Tage"},
      {std::chrono::hours(24 * 364), "364 Tage"},
      {std::chrono::hours(24 * 365), "1 Jahre"},
      {std::chrono::hours(24 * 400), "1 Jahre"},
      {std::chrono::hours(24 * 731), "2 Jahre"},
  };
  for (const auto& [span, text] : spans) EXPECT_EQ(formatDuration(span), text);

  // The KeepWithin span is named before KeepLast, and it uses the same day wording as
  // formatDuration.
  EXPECT_EQ((Policy{.Name = "p", .KeepWithin = std::chrono::hours(24 * 7), .KeepLast = 1}).Describe(),
            "Behalten werden alles juenger als 7 Tage, die letzten 1 Backups.");
  // The order is last, daily, weekly, monthly, yearly, whatever the field order in the
  // initializer; the time zone is not mentioned.
  EXPECT_EQ((Policy{.Name = "p", .KeepLast = 1, .KeepDaily = 30, .KeepWeekly = 8, .KeepMonthly = 12, .KeepYearly = 7,
                    .TimeZone = "Europe/Berlin"})
                .Describe(),
            "Behalten werden die letzten 1 Backups, 30 Tagesstaende, 8 Wochenstaende, 12 Monatsstaende, 7 "
            "Jahresstaende.");
  EXPECT_EQ(Policy{.Name = "p"}.Describe(), "Diese Regel wuerde nichts behalten.");
}

// One backup of a case: identifier, completion time and the flags that matter.
struct B {
  std::string id{};
  // Completion time, which sets both the newest-first order and the day, week, month or year
  // bucket.
  Time at{};
  bool hold = false;
  // ImmutableUntil: it protects only while it is still later than the evaluation time.
  std::optional<Time> until{};
  bool parent = false;
  int64_t size = 0;
};
// One expected decision: identifier, kept, reason, protected.
struct D {
  std::string id{};
  bool keep{};
  std::string reason{};
  bool isProtected = false;
};

// Decisions come newest first, and backups with equal times keep their input order. A backup
// already kept by KeepLast still uses up its bucket's slot. So with KeepLast 1 and KeepDaily 3,
// d-22 takes day 1/3, d-10 from the same day is dropped, and d1 and d2 fill 2/3 and 3/3.
TEST(PlanTest, DecisionsWithTheirReasons) {
  // The reason given to every backup that no rule keeps and nothing protects.
  const std::string kNone = "Keine Haltevorgabe der Regel trifft auf dieses Backup zu.";
  const Time now = At(2024, 3, 10, 23, 0);
  struct Case {
    const char* name;
    Policy policy{};
    Time now{};
    std::vector<B> backups{};
    std::vector<D> decisions{};
  };
  const std::vector<Case> cases = {
      {"keep last larger than the history", {.Name = "p", .KeepLast = 5}, now,
       {{"a", At(2024, 3, 1)}, {"b", At(2024, 3, 2)}},
       {{"b", true, "Gehoert zu den letzten 5 Backups."}, {"a", true, "Gehoert zu den letzten 5 Backups."}}},
      {"last one and three days",
       {.Name = "p", .KeepLast = 1, .KeepDaily = 3}, now,
       {{"d-10", At(2024, 3, 10, 10)}, {"d-22", At(2024, 3, 10, 22)}, {"d1", At(2024, 3, 9)}, {"d2", At(2024, 3, 8)},
        {"d3", At(2024, 3, 7)}},
       {{"d-22", true, "Gehoert zu den letzten 1 Backups."},
        {"d-10", false, kNone},
        {"d1", true, "Juengstes Backup seines Tages (2/3)"},
        {"d2", true, "Juengstes Backup seines Tages (3/3)"},
        {"d3", false, kNone}}},
      {"within is strict at the cutoff",
       {.Name = "p", .KeepWithin = std::chrono::hours(24)}, now,
       {{"exact", now.Add(-std::chrono::hours(24))}, {"inside", now.Add(-std::chrono::hours(24) + Duration(1))}},
       {{"inside", true, "Juenger als 1 Tage."}, {"exact", false, kNone}}},
      {"protection ending now no longer protects",
       {.Name = "p", .KeepLast = 1}, now,
       {{"new", At(2024, 3, 10)}, {"ends-now", At(2024, 3, 1), false, now}, {"later", At(2024, 2, 1), false,
        At(2024, 4, 1, 8, 30)}},
       {{"new", true, "Gehoert zu den letzten 1 Backups."},
        {"ends-now", false, kNone},
        {"later", true, "Waere faellig, steht aber bis 2024-04-01T08:30:00Z unter Aufbewahrungsschutz.", true}}},
      {"a rule comes before the hold",
       {.Name = "p", .KeepLast = 1}, now,
       {{"held-new", At(2024, 3, 10), true}, {"held-old", At(2024, 3, 1), true}},
       {{"held-new", true, "Gehoert zu den letzten 1 Backups."},
        {"held-old", true, "Fuer Beweiszwecke gehalten.", true}}},
      {"a parent stays while its child goes",
       {.Name = "p", .KeepLast = 1}, now,
       {{"new", At(2024, 3, 10)}, {"child", At(2024, 3, 5)}, {"parent", At(2024, 3, 4), false, std::nullopt, true}},
       {{"new", true, "Gehoert zu den letzten 1 Backups."},
        {"child", false, kNone},
        {"parent", true, "Auf diesem Backup baut ein juengeres auf."}}},
      {"Berlin cuts the day an hour earlier",
       {.Name = "p", .KeepDaily = 2, .TimeZone = "Europe/Berlin"}, At(2024, 1, 20),
       {{"late", At(2024, 1, 15, 23, 30)}, {"noon", At(2024, 1, 15, 12)}},
       {{"late", true, "Juengstes Backup seines Tages (1/2)"}, {"noon", true, "Juengstes Backup seines Tages (2/2)"}}},
      {"UTC keeps the day",
       {.Name = "p", .KeepDaily = 2}, At(2024, 1, 20),
       {{"late", At(2024, 1, 15, 23, 30)}, {"noon", At(2024, 1, 15, 12)}, {"before", At(2024, 1, 14)}},
       {{"late", true, "Juengstes Backup seines Tages (1/2)"},
        {"noon", false, kNone},
        {"before", true, "Juengstes Backup seines Tages (2/2)"}}},
      {"the first days of 2021 belong to week 53 of 2020",
       {.Name = "p", .KeepWeekly = 2}, At(2021, 1, 5),
       {{"jan1", At(2021, 1, 1)}, {"dec29", At(2020, 12, 29)}, {"dec27", At(2020, 12, 27)}},
       {{"jan1", true, "Juengstes Backup seiner Woche (1/2)"},
        {"dec29", false, kNone},
        {"dec27", true, "Juengstes Backup seiner Woche (2/2)"}}},
      {"a bucket already kept still takes its slot",
       {.Name = "p", .KeepLast = 1, .KeepMonthly = 2}, now,
       {{"mar", At(2024, 3, 9)}, {"mar-early", At(2024, 3, 1)}, {"feb", At(2024, 2, 10)}, {"jan", At(2024, 1, 10)}},
       {{"mar", true, "Gehoert zu den letzten 1 Backups."},
        {"mar-early", false, kNone},
        {"feb", true, "Juengstes Backup seines Monats (2/2)"},
        {"jan", false, kNone}}},
      {"equal times keep their input order",
       {.Name = "p", .KeepLast = 1}, now,
       {{"first", At(2024, 3, 1)}, {"second", At(2024, 3, 1)}, {"newest", At(2024, 3, 2)}},
       {{"newest", true, "Gehoert zu den letzten 1 Backups."}, {"first", false, kNone}, {"second", false, kNone}}},
      {"yearly", {.Name = "p", .KeepYearly = 2}, now,
       {{"y24", At(2024, 1, 2)}, {"y23b", At(2023, 12, 31)}, {"y23a", At(2023, 1, 1)}, {"y22", At(2022, 6, 1)}},
       {{"y24", true, "Juengstes Backup seines Jahres (1/2)"},
        {"y23b", true, "Juengstes Backup seines Jahres (2/2)"},
        {"y23a", false, kNone},
        {"y22", false, kNone}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BackupCandidate> candidates{};
    for (const B& b : c.backups) {
      candidates.push_back(BackupCandidate{.BackupID = b.id, .CompletedAt = b.at, .SizeBytes = b.size,
                                           .ImmutableUntil = b.until, .LegalHold = b.hold,
                                           .IsIncrementalParent = b.parent});
    }
    // A copy taken before Apply, so the loop below can prove that the caller's order survives the
    // newest-first sort.
    const std::vector<BackupCandidate> before = candidates;
    auto plan = Apply(candidates, c.now, c.policy);
    ASSERT_TRUE(plan) << plan.error().Message();
    ASSERT_EQ(plan->Decisions.size(), c.decisions.size());
    // Recount the totals from the decisions, so that KeptCount, DeletableCount and ProtectedCount
    // are each checked against the listed outcomes.
    int kept = 0, deletable = 0, protectedCount = 0;
    for (size_t i = 0; i < c.decisions.size(); ++i) {
      SCOPED_TRACE(c.decisions[i].id);
      const Decision& got = plan->Decisions[i];
      EXPECT_EQ(got.BackupID, c.decisions[i].id);
      EXPECT_EQ(got.Keep, c.decisions[i].keep);
      EXPECT_EQ(got.Reason, c.decisions[i].reason);
      EXPECT_EQ(got.Protected, c.decisions[i].isProtected);
      // A bool adds as 0 or 1.
      kept += got.Keep;
      deletable += !got.Keep;
      protectedCount += got.Protected;
    }
    EXPECT_EQ(plan->KeptCount, kept);
    EXPECT_EQ(plan->DeletableCount, deletable);
    EXPECT_EQ(plan->ProtectedCount, protectedCount);
    // The caller's list is not reordered.
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(candidates[i].BackupID, before[i].BackupID);
  }
}

TEST(PlanTest, CountsBytesAndSummaries) {
  const Time now = At(2024, 3, 10);
  // The evaluation time is given with a +1h offset. EvaluatedAt still reports offset 0 and encodes
  // as 12:00:00Z, the same instant in UTC.
  auto plan = Apply({}, now.WithOffset(3600), Policy{.Name = "leer", .KeepLast = 1});
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->Decisions.empty());
  EXPECT_EQ(plan->Summary(), "Kein Backup wird geloescht.");
  EXPECT_EQ(plan->EvaluatedAt.Offset(), 0);
  // With no backups the arrays are empty and every count and byte total is 0, in this field order.
  EXPECT_EQ(json::Encode(*plan).value(),
            R"({"policy_name":"leer","decisions":[],"kept_count":0,"deletable_count":0,"protected_count":0,)"
            R"("reclaimable_bytes":0,"evaluated_at":"2024-03-10T12:00:00Z"})");

  std::vector<BackupCandidate> c = {
      {.BackupID = "n", .CompletedAt = At(2024, 3, 9), .SizeBytes = 100},
      {.BackupID = "held", .CompletedAt = At(2024, 3, 8), .SizeBytes = 1000, .LegalHold = true},
      {.BackupID = "x", .CompletedAt = At(2024, 3, 7), .SizeBytes = 30},
      {.BackupID = "y", .CompletedAt = At(2024, 3, 6), .SizeBytes = 12},
  };
  plan = Apply(c, now, Policy{.Name = "p", .KeepLast = 1});
  ASSERT_TRUE(plan);
  // "n" is kept as the newest and "held" by its legal hold, so only x (30 bytes) and y (12 bytes)
  // are reclaimable: 30 + 12 = 42.
  EXPECT_EQ(plan->ReclaimableBytes, 42);
  EXPECT_EQ(plan->DeletableBackupIDs(), (std::vector<std::string>{"x", "y"}));
  // "held" is counted among the 2 that stay and is also reported as the 1 that would otherwise be
  // due.
  EXPECT_EQ(plan->Summary(),
            "2 von 4 Backups werden geloescht, 2 bleiben. Weitere 1 waeren faellig, stehen aber unter "
            "Aufbewahrungsschutz.");
  // Keeps only "n" and "held", so nothing is deletable, and the summary names only the protected
  // backup.
  c.resize(2);
  plan = Apply(c, now, Policy{.Name = "p", .KeepLast = 1});
  EXPECT_EQ(plan->Summary(), "Kein Backup wird geloescht. 1 stehen unter Aufbewahrungsschutz.");
  // A policy with no keep rule makes Apply fail instead of returning a plan that deletes
  // everything.
  EXPECT_FALSE(Apply(c, now, Policy{.Name = "p"}));
}

}  // namespace
}  // namespace vantrel::retention
