// The configuration of vantrel-api, read once at start from VANTREL_* environment variables.
//
// Load validates every variable and collects every problem of every section into one error, so
// an operator can mend them all in one go. After start the record is read-only; components take
// it or one of its sections by value. The database password and the encryption keys are not
// public fields: the password leaves only through ConnectionString, the keys through
// KeysByVersion for the secret store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include "core/error.h"
#include "core/time.h"

namespace vantrel::config {

// "development", "test", "demo" or "production", lower case; empty when unset or refused.
class Environment {
 public:
  Environment() = default;
  explicit Environment(std::string value) : value_(std::move(value)) {}
  const std::string& String() const { return value_; }
  bool IsProduction() const { return value_ == "production"; }
  friend bool operator==(const Environment&, const Environment&) = default;
  friend bool operator==(const Environment& e, std::string_view s) { return e.value_ == s; }

 private:
  std::string value_;
};

struct HTTPConfig {
  std::string ListenAddress;
  Duration ReadHeaderTimeout{};
  Duration ReadTimeout{};
  Duration WriteTimeout{};
  Duration IdleTimeout{};
  Duration ShutdownTimeout{};
  int64_t MaxRequestBodyBytes = 0;
  std::vector<std::string> AllowedOrigins;
  std::string TLSCertificateFile;
  std::string TLSPrivateKeyFile;
  int64_t RequestsPerMinute = 0;
};

struct DatabaseConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Name;
  std::string User;
  std::string SSLMode;
  int32_t MaxOpenConnections = 0;
  Duration MaxConnectionIdleTime{};
  // Goes into the connection string in whole seconds. libpq reads 0 as "no limit" and raises 1
  // to 2, so the pool bounds connection attempts itself with the full duration.
  Duration ConnectTimeout{};

  // "postgres://user:password@host:port/name?connect_timeout=N&sslmode=M", each part escaped.
  std::string ConnectionString() const;
  // The same target for messages and logs; the password is always "***".
  std::string RedactedConnectionString() const;
  // For code that builds a configuration by hand (tests, tools).
  void SetPassword(std::string password) { password_ = std::move(password); }

 private:
  friend class Loader;
  std::string password_;
};

struct LoggingConfig {
  std::string Level;
  std::string Format;
};

struct AuthConfig {
  Duration AccessTokenTTL{};
  Duration RefreshTokenTTL{};
  Duration MFAChallengeTTL{};
  int64_t MaxFailedLoginAttempts = 0;
  Duration LockoutDuration{};
  int64_t MaxMFAAttempts = 0;
  bool RequireMFAForPrivilegedUsers = false;
};

struct EncryptionConfig {
  std::string CurrentKeyVersion;

  // Version name to the raw 32-byte key.
  const std::map<std::string, std::string>& KeysByVersion() const { return keys_by_version_; }
  // For code that builds a configuration by hand (tests, tools).
  void SetKey(std::string version, std::string key) {
    keys_by_version_[std::move(version)] = std::move(key);
  }

 private:
  std::map<std::string, std::string> keys_by_version_;
};

struct HardeningConfig {
  // True switches the outbound address guard off.
  bool AllowInternalNotificationTargets = false;
  std::vector<std::string> RestoreAllowedRoots;
};

// The pace of the background loops (backup runs, restores, verifications); zero keeps each
// loop's own default. The tick also bounds the wait between tries of an outcome that the
// database did not take. Load refuses a tick or a heartbeat below 100ms and a heartbeat above a
// third of any stale limit it paces: the backups' and restores' and the verifications' own.
struct LoopsConfig {
  Duration TickInterval{};
  Duration HeartbeatInterval{};  // zero: backup runs and restores beat every tenth of the stale limit
};

// The stale limit of the verification loop, which no setting changes.
inline constexpr Duration kVerificationStaleTimeout = std::chrono::minutes(30);

struct SchedulerConfig {
  // Heartbeat age after which a backup run or a restore counts as lost and any instance reclaims
  // it. Their loops beat every tenth of it, and an execution gives up on its own before it. At
  // least 1s.
  Duration StaleTimeout{};
};

struct Config {
  config::Environment Environment;
  std::string ServiceName;
  HTTPConfig HTTP;
  DatabaseConfig Database;
  LoggingConfig Logging;
  AuthConfig Auth;
  EncryptionConfig Encryption;
  HardeningConfig Hardening;
  LoopsConfig Loops;
  SchedulerConfig Scheduler;
};

// Returns the value of an environment variable, "" when it is unset.
using LookupFunc = std::function<std::string(const std::string& name)>;

// Reads the process environment.
std::string LookupEnv(const std::string& name);

// Reads and validates the whole configuration. On failure the error reads
// "konfiguration ungültig: " followed by every problem, one per line.
Result<Config> Load(std::string_view service_name, const LookupFunc& lookup = LookupEnv);

}  // namespace vantrel::config
