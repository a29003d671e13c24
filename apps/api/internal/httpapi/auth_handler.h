// The routes through which a person logs in, completes the second step, renews and ends a
// session, reads their own account and enrols their own second factor; and the mapping of the
// identity component's errors to API errors that every identity handler answers through.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "auth/service.h"
#include "core/error.h"
#include "core/json.h"
#include "httpapi/http.h"
#include "httpserver/response.h"
#include "logging/logger.h"

namespace vantrel::httpapi {

// The API answer to an error of the identity component; anything it does not know is a 500 that
// keeps the error as its cause. Never sets details.
APIError translateAuthError(const Error& err);

struct loginRequest {
  std::string username;
  std::string password;
};
inline auto JsonFields(const loginRequest*) {
  return std::make_tuple(json::Field("username", &loginRequest::username),
                         json::Field("password", &loginRequest::password));
}

struct mfaVerifyRequest {
  std::string challenge_id;
  std::string code;
};
inline auto JsonFields(const mfaVerifyRequest*) {
  return std::make_tuple(json::Field("challenge_id", &mfaVerifyRequest::challenge_id),
                         json::Field("code", &mfaVerifyRequest::code));
}

struct refreshRequest {
  std::string refresh_token;
};
inline auto JsonFields(const refreshRequest*) {
  return std::make_tuple(json::Field("refresh_token", &refreshRequest::refresh_token));
}

struct mfaConfirmRequest {
  std::string code;
};
inline auto JsonFields(const mfaConfirmRequest*) {
  return std::make_tuple(json::Field("code", &mfaConfirmRequest::code));
}

// Serves all requests at once; holds only its two references.
struct authHandler {
  std::shared_ptr<auth::Service> authService;
  logging::Logger logger;

  void handleLogin(ResponseWriter& w, Request& r) const;
  void handleVerifyMFA(ResponseWriter& w, Request& r) const;
  void handleRefresh(ResponseWriter& w, Request& r) const;
  void handleLogout(ResponseWriter& w, Request& r) const;
  void handleGetCurrentUser(ResponseWriter& w, Request& r) const;
  void handleBeginMFAEnrollment(ResponseWriter& w, Request& r) const;
  void handleConfirmMFAEnrollment(ResponseWriter& w, Request& r) const;
};

}  // namespace vantrel::httpapi
