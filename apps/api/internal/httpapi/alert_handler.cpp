#include "httpapi/alert_handler.h"

#include <cmath>
#include <optional>

#include "alerting/channel_config.h"
#include "alerting/rules.h"
#include "core/text.h"
#include "database/errors.h"
#include "httpapi/auth_middleware.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "netguard/guard.h"

namespace vantrel::httpapi {
namespace {

// A webhook URL may carry a login in its user information; the deliverer needs it, answers never
// show it. Nor do they show the values of credential keys that configurations stored before such
// keys were refused may hold.
alerting::Channel withoutUserInfo(alerting::Channel c) {
  if (const json::Value* url = c.Configuration.Find("url"); url != nullptr && url->kind() == json::Value::Kind::kString) {
    c.Configuration.Set("url", json::Value(netguard::RedactUserInfo(url->AsString())));
  }
  if (c.Configuration.kind() == json::Value::Kind::kObject) {
    for (auto& [key, value] : c.Configuration.AsObject()) {
      if (alerting::IsCredentialKey(key)) value = json::Value("[REDACTED]");
    }
  }
  return c;
}

constexpr const char* kBadAlertID = "Die Meldungskennung ist keine gültige UUID.";
constexpr const char* kBadChannelID = "Die Kanalkennung ist keine gültige UUID.";

struct acknowledgeRequest {
  std::string note;
};
auto JsonFields(const acknowledgeRequest*) { return std::make_tuple(json::Field("note", &acknowledgeRequest::note)); }

struct resolveRequest {
  std::string note;
};
auto JsonFields(const resolveRequest*) { return std::make_tuple(json::Field("note", &resolveRequest::note)); }

struct channelRequest {
  std::string name;
  std::string channel_type;
  std::string minimum_severity;
  json::Value configuration;
  std::string secret;
};
auto JsonFields(const channelRequest*) {
  using json::Field;
  return std::make_tuple(Field("name", &channelRequest::name, json::NameText), Field("channel_type", &channelRequest::channel_type),
                         Field("minimum_severity", &channelRequest::minimum_severity),
                         Field("configuration", &channelRequest::configuration),
                         Field("secret", &channelRequest::secret));
}

struct alertAction {
  alerting::Alert alert;
  std::string message;
};
auto JsonFields(const alertAction*) {
  return std::make_tuple(json::Field("alert", &alertAction::alert), json::Field("message", &alertAction::message));
}

struct summaryAnswer {
  int64_t available_rule_count = 0;
  std::vector<alerting::RuleDefinition> rules;
  alerting::AlertSummary summary;
};
auto JsonFields(const summaryAnswer*) {
  using json::Field;
  return std::make_tuple(Field("available_rule_count", &summaryAnswer::available_rule_count),
                         Field("rules", &summaryAnswer::rules), Field("summary", &summaryAnswer::summary));
}

struct messageAnswer {
  std::string message;
};
auto JsonFields(const messageAnswer*) { return std::make_tuple(json::Field("message", &messageAnswer::message)); }

APIError translateAlertError(const Error& err) {
  if (err.Is(alerting::ErrAlertNotFound)) return NewAPIError(404, ErrorCodeNotFound, "Die Meldung wurde nicht gefunden.");
  if (err.Is(alerting::ErrChannelNotFound)) {
    return NewAPIError(404, ErrorCodeNotFound, "Der Benachrichtigungskanal wurde nicht gefunden.");
  }
  if (err.Is(alerting::ErrAlertAlreadyClosed)) {
    return NewAPIError(409, ErrorCodeConflict, "Diese Meldung ist bereits erledigt.");
  }
  return NewInternalError(err);
}

// Page numbers as the alert list reads them: a whole number of at least 1, else the default.
int64_t positiveOr(const Request& r, std::string_view name, int64_t fallback) {
  std::string raw = r.QueryValue(name);
  if (raw.empty() || raw.size() > 18) return fallback;
  int64_t v = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c < '0' || c > '9') return fallback;
    v = v * 10 + (c - '0');
  }
  return v >= 1 ? v : fallback;
}

// The refusals a channel meets before it reaches the store, as complete sentences.
std::optional<APIError> validateChannel(const channelRequest& in) {
  auto refuse = [](std::string message) { return NewValidationFailedError(std::move(message)); };
  if (in.name.empty()) return refuse("Der Benachrichtigungskanal braucht einen Namen.");
  if (in.channel_type != alerting::ChannelTypeEmail && in.channel_type != alerting::ChannelTypeWebhook) {
    return withAllowedValues(refuse("Die Kanalart ist unbekannt. Erlaubt sind \"email\" und \"webhook\"."), "channel_type",
                             {std::string(alerting::ChannelTypeEmail), std::string(alerting::ChannelTypeWebhook)});
  }
  if (!in.minimum_severity.empty() && alerting::Rank(in.minimum_severity) == 0) {
    return withAllowedValues(
        refuse("Die Mindestschwere muss \"information\", \"warning\", \"high\" oder \"critical\" sein."),
        "minimum_severity", {"information", "warning", "high", "critical"});
  }
  if (in.channel_type == alerting::ChannelTypeEmail) {
    if (const json::Value* port = in.configuration.Find("port");
        port != nullptr && port->kind() == json::Value::Kind::kNumber) {
      double p = std::trunc(port->AsDouble().value_or(0));
      if (!(p >= 1 && p <= 65535)) return refuse("Der Port des Mailservers muss zwischen 1 und 65535 liegen.");
    }
  }
  return std::nullopt;
}

// What every delivery over the channel would refuse, refused before it is stored; details name
// the key, and for a credential the field where it belongs.
std::optional<APIError> validateChannelConfiguration(const channelRequest& in) {
  auto fault = alerting::CheckChannelConfiguration(in.channel_type, in.configuration);
  if (!fault) return std::nullopt;
  APIError e = NewValidationFailedError(fault->Message);
  e.Details["field"] = json::Value(fault->Key.empty() ? std::string("configuration") : "configuration." + fault->Key);
  if (fault->Credential) e.Details["use_field"] = json::Value("secret");
  return e;
}

}  // namespace

void registerAlertRoutes(ServeMux& mux, const RouterDependencies& deps) {
  if (!deps.AlertStore) return;
  auto h = std::make_shared<alertHandler>(alertHandler{
      .alertStore = deps.AlertStore,
      .secretStore = deps.SecretStore,
      .auditRecorder = deps.AuditRecorder,
      .addressGuard =
          std::make_shared<const netguard::Guard>(deps.Config.Hardening.AllowInternalNotificationTargets),
      .logger = deps.Logger.WithComponent("alerts"),
  });
  auto with = [&](const char* permission, Handler x) { return protectedHandler(deps, permission, std::move(x)); };
  mux.Handle("GET /api/v1/alerts", with("alerts.read", bind(h, &alertHandler::handleListAlerts)));
  mux.Handle("GET /api/v1/alerts/summary", with("alerts.read", bind(h, &alertHandler::handleAlertSummary)));
  mux.Handle("GET /api/v1/alerts/{id}", with("alerts.read", bind(h, &alertHandler::handleGetAlert)));
  mux.Handle("POST /api/v1/alerts/{id}/acknowledge",
             with("alerts.write", bind(h, &alertHandler::handleAcknowledgeAlert)));
  mux.Handle("POST /api/v1/alerts/{id}/resolve", with("alerts.write", bind(h, &alertHandler::handleResolveAlert)));
  mux.Handle("GET /api/v1/notification-channels", with("settings.read", bind(h, &alertHandler::handleListChannels)));
  mux.Handle("POST /api/v1/notification-channels",
             with("settings.write", bind(h, &alertHandler::handleCreateChannel)));
  mux.Handle("DELETE /api/v1/notification-channels/{id}",
             with("settings.write", bind(h, &alertHandler::handleDeleteChannel)));
}

void alertHandler::recordAudit(const Request& r, std::string_view action, const UUID& entityID,
                               std::map<std::string, json::Value> details) const {
  recordSuccessAudit(auditRecorder.get(), logger, r, action, "notification_channel", entityID, std::move(details));
}

void alertHandler::handleListAlerts(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  int64_t page = positiveOr(r, "page", 1);
  int64_t pageSize = positiveOr(r, "page_size", 50);
  auto status = queryText(r, "status");
  if (!status) return WriteError(w, r, log, status.error());
  auto severity = queryText(r, "severity");
  if (!severity) return WriteError(w, r, log, severity.error());
  auto list = alertStore->ListAlerts(r.Context(), *status, *severity, r.QueryValue("only_active") == "true", page,
                                     pageSize);
  if (!list) return WriteError(w, r, log, NewInternalError(list.error()));
  WritePaginatedSuccess(w, r, list->Alerts, page, list->PageSize, list->Total);
}

void alertHandler::handleAlertSummary(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  auto counts = alertStore->Summary(r.Context());
  if (!counts) return WriteError(w, r, log, NewInternalError(counts.error()));
  WriteSuccess(w, r, 200, summaryAnswer{alerting::AvailableRuleCount(), alerting::Rules(), *counts});
}

void alertHandler::handleGetAlert(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  auto id = parsePathIdentifier(r, kBadAlertID);
  if (!id) return WriteError(w, r, log, id.error());
  auto alert = alertStore->GetAlert(r.Context(), *id);
  if (!alert) return WriteError(w, r, log, translateAlertError(alert.error()));
  WriteSuccess(w, r, 200, *alert);
}

void alertHandler::handleAcknowledgeAlert(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  auto user = AuthenticatedUserFromContext(r.Context()).value_or(auth::User{});
  auto id = parsePathIdentifier(r, kBadAlertID);
  if (!id) return WriteError(w, r, log, id.error());
  acknowledgeRequest in;
  if (auto bad = decodeJSONBody(r, in)) return WriteError(w, r, log, *bad);
  auto alert = alertStore->AcknowledgeAlert(r.Context(), in.note, *id, user.ID);
  if (!alert) return WriteError(w, r, log, translateAlertError(alert.error()));
  WriteSuccess(w, r, 200,
               alertAction{*alert,
                           "Die Meldung ist zur Kenntnis genommen. Sie bleibt offen, bis ihre Ursache verschwindet — "
                           "Bestätigen heisst nicht Erledigen."});
}

void alertHandler::handleResolveAlert(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  auto user = AuthenticatedUserFromContext(r.Context()).value_or(auth::User{});
  auto id = parsePathIdentifier(r, kBadAlertID);
  if (!id) return WriteError(w, r, log, id.error());
  resolveRequest in;
  if (auto bad = decodeJSONBody(r, in)) return WriteError(w, r, log, *bad);
  auto alert = alertStore->ResolveAlert(r.Context(), in.note, *id, user.ID);
  if (!alert) return WriteError(w, r, log, translateAlertError(alert.error()));
  WriteSuccess(w, r, 200,
               alertAction{*alert,
                           "Die Meldung wurde geschlossen. Besteht die Ursache weiterhin, erzeugt die nächste "
                           "Auswertung eine neue Meldung."});
}

void alertHandler::handleListChannels(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  auto list = alertStore->ListChannels(r.Context());
  if (!list) return WriteError(w, r, log, NewInternalError(list.error()));
  for (auto& c : *list) c = withoutUserInfo(std::move(c));
  WriteSuccess(w, r, 200, *list);
}

void alertHandler::handleCreateChannel(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  auto user = AuthenticatedUserFromContext(r.Context()).value_or(auth::User{});
  channelRequest in;
  if (auto bad = decodeJSONBody(r, in)) return WriteError(w, r, log, *bad);
  if (addressGuard && in.configuration.kind() == json::Value::Kind::kObject) {
    auto refused = [&](const Error& err) {
      APIError e = NewValidationFailedError(err.Message());
      e.cause = err;
      WriteError(w, r, log, e);
    };
    if (const json::Value* url = in.configuration.Find("url");
        url != nullptr && url->kind() == json::Value::Kind::kString && !url->AsString().empty()) {
      if (auto st = addressGuard->CheckURL(r.Context(), url->AsString()); !st) return refused(st.error());
    }
    if (const json::Value* host = in.configuration.Find("host");
        host != nullptr && host->kind() == json::Value::Kind::kString && !host->AsString().empty()) {
      if (auto st = addressGuard->CheckHost(r.Context(), host->AsString()); !st) return refused(st.error());
    }
  }
  // Refusals the store would only report as database errors get their own sentences here.
  if (auto bad = validateChannel(in)) return WriteError(w, r, log, *bad);
  if (auto bad = validateChannelConfiguration(in)) return WriteError(w, r, log, *bad);
  std::optional<UUID> createdBy;
  if (!user.ID.IsNil()) createdBy = user.ID;
  auto channel = alertStore->CreateChannel(r.Context(), secretStore.get(), in.name, in.channel_type,
                                           in.minimum_severity, in.configuration, in.secret, createdBy);
  if (!channel) {
    if (database::IsUniqueViolation(channel.error())) {
      APIError e = NewAPIError(409, ErrorCodeConflict, "Ein Benachrichtigungskanal mit diesem Namen besteht bereits.");
      e.cause = channel.error();
      return WriteError(w, r, log, e);
    }
    return WriteError(w, r, log, NewInternalError(channel.error()));
  }
  recordAudit(r, "NOTIFICATION_CHANNEL_CREATED", channel->ID,
              {{"name", json::Value(channel->Name)},
               {"channel_type", json::Value(channel->ChannelType)},
               {"minimum_severity", json::Value(channel->MinimumSeverity)}});
  WriteSuccess(w, r, 201, withoutUserInfo(std::move(*channel)));
}

void alertHandler::handleDeleteChannel(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  auto id = parsePathIdentifier(r, kBadChannelID);
  if (!id) return WriteError(w, r, log, id.error());
  auto channel = alertStore->GetChannel(r.Context(), *id);
  if (!channel) return WriteError(w, r, log, translateAlertError(channel.error()));
  if (auto st = alertStore->DeleteChannel(r.Context(), *id); !st) {
    return WriteError(w, r, log, translateAlertError(st.error()));
  }
  recordAudit(r, "NOTIFICATION_CHANNEL_DELETED", *id, {{"name", json::Value(channel->Name)}});
  WriteSuccess(w, r, 200,
               messageAnswer{"Der Benachrichtigungskanal wurde gelöscht. Meldungen entstehen weiterhin, werden aber "
                             "nicht mehr über diesen Weg zugestellt."});
}

}  // namespace vantrel::httpapi
