// The JSON envelopes every answer of the API leaves through, and the refusal record handlers
// build. Bodies are compact, without a trailing line break, keys in the record's order, "<", ">"
// and "&" escaped inside strings.
//
//   success: {"data":<payload>,"meta":{"request_id":"…"[,"page":1,"page_size":50,"total":0]}}
//   error:   {"error":{"code":"…","message":"…"[,"details":{…}],"request_id":"…"}}
//
// All functions work on the one request and response they are given and keep no state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "httpserver/http.h"
#include "logging/logger.h"

namespace vantrel::httpserver {

// Upper-case words joined by underscores. The shared codes; subsystems add their own.
using ErrorCode = std::string;
inline constexpr std::string_view ErrorCodeBadRequest = "BAD_REQUEST";
inline constexpr std::string_view ErrorCodeUnauthenticated = "UNAUTHENTICATED";
inline constexpr std::string_view ErrorCodePermissionDenied = "PERMISSION_DENIED";
inline constexpr std::string_view ErrorCodeNotFound = "NOT_FOUND";
inline constexpr std::string_view ErrorCodeConflict = "CONFLICT";
inline constexpr std::string_view ErrorCodePayloadTooLarge = "PAYLOAD_TOO_LARGE";
inline constexpr std::string_view ErrorCodeValidationFailed = "VALIDATION_FAILED";
inline constexpr std::string_view ErrorCodeRateLimited = "RATE_LIMITED";
inline constexpr std::string_view ErrorCodeInternalError = "INTERNAL_ERROR";
inline constexpr std::string_view ErrorCodeNotImplemented = "NOT_IMPLEMENTED";
inline constexpr std::string_view ErrorCodeServiceUnavailable = "SERVICE_UNAVAILABLE";

// A handler's refusal. The body shows code, message and details; the cause only reaches the log.
struct APIError {
  int StatusCode = 0;
  ErrorCode Code;
  std::string Message;  // a complete German sentence for the caller
  std::map<std::string, json::Value> Details;  // written only when it has entries
  std::optional<vantrel::Error> cause;

  // "CODE: message: cause" with a cause, else "CODE: message".
  std::string Error() const;
  const std::optional<vantrel::Error>& Unwrap() const { return cause; }
};

// The given status, code and message, without details or cause.
APIError NewAPIError(int status, std::string_view code, std::string message);
// 500 INTERNAL_ERROR with the fixed message; the cause is kept for the log.
APIError NewInternalError(std::optional<vantrel::Error> cause);
// 503 SERVICE_UNAVAILABLE with the given message and no cause.
APIError NewServiceUnavailableError(std::string message);
// 400 BAD_REQUEST with the given message and no cause.
APIError NewBadRequestError(std::string message);
// 422 VALIDATION_FAILED with the given message and no cause.
APIError NewValidationFailedError(std::string message);

// The common writer: Content-Type, X-Request-ID (when the request has an id), the status, and
// the body unless the status is 204. An encoding failure answers 500 with a fixed body instead.
void writeJSON(ResponseWriter& w, const Request& r, int status, Result<std::string> body);

namespace detail {
template <class T>
void EncodePayload(json::Writer& jw, const T& payload) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    jw.Null();
  } else {
    json::EncodeValue(jw, payload);
  }
}
struct PageMeta {
  int64_t page;
  int64_t page_size;
  int64_t total;
};
void WriteMeta(json::Writer& jw, const Request& r, const PageMeta* page);
}  // namespace detail

// The success envelope without page keys. Pass nullptr for "data": null.
template <class T>
void WriteSuccess(ResponseWriter& w, const Request& r, int status, const T& payload) {
  json::Writer jw;
  jw.BeginObject();
  jw.Key("data");
  detail::EncodePayload(jw, payload);
  detail::WriteMeta(jw, r, nullptr);
  jw.EndObject();
  writeJSON(w, r, status, std::move(jw).Finish());
}

// The success envelope with status 200 and "page", "page_size" and "total".
template <class T>
void WritePaginatedSuccess(ResponseWriter& w, const Request& r, const T& payload, int64_t page,
                           int64_t page_size, int64_t total) {
  json::Writer jw;
  jw.BeginObject();
  jw.Key("data");
  detail::EncodePayload(jw, payload);
  detail::PageMeta meta{page, page_size, total};
  detail::WriteMeta(jw, r, &meta);
  jw.EndObject();
  writeJSON(w, r, 200, std::move(jw).Finish());
}

// The error envelope: code, message, details when it has any, and the request id.
Result<std::string> EncodeErrorEnvelope(const APIError& err, std::string_view requestID);

// Logs the refusal ("request abgelehnt" at warn below 500, "request fehlgeschlagen" at error from
// 500) and writes the error envelope with the error's status. Pass the request-scoped logger.
void WriteError(ResponseWriter& w, const Request& r, const logging::Logger& logger,
                const APIError& err);

}  // namespace vantrel::httpserver
