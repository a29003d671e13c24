// The JSON codec of the records of "scheduler/window.h": their keys, in order, and which are left
// out when empty, spelled only here. Include it where those records are encoded or decoded; without
// it such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "scheduler/window.h"

namespace vantrel::scheduler {

inline auto JsonFields(const RecurringWindow*) {
  return std::make_tuple(json::Field("weekdays", &RecurringWindow::Weekdays, json::OmitEmpty),
                         json::Field("start_hour", &RecurringWindow::StartHour),
                         json::Field("start_minute", &RecurringWindow::StartMinute),
                         json::Field("duration", &RecurringWindow::Duration),
                         json::Field("time_zone", &RecurringWindow::TimeZone, json::OmitEmpty));
}

inline auto JsonFields(const MaintenanceWindow*) {
  return std::make_tuple(json::Field("identifier", &MaintenanceWindow::Identifier),
                         json::Field("name", &MaintenanceWindow::Name),
                         json::Field("kind", &MaintenanceWindow::WindowKind),
                         json::Field("starts_at", &MaintenanceWindow::StartsAt),
                         json::Field("ends_at", &MaintenanceWindow::EndsAt),
                         json::Field("recurring", &MaintenanceWindow::Recurring, json::OmitEmpty),
                         json::Field("applies_to_job_ids", &MaintenanceWindow::AppliesToJobIDs, json::OmitEmpty));
}

}  // namespace vantrel::scheduler
