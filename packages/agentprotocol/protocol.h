// The records that vantrel-agent and the control plane exchange: the five calls' request and
// answer bodies and the two task payloads. Plain values, shared by both programs; each record's
// JSON keys are declared beside it in the order they travel. Where the two programs name a record
// differently, the second name is an alias of the one record.
//
// This library links neither the database nor HTTP; the queue's PostgreSQL store is agenttasks. The
// records keep the agenttasks namespace, the queue they travel through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/time.h"
#include "core/uuid.h"
#include "agentprotocol/failure_class.h"

namespace vantrel::agenttasks {

// Task types.
inline constexpr std::string_view TaskTypeBackup = "backup";
inline constexpr std::string_view TaskTypeRestore = "restore";

// Task statuses; the last four are the ones a result may report.
inline constexpr std::string_view TaskStatusPending = "pending";
inline constexpr std::string_view TaskStatusClaimed = "claimed";
inline constexpr std::string_view TaskStatusRunning = "running";
inline constexpr std::string_view TaskStatusSucceeded = "succeeded";
inline constexpr std::string_view TaskStatusPartialFailure = "partial_failure";
inline constexpr std::string_view TaskStatusFailed = "failed";
inline constexpr std::string_view TaskStatusCancelled = "cancelled";

// True for the four statuses that end a task.
bool IsTerminalTaskStatus(std::string_view status);

// An agent reports a running task's progress at most this often; the control plane judges a
// silent task by a limit of at least three of these.
inline constexpr Duration kProgressReportInterval = std::chrono::seconds(5);

// Error codes of a failed task. The agent sends all but AGENT_LOST, which the server writes.
inline constexpr std::string_view ErrorCodeUnknownTaskType = "UNKNOWN_TASK_TYPE";
inline constexpr std::string_view ErrorCodeRepositoryUnreachable = "REPOSITORY_UNREACHABLE";
inline constexpr std::string_view ErrorCodeInvalidBandwidthLimit = "INVALID_BANDWIDTH_LIMIT";
inline constexpr std::string_view ErrorCodeEncryptionKeyMissing = "ENCRYPTION_KEY_MISSING";
inline constexpr std::string_view ErrorCodeAgentBackupFailed = "AGENT_BACKUP_FAILED";
inline constexpr std::string_view ErrorCodeRestoreTargetForbidden = "RESTORE_TARGET_FORBIDDEN";
inline constexpr std::string_view ErrorCodeAgentRestoreFailed = "AGENT_RESTORE_FAILED";
inline constexpr std::string_view ErrorCodeAgentLost = "AGENT_LOST";

// Agent statuses and platforms.
inline constexpr std::string_view AgentStatusActive = "active";
inline constexpr std::string_view AgentStatusDisabled = "disabled";
inline constexpr std::string_view AgentStatusRevoked = "revoked";
inline constexpr std::string_view PlatformLinux = "linux";
inline constexpr std::string_view PlatformDarwin = "darwin";
inline constexpr std::string_view PlatformWindows = "windows";

// What a backup task asks for; also the stored payload of a backup task. The two ids are kept
// as text: the agent does not use them, and a restore task carries this record with every field
// empty.
struct BackupPayload {
  std::string BackupID;
  std::string SourcePath;
  std::string SourceName;
  std::string RepositoryPath;
  std::string RepositoryID;  // UUID text
  std::string ChainID;       // UUID text
  std::string ParentBackupID;
  bool Incremental = false;
  std::string CompressionLevel;
  bool EncryptionEnabled = false;
  std::vector<std::string> IncludePatterns;
  std::vector<std::string> ExcludePatterns;
  int64_t BandwidthLimitBps = 0;
};
using TaskBackupPayload = BackupPayload;

// What a restore task asks for.
struct RestorePayload {
  std::string BackupID;
  std::string RepositoryPath;
  std::string TargetPath;
  std::string PathPrefix;
  bool OverwriteExisting = false;
  bool RestorePermissions = false;
  bool VerifyContent = false;
};
using TaskRestorePayload = RestorePayload;

// The stored payload of a restore task: the restore payload under the one key "restore".
struct StoredRestorePayload {
  RestorePayload Restore;
};

// Data of a successful claim. Both payloads are always present; the one the type does not use is
// empty.
struct ClaimedTask {
  UUID TaskID;
  std::string TaskType;
  BackupPayload Backup;
  RestorePayload Restore;
};
using claimedTaskResponse = ClaimedTask;

// Body of a progress report. FilesProcessed carries the agent's chunk count.
struct TaskProgressRequest {
  int64_t BytesProcessed = 0;
  int64_t FilesProcessed = 0;
};
using taskProgressRequest = TaskProgressRequest;

// Body of a result report.
struct TaskResultPayload {
  std::string Status;
  int64_t BytesProcessed = 0;
  int64_t BytesWritten = 0;
  int64_t FilesProcessed = 0;
  int64_t FilesSkipped = 0;
  std::string BackupIDInRepository;
  std::string ErrorCode;
  std::string ErrorMessage;
  std::string FailureClass;
};
using taskResultRequest = TaskResultPayload;

// Body of a heartbeat.
struct HeartbeatPayload {
  std::string Version;
};
using agentHeartbeatRequest = HeartbeatPayload;

// Data of a heartbeat's answer.
struct HeartbeatResponse {
  bool Acknowledged = false;
  Time ServerTime;
};

// Body of a registration.
struct RegistrationPayload {
  std::string EnrollmentToken;
  std::string Hostname;
  std::string Platform;
  std::string Architecture;
  std::string Version;
};
using agentRegistrationRequest = RegistrationPayload;

// An agent as the protocol and the operator routes show it.
struct Agent {
  UUID ID;
  std::string Name;
  std::string Hostname;
  std::string Platform;
  std::string Architecture;
  std::string Version;
  std::string Status;
  std::optional<Time> LastHeartbeatAt;
  std::string LastIPAddress;
  Time RegisteredAt;
};

// Data of a successful registration. The token is shown only in this answer.
struct RegistrationResult {
  agenttasks::Agent Agent;
  std::string AgentToken;
};
using RegistrationResponse = RegistrationResult;

}  // namespace vantrel::agenttasks
