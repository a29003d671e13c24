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
#include "core/json.h"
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

inline auto JsonFields(const JobSource*) {
  return std::make_tuple(json::Field("id", &JobSource::ID), json::Field("source_type", &JobSource::SourceType),
                         json::Field("source_id", &JobSource::SourceID),
                         json::Field("source_name", &JobSource::SourceName, json::OmitEmpty),
                         json::Field("agent_id", &JobSource::AgentID, json::OmitEmpty),
                         json::Field("cluster_id", &JobSource::ClusterID, json::OmitEmpty),
                         json::Field("include_patterns", &JobSource::IncludePatterns, json::OmitEmpty),
                         json::Field("exclude_patterns", &JobSource::ExcludePatterns, json::OmitEmpty));
}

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

  // No error when the job may be stored, else the first failing rule wrapped in ErrInvalidJob.
  vantrel::Status Validate() const;
};

inline auto JsonFields(const Job*) {
  return std::make_tuple(
      json::Field("id", &Job::ID), json::Field("name", &Job::Name),
      json::Field("description", &Job::Description, json::OmitEmpty), json::Field("status", &Job::Status),
      json::Field("priority", &Job::Priority), json::Field("schedule", &Job::Schedule),
      json::Field("sources", &Job::Sources), json::Field("repository_id", &Job::RepositoryID),
      json::Field("retention_policy_id", &Job::RetentionPolicyID, json::OmitEmpty),
      json::Field("depends_on_job_ids", &Job::DependsOnJobIDs, json::OmitEmpty),
      json::Field("rpo", &Job::RecoveryPointObjective, json::OmitEmpty),
      json::Field("rto", &Job::RecoveryTimeObjective, json::OmitEmpty),
      json::Field("bandwidth_limit_bps", &Job::BandwidthLimitBytesPerSecond, json::OmitEmpty),
      json::Field("max_concurrency", &Job::MaximumConcurrency), json::Field("retry_policy", &Job::RetryPolicy),
      json::Field("next_run_at", &Job::NextRunAt, json::OmitEmpty),
      json::Field("last_run_at", &Job::LastRunAt, json::OmitEmpty),
      json::Field("last_outcome", &Job::LastOutcome, json::OmitEmpty),
      json::Field("paused_at", &Job::PausedAt, json::OmitEmpty),
      json::Field("created_by", &Job::CreatedBy, json::OmitEmpty), json::Field("created_at", &Job::CreatedAt),
      json::Field("updated_at", &Job::UpdatedAt));
}

// "%.0f Tage" from 24 hours, "%.0f Minuten" below one hour, else "%.0f Stunden"; halves go to
// the even neighbour.
std::string formatDurationForHumans(Duration d);
// The recovery point objective against the schedule's first gap after the reference time.
Status validateObjectives(const Job& job);

}  // namespace vantrel::jobs
