/*
 * Checks a notification channel's JSON configuration before it is stored and returns the first
 * fault found, as a key and a German message. CheckChannelConfiguration walks the object's keys in
 * their order. It rejects credential-named keys first, then keys outside the type's allow-list,
 * then unusable values found by valueFault. The required values are checked only after every
 * present key has passed. The reading helpers treat a value of the wrong JSON type as missing, not
 * as an error, and channel types other than email and webhook are not checked at all.
 */
#include "alerting/channel_config.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "alerting/model.h"
#include "alerting/model_json.h"
#include "core/text.h"
#include "httpclient/client.h"
#include "httpclient/smtp.h"
#include "logging/logger.h"
#include "netguard/guard.h"

namespace vantrel::alerting {
namespace {

// These are the allow-lists per channel type. Their order is also the order shown in the "Erlaubt
// sind" message.
constexpr std::array<std::string_view, 5> kEmailKeys = {"host", "port", "from", "to", "username"};
constexpr std::array<std::string_view, 2> kWebhookKeys = {"url", "allow_insecure"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (auto k : keys) {
    if (k == key) return true;
  }
  return false;
}

// For example, kWebhookKeys gives "url, allow_insecure".
template <size_t N>
std::string joined(const std::array<std::string_view, N>& keys) {
  std::string out;
  for (auto k : keys) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

// A required text as the deliverers read it: missing, empty or of another JSON type is missing.
bool hasText(const json::Value& config, std::string_view key) {
  const json::Value* v = config.Find(key);
  return v != nullptr && v->kind() == json::Value::Kind::kString && !v->AsString().empty();
}

// "to" may be one string or an array. A single non-empty string element is enough, so ["", "a@b"]
// passes while [] or [1] fail.
bool hasRecipient(const json::Value& config) {
  const json::Value* to = config.Find("to");
  if (to == nullptr) return false;
  if (to->kind() == json::Value::Kind::kString) return !to->AsString().empty();
  if (to->kind() != json::Value::Kind::kArray) return false;
  for (const auto& e : to->AsArray()) {
    if (e.kind() == json::Value::Kind::kString && !e.AsString().empty()) return true;
  }
  return false;
}

// Shorthand for a fault whose key does not carry a credential.
ConfigurationFault fault(std::string key, std::string message) { return {std::move(key), std::move(message), false}; }

// Handles the same shapes as hasRecipient and skips non-string elements. One address with a
// control character is enough to reject the whole value.
bool hasControlRecipient(const json::Value& to) {
  if (to.kind() == json::Value::Kind::kString) return httpclient::AddressHasControl(to.AsString());
  if (to.kind() != json::Value::Kind::kArray) return false;
  for (const auto& e : to.AsArray()) {
    if (e.kind() == json::Value::Kind::kString && httpclient::AddressHasControl(e.AsString())) return true;
  }
  return false;
}

// A value of a known key that no delivery could use. Values of another JSON type are left to the
// deliverer, which ignores them or counts them as missing.
std::optional<ConfigurationFault> valueFault(bool email, const std::string& key, const json::Value& value,
                                             bool hasSecret) {
  using Kind = json::Value::Kind;
  // For webhooks, only a non-empty string under "url" is examined. allow_insecure and values of
  // other types pass here.
  if (!email) {
    if (key != "url" || value.kind() != Kind::kString || value.AsString().empty()) return std::nullopt;
    const std::string& url = value.AsString();
    auto parts = httpclient::ParseURL(url);
    // A login as the answers would hide it or as the HTTP client would send it.
    if (netguard::RedactUserInfo(url) != url || (parts && parts->Login)) {
      return ConfigurationFault{key,
                                "Zugangsdaten gehören nicht in die Zieladresse \"url\". Geben Sie das Geheimnis im "
                                "Feld \"secret\" an; dort wird es verschlüsselt abgelegt und als Bearer-Token "
                                "gesendet.",
                                true};
    }
    // Not shown: an address the client cannot read may still hold a login.
    if (!parts) return fault(key, "Die Zieladresse \"url\" ist keine lesbare URL.");
    return std::nullopt;
  }
  // A port that is not a number is left to the deliverer.
  if (key == "port" && value.kind() == Kind::kNumber) {
    // The deliverer cuts a fraction off.
    double p = std::trunc(value.AsDouble().value_or(0));
    // The comparison is negated so that a NaN also fails, since every comparison with NaN is
    // false.
    if (!(p >= 1 && p <= 65535)) return fault(key, "Der Port des Mailservers muss zwischen 1 und 65535 liegen.");
  }
  // Every send refuses such an address before it connects.
  if (key == "from" && value.kind() == Kind::kString && httpclient::AddressHasControl(value.AsString())) {
    return fault(key, "Die Absenderadresse \"from\" enthält ein Steuerzeichen.");
  }
  if (key == "to" && hasControlRecipient(value)) {
    return fault(key, "Eine Empfängeradresse in \"to\" enthält ein Steuerzeichen.");
  }
  // A login without a password would be tried with an empty one on every send.
  if (key == "username" && value.kind() == Kind::kString && !value.AsString().empty() && !hasSecret) {
    return fault(key,
                 "Der E-Mail-Kanal nennt einen Benutzernamen \"username\", aber kein Kennwort. Geben Sie das Kennwort "
                 "im Feld \"secret\" an; dort wird es verschlüsselt abgelegt.");
  }
  return std::nullopt;
}

}  // namespace

// Uses the logging module's rule, so configuration checks and logging treat the same names as
// secret.
bool IsCredentialKey(std::string_view key) { return logging::IsSecretFieldName(key); }

std::optional<ConfigurationFault> CheckChannelConfiguration(std::string_view channelType,
                                                            const json::Value& configuration, bool hasSecret) {
  const bool email = channelType == ChannelTypeEmail;
  if (!email && channelType != ChannelTypeWebhook) return std::nullopt;
  // An absent configuration is an empty one: the required values below name what is missing.
  const json::Value empty(json::Value::Object{});
  // A JSON null becomes an empty object. The key loop is then skipped and the first missing
  // required value is reported: host for email, url for webhook.
  const json::Value& config = configuration.IsNull() ? empty : configuration;
  if (config.kind() != json::Value::Kind::kObject) {
    return fault("", "Die Konfiguration des Kanals muss ein JSON-Objekt sein.");
  }
  // The credential check comes before the allow-list check. A key that is both credential-named
  // and unknown is therefore reported with Credential set to true.
  for (const auto& [key, value] : config.AsObject()) {
    if (IsCredentialKey(key)) {
      return ConfigurationFault{key,
                                fmt::format("Zugangsdaten gehören nicht in die Konfiguration: Der Schlüssel {} ist "
                                            "nicht erlaubt. Geben Sie das Geheimnis im Feld \"secret\" an; dort wird "
                                            "es verschlüsselt abgelegt.",
                                            Quote(key)),
                                true};
    }
    const bool known = email ? contains(kEmailKeys, key) : contains(kWebhookKeys, key);
    if (!known) {
      return fault(key, fmt::format("Die Konfiguration eines Kanals der Art {} kennt den Schlüssel {} nicht. Erlaubt "
                                    "sind: {}.",
                                    Quote(channelType), Quote(key), email ? joined(kEmailKeys) : joined(kWebhookKeys)));
    }
    // The first value fault ends the walk, so later keys are not looked at.
    if (auto f = valueFault(email, key, value, hasSecret)) return f;
  }
  // The order of these checks decides which missing value is reported when several are absent:
  // host, then from, then to.
  if (email) {
    if (!hasText(config, "host")) return fault("host", "Dem E-Mail-Kanal fehlt der Mailserver \"host\".");
    if (!hasText(config, "from")) return fault("from", "Dem E-Mail-Kanal fehlt die Absenderadresse \"from\".");
    if (!hasRecipient(config)) return fault("to", "Dem E-Mail-Kanal fehlt mindestens ein Empfänger \"to\".");
    return std::nullopt;
  }
  if (!hasText(config, "url")) return fault("url", "Dem Webhook fehlt die Zieladresse \"url\".");
  const json::Value* insecure = config.Find("allow_insecure");
  // Only a JSON true enables the option. The string "true" or the number 1 does not.
  const bool allowInsecure = insecure != nullptr && insecure->kind() == json::Value::Kind::kBool && insecure->AsBool();
  if (!config.Find("url")->AsString().starts_with("https://") && !allowInsecure) {
    return fault("url",
                 "Die Zieladresse ist nicht https. Setzen Sie \"allow_insecure\" auf true, wenn das beabsichtigt ist.");
  }
  return std::nullopt;
}

}  // namespace vantrel::alerting
