/*
 * Builds refusal records and writes the JSON answers. The constructors fill APIError with a fixed
 * status and code. WriteError logs the error at a level chosen by its status and passes the
 * encoded error envelope to writeJSON, where the success templates also end. writeJSON is the one
 * place that sets Content-Type and X-Request-ID, drops the body for 204 and replaces a failed
 * encoding with a fixed 500 body.
 */
#include "httpserver/response.h"

#include "httpserver/middleware.h"

namespace vantrel::httpserver {

namespace {
// Written when a body cannot be encoded; no request id, no line break.
constexpr std::string_view kEncodingFailureBody =
    R"({"error":{"code":"INTERNAL_ERROR","message":"Die Antwort konnte nicht erzeugt werden."}})";
}  // namespace

std::string APIError::Error() const {
  // Only the cause's message is appended, so an internal error reads "INTERNAL_ERROR: <fixed
  // sentence>.: <cause>".
  if (cause) return fmt::format("{}: {}: {}", Code, Message, cause->Message());
  return fmt::format("{}: {}", Code, Message);
}

APIError NewAPIError(int status, std::string_view code, std::string message) {
  return APIError{
      .StatusCode = status,
      .Code = std::string(code),
      .Message = std::move(message),
      .Details = {},
      .cause = std::nullopt,
  };
}

// The cause reaches only Error() and thus the log. The message is fixed, so no internal text
// reaches the caller.
APIError NewInternalError(std::optional<vantrel::Error> cause) {
  return APIError{
      .StatusCode = 500,
      .Code = std::string(ErrorCodeInternalError),
      .Message = "Bei der Verarbeitung der Anfrage ist ein interner Fehler aufgetreten.",
      .Details = {},
      .cause = std::move(cause),
  };
}

APIError NewServiceUnavailableError(std::string message) {
  return NewAPIError(503, ErrorCodeServiceUnavailable, std::move(message));
}

APIError NewBadRequestError(std::string message) { return NewAPIError(400, ErrorCodeBadRequest, std::move(message)); }

APIError NewValidationFailedError(std::string message) {
  return NewAPIError(422, ErrorCodeValidationFailed, std::move(message));
}

// request_id is always written, even when it is empty; the page keys follow only when a PageMeta
// is given.
void detail::WriteMeta(json::Writer& jw, const Request& r, const PageMeta* page) {
  jw.Key("meta");
  jw.BeginObject();
  jw.Key("request_id");
  jw.String(RequestIDFromContext(r.Context()));
  if (page) {
    jw.Key("page");
    jw.Int(page->page);
    jw.Key("page_size");
    jw.Int(page->page_size);
    jw.Key("total");
    jw.Int(page->total);
  }
  jw.EndObject();
}

void writeJSON(ResponseWriter& w, const Request& r, int status, Result<std::string> body) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  // The header is set only for a non-empty id, while the envelopes always carry the request_id
  // field.
  if (std::string id = RequestIDFromContext(r.Context()); !id.empty()) {
    w.Header().Set("X-Request-ID", id);
  }
  // A 204 answer carries no body, so the encoded body, or its failure, is ignored.
  if (status == 204) {
    w.WriteHeader(status);
    return;
  }
  // When encoding failed, as with a NaN double, the requested status gives way to 500 and the
  // fixed body without request id.
  if (!body) {
    w.WriteHeader(500);
    w.Write(kEncodingFailureBody);
    return;
  }
  w.WriteHeader(status);
  w.Write(*body);
}

Result<std::string> EncodeErrorEnvelope(const APIError& err, std::string_view requestID) {
  json::Writer jw;
  jw.BeginObject();
  jw.Key("error");
  jw.BeginObject();
  jw.Key("code");
  jw.String(err.Code);
  jw.Key("message");
  jw.String(err.Message);
  // Details is a std::map, so its keys come out sorted rather than in insertion order.
  if (!err.Details.empty()) {
    jw.Key("details");
    jw.BeginObject();
    for (const auto& [k, v] : err.Details) {
      jw.Key(k);
      jw.WriteValue(v);
    }
    jw.EndObject();
  }
  jw.Key("request_id");
  jw.String(requestID);
  jw.EndObject();
  jw.EndObject();
  return std::move(jw).Finish();
}

void WriteError(ResponseWriter& w, const Request& r, const logging::Logger& logger,
                const APIError& err) {
  std::string text = err.Error();
  // Below 500 the caller was refused, and the log is at warn; from 500 on it is at error. Error()
  // includes the cause, so the log holds what the body leaves out.
  if (err.StatusCode < 500) {
    logger.Warn("request abgelehnt", {logging::Str("error_code", err.Code),
                                      logging::Int("status_code", err.StatusCode),
                                      logging::Str("error", text)});
  } else {
    logger.Error("request fehlgeschlagen", {logging::Str("error_code", err.Code),
                                            logging::Int("status_code", err.StatusCode),
                                            logging::Str("error", text)});
  }
  writeJSON(w, r, err.StatusCode, EncodeErrorEnvelope(err, RequestIDFromContext(r.Context())));
}

}  // namespace vantrel::httpserver
