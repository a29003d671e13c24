// Who acts and from where, as the services take it from a request, and the success event of an
// action built from it. Every service that records its own actions builds its events here, so
// that an event reads the same whichever service wrote it.
//
// RecordSuccess never fails the caller: a failed write is logged with the action and the reason.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/recorder.h"
#include "core/context.h"
#include "core/json.h"
#include "core/uuid.h"
#include "logging/logger.h"

namespace vantrel::audit {

struct Actor {
  std::optional<UUID> UserID{};  // absent when nobody is signed in
  std::string Username{};
  std::string IPAddress{};  // the client's address, without an IPv6 zone
  std::string UserAgent{};
  std::string CorrelationID{};
};

Event SuccessEvent(const Actor& actor, std::string action, std::string entityType, std::optional<UUID> entityID,
                   std::map<std::string, json::Value> details);

// Writes the event through recorder (nothing when it is null); a failure is logged on logger with
// the context's values, the action, the extra attributes and the reason.
void RecordSuccess(Recorder* recorder, const logging::Logger& logger, const Context& ctx, const Event& event,
                   std::vector<logging::Attr> extra = {});

}  // namespace vantrel::audit
