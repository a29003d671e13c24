/*
 * Turns an Actor and an action into a successful audit Event and writes such events through a
 * Recorder when one is given. SuccessEvent copies the actor's identity and request fields and
 * moves in the action, entity type and details. RecordSuccess turns a write error into one error
 * log line instead of a returned failure.
 */
#include "audit/actor.h"

#include <utility>

namespace vantrel::audit {

Event SuccessEvent(const Actor& actor, std::string action, std::string entityType, std::optional<UUID> entityID,
                   std::map<std::string, json::Value> details) {
  return Event{
      .UserID = actor.UserID,
      .ActorUsername = actor.Username,
      .Action = std::move(action),
      .EntityType = std::move(entityType),
      .EntityID = entityID,
      .Result = std::string(ResultSuccess),
      .IPAddress = actor.IPAddress,
      .UserAgent = actor.UserAgent,
      .Details = std::move(details),
      .CorrelationID = actor.CorrelationID,
  };
}

void RecordSuccess(Recorder* recorder, const logging::Logger& logger, const Context& ctx, const Event& event,
                   std::vector<logging::Attr> extra) {
  if (recorder == nullptr) return;
  if (Status st = recorder->Record(ctx, event); !st) {
    // Attributes go in a fixed order: action first, then the caller's extras, then the reason.
    std::vector<logging::Attr> attrs{logging::Str("aktion", event.Action)};
    for (auto& a : extra) attrs.push_back(std::move(a));
    attrs.push_back(logging::Err("grund", st.error()));
    logger.WithContext(ctx).Log(logging::Level::kError, "das auditereignis konnte nicht geschrieben werden", attrs);
  }
}

}  // namespace vantrel::audit
