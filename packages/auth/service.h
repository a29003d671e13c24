// Service is the identity service: login with account lock and second factor, session tokens,
// user administration under the administrator rules, and second-factor enrolment. It keeps no
// state between calls (everything lives in the Repository), so one Service serves all request
// threads at once. Every expiry it computes and the lock check use its clock.
//
// Audit events are written on the calling thread before an operation returns; a failed write is
// logged and never fails the operation.
#pragma once

#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <string_view>
#include <utility>

#include "audit/recorder.h"
#include "auth/errors.h"
#include "auth/repository.h"
#include "auth/user.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "crypto/secret_store.h"
#include "logging/logger.h"


namespace vantrel::auth {

// The password policy: at least 12 characters (code points), at least 5 distinct ones, at least
// one letter and one character that is not a letter. Failures wrap ErrWeakPassword with a reason.
Status ValidatePasswordStrength(std::string_view password);

class Service {
 public:
  Service(std::shared_ptr<auth::Repository> repository, std::shared_ptr<const crypto::SecretStore> secretStore,
          std::shared_ptr<audit::Recorder> auditRecorder, config::AuthConfig authConfig, logging::Logger logger,
          std::shared_ptr<const Clock> timeSource);

  // ---- login and sessions ----
  // The username is used exactly as received. Either the second step is due (MFARequired and
  // ChallengeID) or the login is complete (Tokens and User).
  Result<LoginResult> Login(const Context& ctx, std::string_view username, std::string_view password,
                            const RequestContext& rc);
  Result<LoginResult> VerifyMFA(const Context& ctx, const UUID& challengeID, std::string_view code,
                                const RequestContext& rc);
  // The account of an open session with an unexpired access token, and the session id.
  // ErrInvalidSession or ErrAccountDisabled; database failures pass through.
  Result<std::pair<User, UUID>> Authenticate(const Context& ctx, std::string_view accessToken);
  // Replaces both tokens of the session; the old ones stop working at once.
  Result<TokenPair> Refresh(const Context& ctx, std::string_view refreshToken, const RequestContext& rc);
  // Ends this session only.
  Status Logout(const Context& ctx, const UUID& sessionID, const User& actor, const RequestContext& rc);

  // ---- user administration ----
  Result<User> CreateUser(const Context& ctx, const CreateUserInput& input, const User& actor,
                          const RequestContext& rc);
  Result<User> UpdateUser(const Context& ctx, const UUID& id, const UpdateUserInput& input, const User& actor,
                          const RequestContext& rc);
  // ErrOwnAccount when id is the actor's own account.
  Status DeleteUser(const Context& ctx, const UUID& id, const User& actor, const RequestContext& rc);
  Result<MFAEnrollment> BeginMFAEnrollment(const Context& ctx, const User& user);
  Status ConfirmMFAEnrollment(const Context& ctx, const User& user, std::string_view code, const RequestContext& rc);
  Status DisableMFA(const Context& ctx, const UUID& id, const User& actor, const RequestContext& rc);

  // ---- roles ----
  // Each change records its audit event; create and update answer the role as stored.
  Result<Role> CreateRole(const Context& ctx, std::string_view name, std::string_view description,
                          const std::vector<std::string>& permissions, const User& actor, const RequestContext& rc);
  Result<Role> UpdateRole(const Context& ctx, const UUID& id, const std::optional<std::string>& description,
                          const std::optional<std::vector<std::string>>& permissions, const User& actor,
                          const RequestContext& rc);
  Status DeleteRole(const Context& ctx, const UUID& id, const User& actor, const RequestContext& rc);

  // The store, for the handlers that read accounts directly (list and single account).
  auth::Repository& repository() const { return *repository_; }

  // ---- inside the package ----
  struct SecondFactorResult {
    bool accepted = false;
    bool byRecoveryCode = false;
  };
  Result<SecondFactorResult> verifySecondFactor(const Context& ctx, const UUID& userID, std::string_view code);
  Result<SecondFactorResult> verifyRecoveryCode(const Context& ctx, const UUID& userID, std::string_view code);
  Result<LoginResult> completeLogin(const Context& ctx, const UUID& userID, std::string_view username,
                                    const RequestContext& rc);
  // Two new tokens and their expiry times from now.
  Result<TokenPair> newTokenPair() const;
  Result<TokenPair> createSessionTokens(const Context& ctx, const UUID& userID, const RequestContext& rc);
  Status ensureNotLastAdministrator(const Context& ctx, const UUID& id);
  Status ensureRoleChangeKeepsAdministrator(const Context& ctx, const std::vector<std::string>& roleNames,
                                            const UUID& id);
  void recordAudit(const Context& ctx, const audit::Event& event);
  void performDummyPasswordVerification();

 private:
  Time now() const { return timeSource_->Now(); }

  std::shared_ptr<auth::Repository> repository_;
  std::shared_ptr<const crypto::SecretStore> secretStore_;
  std::shared_ptr<audit::Recorder> auditRecorder_;
  config::AuthConfig authConfig_;
  logging::Logger logger_;
  std::shared_ptr<const Clock> timeSource_;
};

// Cannot fail. Logs with component "auth" under the given root logger; a null clock means the
// system clock.
std::shared_ptr<Service> NewService(std::shared_ptr<auth::Repository> repository,
                                    std::shared_ptr<const crypto::SecretStore> secretStore,
                                    std::shared_ptr<audit::Recorder> auditRecorder, config::AuthConfig authConfig,
                                    logging::Logger logger, std::shared_ptr<const Clock> timeSource = nullptr);

}  // namespace vantrel::auth
