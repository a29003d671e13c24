// Service holds the workflows of the notification-channel routes: a new channel's settings are
// judged and then its target is checked with the outbound address guard before it is stored with
// its audit event; a removal records the channel's name. One Service serves every request thread
// at once; it keeps no state of its own. A failed audit write is logged and never fails the
// operation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alerting/store.h"
#include "audit/actor.h"
#include "audit/recorder.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/uuid.h"
#include "crypto/secret_store.h"
#include "logging/logger.h"
#include "netguard/guard.h"

namespace vantrel::alerting {

// A channel refused before it reaches the store; the error's text is the sentence for the caller.
// A refusal of the settings carries a ChannelRefusal; one of the address guard carries none and
// wraps the guard's error.
inline const Sentinel ErrChannelRefused{"der benachrichtigungskanal ist unbrauchbar"};

struct ChannelRefusal {
  std::string Field{};                  // empty: the refusal names no field
  std::vector<std::string> Allowed{};   // the accepted values of an enumeration
  bool UseSecretField = false;          // a credential that belongs in the secret
};

struct ChannelInput {
  std::string Name{};
  std::string ChannelType{};
  std::string MinimumSeverity{};
  json::Value Configuration{};
  std::string Secret{};
};

class Service {
 public:
  // secretStore may be null (channels without a secret only), addressGuard may be null (targets
  // are not checked), auditRecorder may be null (nothing is recorded).
  Service(std::shared_ptr<Store> store, std::shared_ptr<crypto::SecretStore> secretStore,
          std::shared_ptr<const netguard::Guard> addressGuard, std::shared_ptr<audit::Recorder> auditRecorder,
          logging::Logger logger);

  // ErrChannelRefused, or the store's error (a unique violation for a taken name).
  Result<Channel> CreateChannel(const Context& ctx, const ChannelInput& input, const audit::Actor& actor);
  // ErrChannelNotFound for an unknown channel.
  Status DeleteChannel(const Context& ctx, const UUID& id, const audit::Actor& actor);

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<crypto::SecretStore> secretStore_;
  std::shared_ptr<const netguard::Guard> addressGuard_;
  std::shared_ptr<audit::Recorder> auditRecorder_;
  logging::Logger logger_;
};

}  // namespace vantrel::alerting
