// The backup job: what is backed up (its sources), where to (a registered repository), when (a
// schedule), how failed runs are repeated (a retry policy), which jobs must have succeeded first
// (dependencies) and the declared recovery objectives. Validate is the one gate every job passes
// before it is stored. Plain values; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "jobs/errors.h"
#include "scheduler/retry.h"
#include "scheduler/schedule.h"

namespace vantrel::jobs {

// "active", "paused", "disabled" (soft-deleted) or "error" (never set by the system).
using JobStatus = std::string;
inline constexpr std::string_view JobStatusActive = "active";
inline constexpr std::string_view JobStatusPaused = "paused";
inline constexpr std::string_view JobStatusDisabled = "disabled";
inline constexpr std::string_view JobStatusError = "error";

// "filesystem", "proxmox_vm", "proxmox_container", "windows_system" or "linux_system".
using SourceType = std::string;
inline constexpr std::string_view SourceTypeFilesystem = "filesystem";
inline constexpr std::string_view SourceTypeProxmoxVM = "proxmox_vm";
inline constexpr std::string_view SourceTypeProxmoxContainer = "proxmox_container";
inline constexpr std::string_view SourceTypeWindowsSystem = "windows_system";
inline constexpr std::string_view SourceTypeLinuxSystem = "linux_system";
// The five kinds, matched exactly.
bool IsSupportedSourceType(std::string_view type);

struct JobSource {
  UUID ID{};
  jobs::SourceType SourceType{};
  std::string SourceID{};
  std::string SourceName{};
  std::optional<UUID> AgentID{};    // none: the control plane backs it up itself
  std::optional<UUID> ClusterID{};  // required for the Proxmox kinds
  std::vector<std::string> IncludePatterns{};
  std::vector<std::string> ExcludePatterns{};

  // Type, ":" and id, such as filesystem:/daten: names the source in backup chains.
  std::string SourceReference() const;
};

struct Job {
  UUID ID{};  // nil before the insert
  std::string Name{};
  std::string Description{};
  jobs::JobStatus Status{};
  scheduler::Priority Priority{};
  scheduler::Schedule Schedule{};
  std::vector<JobSource> Sources{};
  UUID RepositoryID{};  // nil: none
  std::optional<UUID> RetentionPolicyID{};
  std::vector<UUID> DependsOnJobIDs{};
  Duration RecoveryPointObjective{0};  // 0: none declared
  Duration RecoveryTimeObjective{0};   // stored and returned, never evaluated
  int64_t BandwidthLimitBytesPerSecond = 0;  // 0: unlimited
  int MaximumConcurrency = 0;
  scheduler::RetryPolicy RetryPolicy{};
  std::optional<Time> NextRunAt{};
  std::optional<Time> LastRunAt{};
  scheduler::JobOutcome LastOutcome{};
  std::optional<Time> PausedAt{};
  std::optional<UUID> CreatedBy{};
  Time CreatedAt{};
  Time UpdatedAt{};

  // No error when the job may be stored, else the first failing rule wrapped in ErrInvalidJob; the
  // field it refuses goes along, named by its JSON key (core/field_refusal.h).
  vantrel::Status Validate() const;
};

// "%.0f Tage" from 24 hours, "%.0f Minuten" below one hour, else "%.0f Stunden"; halves go to
// the even neighbour.
std::string formatDurationForHumans(Duration d);
// The recovery point objective against the schedule's first gap after the reference time.
Status validateObjectives(const Job& job);

}  // namespace vantrel::jobs
