// What a notification channel's configuration must hold before it is stored: the keys its
// deliverer reads and nothing else, the targets and values every delivery needs, and no
// credentials, neither under a key of their own nor as a login in a URL (those belong in the
// channel's secret, which is kept only encrypted). Stored configurations are not judged again: a
// channel made before these checks stays readable and deliverable as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vantrel::alerting {

struct ConfigurationFault {
  // The configuration key the fault is about; empty when the configuration is no object.
  std::string Key;
  // A complete German sentence for the caller.
  std::string Message;
  // The key carries a credential: its place is the channel's secret.
  bool Credential = false;
};

// The first fault of a configuration for a channel of the given type ("email" or "webhook"), in
// the order of the configuration's keys, then the required values; none for another type.
// hasSecret tells whether the channel comes with a secret, which a mail login needs as password.
std::optional<ConfigurationFault> CheckChannelConfiguration(std::string_view channelType,
                                                            const json::Value& configuration, bool hasSecret);

// Whether a configuration key names a credential (password, secret, token and the like).
bool IsCredentialKey(std::string_view key);

}  // namespace vantrel::alerting
