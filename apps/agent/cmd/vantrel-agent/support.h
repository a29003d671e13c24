// Text helpers, key material and the signal context shared by the agent's commands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/signals.h"
#include "crypto/secret_store.h"

namespace vantrel::agentcmd {

inline constexpr std::string_view kProgram = "vantrel-agent";
inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kKeysVariable = "VANTREL_ENCRYPTION_KEYS";
inline constexpr std::string_view kCurrentKeyVariable = "VANTREL_ENCRYPTION_CURRENT_KEY";

// Comma-separated patterns, each trimmed, empty ones dropped, order kept.
std::vector<std::string> splitPatternList(std::string_view text);
// "1023 B", "1.0 KiB", "1.5 MiB", ..., "2.0 PiB".
std::string formatBytes(int64_t bytes);

// The secret store from the two key variables; null without keys. Errors are the key list's own,
// or the store's.
Result<std::shared_ptr<const crypto::SecretStore>> buildSecretStoreFromEnvironment();
// The store from a key list and a current version as the variables hold them.
Result<std::shared_ptr<const crypto::SecretStore>> buildSecretStore(std::string_view keys, std::string_view current);

// Cells separated by tabs, each column as wide as its widest cell plus two blanks; the last cell of
// a line is not padded. Widths count characters, not bytes.
std::string alignColumns(const std::vector<std::vector<std::string>>& rows);

// A context that the first SIGINT or SIGTERM cancels while it lives. Create it before the command
// starts any thread (see SignalWatcher); destroying it cancels the context.
class SignalContext {
 public:
  explicit SignalContext(const Context& parent) : scope_(WithCancel(parent)), watcher_(scope_.second) {}
  ~SignalContext() { scope_.second(); }
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;
  const Context& context() const { return scope_.first; }

 private:
  std::pair<Context, CancelFunc> scope_;
  SignalWatcher watcher_;
};

}  // namespace vantrel::agentcmd
