/*
 * Decides whether a task status text is one of the four terminal statuses, compared exactly.
 */
#include "agentprotocol/protocol.h"

namespace vantrel::agenttasks {

bool IsTerminalTaskStatus(std::string_view status) {
  return status == TaskStatusSucceeded || status == TaskStatusPartialFailure || status == TaskStatusFailed ||
         status == TaskStatusCancelled;
}

}  // namespace vantrel::agenttasks
