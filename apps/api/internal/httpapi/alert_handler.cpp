#include "httpapi/alert_handler.h"
#include "alerting/model_json.h"

#include <optional>

#include "alerting/channel_config.h"
#include "alerting/rules.h"
#include "alerting/rules_json.h"
#include "alerting/service.h"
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

// A channel the service refused before storing it, as the answer's refusal.
APIError channelRefusal(const Error& err) {
  APIError e = NewValidationFailedError(err.Message());
  const alerting::ChannelRefusal* what = err.As<alerting::ChannelRefusal>();
  if (what == nullptr) {
    // The address guard's refusal; of an internal target, it names the setting that allows it.
    if (const auto* blocked = err.As<netguard::ErrBlockedAddress>(); blocked != nullptr && blocked->Internal) {
      e.Details["setting"] = json::Value(std::string(netguard::kAllowInternalTargetsSetting));
    }
    e.cause = err;
    return e;
  }
  if (!what->Allowed.empty()) return withAllowedValues(std::move(e), what->Field, what->Allowed);
  if (!what->Field.empty()) e.Details["field"] = json::Value(what->Field);
  if (what->UseSecretField) e.Details["use_field"] = json::Value("secret");
  return e;
}

}  // namespace

void registerAlertRoutes(ServeMux& mux, const RouterDependencies& deps) {
  if (!deps.AlertStore || !deps.AlertService) return;
  auto h = std::make_shared<alertHandler>(alertHandler{
      .alertStore = deps.AlertStore,
      .service = deps.AlertService,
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
  channelRequest in;
  if (auto bad = decodeJSONBody(r, in)) return WriteError(w, r, log, *bad);
  auto channel = service->CreateChannel(r.Context(),
                                        alerting::ChannelInput{.Name = std::move(in.name),
                                                               .ChannelType = std::move(in.channel_type),
                                                               .MinimumSeverity = std::move(in.minimum_severity),
                                                               .Configuration = std::move(in.configuration),
                                                               .Secret = std::move(in.secret)},
                                        AuditActorFrom(r));
  if (!channel) {
    if (channel.error().Is(alerting::ErrChannelRefused)) return WriteError(w, r, log, channelRefusal(channel.error()));
    if (database::IsUniqueViolation(channel.error())) {
      APIError e = NewAPIError(409, ErrorCodeConflict, "Ein Benachrichtigungskanal mit diesem Namen besteht bereits.");
      e.cause = channel.error();
      return WriteError(w, r, log, e);
    }
    return WriteError(w, r, log, NewInternalError(channel.error()));
  }
  WriteSuccess(w, r, 201, withoutUserInfo(std::move(*channel)));
}

void alertHandler::handleDeleteChannel(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  auto id = parsePathIdentifier(r, kBadChannelID);
  if (!id) return WriteError(w, r, log, id.error());
  if (auto st = service->DeleteChannel(r.Context(), *id, AuditActorFrom(r)); !st) {
    return WriteError(w, r, log, translateAlertError(st.error()));
  }
  WriteSuccess(w, r, 200,
               messageAnswer{"Der Benachrichtigungskanal wurde gelöscht. Meldungen entstehen weiterhin, werden aber "
                             "nicht mehr über diesen Weg zugestellt."});
}

}  // namespace vantrel::httpapi
