/*
 * Tests the scheduler's retry policy, priority names, maintenance windows, their JSON encoding and
 * the running-job queue, pinning inputs and comparing exact results. FixedFraction makes jitter
 * deterministic: it installs a fixed random source for its scope and removes it on destruction, so
 * each check that depends on jitter sits in a block that holds one. Times come from RFC 3339 text
 * through Instant, and OneOff builds one-off windows from such text. The German messages are
 * compared word for word, so rewording them in the code means changing these expectations too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "scheduler/queue.h"
#include "scheduler/retry.h"
#include "scheduler/retry_json.h"
#include "scheduler/window.h"
#include "scheduler/window_json.h"

namespace vantrel::scheduler {
namespace {

// Three attempts, a first wait of 30 s that doubles up to a 15 min cap, and jitter that can take
// up to a fifth off each wait; the Decide and JSON tests derive their numbers from these values.
RetryPolicy DefaultPolicy() { return RetryPolicy{3, 30s, 15min, 0.2}; }

// Pins the jitter draw for one test.
class FixedFraction {
 public:
  // Every draw of the random fraction returns r while the object lives. The destructor resets the
  // source with nullptr, so the pin does not leak into later tests, even when an ASSERT leaves the
  // block early.
  explicit FixedFraction(double r) { SetRandomFractionSourceForTesting([r] { return r; }); }
  ~FixedFraction() { SetRandomFractionSourceForTesting(nullptr); }
};

// The largest double below 1, which is the highest value a fraction drawn from [0, 1) can take;
// the tests use it to reach the jitter's near-full reduction.
constexpr double kAlmostOne = 1.0 - 0x1.0p-53;

TEST(RetryPolicy, Validate) {
  struct Case {
    RetryPolicy p;
    const char* want;  // empty: valid
  };
  // An empty want marks a valid policy; otherwise Validate must fail with exactly that message. A
  // NaN jitter fails the same range test as -0.1 and 1.01.
  const Case cases[] = {
      {DefaultPolicy(), ""},
      {{1, 0s, 0s, 1.0}, ""},
      {{10, 1s, 1s, 0}, ""},
      {{0, 30s, 0s, 0}, "es muss mindestens ein versuch zugelassen sein"},
      {{11, 30s, 0s, 0}, "mehr als 10 versuche sind nicht zugelassen, angegeben waren 11"},
      {{3, -1ns, 0s, 0}, "die wartezeiten dürfen nicht negativ sein"},
      {{3, 0s, -1s, 0}, "die wartezeiten dürfen nicht negativ sein"},
      {{3, 30s, 29s, 0}, "die obere grenze der wartezeit liegt unter der anfänglichen wartezeit"},
      {{3, 30s, 0s, -0.1}, "die streuung muss zwischen 0 und 1 liegen"},
      {{3, 30s, 0s, 1.01}, "die streuung muss zwischen 0 und 1 liegen"},
      {{3, 30s, 0s, std::nan("")}, "die streuung muss zwischen 0 und 1 liegen"},
  };
  for (const auto& c : cases) {
    auto st = c.p.Validate();
    if (*c.want == '\0') {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.want;
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

TEST(RetryPolicy, DecideWithDefaultPolicy) {
  const RetryPolicy p = DefaultPolicy();
  {
    // A drawn fraction of 0 takes nothing off, so the waits are the plain doubling: 30 s for
    // attempt 1 and 60 s for attempt 2.
    FixedFraction none(0);
    auto d = p.Decide(1, "network");
    EXPECT_TRUE(d.Retry);
    EXPECT_EQ(d.Delay, 30s);
    EXPECT_EQ(d.Reason, "Versuch 1 von 3 scheiterte an einem Fehler der Art \"network\"; ein weiterer Versuch folgt.");
    EXPECT_EQ(p.Decide(2, "source").Delay, 60s);
  }
  {
    // With the fraction just below 1, the jitter removes almost the full fifth: 30 s × 0.8 = 24 s
    // and 60 s × 0.8 = 48 s, each a hair above, hence the one-millisecond bands.
    FixedFraction most(kAlmostOne);
    const auto first = p.Decide(1, "transient").Delay, second = p.Decide(2, "repository").Delay;
    EXPECT_GE(first, 24s);
    EXPECT_LT(first, 24s + 1ms);
    EXPECT_GE(second, 48s);
    EXPECT_LT(second, 48s + 1ms);
  }
  // Attempt 3 of 3 uses up the allowance, so Decide answers no retry and a zero delay.
  auto last = p.Decide(3, "network");
  EXPECT_FALSE(last.Retry);
  EXPECT_EQ(last.Delay, 0s);
  EXPECT_EQ(last.Reason, "Alle 3 zugelassenen Versuche sind aufgebraucht.");

  struct NotRetried {
    const char* cls;
    const char* reason;
  };
  // Class names match exactly: "Network" with a capital is not the retried "network", and an empty
  // class is refused as well; the reason quotes the class it was given.
  for (const auto& c : {NotRetried{"permanent", "Ein Fehler der Art \"permanent\" behebt sich nicht durch einen weiteren Versuch."},
                        NotRetried{"configuration", "Ein Fehler der Art \"configuration\" behebt sich nicht durch einen weiteren Versuch."},
                        NotRetried{"", "Ein Fehler der Art \"\" behebt sich nicht durch einen weiteren Versuch."},
                        NotRetried{"Network", "Ein Fehler der Art \"Network\" behebt sich nicht durch einen weiteren Versuch."}}) {
    auto d = p.Decide(1, c.cls);
    EXPECT_FALSE(d.Retry);
    EXPECT_EQ(d.Delay, 0s);
    EXPECT_EQ(d.Reason, c.reason);
  }
  // A single-attempt policy does not retry even a "network" error.
  EXPECT_FALSE(RetryPolicy({1, 30s, 0s, 0}).Decide(1, "network").Retry);
}

TEST(RetryPolicy, Waits) {
  FixedFraction r(0.5);
  // Jitter 0 makes the pinned fraction irrelevant. Doubling 30 s reaches 960 s at attempt 6, which
  // the 15 min cap holds at 900 s from then on.
  const RetryPolicy capped{10, 30s, 15min, 0};
  const Duration want[] = {30s, 60s, 120s, 240s, 480s, 900s, 900s, 900s};
  for (int a = 1; a <= 8; ++a) EXPECT_EQ(capped.delayForAttempt(a), want[a - 1]) << a;
  // A maximum delay of 0 leaves the wait uncapped here: 30 s × 2^5 = 960 s.
  EXPECT_EQ(RetryPolicy({10, 30s, 0s, 0}).delayForAttempt(6), 960s);
  // At once, whatever the cap and jitter.
  EXPECT_EQ(RetryPolicy({10, 0s, 15min, 1}).delayForAttempt(4), 0s);
  // A jitter of 1 may take the whole wait off.
  EXPECT_EQ(RetryPolicy({10, 30s, 0s, 1}).delayForAttempt(1), 15s);
  {
    FixedFraction most(kAlmostOne);
    // With jitter 1 and the fraction just below 1, the wait is 30 s × 2^-53, which is under a
    // microsecond.
    EXPECT_LT(RetryPolicy({10, 30s, 0s, 1}).delayForAttempt(1), 1us);
  }
  // Doubling past the range of a duration stops at its limit instead of turning negative.
  const Duration max(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(RetryPolicy({10, 1h, 0s, 0}).delayForAttempt(1000), max);
  // Even the largest int attempt number gives the limit rather than a wrapped value.
  EXPECT_EQ(RetryPolicy({10, 1h, 0s, 0}).delayForAttempt(std::numeric_limits<int>::max()), max);
  {
    FixedFraction none(0);
    // A zero fraction takes nothing off, so a saturated wait stays at the limit even with jitter
    // 0.5.
    EXPECT_EQ(RetryPolicy({10, 1h, 0s, 0.5}).delayForAttempt(100), max);
  }
  // A first wait that is already at the limit stays there when doubled.
  EXPECT_EQ(RetryPolicy({10, max, 0s, 0}).delayForAttempt(2), max);
}

TEST(RetryPolicy, RandomFractionRange) {
  // A thousand draws from the real source, with no pin installed, must all fall in [0, 1).
  for (int i = 0; i < 1000; ++i) {
    const double r = RandomFraction();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
  }
}

TEST(Priority, IsValid) {
  // Only the four lowercase names pass; a capital letter, leading whitespace, an empty string or
  // an unknown word fails.
  for (const char* p : {"critical", "high", "normal", "low"}) EXPECT_TRUE(IsValid(p)) << p;
  for (const char* p : {"", "Normal", "urgent", " low"}) EXPECT_FALSE(IsValid(p)) << p;
}

// Dereferences the parse result without a check, so callers must pass valid RFC 3339 text.
Time Instant(std::string_view text) { return *ParseRFC3339(text); }

// Builds a one-off window with no recurring rule. Jobs default to empty, which the tests below
// treat as applying to every job.
MaintenanceWindow OneOff(std::string name, std::string kind, const char* from, const char* to,
                         std::vector<std::string> jobs = {}) {
  MaintenanceWindow w;
  w.Name = std::move(name);
  w.WindowKind = std::move(kind);
  w.StartsAt = Instant(from);
  w.EndsAt = Instant(to);
  w.AppliesToJobIDs = std::move(jobs);
  return w;
}

TEST(Windows, IsBlocked) {
  // Noon on a day that blackout and allowedNow both surround; allowedLater, of the unrecognised
  // kind "sonstwas", lies after it.
  const Time t = Instant("2026-06-01T12:00:00Z");
  const auto blackout = OneOff("Wartung \"Nacht\"", "blackout", "2026-06-01T11:00:00Z", "2026-06-01T13:00:00Z");
  const auto allowedNow = OneOff("Tag", "allowed", "2026-06-01T08:00:00Z", "2026-06-01T18:00:00Z");
  const auto allowedLater = OneOff("Abend", "sonstwas", "2026-06-01T18:00:00Z", "2026-06-01T20:00:00Z");

  // A blackout wins over an allowed window that also holds t.
  auto r = WindowSet{{allowedNow, blackout}}.IsBlocked(t, "job-1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->WindowName, "Wartung \"Nacht\"");
  EXPECT_EQ(r->WindowKind, "blackout");
  // The explanation quotes the window name and escapes the name's inner quotes with backslashes.
  EXPECT_EQ(r->Explanation, "Der Zeitpunkt liegt im Wartungsfenster \"Wartung \\\"Nacht\\\"\".");

  // The end is exclusive, the start inclusive.
  EXPECT_FALSE(WindowSet{{blackout}}.IsBlocked(Instant("2026-06-01T13:00:00Z"), "job-1"));
  EXPECT_TRUE(WindowSet{{blackout}}.IsBlocked(Instant("2026-06-01T11:00:00Z"), "job-1"));

  // Any kind other than blackout acts as allowed.
  r = WindowSet{{allowedLater}}.IsBlocked(t, "job-1");
  ASSERT_TRUE(r);
  // When only allowed windows apply and none holds t, the result names no window and reports the
  // kind "allowed".
  EXPECT_EQ(r->WindowName, "");
  EXPECT_EQ(r->WindowKind, "allowed");
  EXPECT_EQ(r->Explanation, "Der Zeitpunkt liegt außerhalb der Zeiträume, in denen Sicherungen zugelassen sind.");
  // One allowed window holding t is enough, whatever the others cover.
  EXPECT_FALSE((WindowSet{{allowedLater, allowedNow}}.IsBlocked(t, "job-1")));

  // Windows of other jobs do not apply.
  auto elsewhere = allowedLater;
  elsewhere.AppliesToJobIDs = {"job-2"};
  auto otherBlackout = blackout;
  otherBlackout.AppliesToJobIDs = {"job-2", "job-3"};
  // A window that lists job IDs applies only to those jobs, so job-1 sees neither window while
  // job-3 meets the blackout.
  EXPECT_FALSE((WindowSet{{elsewhere, otherBlackout}}.IsBlocked(t, "job-1")));
  EXPECT_TRUE((WindowSet{{elsewhere, otherBlackout}}.IsBlocked(t, "job-3")));
  // An empty set never blocks.
  EXPECT_FALSE(WindowSet{}.IsBlocked(t, "job-1"));
}

TEST(Windows, Recurring) {
  struct Case {
    std::vector<int> weekdays;
    const char* zone;
    const char* t;
    bool inside;
  };
  // The rule starts at 22:00 and lasts 4 h, so Monday's occurrence ends at 02:00 on Tuesday, with
  // the end excluded. Weekday 1 is Monday and an empty list means every day. With an empty or
  // unknown zone the rule runs in UTC, and 01:00+02:00 is Monday 23:00 UTC.
  const Case cases[] = {
      // Mondays 22:00 for four hours.
      {{1}, "Europe/Berlin", "2026-06-02T01:00:00+02:00", true},
      {{1}, "Europe/Berlin", "2026-06-02T02:00:00+02:00", false},
      {{1}, "Europe/Berlin", "2026-06-01T22:00:00+02:00", true},
      {{1}, "Europe/Berlin", "2026-06-01T21:59:59+02:00", false},
      {{2}, "Europe/Berlin", "2026-06-02T01:00:00+02:00", false},
      {{}, "Europe/Berlin", "2026-06-04T23:00:00+02:00", true},
      // An unknown zone means UTC.
      {{1}, "Mars/Olympus", "2026-06-02T01:00:00Z", true},
      {{1}, "", "2026-06-02T01:00:00+02:00", true},
      {{1}, "", "2026-06-02T02:00:00Z", false},
  };
  for (const auto& c : cases) {
    // Every case uses 22:00 for four hours; only the weekdays, the zone and the instant vary.
    RecurringWindow r{c.weekdays, 22, 0, 4h, c.zone};
    EXPECT_EQ(r.contains(Instant(c.t)), c.inside) << c.zone << " " << c.t;
  }
  // Occurrences reach back seven days at most.
  RecurringWindow longRunning{{1}, 0, 0, 24h * 10, ""};
  // Monday 2026-06-08 starts a new occurrence. The Sunday hour before it is still inside the
  // ten-day occurrence that began on Monday 2026-06-01, seven days back.
  EXPECT_TRUE(longRunning.contains(Instant("2026-06-08T00:00:00Z")));
  EXPECT_TRUE(longRunning.contains(Instant("2026-06-07T23:00:00Z")));
  // A recurring rule replaces the one-off times.
  MaintenanceWindow w = OneOff("x", "blackout", "2000-01-01T00:00:00Z", "2100-01-01T00:00:00Z");
  w.Recurring = RecurringWindow{{3}, 1, 0, 1h, ""};
  // 2026-06-02 is a Tuesday and 2026-06-03 a Wednesday. Only the second falls in the Wednesday
  // 01:00 hour, though both lie inside the one-off span.
  EXPECT_FALSE(w.Contains(Instant("2026-06-02T01:30:00Z")));
  EXPECT_TRUE(w.Contains(Instant("2026-06-03T01:30:00Z")));
}

TEST(Windows, NextAllowedTime) {
  const WindowSet set{{OneOff("Nacht", "blackout", "2026-06-01T00:00:00Z", "2026-06-01T03:00:00Z")}};
  // The instant is inside the blackout that ends at 03:00. The expected answer keeps t's 20
  // seconds past the minute instead of landing on the window's end itself.
  auto next = set.NextAllowedTime(Instant("2026-06-01T01:30:20Z"), "job-1");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, Instant("2026-06-01T03:00:20Z"));
  // An instant that no window blocks is its own answer.
  EXPECT_EQ(*set.NextAllowedTime(Instant("2026-06-01T05:00:00Z"), "job-1"), Instant("2026-06-01T05:00:00Z"));

  // The only allowed window lies in the past, so every instant is blocked, and the search gives up
  // after 32 days with an error naming the job.
  const WindowSet never{{OneOff("Nie", "allowed", "2020-01-01T00:00:00Z", "2020-01-02T00:00:00Z")}};
  auto none = never.NextAllowedTime(Instant("2026-06-01T00:00:00Z"), "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "für den auftrag 1b4e28ba-2fa1-11d2-883f-0016d3cca427 gibt es in den nächsten 32 tagen keinen zulässigen "
            "zeitpunkt; prüfen Sie die wartungsfenster");
}

TEST(Windows, JSON) {
  // The first encoding leaves out the unset recurring rule and the empty job list; keys come in
  // the order identifier, name, kind, starts_at, ends_at.
  MaintenanceWindow w = OneOff("Nacht", "blackout", "2026-06-01T00:00:00Z", "2026-06-01T03:00:00Z");
  w.Identifier = "w1";
  json::Writer out;
  json::EncodeValue(out, w);
  EXPECT_EQ(*std::move(out).Finish(),
            R"({"identifier":"w1","name":"Nacht","kind":"blackout","starts_at":"2026-06-01T00:00:00Z",)"
            R"("ends_at":"2026-06-01T03:00:00Z"})");
  w.Recurring = RecurringWindow{{}, 22, 0, 4h, ""};
  w.AppliesToJobIDs = {"a"};
  json::Writer out2;
  json::EncodeValue(out2, w);
  // Durations encode as integer nanoseconds, 4 h being 14400000000000, and the recurring rule's
  // empty weekdays and zone are left out.
  EXPECT_NE(std::move(out2).Finish()->find(
                R"("recurring":{"start_hour":22,"start_minute":0,"duration":14400000000000},"applies_to_job_ids":["a"])"),
            std::string::npos);

  json::Writer out3;
  json::EncodeValue(out3, DefaultPolicy());
  // The policy's four keys appear in JsonFields order, with its waits in nanoseconds.
  EXPECT_EQ(*std::move(out3).Finish(),
            R"({"maximum_attempts":3,"initial_delay":30000000000,"maximum_delay":900000000000,"jitter_fraction":0.2})");
}

TEST(Queue, CountsRunningJobs) {
  Queue q;
  EXPECT_EQ(q.RunningCount(), 0);
  q.MarkRunning("a", Instant("2026-06-01T00:00:00Z"));
  q.MarkRunning("b", Instant("2026-06-01T00:00:00Z"));
  // Marking a running job again updates it instead of counting it twice.
  q.MarkRunning("a", Instant("2026-06-01T00:01:00Z"));  // keyed by job
  EXPECT_EQ(q.RunningCount(), 2);
  q.MarkFinished("a", "succeeded");
  EXPECT_EQ(q.RunningCount(), 1);
  // Finishing a job that is not running, whether already finished or never started, changes
  // nothing.
  q.MarkFinished("a", "failed");
  q.MarkFinished("unknown", "failed");
  EXPECT_EQ(q.RunningCount(), 1);
  q.MarkFinished("b", "cancelled");
  EXPECT_EQ(q.RunningCount(), 0);
}

}  // namespace
}  // namespace vantrel::scheduler
