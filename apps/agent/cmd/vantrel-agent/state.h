// The agent's state file "agent-state.json": written once by `register`, read by `run`. It holds
// the agent token, so whoever can read it can act as this agent: it is created with mode 0600 and
// never replaces an existing file.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "core/error.h"
#include "core/time.h"

namespace vantrel::agentcmd {

inline constexpr std::string_view kStateFileName = "agent-state.json";

struct agentState {
  std::string ServerBaseURL;
  std::string AgentToken;
  std::string AgentID;
  Time RegisteredAt;
};

// The directory of the agent's executable, or "." when it cannot be found.
std::string defaultStateDirectory();
std::string resolveStatePath(const std::string& flagValue);

// A state file in the making: Prepare creates a private temporary file beside the target, which
// proves before the control plane is asked that the file can be written; Commit fills it, flushes
// it and links it into place only when no file is there yet. The temporary file goes in any case.
class StateFileWriter {
 public:
  static Result<StateFileWriter> Prepare(const std::string& path);
  StateFileWriter(StateFileWriter&& other) noexcept;
  StateFileWriter& operator=(StateFileWriter&&) = delete;
  ~StateFileWriter();
  Status Commit(const agentState& state);

 private:
  StateFileWriter() = default;
  std::string path_;
  std::string tempPath_;
  int fd_ = -1;
};

Status writeAgentState(const std::string& path, const agentState& state);
Result<agentState> readAgentState(const std::string& path);

}  // namespace vantrel::agentcmd
