// The JSON codec of the records of "scheduler/schedule.h": their keys, in order, and which are left
// out when empty, spelled only here. Include it where those records are encoded or decoded; without
// it such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "scheduler/schedule.h"

namespace vantrel::scheduler {

inline auto JsonFields(const Schedule*) {
  return std::make_tuple(json::Field("type", &Schedule::ScheduleType),
                         json::Field("interval", &Schedule::Interval, json::OmitEmpty),
                         json::Field("minute", &Schedule::Minute, json::OmitEmpty),
                         json::Field("hour", &Schedule::Hour, json::OmitEmpty),
                         json::Field("weekdays", &Schedule::Weekdays, json::OmitEmpty),
                         json::Field("month_days", &Schedule::MonthDays, json::OmitEmpty),
                         json::Field("cron_expression", &Schedule::CronExpression, json::OmitEmpty),
                         json::Field("time_zone", &Schedule::TimeZone, json::OmitEmpty));
}

}  // namespace vantrel::scheduler
