#include "alerting/channel_config.h"

#include <array>

#include <fmt/format.h>

#include "alerting/model.h"
#include "alerting/model_json.h"
#include "core/text.h"
#include "logging/logger.h"

namespace vantrel::alerting {
namespace {

constexpr std::array<std::string_view, 5> kEmailKeys = {"host", "port", "from", "to", "username"};
constexpr std::array<std::string_view, 2> kWebhookKeys = {"url", "allow_insecure"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (auto k : keys) {
    if (k == key) return true;
  }
  return false;
}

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

ConfigurationFault fault(std::string key, std::string message) { return {std::move(key), std::move(message), false}; }

}  // namespace

bool IsCredentialKey(std::string_view key) { return logging::IsSecretFieldName(key); }

std::optional<ConfigurationFault> CheckChannelConfiguration(std::string_view channelType,
                                                            const json::Value& configuration) {
  const bool email = channelType == ChannelTypeEmail;
  if (!email && channelType != ChannelTypeWebhook) return std::nullopt;
  // An absent configuration is an empty one: the required values below name what is missing.
  const json::Value empty(json::Value::Object{});
  const json::Value& config = configuration.IsNull() ? empty : configuration;
  if (config.kind() != json::Value::Kind::kObject) {
    return fault("", "Die Konfiguration des Kanals muss ein JSON-Objekt sein.");
  }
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
  }
  if (email) {
    if (!hasText(config, "host")) return fault("host", "Dem E-Mail-Kanal fehlt der Mailserver \"host\".");
    if (!hasText(config, "from")) return fault("from", "Dem E-Mail-Kanal fehlt die Absenderadresse \"from\".");
    if (!hasRecipient(config)) return fault("to", "Dem E-Mail-Kanal fehlt mindestens ein Empfänger \"to\".");
    return std::nullopt;
  }
  if (!hasText(config, "url")) return fault("url", "Dem Webhook fehlt die Zieladresse \"url\".");
  const json::Value* insecure = config.Find("allow_insecure");
  const bool allowInsecure = insecure != nullptr && insecure->kind() == json::Value::Kind::kBool && insecure->AsBool();
  if (!config.Find("url")->AsString().starts_with("https://") && !allowInsecure) {
    return fault("url",
                 "Die Zieladresse ist nicht https. Setzen Sie \"allow_insecure\" auf true, wenn das beabsichtigt ist.");
  }
  return std::nullopt;
}

}  // namespace vantrel::alerting
