/*
 * Decides whether maintenance windows block a job's run at an instant, and finds the next
 * unblocked minute. A window contains t either through a one-off half-open range or through its
 * weekly rule, whose occurrences start at a zoned local time placed by resolveLocalTime. WindowSet
 * walks its windows in stored order and lets the first applying blackout that contains t block at
 * once. Otherwise it blocks only when allowed windows apply to the job but none of them contains
 * t.
 */
#include "scheduler/window.h"

#include "core/text.h"
#include "scheduler/zone.h"

namespace vantrel::scheduler {

namespace {
// The search span of NextAllowedTime: 32 days of one-minute steps, at most 46080 candidates, each
// checking every window.
constexpr int kSearchDays = 32;
}

bool RecurringWindow::contains(Time t) const {
  const Zone zone = locationOrUTC(TimeZone);
  // t's local date as days since the epoch, using the offset in force at t itself.
  const int64_t localDays = FloorDiv(t.Unix() + zone.At(t.Unix()).offset, 86400);
  // Occurrences that started more than seven days before t's date are not seen.
  for (int64_t i = 0; i <= 7; ++i) {
    const int64_t day = localDays - i;
    if (!Weekdays.empty()) {
      const int weekday = civilFromDays(day).weekday;
      bool listed = false;
      for (int w : Weekdays) listed = listed || w == weekday;
      if (!listed) continue;
    }
    // Each day's start is resolved in the zone, so a start inside a clock gap or repeat follows
    // resolveLocalTime's rule.
    const Time start = resolveLocalTime(zone, day, StartHour, StartMinute);
    if (start <= t && t < start.Add(Duration)) return true;
  }
  return false;
}

bool MaintenanceWindow::Contains(Time t) const {
  if (Recurring) return Recurring->contains(t);
  return StartsAt <= t && t < EndsAt;
}

std::optional<BlockReason> WindowSet::IsBlocked(Time t, std::string_view jobID) const {
  bool allowedApplied = false, allowedContains = false;
  for (const MaintenanceWindow& w : windows) {
    bool applies = w.AppliesToJobIDs.empty();
    for (const auto& id : w.AppliesToJobIDs) applies = applies || id == jobID;
    if (!applies) continue;
    if (w.WindowKind == WindowKindBlackout) {
      if (w.Contains(t)) {
        return BlockReason{w.Name, std::string(WindowKindBlackout),
                           fmt::format("Der Zeitpunkt liegt im Wartungsfenster {}.", Quote(w.Name))};
      }
      continue;
    }
    allowedApplied = true;
    allowedContains = allowedContains || w.Contains(t);
  }
  // Allowed windows block only when at least one of them applies to this job; a job that no
  // allowed window applies to is not blocked by them.
  if (allowedApplied && !allowedContains) {
    return BlockReason{"", std::string(WindowKindAllowed),
                       "Der Zeitpunkt liegt außerhalb der Zeiträume, in denen Sicherungen zugelassen sind."};
  }
  return std::nullopt;
}

Result<Time> WindowSet::NextAllowedTime(Time t, std::string_view jobID) const {
  const Time end = t.Add(std::chrono::hours(24 * kSearchDays));
  // t itself is tried first, then each whole minute after it, so the seconds of t carry into the
  // result.
  for (Time candidate = t; candidate < end; candidate = candidate.Add(std::chrono::minutes(1))) {
    if (!IsBlocked(candidate, jobID)) return candidate;
  }
  return Fail(Error(fmt::format(
      "für den auftrag {} gibt es in den nächsten {} tagen keinen zulässigen zeitpunkt; prüfen Sie die wartungsfenster",
      jobID, kSearchDays)));
}

}  // namespace vantrel::scheduler
