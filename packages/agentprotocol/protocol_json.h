// The JSON codec of the records of "agentprotocol/protocol.h": their keys, in order, and which are
// left out when empty, spelled only here. Include it where those records are encoded or decoded;
// without it such a use does not compile.
#pragma once

#include <tuple>

#include "agentprotocol/protocol.h"
#include "core/json.h"

namespace vantrel::agenttasks {

// The pointer argument only picks the overload by record type; its value is not read. Keys are
// written in tuple order. parent_backup_id, the two pattern lists and a zero bandwidth limit are
// left out when empty, while both flags always appear, false included.
inline auto JsonFields(const BackupPayload*) {
  using P = BackupPayload;
  return std::make_tuple(json::Field("backup_id", &P::BackupID), json::Field("source_path", &P::SourcePath),
                         json::Field("source_name", &P::SourceName),
                         json::Field("repository_path", &P::RepositoryPath),
                         json::Field("repository_id", &P::RepositoryID), json::Field("chain_id", &P::ChainID),
                         json::Field("parent_backup_id", &P::ParentBackupID, json::OmitEmpty),
                         json::Field("incremental", &P::Incremental),
                         json::Field("compression_level", &P::CompressionLevel),
                         json::Field("encryption_enabled", &P::EncryptionEnabled),
                         json::Field("include_patterns", &P::IncludePatterns, json::OmitEmpty),
                         json::Field("exclude_patterns", &P::ExcludePatterns, json::OmitEmpty),
                         json::Field("bandwidth_limit_bps", &P::BandwidthLimitBps, json::OmitEmpty));
}

// path_prefix and a false overwrite_existing are left out; restore_permissions and verify_content
// are written even when false.
inline auto JsonFields(const RestorePayload*) {
  using P = RestorePayload;
  return std::make_tuple(json::Field("backup_id", &P::BackupID),
                         json::Field("repository_path", &P::RepositoryPath),
                         json::Field("target_path", &P::TargetPath),
                         json::Field("path_prefix", &P::PathPrefix, json::OmitEmpty),
                         json::Field("overwrite_existing", &P::OverwriteExisting, json::OmitEmpty),
                         json::Field("restore_permissions", &P::RestorePermissions),
                         json::Field("verify_content", &P::VerifyContent));
}

// Nests the whole restore payload as one object under the single key restore, the form in which a
// restore task is stored.
inline auto JsonFields(const StoredRestorePayload*) {
  return std::make_tuple(json::Field("restore", &StoredRestorePayload::Restore));
}

// No field here has OmitEmpty, so both payloads travel in every claim answer. The one the task
// type does not use arrives with empty fields, as the claim test decodes.
inline auto JsonFields(const ClaimedTask*) {
  return std::make_tuple(json::Field("task_id", &ClaimedTask::TaskID), json::Field("task_type", &ClaimedTask::TaskType),
                         json::Field("backup", &ClaimedTask::Backup), json::Field("restore", &ClaimedTask::Restore));
}

// Both counters are always written, zero included.
inline auto JsonFields(const TaskProgressRequest*) {
  return std::make_tuple(json::Field("bytes_processed", &TaskProgressRequest::BytesProcessed),
                         json::Field("files_processed", &TaskProgressRequest::FilesProcessed));
}

// The four counters are always written, zero included. The repository backup id and the three
// error fields are left out when empty, so a successful result carries no error keys.
inline auto JsonFields(const TaskResultPayload*) {
  using P = TaskResultPayload;
  return std::make_tuple(json::Field("status", &P::Status), json::Field("bytes_processed", &P::BytesProcessed),
                         json::Field("bytes_written", &P::BytesWritten),
                         json::Field("files_processed", &P::FilesProcessed),
                         json::Field("files_skipped", &P::FilesSkipped),
                         json::Field("backup_id_in_repository", &P::BackupIDInRepository, json::OmitEmpty),
                         json::Field("error_code", &P::ErrorCode, json::OmitEmpty),
                         json::Field("error_message", &P::ErrorMessage, json::OmitEmpty),
                         json::Field("failure_class", &P::FailureClass, json::OmitEmpty));
}

// The version key is written even when empty.
inline auto JsonFields(const HeartbeatPayload*) {
  return std::make_tuple(json::Field("version", &HeartbeatPayload::Version));
}

// Both keys are always written, a false acknowledgement included.
inline auto JsonFields(const HeartbeatResponse*) {
  return std::make_tuple(json::Field("acknowledged", &HeartbeatResponse::Acknowledged),
                         json::Field("server_time", &HeartbeatResponse::ServerTime));
}

// All five keys are always written, the enrollment token among them.
inline auto JsonFields(const RegistrationPayload*) {
  using P = RegistrationPayload;
  return std::make_tuple(json::Field("enrollment_token", &P::EnrollmentToken), json::Field("hostname", &P::Hostname),
                         json::Field("platform", &P::Platform), json::Field("architecture", &P::Architecture),
                         json::Field("version", &P::Version));
}

// The keys match the registry's own Agent codec. An unset last_heartbeat_at and an empty hostname,
// architecture, version or address are left out, while id, name, platform, status and
// registered_at always appear.
inline auto JsonFields(const Agent*) {
  return std::make_tuple(json::Field("id", &Agent::ID), json::Field("name", &Agent::Name),
                         json::Field("hostname", &Agent::Hostname, json::OmitEmpty),
                         json::Field("platform", &Agent::Platform),
                         json::Field("architecture", &Agent::Architecture, json::OmitEmpty),
                         json::Field("version", &Agent::Version, json::OmitEmpty),
                         json::Field("status", &Agent::Status),
                         json::Field("last_heartbeat_at", &Agent::LastHeartbeatAt, json::OmitEmpty),
                         json::Field("last_ip_address", &Agent::LastIPAddress, json::OmitEmpty),
                         json::Field("registered_at", &Agent::RegisteredAt));
}

// The agent is nested as an object under agent, beside the plain agent_token text.
inline auto JsonFields(const RegistrationResult*) {
  return std::make_tuple(json::Field("agent", &RegistrationResult::Agent),
                         json::Field("agent_token", &RegistrationResult::AgentToken));
}

}  // namespace vantrel::agenttasks
