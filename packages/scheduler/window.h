// Maintenance windows: one-off or weekly periods that block runs ("blackout") or admit them only
// inside ("allowed"), and the ordered set of them that the job loop may consult.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace vantrel::scheduler {

// "blackout" (no runs inside) or "allowed" (runs only inside); any kind other than "blackout"
// acts as "allowed".
using WindowKind = std::string;
inline constexpr std::string_view WindowKindBlackout = "blackout";
inline constexpr std::string_view WindowKindAllowed = "allowed";

// A weekly rule: an occurrence starts on each listed weekday (every day when empty) at the local
// start time and lasts Duration.
struct RecurringWindow {
  std::vector<int> Weekdays{};  // 0 Sunday .. 6 Saturday
  int StartHour = 0;
  int StartMinute = 0;
  vantrel::Duration Duration{0};
  std::string TimeZone{};  // empty, or unknown to the zone database: UTC

  bool contains(Time t) const;
};

struct MaintenanceWindow {
  std::string Identifier{};
  std::string Name{};
  scheduler::WindowKind WindowKind{};
  Time StartsAt{};  // one-off window: inclusive start
  Time EndsAt{};    // one-off window: exclusive end
  std::optional<RecurringWindow> Recurring{};  // when present, StartsAt and EndsAt are not read
  std::vector<std::string> AppliesToJobIDs{};  // empty: every job

  bool Contains(Time t) const;
};

struct BlockReason {
  std::string WindowName{};
  scheduler::WindowKind WindowKind{};
  std::string Explanation{};
};

struct WindowSet {
  std::vector<MaintenanceWindow> windows{};

  // The reason when a run of job `jobID` at t is blocked, none when it is not.
  std::optional<BlockReason> IsBlocked(Time t, std::string_view jobID) const;
  // The first instant from t on, in whole minutes after t, that is not blocked (within 32 days).
  Result<Time> NextAllowedTime(Time t, std::string_view jobID) const;
};

}  // namespace vantrel::scheduler
