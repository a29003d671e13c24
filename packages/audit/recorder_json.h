// The JSON codec of the records of "audit/recorder.h": their keys, in order, and which are left out
// when empty, spelled only here. Include it where those records are encoded or decoded; without it
// such a use does not compile.
#pragma once

#include <tuple>

#include "audit/recorder.h"
#include "core/json.h"

namespace vantrel::audit {

inline auto JsonFields(const StoredEvent*) {
  using json::Field;
  using json::OmitEmpty;
  return std::make_tuple(Field("id", &StoredEvent::ID), Field("user_id", &StoredEvent::UserID),
                         Field("actor_username", &StoredEvent::ActorUsername),
                         Field("action", &StoredEvent::Action),
                         Field("entity_type", &StoredEvent::EntityType, OmitEmpty),
                         Field("entity_id", &StoredEvent::EntityID, OmitEmpty),
                         Field("result", &StoredEvent::Result),
                         Field("ip_address", &StoredEvent::IPAddress, OmitEmpty),
                         Field("user_agent", &StoredEvent::UserAgent, OmitEmpty),
                         Field("details", &StoredEvent::Details, OmitEmpty),
                         Field("correlation_id", &StoredEvent::CorrelationID, OmitEmpty),
                         Field("created_at", &StoredEvent::CreatedAt));
}

}  // namespace vantrel::audit
