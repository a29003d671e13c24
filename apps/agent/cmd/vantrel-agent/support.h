// Text helpers, key material and signal handling shared by the agent's commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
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

// While it lives, the first SIGINT or SIGTERM calls cancel; later ones are absorbed. Create it
// before the command starts any thread: the signals are blocked in the creating thread, so every
// thread started afterwards inherits the mask. Destroying it restores the previous mask.
class SignalContext {
 public:
  explicit SignalContext(const Context& parent);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;
  const Context& context() const { return scope_.first; }

 private:
  std::pair<Context, CancelFunc> scope_;
  std::atomic<bool> released_{false};
  std::thread thread_;
  sigset_t oldMask_;
};

}  // namespace vantrel::agentcmd
