/*
 * Tests Job::Validate and small job helpers without a database. A refusal is an ErrInvalidJob
 * whose message is a fixed prefix plus the first broken rule. Schedule and retry policy errors are
 * embedded only as text. The recovery point objective is checked against the schedule's gap, and
 * durations are formatted for humans.
 */
#include <gtest/gtest.h>

#include "jobs/job.h"

namespace vantrel::jobs {
namespace {

// Passes every rule, so each case below breaks exactly one thing.
Job ValidJob() {
  Job job;
  job.Name = "nacht";
  job.Priority = "normal";
  job.Schedule.ScheduleType = "daily";
  job.Schedule.Hour = 2;
  job.RepositoryID = UUID::MustNewRandom();
  job.Sources = {JobSource{.SourceType = "filesystem", .SourceID = "/daten"}};
  job.MaximumConcurrency = 1;
  job.RetryPolicy = {.MaximumAttempts = 3, .InitialDelay = 30s, .MaximumDelay = 15min, .JitterFraction = 0.2};
  return job;
}

// Weekdays 1 and 5 leave gaps of 4 days and 3 days; the objective tests below measure against the
// 4-day gap.
scheduler::Schedule WeeklyMondayFriday() {
  scheduler::Schedule s;
  s.ScheduleType = "weekly";
  s.Hour = 2;
  s.Weekdays = {1, 5};
  return s;
}

scheduler::Schedule Manual() {
  scheduler::Schedule s;
  s.ScheduleType = "manual";
  return s;
}

// Returns an empty string for an accepted job and otherwise the message, after checking that the
// refusal is ErrInvalidJob.
std::string Refusal(const Job& job) {
  auto st = job.Validate();
  if (st) return "";
  EXPECT_TRUE(st.error().Is(ErrInvalidJob)) << st.error().Message();
  return st.error().Message();
}

TEST(JobValidate, FirstFailingRuleIsReported) {
  const std::string p = "der sicherungsauftrag ist unbrauchbar: ";
  struct Case {
    const char* name;
    std::function<void(Job&)> change;
    std::string want;  // empty: accepted
  };
  std::string umlauts200;
  // Each "ä" is two bytes in UTF-8, so 200 of them are 400 bytes, yet they are accepted: the limit
  // counts characters.
  for (int i = 0; i < 200; ++i) umlauts200 += "ä";
  UUID self = UUID::MustNewRandom();
  std::vector<Case> cases = {
      {"valid", [](Job&) {}, ""},
      {"blank name", [](Job& j) { j.Name = "   \t"; }, p + "der auftrag braucht einen namen"},
      {"200 umlauts", [&](Job& j) { j.Name = umlauts200; }, ""},
      {"201 characters", [&](Job& j) { j.Name = umlauts200 + "a"; }, p + "der name darf höchstens 200 zeichen lang sein"},
      {"no repository", [](Job& j) { j.RepositoryID = UUID(); }, p + "der auftrag braucht ein ziel-repository"},
      {"no source", [](Job& j) { j.Sources.clear(); }, p + "der auftrag braucht mindestens eine quelle"},
      {"unknown kind wins over empty id",
       [](Job& j) { j.Sources = {{.SourceType = "nfs", .SourceID = ""}}; },
       p + "die quellart \"nfs\" der 1. quelle ist unbekannt"},
      {"second source numbered",
       [](Job& j) { j.Sources.push_back({.SourceType = "filesystem", .SourceID = " "}); },
       p + "die 2. quelle hat keine kennung"},
      {"trailing blank is another source",
       [](Job& j) { j.Sources.push_back({.SourceType = "filesystem", .SourceID = "/daten "}); }, ""},
      {"same id under another kind",
       [](Job& j) { j.Sources.push_back({.SourceType = "linux_system", .SourceID = "/daten"}); }, ""},
      {"true duplicate",
       [](Job& j) {
         // Both ids keep their leading blank, so the duplicate message shows the id untrimmed,
         // with two spaces.
         j.Sources = {{.SourceType = "filesystem", .SourceID = " /a"}, {.SourceType = "filesystem", .SourceID = " /a"}};
       },
       p + "die quelle  /a kommt mehrfach vor"},
      {"empty priority", [](Job& j) { j.Priority = ""; }, p + "die dringlichkeit \"\" ist unbekannt"},
      {"no concurrency", [](Job& j) { j.MaximumConcurrency = 0; },
       p + "es muss mindestens ein gleichzeitiger lauf zugelassen sein"},
      {"negative bandwidth", [](Job& j) { j.BandwidthLimitBytesPerSecond = -1; },
       p + "die bandbreitengrenze darf nicht negativ sein"},
      {"nil dependency of a new job", [](Job& j) { j.DependsOnJobIDs = {UUID()}; }, ""},
      {"stored job depends on itself",
       [&](Job& j) {
         // The self-dependency is caught only when the job has an ID; a new job with a nil
         // dependency passes.
         j.ID = self;
         j.DependsOnJobIDs = {UUID::MustNewRandom(), self};
       },
       p + "der auftrag hängt von sich selbst ab"},
      {"daily with 23 hours", [](Job& j) { j.RecoveryPointObjective = 23h; },
       p + "der zeitplan läuft nur alle 1 Tage und kann den geforderten wiederherstellungspunkt von 23 Stunden nicht "
           "einhalten"},
      {"daily with exactly 24 hours", [](Job& j) { j.RecoveryPointObjective = 24h; }, ""},
      {"weekly measured over the first gap",
       [](Job& j) {
         j.Schedule = WeeklyMondayFriday();
         j.RecoveryPointObjective = 96h;
       },
       ""},
      {"manual with an objective",
       [](Job& j) {
         j.Schedule = Manual();
         j.RecoveryPointObjective = 1h;
       },
       p + "ein zeitplan auf anforderung kann keinen wiederherstellungspunkt von 1h0m0s einhalten"},
      {"manual without objective", [](Job& j) { j.Schedule = Manual(); }, ""},
  };
  for (const auto& c : cases) {
    Job job = ValidJob();
    c.change(job);
    EXPECT_EQ(Refusal(job), c.want) << c.name;
  }
}

TEST(JobValidate, ScheduleAndPolicyErrorsAreEmbeddedAsText) {
  Job job = ValidJob();
  job.Schedule.Hour = 24;
  auto st = job.Validate();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrInvalidJob));
  // The schedule error is embedded as text only, so the refusal is not ErrInvalidSchedule.
  EXPECT_FALSE(st.error().Is(scheduler::ErrInvalidSchedule));
  auto own = job.Schedule.Validate();
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(st.error().Message(), "der sicherungsauftrag ist unbrauchbar: " + own.error().Message());

  job = ValidJob();
  job.RetryPolicy.MaximumAttempts = 0;
  auto policy = job.Validate();
  ASSERT_FALSE(policy.has_value());
  EXPECT_EQ(policy.error().Message(),
            "der sicherungsauftrag ist unbrauchbar: " + job.RetryPolicy.Validate().error().Message());
}

TEST(JobValidate, ObjectivesAgainstAWeeklyGap) {
  Job job = ValidJob();
  job.Schedule = WeeklyMondayFriday();
  // 95 h is below the 96 h gap from Monday to Friday and is refused; its message rounds to 4 days.
  job.RecoveryPointObjective = 95h;
  EXPECT_EQ(Refusal(job),
            "der sicherungsauftrag ist unbrauchbar: der zeitplan läuft nur alle 4 Tage und kann den geforderten "
            "wiederherstellungspunkt von 4 Tage nicht einhalten");
}

// Halves round to even: 90 s is 1.5 min and becomes 2, 30 s is 0.5 min and becomes 0. 36 h becomes
// 2 days and 60 h (2.5 days) also becomes 2.
TEST(FormatDurationForHumans, RoundsHalvesToEven) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {{90s, "2 Minuten"}, {30s, "0 Minuten"}, {36h, "2 Tage"}, {60h, "2 Tage"},
               {24h, "1 Tage"},    {90min, "2 Stunden"}, {59min, "59 Minuten"}};
  for (const auto& c : cases) EXPECT_EQ(formatDurationForHumans(c.d), c.want);
}

TEST(JobSource, ReferenceIsTypeColonID) {
  // The source type and the source id are joined with a colon.
  EXPECT_EQ((JobSource{.SourceType = "proxmox_vm", .SourceID = "qemu/100"}).SourceReference(), "proxmox_vm:qemu/100");
}

}  // namespace
}  // namespace vantrel::jobs
