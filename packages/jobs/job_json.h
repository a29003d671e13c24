// The JSON codec of the records of "jobs/job.h": their keys, in order, and which are left out when
// empty, spelled only here. Include it where those records are encoded or decoded; without it such
// a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "jobs/job.h"
#include "scheduler/retry_json.h"
#include "scheduler/schedule_json.h"

namespace vantrel::jobs {

// The pointer parameter selects this overload, and the tuple's order is the key order on encoding.
// id, source_type and source_id are always written. The name, agent, cluster and both pattern
// lists are left out when empty, so an absent AgentID produces no agent_id key at all.
inline auto JsonFields(const JobSource*) {
  return std::make_tuple(json::Field("id", &JobSource::ID), json::Field("source_type", &JobSource::SourceType),
                         json::Field("source_id", &JobSource::SourceID),
                         json::Field("source_name", &JobSource::SourceName, json::OmitEmpty),
                         json::Field("agent_id", &JobSource::AgentID, json::OmitEmpty),
                         json::Field("cluster_id", &JobSource::ClusterID, json::OmitEmpty),
                         json::Field("include_patterns", &JobSource::IncludePatterns, json::OmitEmpty),
                         json::Field("exclude_patterns", &JobSource::ExcludePatterns, json::OmitEmpty));
}

// These keys are the field names that Validate's refusals use (name, sources, repository_id,
// priority, rpo, max_concurrency, bandwidth_limit_bps, retry_policy, depends_on_job_ids), so a
// refused field points straight at a key of this encoding. status, max_concurrency, created_at and
// updated_at are always written, even when zero.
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

}  // namespace vantrel::jobs
