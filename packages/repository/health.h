// The quick health check of a repository (Health of LocalRepository): reachable, room left,
// manifests listable, writable. It never fails; every problem becomes a status with a German
// message and remedy. It runs on read-only instances too and writes only a short-lived probe file,
// metadata/.health-probe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"

namespace vantrel::repository {

// Status texts, from good to bad.
inline constexpr std::string_view kHealthHealthy = "healthy";
inline constexpr std::string_view kHealthWarning = "warning";
inline constexpr std::string_view kHealthDegraded = "degraded";
inline constexpr std::string_view kHealthCritical = "critical";

struct HealthReport {
  std::string Status;
  std::string Message;
  std::string RecommendedAction;  // empty when healthy
  int64_t CapacityBytes = 0;      // 0 when it could not be measured
  int64_t UsedBytes = 0;          // capacity minus free
  int64_t FreeBytes = 0;          // available to unprivileged users
  int BackupCount = 0;            // manifests listed
  double LatencyMilliseconds = 0;
  Time CheckedAt;

  // Used bytes in percent of the capacity; 0 when the capacity is unknown.
  double UsedPercentage() const;
};

// Status, message and action for a used percentage ("healthy" below 80 %).
struct CapacityVerdict {
  std::string Status;
  std::string Message;
  std::string RecommendedAction;
};
CapacityVerdict evaluateCapacity(double usedPercentage);

// Used and total bytes of the file system holding path.
struct FilesystemUsage {
  int64_t UsedBytes = 0;
  int64_t TotalBytes = 0;
};
Result<FilesystemUsage> MeasureFilesystemUsage(const std::string& path);

}  // namespace vantrel::repository
