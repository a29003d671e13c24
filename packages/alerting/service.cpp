/*
 * Turns a channel request into a stored channel, or into a refusal the caller can show as is.
 * CreateChannel runs in a fixed order: judgeChannel checks name, type, minimum severity and
 * configuration first. Then the address guard checks any `url` or `host`. Only then does the store
 * write the row and the audit recorder log the event. DeleteChannel reads the channel before
 * removing it, so the audit event can still name it. Each refusal carries the ErrChannelRefused
 * mark, so callers can tell it apart from store errors.
 */
#include "alerting/service.h"

#include <utility>

#include "alerting/channel_config.h"
#include "alerting/model.h"
#include "alerting/model_json.h"

namespace vantrel::alerting {

namespace {

// Marks the error with ErrChannelRefused and attaches the payload. A call without one attaches an
// empty ChannelRefusal, meaning no field and no allowed values.
Error refusal(std::string message, ChannelRefusal what = {}) {
  return Error(std::move(message)).Mark(ErrChannelRefused).WithPayload(std::move(what));
}

// The refusals a channel meets before it reaches the store, as complete sentences.
std::optional<Error> judgeChannel(const ChannelInput& in) {
  // The name is checked only for being empty; a name already taken is left to the store's unique
  // constraint.
  if (in.Name.empty()) return refusal("Der Benachrichtigungskanal braucht einen Namen.");
  // The comparison is exact, so "Email" or " webhook" is refused as well.
  if (in.ChannelType != ChannelTypeEmail && in.ChannelType != ChannelTypeWebhook) {
    return refusal("Die Kanalart ist unbekannt. Erlaubt sind \"email\" und \"webhook\".",
                   {.Field = "channel_type", .Allowed = {std::string(ChannelTypeEmail), std::string(ChannelTypeWebhook)}});
  }
  // An empty minimum severity is let through unchanged to the store. Any other text must rank from
  // 1 to 4.
  if (!in.MinimumSeverity.empty() && Rank(in.MinimumSeverity) == 0) {
    return refusal("Die Mindestschwere muss \"information\", \"warning\", \"high\" oder \"critical\" sein.",
                   {.Field = "minimum_severity", .Allowed = {"information", "warning", "high", "critical"}});
  }
  // What every delivery over the channel would refuse; the refusal names the key, and for a
  // credential the field where it belongs.
  if (auto fault = CheckChannelConfiguration(in.ChannelType, in.Configuration, !in.Secret.empty())) {
    // The field path is built from the fault's key: key "url" gives "configuration.url", an empty
    // key gives just "configuration". The last argument tells the check whether a secret was
    // supplied.
    return refusal(fault->Message,
                   {.Field = fault->Key.empty() ? std::string("configuration") : "configuration." + fault->Key,
                    .UseSecretField = fault->Credential});
  }
  // No refusal, so the caller goes on to the address guard.
  return std::nullopt;
}

}  // namespace

// Every dependency is moved in; only store is used unconditionally, and the others are checked for
// null where they are used.
Service::Service(std::shared_ptr<Store> store, std::shared_ptr<crypto::SecretStore> secretStore,
                 std::shared_ptr<const netguard::Guard> addressGuard, std::shared_ptr<audit::Recorder> auditRecorder,
                 logging::Logger logger)
    : store_(std::move(store)),
      secretStore_(std::move(secretStore)),
      addressGuard_(std::move(addressGuard)),
      auditRecorder_(std::move(auditRecorder)),
      logger_(std::move(logger)) {}

// Returns only after the store write; the audit call cannot turn a stored channel into a failure.
Result<Channel> Service::CreateChannel(const Context& ctx, const ChannelInput& in, const audit::Actor& actor) {
  // Refusals the store would only report as database errors get their own sentences here. The
  // settings are judged before the target is looked up: a login in the URL then never reaches the
  // guard, whose texts show the URL.
  if (auto refused = judgeChannel(in)) return Fail(*refused);
  // Without a guard, or when the configuration is not a JSON object, no target is looked up at
  // all.
  if (addressGuard_ && in.Configuration.kind() == json::Value::Kind::kObject) {
    // Keeps the guard's own message as the refusal text and wraps its error, but attaches no
    // ChannelRefusal payload.
    auto refused = [](const Error& err) { return Fail(Error::Wrapping(err.Message(), {err}).Mark(ErrChannelRefused)); };
    // A missing `url`, one that is not a string, or an empty string is not passed to the guard;
    // the settings check above has already had its say on those.
    if (const json::Value* url = in.Configuration.Find("url");
        url != nullptr && url->kind() == json::Value::Kind::kString && !url->AsString().empty()) {
      if (auto st = addressGuard_->CheckURL(ctx, url->AsString()); !st) return refused(st.error());
    }
    // The URL is checked before the host, so a configuration with two bad targets is refused for
    // its URL.
    if (const json::Value* host = in.Configuration.Find("host");
        host != nullptr && host->kind() == json::Value::Kind::kString && !host->AsString().empty()) {
      if (auto st = addressGuard_->CheckHost(ctx, host->AsString()); !st) return refused(st.error());
    }
  }
  // The secret store's raw pointer may be null here. The user id of the actor is passed to the
  // store alongside the channel.
  VANTREL_ASSIGN_OR_RETURN(Channel channel,
                           store_->CreateChannel(ctx, secretStore_.get(), in.Name, in.ChannelType, in.MinimumSeverity,
                                                 in.Configuration, in.Secret, actor.UserID));
  // The audit details hold name, type and minimum severity only; neither the configuration nor the
  // secret enters the audit trail.
  audit::RecordSuccess(auditRecorder_.get(), logger_, ctx,
                       audit::SuccessEvent(actor, "NOTIFICATION_CHANNEL_CREATED", "notification_channel", channel.ID,
                                           {{"name", json::Value(channel.Name)},
                                            {"channel_type", json::Value(channel.ChannelType)},
                                            {"minimum_severity", json::Value(channel.MinimumSeverity)}}));
  return channel;
}

// The read comes first so the audit event can carry the name. An unknown id fails there with the
// store's not-found error, and nothing is deleted.
Status Service::DeleteChannel(const Context& ctx, const UUID& id, const audit::Actor& actor) {
  VANTREL_ASSIGN_OR_RETURN(Channel channel, store_->GetChannel(ctx, id));
  // If the delete fails, no audit event is written.
  VANTREL_TRY(store_->DeleteChannel(ctx, id));
  audit::RecordSuccess(auditRecorder_.get(), logger_, ctx,
                       audit::SuccessEvent(actor, "NOTIFICATION_CHANNEL_DELETED", "notification_channel", id,
                                           {{"name", json::Value(channel.Name)}}));
  return Ok();
}

}  // namespace vantrel::alerting
