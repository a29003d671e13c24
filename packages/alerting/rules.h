// The catalogue of alert rules and the records their checks produce. A finding names one cause
// by its fingerprint (rule name, a colon, the affected entity's id); the store keeps one alert
// per fingerprint.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "alerting/model.h"
#include "core/time.h"
#include "core/uuid.h"

namespace vantrel::alerting {

struct RuleDefinition {
  std::string Name;
  std::string Title;
  std::string Description;
  std::string Severity;
  bool Available = true;
  std::string UnavailableReason;
};

struct Finding {
  std::string RuleName;
  std::string Severity;
  std::string Fingerprint;
  std::string Title;
  std::string Message;
  std::string EntityType;
  std::optional<UUID> EntityID;
  std::string EntityName;
  Details DetailValues;
};

struct RuleResult {
  std::string RuleName;
  std::vector<Finding> Findings;
};

// A fresh copy of the eleven rules, in evaluation order.
std::vector<RuleDefinition> Rules();
// The number of rules that are evaluated.
int AvailableRuleCount();

// "%d Stunden" from one hour on, else "%d Minuten"; whole units, cut toward zero.
std::string formatDuration(Duration d);

// A time as it appears in alert texts: RFC 3339 with whole seconds, in the local time zone of the
// process with its offset.
std::string formatAlertTime(Time t);

}  // namespace vantrel::alerting
