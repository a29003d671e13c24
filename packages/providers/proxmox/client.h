// The Proxmox VE API client: one per connected provider, immutable after construction, safe for
// concurrent use (the calls share its connection pool). It authenticates with an API token, pins
// the endpoint's certificate when a fingerprint is given, unwraps the "data" envelope of every
// answer, retries transient failures with a doubling back-off, and follows asynchronous tasks
// until they stop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "httpclient/client.h"
#include "logging/logger.h"

namespace vantrel::proxmox {

inline const Sentinel ErrIncompleteCredentials{"es wurden keine vollständigen anmeldedaten für proxmox angegeben"};
inline const Sentinel ErrFingerprintMismatch{"das zertifikat des servers weicht vom hinterlegten fingerabdruck ab"};
inline const Sentinel ErrMalformedTaskIdentifier{"die aufgabenkennung von proxmox hat eine unerwartete gestalt"};

// Waits d or until ctx ends; false when ctx ended first. Tests replace it to skip real waiting.
using WaitFunc = std::function<bool(const Context& ctx, Duration d)>;

struct ClientOptions {
  std::string BaseURL;
  std::string APITokenID;
  std::string APITokenSecret;
  std::string TLSFingerprintSHA256;  // hex, ":" separators and letter case free
  Duration RequestTimeout{};         // <= 0: 30 s
  int MaximumRetries = 0;            // <= 0: 3
  WaitFunc Wait;                     // back-off and poll waits; empty: ctx.Wait
};

// A refused call (any status outside 2xx); carried as payload of the returned Error.
struct APIError {
  int StatusCode = 0;
  std::string Message;
  std::string Path;
  std::map<std::string, std::string> FieldErrors;
  std::string Text() const;
  bool AuthenticationFailure() const { return StatusCode == 401 || StatusCode == 403; }
  bool Transient() const;
};

// The APIError in err's chain, nullptr when none.
const APIError* AsAPIError(const Error& err);

using TaskIdentifier = std::string;

struct TaskStatus {
  std::string Status;
  std::string ExitStatus;
  std::string TaskType;
  std::string NodeName;
  int64_t StartTime = 0;
  bool Finished() const { return Status == "stopped"; }
  // "OK..." or a real cluster's "WARNINGS: n" (success with warnings).
  bool Succeeded() const;
  // "OK" followed by more text, or "WARNINGS: n".
  bool HasWarnings() const;
};

struct TaskFailedError {
  TaskIdentifier Identifier;
  std::string TaskType;
  std::string ExitStatus;
  std::vector<std::string> LogTail;
  std::string Text() const;
};

struct ParsedTaskIdentifier {
  std::string Node;
  std::string TaskType;
  std::string ObjectID;
};
Result<ParsedTaskIdentifier> parseTaskIdentifier(const TaskIdentifier& identifier);

// Escapes one variable path segment: "/" is encoded, ":" and "@" stay.
std::string EscapeSegment(std::string_view segment);

// How a call may be repeated.
enum class RetryMode {
  kIdempotent,  // every failure but a non-transient refusal
  // Calls that start work on the node: repeated only when nothing reached the server or it
  // refused with 429 or 503, so a lost answer never starts the work twice.
  kStartsWork,
};

class Client {
 public:
  using Form = std::map<std::string, std::string>;
  // Receives the envelope's "data" (never null: a missing or null "data" skips it).
  using Decoder = std::function<Status(const json::Value& data)>;

  Status callAPI(const Context& ctx, std::string_view method, const std::string& path, const Form* form,
                 const Decoder& target, RetryMode mode = RetryMode::kIdempotent) const;
  Status performSingleCall(const Context& ctx, std::string_view method, const std::string& path, const Form* form,
                           const Decoder& target) const;

  // The final status; on a failed task also a TaskFailedError (as payload of the error).
  // Status and error are both set for a failed task.
  struct TaskOutcome {
    std::optional<TaskStatus> Status;
    std::optional<Error> Err;
  };
  TaskOutcome WaitForTask(const Context& ctx, const TaskIdentifier& identifier, Duration pollInterval) const;

  void CloseIdleConnections() const { httpClient_->CloseIdleConnections(); }
  const std::string& baseURL() const { return baseURL_; }
  const logging::Logger& logger() const { return logger_; }
  bool Wait(const Context& ctx, Duration d) const;

 private:
  friend Result<std::shared_ptr<Client>> NewClient(const logging::Logger& logger, const ClientOptions& options);
  Client() = default;
  std::vector<std::string> readLogTail(const Context& ctx, const std::string& node, const TaskIdentifier& id) const;

  std::string baseURL_;
  std::string authorizationHeader_;
  std::shared_ptr<httpclient::Client> httpClient_;
  int maximumRetries_ = 3;
  logging::Logger logger_;
  WaitFunc wait_;
};

Result<std::shared_ptr<Client>> NewClient(const logging::Logger& logger, const ClientOptions& options);

// Reading answer members. A present member of the wrong kind is an error; numbers that do not
// fit (or have a fraction, for integers: truncated) never fail: out of range reads as 0.
namespace answer {
Status Text(const json::Value& obj, std::string_view key, std::string& out);
Status Int(const json::Value& obj, std::string_view key, int64_t& out);
Status Float(const json::Value& obj, std::string_view key, double& out);
Error Shape(std::string_view what);
}  // namespace answer

}  // namespace vantrel::proxmox
