// The audit trail of security-relevant actions. Every subsystem records through Recorder; the
// audit-event list reads the trail back page by page. The table is append-only in the database.
//
// A caller never lets a failed Record fail its own operation: it logs the error and carries on.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "core/uuid.h"

namespace vantrel::audit {

// The three outcomes an event may have; anything else is refused by the database.
inline constexpr std::string_view ResultSuccess = "success";
inline constexpr std::string_view ResultFailure = "failure";
inline constexpr std::string_view ResultDenied = "denied";

// One event as a caller builds it.
struct Event {
  std::optional<UUID> UserID{};        // absent for system actions and unknown accounts
  std::string ActorUsername{};
  std::string Action{};                // upper-case words joined by underscores
  std::string EntityType{};
  std::optional<UUID> EntityID{};
  std::string Result{};                // ResultSuccess, ResultFailure or ResultDenied
  std::string IPAddress{};             // client address; dropped when it is not an address
  std::string UserAgent{};
  std::map<std::string, json::Value> Details{};  // harmless extra context, never secrets
  std::string CorrelationID{};         // a UUID in text; dropped when it is not one
};

struct Filter {
  std::optional<UUID> UserID{};
  std::string Action{};  // empty: any
  std::string Result{};  // empty: any
  std::optional<Time> From{};  // inclusive
  std::optional<Time> To{};    // inclusive
  int64_t Page = 1;          // from 1
  int64_t PageSize = 50;
};

// One stored event as the API shows it.
struct StoredEvent {
  UUID ID{};
  std::optional<UUID> UserID{};
  std::string ActorUsername{};
  std::string Action{};
  std::string EntityType{};
  std::optional<UUID> EntityID{};
  std::string Result{};
  std::string IPAddress{};  // without prefix length
  std::string UserAgent{};
  std::map<std::string, json::Value> Details{};
  std::optional<UUID> CorrelationID{};
  Time CreatedAt{};
};

// Safe for concurrent use from any number of threads.
class Recorder {
 public:
  virtual ~Recorder() = default;
  // The page of events that match, newest first, and how many match in all.
  virtual vantrel::Result<std::pair<std::vector<StoredEvent>, int64_t>> Query(const Context& ctx,
                                                                              const Filter& filter) = 0;
  virtual Status Record(const Context& ctx, const Event& event) = 0;
};

}  // namespace vantrel::audit
