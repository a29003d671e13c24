// When a backup job runs: the schedule value with its validation, its next run time and its
// German description, and the five-field cron expressions it may carry. Plain values without
// state; every function may be called from any thread.
#pragma once

#include <bitset>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace vantrel::scheduler {

inline const Sentinel ErrInvalidSchedule{"der zeitplan ist unbrauchbar"};
inline const Sentinel ErrNoNextRun{"dieser zeitplan hat keinen nächsten ausführungszeitpunkt"};

// The longest interval a schedule holds, in whole seconds: Interval counts nanoseconds in a
// signed 64-bit integer.
inline constexpr int64_t kLongestIntervalSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
// The shortest interval a schedule accepts, in whole seconds.
inline constexpr int64_t kShortestIntervalSeconds = 60;

// "manual", "interval", "hourly", "daily", "weekly", "monthly" or "cron"; compared exactly.
using ScheduleType = std::string;
inline constexpr std::string_view ScheduleTypeManual = "manual";
inline constexpr std::string_view ScheduleTypeInterval = "interval";
inline constexpr std::string_view ScheduleTypeHourly = "hourly";
inline constexpr std::string_view ScheduleTypeDaily = "daily";
inline constexpr std::string_view ScheduleTypeWeekly = "weekly";
inline constexpr std::string_view ScheduleTypeMonthly = "monthly";
inline constexpr std::string_view ScheduleTypeCron = "cron";

// The stored form of a schedule. Fields that the type does not read are neither validated nor
// used. A failed validation names the field it refuses (core/field_refusal.h) by its JSON key.
struct Schedule {
  scheduler::ScheduleType ScheduleType{};
  vantrel::Duration Interval{0};  // interval: at least one minute
  int Minute = 0;                 // hourly, daily, weekly, monthly: 0..59
  int Hour = 0;                   // daily, weekly, monthly: 0..23
  std::vector<int> Weekdays{};    // weekly: 0 Sunday .. 6 Saturday, in stored order
  std::vector<int> MonthDays{};   // monthly: 1..31, or -1 for the last day of the month
  std::string CronExpression{};   // cron: five fields or a macro
  std::string TimeZone{};         // zone name; blank means UTC

  // No error when the schedule is usable; otherwise an error that is ErrInvalidSchedule.
  Status Validate() const;
  // The next planned instant strictly after t, carrying the offset of the schedule's zone. A
  // manual schedule gives ErrNoNextRun itself; an exhausted search an error wrapping it.
  Result<Time> NextRun(Time t) const;
  // One German sentence; never fails, also for an unusable schedule.
  std::string Describe() const;
};

// A parsed cron expression; never stored. Bit i of a set stands for the value i.
struct cronExpression {
  std::bitset<60> minutes{};
  std::bitset<24> hours{};
  std::bitset<32> monthDays{};  // 1..31
  std::bitset<13> months{};     // 1..12
  std::bitset<8> weekdays{};    // 0..7, 0 and 7 both Sunday
  bool monthDayRestricted = false;
  bool weekdayRestricted = false;

  // Whether a wall-clock date and time (month 1..12, weekday 0 Sunday) matches.
  bool matches(int month, int day, int weekday, int hour, int minute) const;
};

// Parses five fields or a macro; errors wrap ErrInvalidSchedule.
Result<cronExpression> parseCronExpression(std::string_view expression);

}  // namespace vantrel::scheduler
