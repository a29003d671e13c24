// The global middleware of the API and the request-context values they set. buildGlobalMiddleware
// gives them in their order, outermost first: recovery, correlation ids, security headers, CORS,
// body limit, rate limit (rate_limiter.h), access log; the API's router wraps its routing table in
// them. Middleware keep no state between requests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/time.h"
#include "httpserver/http.h"
#include "logging/logger.h"

namespace vantrel::httpserver {

// The request id that CorrelationMiddleware stored; "" when none.
std::string RequestIDFromContext(const Context& ctx);
Context ContextWithRequestID(const Context& ctx, std::string id);

// The host part of the connection's peer address, without brackets; the whole peer address when
// it cannot be split. No forwarding header is read.
std::string clientIPAddress(const Request& r);

// Turns an exception escaping the inner handler into the 500 envelope, logged as
// "panic im request-handler abgefangen". AbortHandler passes through.
Middleware RecoveryMiddleware(logging::Logger logger);
// A new request id per request; the caller's X-Correlation-ID when it is a UUID (kept exactly as
// sent), else the request id. Both go into the request context and the response headers.
Middleware CorrelationMiddleware();
// The five security headers on every answer.
Middleware SecurityHeadersMiddleware();
// CORS headers for an allowed origin (exact, case-sensitive match); answers every OPTIONS request
// itself: 204 for an allowed origin, else 403, without a body.
Middleware CORSMiddleware(std::vector<std::string> allowed_origins);
// Cuts the body to max_bytes and marks it too large when it was longer; refuses nothing itself:
// decodeJSONBody answers such a body with 413.
Middleware BodyLimitMiddleware(int64_t max_bytes);
// One "http request" line per request, after the answer.
Middleware AccessLogMiddleware(logging::Logger logger);

// The global middleware around a routing table, outermost first: recovery, correlation ids,
// security headers, CORS, body limit, rate limit (only when RequestsPerMinute > 0; its limiter is
// made here on limiter_clock, the system clock when null, and its cleanup started), access log.
std::vector<Middleware> buildGlobalMiddleware(const config::HTTPConfig& http, logging::Logger logger,
                                              std::shared_ptr<const Clock> limiter_clock = nullptr);

// The answer to every request that no route matches: 404 NOT_FOUND in the error envelope.
Handler notFoundHandler(logging::Logger logger);

// Records status and body size of one answer for the access log.
class statusCapturingResponseWriter final : public ResponseWriter {
 public:
  explicit statusCapturingResponseWriter(ResponseWriter& wrapped) : wrapped_(wrapped) {}
  Headers& Header() override { return wrapped_.Header(); }
  void WriteHeader(int status) override;
  size_t Write(std::string_view data) override;

  int statusCode() const { return status_code_; }
  int64_t writtenBytes() const { return written_bytes_; }

 private:
  ResponseWriter& wrapped_;
  int status_code_ = 0;
  int64_t written_bytes_ = 0;
};

}  // namespace vantrel::httpserver
